#pragma once
// The assistant's calls as the composition root makes them, over the test's database: the account
// on the fake account service (with the fake hosted model service on the same listener), the own
// key in an in-memory credential store that can be made to fail, the real core of this build, the
// fake model provider, and the page's bound methods. Tests can slow or break core starts and see
// every core that was started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/application.h"
#include "testing/provider/fake_hosted.h"
#include "testing/provider/fake_provider.h"
#include "todo/controller/controller.h"
#include "todo/pro/ai/chat.h"
#include "todo/pro/ai/connection.h"
#include "todo/pro/ai/dispatcher.h"
#include "todo/pro/ai/hosted.h"
#include "todo/pro/ai/journal.h"
#include "todo/pro/ai/oneshot.h"
#include "todo/pro/ai/runtime.h"
#include "todo/pro/corehost/testing/scripted_core.h"
#include "todo/pro/keyring/keyring.h"
#include "todo/pro/account/followers.h"
#include "todo/pro/ai/todos.h"
#include "todo/pro/testing/account.h"
#include "todo/pro/testing/fixture.h"
#include "todo/release/release.h"

namespace kyv::todo::pro::ai::testing {

using namespace std::chrono_literals;

// The credential store: entries in memory; reads, writes after the first `writes_ok` and deletes can
// be made to fail as a locked or missing keyring does.
struct MemKeys {
    std::mutex mu;
    std::map<std::string, std::string> items;
    bool fail_get = false, fail_del = false;
    int writes_ok = -1;  // writes that still succeed; -1: all
    keyring::Ops Ops() {
        keyring::Ops o;
        o.set = [this](std::string_view s, std::string_view e, std::string_view v) -> Status {
            std::lock_guard lk(mu);
            if (writes_ok == 0) return fail("the keyring is locked");
            if (writes_ok > 0) --writes_ok;
            items[std::string(s) + ":" + std::string(e)] = std::string(v);
            return ok();
        };
        o.get = [this](std::string_view s, std::string_view e) -> Result<std::string> {
            std::lock_guard lk(mu);
            if (fail_get) return fail("the keyring is locked");
            auto it = items.find(std::string(s) + ":" + std::string(e));
            if (it == items.end()) return fail(std::string(platform::keyring::kNotFoundText), std::string(platform::keyring::kNotFoundCode));
            return it->second;
        };
        o.del = [this](std::string_view s, std::string_view e) -> Status {
            std::lock_guard lk(mu);
            if (fail_del) return fail("the keyring is locked");
            items.erase(std::string(s) + ":" + std::string(e));
            return ok();
        };
        return o;
    }
    // The own key, "" without one.
    std::string Key() {
        std::lock_guard lk(mu);
        for (const auto& [k, v] : items)
            if (k.ends_with(":" + std::string(keyring::kByokEntry))) return v;
        return {};
    }
};

struct Rig {
    std::shared_ptr<store::Store> store;
    // The task database through the Controller, as the assistant's task store.
    std::unique_ptr<controller::Controller> tasks = std::make_unique<controller::Controller>(store->DB());
    std::shared_ptr<controllerTodoStore> todos =
        std::make_shared<controllerTodoStore>(tasks.get(), store->DB());
    pro::testing::AccountSetup acct{store, todos};
    kyv::testing::FakeHosted hosted_svc{acct.svc};
    kyv::testing::FakeProvider provider;
    MemKeys mem;
    keyring::Keyring keys{mem.Ops()};
    std::optional<corehost::ModelCatalog> catalog_override;
    corehost::ModelCatalogCache catalog{[this](const Context& ctx) -> Result<corehost::ModelCatalog> {
        if (catalog_override) return *catalog_override;
        return corehost::ReadModelCatalog(ctx, launcher, locate);
    }};
    corehost::Launcher launcher{corehost::testing::BuiltPairing()};
    corehost::PairingLocator locate = [] { return Result<std::pair<std::string, std::string>>(std::pair{corehost::testing::CorePath(), std::string()}); };

    // Runs before each core start (given the start's number, from 1); an error fails the start.
    std::function<Status(int)> before_start;
    // Runs after each successful start, before the runtime goes on.
    std::function<void(int)> after_start;
    std::mutex mu;
    std::vector<std::shared_ptr<corehost::Host>> started;
    std::atomic<int> starts{0};

    std::shared_ptr<ExecutionGate> gate = std::make_shared<ExecutionGate>();
    std::string environment = release::Build().environment;
    Hosted hosted{acct.accounts, [this](const Context& ctx) { return acct.bridge->currentAccessToken(ctx); },
                  [this](std::chrono::milliseconds limit) { return acct.pro->networkHTTPClient(limit); }};
    RequestJournal journal{acct.facilities(), hosted, gate, environment};
    Runtime runtime{Runtime::Deps{
        store, acct.accounts, gate,
        [this](const coreRuntime& rt, const corehost::ModelFact& f) { return journal.observeModel(rt, f); },
        [this](const Context& ctx, std::shared_ptr<corehost::ModelObserver> observe,
               corehost::TransportConfig t,
               std::shared_ptr<corehost::ToolDispatcher> d) -> Result<std::shared_ptr<corehost::Host>> {
            int n = ++starts;
            if (before_start) KYV_TRY(before_start(n));
            auto h = LaunchStarter(launcher, locate)(ctx, std::move(observe), std::move(t), std::move(d));
            if (h) {
                std::lock_guard lk(mu);
                started.push_back(*h);
            }
            if (h && after_start) after_start(n);
            return h;
        },
        [this](std::chrono::milliseconds limit) { return acct.pro->networkHTTPClient(limit); }, environment,
        [this](std::weak_ptr<coreRuntime> rt) -> std::shared_ptr<coreDispatcher> {
            return std::make_shared<coreDispatcher>(
                coreDispatcher::Deps{&runtime, &store->journal, todos, statistics, breakdown}, std::move(rt));
        }}};
    Connection connection{acct.facilities(), keys, catalog, hosted, runtime, journal};
    OneShot oneshot{acct.facilities(), connection, runtime, journal};
    HostTool statistics;  // summarize_todos, when a test sets it
    HostTool breakdown;   // breakdown_todo, when a test sets it
    // Runs on a turn's thread between its connection and its claim of the submission.
    std::function<void()> before_claim;
    Chat chat{Chat::Deps{acct.facilities(), todos.get(), &connection, &runtime, &journal, &hosted, environment, [this] {
                             if (before_claim) before_claim();
                         }}};
    // The account's changes reach the runtime's close step; a test that follows more sets the order.
    account::Followers follow{acct.accounts, {&runtime}};

    platform::desktop::Application app;

    explicit Rig(std::shared_ptr<store::Store> st) : store(std::move(st)) {
        acct.pro->Attach(&app);
        EXPECT_TRUE(app.Bind(pro::testing::Bound({ConnectionMethods(connection), HostedMethods(hosted),
                                                   JournalMethods(journal), ChatMethods(chat)})));
        runtime.SetCloseHooks({.cancelChatTurns = [this] { chat.cancelChatTurns(); }});
        journal.SetReconcilers([this](store::AIRequest row) { return reconcileTool(todos.get(), store->journal, std::move(row)); },
                               [this](const store::ChatSubmission& s) -> Status {
                                   auto r = chat.reconcileChatFacts(s);
                                   KYV_TRY(r);
                                   return ok();
                               });
        hosted_svc.SetModels({kyv::testing::FakeHosted::Model("m-tools", 8192, true, false),
                              kyv::testing::FakeHosted::Model("m-vision", 2048, false, true)});
    }
    ~Rig() {
        acct.pro->Detach();
        // The fakes' listeners stop at once only once no kept-alive connection waits on them.
        acct.pro->networkTransport()->CloseIdleConnections();
    }

    void SignIn() { acct.StoreSession("at-1", 900s); }
    // A page call by the method's numeric id.
    Result<Json> Call(std::string_view method, const Json& args) {
        const auto* m = app.FindByID(
            platform::desktop::MethodID(std::string(service::kQualifiedType) + "." + std::string(method)));
        if (!m) return fail("no such method");
        return m->fn(platform::desktop::Args(args));
    }
    // A call's error text, or "succeeded: " and its answer. The arguments are taken by value so that
    // `{x}` is always a list of one, never x itself.
    std::string Err(std::string_view method, Json args) {
        auto r = Call(method, args);
        return r ? "succeeded: " + json::Write(*r) : r.error().message;
    }
    // A call's answer; an error fails the test.
    Json Must(std::string_view method, Json args) {
        auto r = Call(method, args);
        EXPECT_TRUE(r) << method << ": " << r.error().message;
        return r ? *r : Json();
    }
    // An own-key connection to the fake provider in that format, saved with the key.
    void SaveOwnKey(const std::string& protocol = "openai_chat", const std::string& key = "sk-test-key") {
        Config c{"custom", protocol, "", provider.url() + "/v1", "m-own"};
        auto st = connection.SaveConfig(c, key);
        ASSERT_TRUE(st) << st.error().message;
    }
    // Whether every core started so far has ended.
    bool AllCoresEnded() {
        std::lock_guard lk(mu);
        for (const auto& h : started)
            if (!h->isClosed() || !h->exitStatus()) return false;
        return true;
    }
    std::vector<store::AIRequest> Rows(const std::string& principal) {
        auto rows = store->journal.AIRequests(principal, 0);
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<store::AIRequest>{};
    }
};

}  // namespace kyv::todo::pro::ai::testing
