// The engine as the sync session assembles it: the real store on a database the real init made,
// the client on the real transport, and the tokens of the real account manager, signed in through
// the browser flow against the fake account service, whose listener also serves the fake sync
// service.
#include <gtest/gtest.h>

#include <atomic>

#include "common/crypto.h"
#include "testing/fake_service.h"
#include "testing/fake_sync.h"
#include "todo/pro/account/testing/memory.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/sync/engine.h"
#include "todo/pro/sync/testing/database.h"

namespace kyv::todo::pro::sync {
namespace {

using kyv::testing::FakeService;
using kyv::testing::FakeSync;
using kyv::testing::Recorded;

const Context bg = Context::Background();

// The account manager's tokens, as the sync session hands them to the client.
struct ManagerTokens final : TokenSource {
    explicit ManagerTokens(std::shared_ptr<account::Manager> m) : manager(std::move(m)) {}
    Result<std::string> AccessToken(const Context& ctx) override { return manager->AccessToken(ctx); }
    Result<std::string> RefreshRejectedAccessToken(const Context& ctx) override {
        return manager->RefreshRejectedAccessToken(ctx);
    }
    std::shared_ptr<account::Manager> manager;
};

TEST(SyncEndToEnd, AnAssembledEngineAgainstTheFakeServices) {
    FakeService svc;
    FakeSync sync(svc);
    FakeClock clock(Time::Unix(1700000000));

    // The account service: a completed browser sign-in, and refreshes that issue the next token.
    svc.Reply("POST", "/api/v1/auth/desktop/flows", 200,
              R"({"data":{"flow_id":"flow-1","login_url":"https://login.example/start","expires_in":600}})");
    svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-1", 200, R"({"data":{"status":"completed","ticket":"tk-1"}})");
    svc.Reply("POST", "/api/v1/auth/desktop/ticket-exchange", 200,
              R"({"data":{"access_token":"at-1","access_token_expires_in":900,"refresh_token":"rt-1","device_id":"dev-1","email":"ann@example.com"}})");
    svc.Reply("GET", "/api/v1/auth/me", 200,
              R"({"data":{"user_id":"u-1","email":"ann@example.com","display_name":"Ann","avatar_url":"","portal_url":""}})");
    std::atomic<int> issued{1};
    svc.Handle("POST", "/api/v1/auth/refresh", [&](const Recorded&, httplib::Response& res) {
        std::string token = "at-" + std::to_string(++issued);
        sync.Grant(token, "u-1");
        res.set_content(R"({"data":{"access_token":")" + token +
                            R"(","access_token_expires_in":900,"refresh_token":"rt-)" + std::to_string(issued) + "\"}}",
                        "application/json");
    });
    sync.Grant("at-1", "u-1");

    account::Manager::Options o;
    auto kv = std::make_shared<account::testing::MemKV>();
    account::testing::MemSecrets secrets;
    o.kv = kv;
    o.secrets = secrets.Ops();
    o.clock = &clock;
    o.channel = "stable";
    o.timing.poll = std::chrono::milliseconds(10);
    auto manager = account::Manager::NewManagerForEnvironment(svc.url(), "sandbox", std::move(o));
    ASSERT_TRUE(manager->StartBrowserLogin(bg, "desk"));
    auto state = manager->WaitBrowserLogin(bg);
    ASSERT_TRUE(state) << state.error().message;
    ASSERT_EQ(state->UserID, "u-1");

    testing::Database d;
    ASSERT_TRUE(MigrateOwnership(*d.db));
    const std::string scope = Sha256Hex(std::string("sandbox") + '\0' + svc.url() + '\0' + "u-1");
    Context session = Context::WithCancel(bg);
    auto store = std::make_shared<Store>(db::BoundDB(d.db, session), scope, clock);
    ASSERT_TRUE(store->AutoMigrate());
    auto transport = std::make_shared<network::Transport>([] { return Result<network::Config>(network::Config{}); },
                                                          [](const network::Diagnostic&) {});
    auto api = std::make_shared<API>(
        svc.url(), network::Client(transport, std::chrono::seconds(30), network::RefuseRedirects("KYV service redirects are rejected")),
        std::make_shared<ManagerTokens>(manager), clock);
    auto source = std::make_shared<DatabaseTodoSource>(db::BoundDB(d.db, session), scope);
    auto made = Engine::New(store, api, source, nullptr, clock);
    ASSERT_TRUE(made) << made.error().message;
    Engine& engine = **made;
    engine.SetDeviceID(state->DeviceID);

    // Each call runs under a context of the session, as the service's methods will give it.
    auto call = [&] { return Context::WithTimeout(session, std::chrono::seconds(30)); };
    auto usage = engine.Usage(call());
    ASSERT_TRUE(usage) << usage.error().message;
    EXPECT_EQ(usage->QuotaBytes, 1 << 30);
    EXPECT_EQ(usage->ObjectCount, 0);

    DEK key = *NewDEK();
    sync.SeedKeys("u-1", Wrap("correct horse", key)->ToText(), Wrap("0f1e2d3c", key)->ToText());
    auto unlocked = engine.Unlock(call(), "0f1e2d3c");
    ASSERT_TRUE(unlocked) << unlocked.error().message;
    EXPECT_TRUE(unlocked->SameAs(key));

    ASSERT_TRUE(store->SetEnabled(true));
    ASSERT_TRUE(engine.Reset(call()));
    EXPECT_EQ(sync.Generation("u-1"), "g2");
    EXPECT_EQ(store->GetState(kStateEnabled), "paused");

    // The service stops taking the token: one refresh, the call repeated with the new one.
    sync.Revoke("at-1");
    std::size_t before = svc.Count();
    usage = engine.Usage(call());
    ASSERT_TRUE(usage) << usage.error().message;
    auto seen = svc.Requests();
    std::vector<std::string> after;
    for (std::size_t i = before; i < seen.size(); ++i) after.push_back(seen[i].method + " " + seen[i].path + " " + seen[i].Header("Authorization"));
    EXPECT_EQ(after, (std::vector<std::string>{"GET /api/v1/products/todo/sync/usage Bearer at-1", "POST /api/v1/auth/refresh ",
                                               "GET /api/v1/products/todo/sync/usage Bearer at-2"}));
    EXPECT_EQ(manager->AccessToken(bg), "at-2");

    // Ending the session ends its requests and its statements alike.
    session.cancel();
    before = svc.Count();
    EXPECT_EQ(engine.Reset(Context::WithTimeout(session, std::chrono::seconds(30))).error().message, "context canceled");
    EXPECT_EQ(store->SetEnabled(true).error().message, "context canceled");
    EXPECT_EQ(svc.Count(), before);
    EXPECT_EQ(sync.Generation("u-1"), "g2");
}

}  // namespace
}  // namespace kyv::todo::pro::sync
