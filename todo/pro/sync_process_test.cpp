// Two computers of one user, end to end: two kyv-todo-sandbox processes, each with its own folders
// and its own keyring (testing/keyring-session.sh around each), signed in as the same new user
// through the browser sign-in against the fake account service, whose listener also serves the
// fake sync service. Sync is turned on from A; everything else the programs do by themselves or
// through the page's calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"
#include "testing/fake_service.h"
#include "testing/fake_sync.h"
#include "todo/app/testing/program.h"

namespace kyv::todo::pro {
namespace {

namespace fs = std::filesystem;
using app::testing::Program;
using kyv::testing::FakeService;
using kyv::testing::FakeSync;
using namespace std::chrono_literals;

const std::string kPro = "taskdeck-pro/pro/service.ProService.";
const std::string kTasks = "taskdeck/controller.Controller.";

std::string ReadFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Until(const std::function<bool()>& done, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms))
        if (done()) return true;
    return done();
}

// One computer: its home, the browser stand-in that records the address it was given, and the
// running program with its event stream.
struct Device {
    fs::path home;
    std::unique_ptr<Program> program;
    std::unique_ptr<Program::Events> events;

    explicit Device(fs::path h) : home(std::move(h)) {
        fs::create_directories(home / "bin");
        std::ofstream s(home / "bin" / "xdg-open");
        s << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (home / "opened").string() << "'\n";
        s.close();
        fs::permissions(home / "bin" / "xdg-open", fs::perms::owner_all);
    }
    void Start(const std::string& account_url) {
        Program::Options o;
        o.bin = std::getenv("KYV_TODO_SANDBOX_BIN");
        o.wrapper = {std::getenv("KYV_KEYRING_SESSION")};
        o.env = {"PATH=" + (home / "bin").string() + ":/usr/bin:/bin", "KYV_ACCOUNT_BASE_URL=" + account_url};
        auto p = Program::Start(home, std::move(o));
        ASSERT_TRUE(p) << p.error().message;
        program = std::move(*p);
        auto e = program->Listen();
        ASSERT_TRUE(e) << e.error().message;
        events = std::move(*e);
    }
    Json Must(const std::string& name, Json args = Json::array()) {
        auto r = program->Call(name, std::move(args));
        EXPECT_TRUE(r) << name << ": " << r.error().message;
        return r ? *r : Json();
    }
    std::string Error(const std::string& name, Json args = Json::array()) {
        auto r = program->Call(name, std::move(args));
        return r ? "succeeded" : r.error().message;
    }
    void SignIn() {
        fs::remove(home / "opened");
        Must(kPro + "BrowserLogin", {"en"});
        ASSERT_TRUE(Until([&] { return Must(kPro + "AccountState")["userId"] == "u-1"; }, 30s));
    }
    Json Tasks() { return Must(kTasks + "GetTodos"); }
    Json Task(const std::string& uuid) {
        for (const auto& t : Tasks())
            if (t["uuid"] == uuid) return t;
        return Json();
    }
    std::multiset<std::string> Contents() {
        std::multiset<std::string> out;
        for (const auto& t : Tasks()) out.insert(t["content"].get<std::string>());
        return out;
    }
    // Whether any file below the home holds these bytes.
    bool Holds(const std::string& bytes) {
        for (const auto& e : fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied))
            if (e.is_regular_file() && ReadFile(e.path()).find(bytes) != std::string::npos) return true;
        return false;
    }
};

class SyncProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KYV_TODO_SANDBOX_BIN") || !std::getenv("KYV_KEYRING_SESSION"))
            GTEST_SKIP() << "needs KYV_TODO_SANDBOX_BIN and KYV_KEYRING_SESSION";
        for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/setsid"})
            if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
        root_ = fs::temp_directory_path() / ("kyv-sync-e2e-" + RandomHex(8));
        // The account service: each sign-in's flow completes once its browser was given the address;
        // each exchange issues the next device's token.
        svc_.Handle("POST", "/api/v1/auth/desktop/flows", [this](const kyv::testing::Recorded&, httplib::Response& res) {
            int n = ++flows_;
            res.set_content(fmt::format(R"({{"data":{{"flow_id":"f{}","login_url":"{}/login?flow={}","expires_in":600}}}})", n,
                                        svc_.url(), n),
                            "application/json");
        });
        for (int n = 1; n <= 4; ++n)
            svc_.Handle("GET", "/api/v1/auth/desktop/flows/f" + std::to_string(n), [this, n](const kyv::testing::Recorded&, httplib::Response& res) {
                bool opened = false;
                for (const auto& d : {&a_, &b_})
                    if (*d && ReadFile((*d)->home / "opened").find("flow=" + std::to_string(n) + "&") != std::string::npos) opened = true;
                res.set_content(opened ? R"({"data":{"status":"completed","ticket":"tk"}})" : R"({"data":{"status":"pending"}})",
                                "application/json");
            });
        svc_.Handle("POST", "/api/v1/auth/desktop/ticket-exchange", [this](const kyv::testing::Recorded&, httplib::Response& res) {
            int n = ++exchanges_;
            sync_.Grant("at-" + std::to_string(n), "u-1");
            res.set_content(fmt::format(R"({{"data":{{"access_token":"at-{}","access_token_expires_in":3600,"refresh_token":"rt-{}",)"
                                        R"("device_id":"dev-{}","email":"ann@example.com"}}}})",
                                        n, n, n),
                            "application/json");
        });
        svc_.Reply("GET", "/api/v1/auth/me", 200, R"({"data":{"user_id":"u-1","email":"ann@example.com","display_name":"Ann"}})");
        a_ = std::make_unique<Device>(root_ / "a");
        b_ = std::make_unique<Device>(root_ / "b");
    }
    void TearDown() override {
        for (auto* d : {&a_, &b_})
            if (*d) {
                (*d)->events.reset();
                (*d)->program.reset();
            }
        a_.reset();
        b_.reset();
        if (!root_.empty()) fs::remove_all(root_);
    }
    std::size_t Count(const std::string& method, const std::string& suffix) {
        std::size_t n = 0;
        for (const auto& r : svc_.Requests()) n += r.method == method && r.path == FakeSync::kBase + suffix;
        return n;
    }

    fs::path root_;
    FakeService svc_;
    FakeSync sync_{svc_};
    std::atomic<int> flows_{0}, exchanges_{0};
    std::unique_ptr<Device> a_, b_;
};

TEST_F(SyncProcess, TwoDevicesOfOneUser) {
    Device& a = *a_;
    Device& b = *b_;
    a.Start(svc_.url());
    b.Start(svc_.url());
    a.SignIn();
    b.SignIn();

    // Turned on from A: the setting, and the account's key made by the service.
    EXPECT_EQ(a.Must(kPro + "SyncSettingsState")["enabled"], false);
    EXPECT_EQ(a.Must(kPro + "CompleteSyncEnable"), Json());
    const std::string key = sync_.AccountKey("u-1");
    ASSERT_FALSE(key.empty());
    Json settings = a.Must(kPro + "SyncSettingsState");
    EXPECT_EQ(settings["enabled"], true);
    EXPECT_EQ(settings["unlocked"], true);

    // A task with a picture made on A appears on B, the picture's bytes under B's own name.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');
    std::string image = a.Must(kTasks + "SaveTodoImage", {Base64Encode(png)}).get<std::string>();
    Json made = a.Must(kTasks + "AddTodo", {json::Write(Json{{"content", "with picture"}, {"images", {image}}})});
    const std::string uuid = made["uuid"];
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    ASSERT_TRUE(sync_.Records("u-1").count(uuid));
    ASSERT_TRUE(Until([&] { return !b.Task(uuid).is_null(); }, 45s)) << "B never received the task";
    Json there = b.Task(uuid);
    EXPECT_EQ(there["content"], "with picture");
    ASSERT_EQ(there["images"].size(), 1u);
    const std::string restored = there["images"][0];
    EXPECT_TRUE(restored.starts_with("sync_")) << restored;
    EXPECT_EQ(ReadFile(b.home / "config" / "kyv-taskdeck" / "attachments" / restored), png);
    EXPECT_FALSE(b.events->Wait("pro:sync-state", 1, 10s).empty());
    EXPECT_FALSE(b.events->Wait("todo:sync-changed", 1, 10s).empty());

    // Idle, neither pushes: only setting, pull and usage reads go out.
    ASSERT_TRUE(Until([&] { return b.Must(kPro + "SyncSettingsState")["pendingOps"] == 0; }, 20s));
    std::this_thread::sleep_for(4s);
    const std::size_t idle_from = svc_.Count();
    std::this_thread::sleep_for(8s);
    auto seen = svc_.Requests();
    for (std::size_t i = idle_from; i < seen.size(); ++i) {
        std::string what = seen[i].method + " " + seen[i].path;
        EXPECT_TRUE(what == "GET " + FakeSync::kBase + "/settings" || what == "GET " + FakeSync::kBase + "/pull" ||
                    what == "GET " + FakeSync::kBase + "/usage")
            << "an idle device sent " << what;
    }

    // Both edit the task; A's reaches the service first. B's edit becomes a conflict, which B
    // restores as a copy that reaches A.
    // (B edits right after A's push: B pulls only every 30 s, so its edit still rests on the old version.)
    const std::string b_id = std::to_string(b.Task(uuid)["id"].get<uint64_t>());
    a.Must(kTasks + "UpdateTodo", {std::to_string(a.Task(uuid)["id"].get<uint64_t>()), "A's edit"});
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    b.Must(kTasks + "UpdateTodo", {b_id, "B's edit"});
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());
    EXPECT_EQ(b.Task(uuid)["content"], "A's edit");
    Json copies = b.Must(kPro + "SyncConflictCopies");
    ASSERT_EQ(copies.size(), 1u) << copies;
    EXPECT_EQ(copies[0]["content"], "B's edit");
    Json detail = b.Must(kPro + "GetSyncConflict", {copies[0]["id"]});
    EXPECT_EQ(detail["current"]["content"], "A's edit");
    const std::size_t changed = b.events->Named("todo:sync-changed").size();
    EXPECT_EQ(b.Must(kPro + "RestoreSyncConflict", {copies[0]["id"]}), Json());
    EXPECT_GE(b.events->Wait("todo:sync-changed", changed + 1, 10s).size(), changed + 1);
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    EXPECT_EQ(a.Contents(), (std::multiset<std::string>{"A's edit", "B's edit"}));

    // A 429 on the pull path shows in B's state with its wait, and holds only that path.
    // (Every pull meanwhile is refused: A's loop may pull in the same moment.)
    sync_.Fault("GET", FakeSync::kBase + "/pull", {.status = 429, .retry_after = "20"});
    EXPECT_NE(b.Error(kPro + "SyncNow").find("RATE_LIMIT_EXCEEDED"), std::string::npos);
    sync_.ClearFaults();
    Json limited;
    EXPECT_TRUE(Until(
        [&] {
            for (const auto& st : b.events->Named("pro:sync-state"))
                if (st.value("lastError", "").find("RATE_LIMIT_EXCEEDED") != std::string::npos) limited = st;
            return !limited.is_null();
        },
        10s))
        << "no state with the rate limit reached the page";
    EXPECT_GE(limited.value("backoffSecs", int64_t{0}), 15) << limited;
    Json late = b.Must(kTasks + "AddTodo", {R"({"content":"during the wait"})"});
    (void)b.Error(kPro + "SyncNow");  // the push goes out, the pull waits
    EXPECT_TRUE(sync_.Records("u-1").count(late["uuid"].get<std::string>()));

    // After a reset on A both end with the same tasks.
    EXPECT_EQ(a.Must(kPro + "ResetSync"), Json());
    EXPECT_TRUE(Until(
        [&] {
            auto mine = a.Contents();
            return mine.size() == 3 && b.Contents() == mine && sync_.Records("u-1").size() >= 3;
        },
        120s))
        << "A and B did not converge after the reset";

    // Signing out and in again on A resumes without asking for the key or pushing again.
    ASSERT_TRUE(Until([&] { return a.Must(kPro + "SyncSettingsState")["pendingOps"] == 0; }, 30s));
    const std::size_t keys = Count("GET", "/account-key") + Count("POST", "/account-key");
    const std::size_t pushes = Count("POST", "/conditional-push");
    a.Must(kPro + "Logout");
    EXPECT_EQ(a.Error(kPro + "SyncNow"), "sync requires a signed-in account");
    a.SignIn();
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(a.Must(kPro + "SyncSettingsState")["unlocked"], true);
    EXPECT_EQ(Count("GET", "/account-key") + Count("POST", "/account-key"), keys);
    EXPECT_EQ(Count("POST", "/conditional-push"), pushes);

    // The key lives in the keyrings only.
    auto raw = Base64Decode(key);
    ASSERT_TRUE(raw);
    for (Device* d : {&a, &b}) {
        EXPECT_FALSE(d->Holds(key)) << d->home;
        EXPECT_FALSE(d->Holds(*raw)) << d->home;
    }
}

}  // namespace
}  // namespace kyv::todo::pro
