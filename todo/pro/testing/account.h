#pragma once
// The account side of the subsystem tests: the account manager pointed at the fake account service
// (the tests link the sandbox identity, as kyv-todo-sandbox does) with secrets in memory, its
// bridge with the browser recorded, and the events the application sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "platform/desktop/application.h"
#include "testing/fake_service.h"
#include "todo/pro/account/bridge.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/account/testing/memory.h"
#include "todo/pro/ai/tools.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/service.h"
#include "todo/pro/store/store.h"

namespace kyv::todo::pro::testing {

using account::testing::MemSecrets;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline const std::string kPending = R"({"data":{"status":"pending"}})";
inline const std::string kExchange =
    R"({"data":{"access_token":"at-1","access_token_expires_in":900,"refresh_token":"rt-1","device_id":"dev-1","email":"ann@example.com"}})";
inline const std::string kProfile = R"({"data":{"user_id":"u-1","email":"ann@example.com","display_name":"Ann"}})";

// Events the application sent, for waiting on.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<platform::desktop::Event> seen;
    explicit Events(platform::desktop::Application& app) {
        app.Subscribe([this](const platform::desktop::Event& e) {
            {
                std::lock_guard lk(mu);
                seen.push_back(e);
            }
            cv.notify_all();
        });
    }
    // The events of that name once there are n of them.
    std::vector<Json> Wait(const std::string& name, std::size_t n) {
        std::unique_lock lk(mu);
        std::vector<Json> out;
        cv.wait_for(lk, seconds(20), [&] {
            out.clear();
            for (const auto& e : seen)
                if (e.name == name) out.push_back(e.data);
            return out.size() >= n;
        });
        return out;
    }
    std::vector<std::string> Names() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& e : seen) out.push_back(e.name);
        return out;
    }
};

// The service shell over the store, the account manager pointed at the fake with secrets in
// memory, and its bridge with the browser recorded: as the composition root makes them.
struct AccountSetup {
    kyv::testing::FakeService svc;
    MemSecrets secrets;
    std::mutex mu;
    std::vector<std::string> opened;
    std::shared_ptr<store::Store> store;
    std::unique_ptr<service::ProService> pro;
    std::shared_ptr<account::Manager> accounts;
    std::unique_ptr<account::Bridge> bridge;

    explicit AccountSetup(std::shared_ptr<store::Store> st, std::shared_ptr<ai::TodoStore> todos = nullptr) : store(st) {
        setenv("KYV_ACCOUNT_BASE_URL", svc.url().c_str(), 1);
        service::ProService::CreateFn create;
        if (todos) create = [todos](std::string_view text) { return todos->Create(text); };
        pro = std::make_unique<service::ProService>(st, std::move(create));
        account::Manager::Options o;
        o.kv = std::make_shared<account::StoreKV>(st);
        o.secrets = secrets.Ops();
        o.timing.poll = milliseconds(20);
        o.timing.max_backoff = milliseconds(80);
        o.timing.resume_gap = milliseconds(10);
        accounts = account::NewBuildManager(std::move(o), pro->networkTransport());
        account::Bridge::Options b;
        b.openBrowser = [this](std::string_view url) -> Status {
            std::lock_guard lk(mu);
            opened.emplace_back(url);
            return ok();
        };
        bridge = std::make_unique<account::Bridge>(facilities(), std::move(b));
    }
    // The facilities over these, with that Controller and clock.
    Facilities facilities(controller::Controller* tasks = nullptr, Clock* clock = &SystemClock::instance()) {
        return {pro.get(), store, accounts, tasks, clock};
    }
    ~AccountSetup() {
        bridge.reset();
        pro.reset();
        unsetenv("KYV_ACCOUNT_BASE_URL");
    }
    // Flow starts answer flow-1, flow-2, ... in turn.
    void NumberFlows() {
        auto n = std::make_shared<std::atomic<int>>(0);
        svc.Handle("POST", "/api/v1/auth/desktop/flows", [n](const kyv::testing::Recorded&, httplib::Response& res) {
            int i = ++*n;
            res.set_content(fmt::format(R"({{"data":{{"flow_id":"flow-{}","login_url":"https://login.example/s?flow={}&lang=xx"}}}})", i, i),
                            "application/json");
        });
    }
    // A stored session, read as a start reads it.
    void StoreSession(const std::string& token, seconds in) {
        account::session s{token, Time::FromSystem(std::chrono::system_clock::now()).Add(in), "rt-0", "dev-1",
                           "ann@example.com"};
        secrets.Set(accounts->sessionEntry(), json::Write(s.ToJson()));
        EXPECT_TRUE(accounts->Load());
    }
};

}  // namespace kyv::todo::pro::testing
