#pragma once
// Computers of one user for the tests and benchmarks that run the real program: the sandbox build,
// each in a keyring session of its own, signed in through the browser sign-in against the fake
// account service, whose listener also serves the fake sync service.
//
//   FakeService svc;  FakeSync sync(svc);
//   SignInService sign_in(svc, sync);                    // flows, tickets and tokens of "u-1"
//   Computer a(root / "a", root / "a-keyring");
//   sign_in.Watch(a.home);
//   KYV_TRY(a.Start(svc.url()));  KYV_TRY(a.SignIn());
//
// The keyring's collection lives outside the home (the tests look for the key in the home), and
// outlasts the program: a computer killed and started again is still signed in.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "testing/fake_service.h"
#include "testing/fake_sync.h"
#include "todo/app/testing/program.h"

namespace kyv::todo::pro::sync::testing {

inline const std::string kPro = "taskdeck-pro/pro/service.ProService.";
inline const std::string kTasks = "taskdeck/controller.Controller.";

inline std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The account service's side of the browser sign-in: a flow completes once the browser stand-in
// of a watched home was given its address; each ticket exchange issues the next token ("at-N"),
// which the sync service grants to `user`.
class SignInService {
public:
    SignInService(kyv::testing::FakeService& svc, kyv::testing::FakeSync& sync, std::string user = "u-1")
        : svc_(svc), sync_(sync), user_(std::move(user)) {
        svc_.Handle("POST", "/api/v1/auth/desktop/flows", [this](const kyv::testing::Recorded&, httplib::Response& res) {
            int n = ++flows_;
            res.set_content(fmt::format(R"({{"data":{{"flow_id":"f{}","login_url":"{}/login?flow={}","expires_in":600}}}})",
                                        n, svc_.url(), n),
                            "application/json");
        });
        svc_.HandlePrefix("GET", "/api/v1/auth/desktop/flows/f", [this](const kyv::testing::Recorded& req, httplib::Response& res) {
            const std::string mark = "flow=" + req.path.substr(req.path.rfind('f') + 1) + "&";
            bool opened = false;
            {
                std::lock_guard lk(mu_);
                for (const auto& home : homes_) opened = opened || ReadAll(home / "opened").find(mark) != std::string::npos;
            }
            res.set_content(opened ? R"({"data":{"status":"completed","ticket":"tk"}})" : R"({"data":{"status":"pending"}})",
                            "application/json");
        });
        svc_.Handle("POST", "/api/v1/auth/desktop/ticket-exchange", [this](const kyv::testing::Recorded&, httplib::Response& res) {
            int n = ++exchanges_;
            sync_.Grant("at-" + std::to_string(n), user_);
            res.set_content(fmt::format(R"({{"data":{{"access_token":"at-{}","access_token_expires_in":3600,"refresh_token":"rt-{}",)"
                                        R"("device_id":"dev-{}","email":"ann@example.com"}}}})",
                                        n, n, n),
                            "application/json");
        });
        svc_.Reply("GET", "/api/v1/auth/me", 200,
                   fmt::format(R"({{"data":{{"user_id":"{}","email":"ann@example.com","display_name":"Ann"}}}})", user_));
    }

    // Puts the browser stand-in into home/bin: an `xdg-open` that writes the address it was given
    // to home/opened, which completes that address's flow.
    void Watch(const std::filesystem::path& home) {
        std::filesystem::create_directories(home / "bin");
        {
            std::ofstream s(home / "bin" / "xdg-open");
            s << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (home / "opened").string() << "'\n";
        }
        std::filesystem::permissions(home / "bin" / "xdg-open", std::filesystem::perms::owner_all);
        std::lock_guard lk(mu_);
        homes_.push_back(home);
    }

    const std::string& user() const { return user_; }

private:
    kyv::testing::FakeService& svc_;
    kyv::testing::FakeSync& sync_;
    const std::string user_;
    std::atomic<int> flows_{0}, exchanges_{0};
    std::mutex mu_;
    std::vector<std::filesystem::path> homes_;
};

// One computer: its home, its keyring's folder, and the running program with its event stream.
struct Computer {
    std::filesystem::path home, keyring;
    std::unique_ptr<app::testing::Program> program;
    std::unique_ptr<app::testing::Program::Events> events;

    Computer(std::filesystem::path h, std::filesystem::path k) : home(std::move(h)), keyring(std::move(k)) {
        std::filesystem::create_directories(home);
    }
    ~Computer() { Stop(); }

    // Starts $KYV_TODO_SANDBOX_BIN inside $KYV_KEYRING_SESSION against the account service at
    // `account_url`, and listens to its events.
    Status Start(const std::string& account_url) {
        const char* bin = std::getenv("KYV_TODO_SANDBOX_BIN");
        const char* session = std::getenv("KYV_KEYRING_SESSION");
        if (!bin || !session) return fail("needs KYV_TODO_SANDBOX_BIN and KYV_KEYRING_SESSION");
        app::testing::Program::Options o;
        o.bin = bin;
        o.wrapper = {session};
        o.env = {"PATH=" + (home / "bin").string() + ":/usr/bin:/bin", "KYV_ACCOUNT_BASE_URL=" + account_url,
                 "KYV_KEYRING_DIR=" + keyring.string()};
        auto p = app::testing::Program::Start(home, std::move(o));
        KYV_TRY(p);
        program = std::move(*p);
        auto e = program->Listen();
        KYV_TRY(e);
        events = std::move(*e);
        return ok();
    }
    void Stop() {
        events.reset();
        program.reset();
    }
    // Ends the program and its keyring session at once, as a crash would.
    void Kill() {
        events.reset();
        if (program) program->Kill();
        program.reset();
    }
    Result<Json> Call(const std::string& name, Json args = Json::array()) { return program->Call(name, std::move(args)); }
    // The browser sign-in, until the account shows `user`.
    Status SignIn(const std::string& user = "u-1") {
        std::filesystem::remove(home / "opened");
        KYV_TRY(Call(kPro + "BrowserLogin", {"en"}));
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
            auto st = Call(kPro + "AccountState");
            if (st && st->is_object() && st->contains("userId") && (*st)["userId"] == user) return ok();
        }
        return fail("the sign-in did not complete");
    }
};

}  // namespace kyv::todo::pro::sync::testing
