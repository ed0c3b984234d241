// The account bridge against the fake account service, in the sandbox build environment (this
// test links the sandbox identity, as kyv-todo-sandbox does).
#include "todo/pro/account/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "common/crypto.h"
#include "testing/fake_service.h"
#include "todo/pro/testing/account.h"
#include "todo/pro/testing/fixture.h"
#include "todo/release/release.h"

namespace kyv::todo::pro::account {
namespace {

using kyv::testing::Canned;
using pro::testing::AccountSetup;
using pro::testing::Events;
using pro::testing::kExchange;
using pro::testing::kPending;
using pro::testing::kProfile;
using pro::testing::ServiceTest;
using std::chrono::seconds;

// The first flow stays pending for good and only the second one is ever allowed to complete.
// Everything checked after the flag is raised, from the events to the stored session, must
// therefore come from the flow that replaced the first.
TEST_F(ServiceTest, SignInTwiceFinishesTheSecond) {
    platform::desktop::Application app;
    Events events(app);
    AccountSetup b(store_);  // last: its tasks end before the application and the listener go
    b.pro->Attach(&app);
    // The canned answers below are keyed by flow-1 and flow-2, so numbering has to be switched on
    // before the first BrowserLogin starts a flow.
    b.NumberFlows();
    b.svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-1", 200, kPending);
    // The handler captures its own share of the flag, so the flag lives as long as the handler
    // does. It is atomic because the test raises it while the service may be answering a status
    // poll.
    auto second_ready = std::make_shared<std::atomic<bool>>(false);
    b.svc.Handle("GET", "/api/v1/auth/desktop/flows/flow-2", [second_ready](const kyv::testing::Recorded&, httplib::Response& res) {
        res.set_content(*second_ready ? R"({"data":{"status":"completed","ticket":"tk-2"}})" : kPending, "application/json");
    });
    b.svc.Reply("POST", "/api/v1/auth/desktop/ticket-exchange", 200, kExchange);
    b.svc.Reply("GET", "/api/v1/auth/me", 200, kProfile);

    // A refused language must not use up a flow: the next login still opens flow=1, and the list
    // of opened addresses below has no entry for this call.
    EXPECT_EQ(b.bridge->BrowserLogin("fr").error().message, "unsupported login language");
    ASSERT_TRUE(b.bridge->BrowserLogin("en"));
    // The second login succeeds while the first is still waiting. A running sign-in is replaced
    // and does not block a new one.
    ASSERT_TRUE(b.bridge->BrowserLogin("zh"));
    *second_ready = true;
    auto done = events.Wait("pro:login:done", 1);
    // An ASSERT, because done[0] is read next and must exist.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(json::Write(done[0]), R"({"ok":true})");
    auto states = events.Wait("pro:state:changed", 1);
    // The item mixes two answers: email and deviceId are already known from the ticket exchange,
    // while userId and displayName need the profile. The failed-profile case of the next test
    // shows the same item without the latter two.
    EXPECT_EQ(json::Write(states.back()),
              R"({"environment":"sandbox","userId":"u-1","loggedIn":true,"email":"ann@example.com","displayName":"Ann","deviceId":"dev-1"})");
    {
        // The list of opened addresses is shared with the code that opens them, so it is read
        // under the setup's mutex.
        std::lock_guard lk(b.mu);
        EXPECT_EQ(b.opened, (std::vector<std::string>{"https://login.example/s?flow=1&lang=en",
                                                       "https://login.example/s?flow=2&lang=zh"}));
    }
    auto exchange = b.svc.Requests();
    std::size_t exchanges = 0;
    // Each comparison adds 0 or 1, so the sum is the number of exchange requests. Flow-1 never
    // yields a ticket, which leaves one exchange, for tk-2.
    for (const auto& r : exchange) exchanges += r.path == "/api/v1/auth/desktop/ticket-exchange";
    EXPECT_EQ(exchanges, 1u);
    // The session sits in the credential store, the profile and installation id in the store.
    auto m = b.accounts;
    EXPECT_NE(b.secrets.Get(m->sessionEntry()).find(R"("access_token":"at-1")"), std::string::npos);
    EXPECT_NE(store_->settings.GetSetting(m->profileKey())->find(R"("user_id":"u-1")"), std::string::npos);
    // The id is 16 bytes written as 32 hex digits, the form installationInfo insists on when it
    // reads the setting back.
    EXPECT_EQ(store_->settings.GetSetting("account.installation-id." + m->scope())->size(), 32u);
    // The first wait ended silently: exactly one outcome reached the page.
    b.bridge.reset();
    // The list is read again after the bridge is gone, so an outcome the first wait reported late
    // would show up as a second item.
    auto outcomes = events.Wait("pro:login:done", 1);
    EXPECT_EQ(json::Write(Json(outcomes)), R"([{"ok":true}])");
}

// Runs sign-ins that end in an error and checks both what the page is told and which state
// remains. An error does not imply signed out: what counts is whether the ticket was exchanged
// before the failure.
TEST_F(ServiceTest, SignInOutcomesReachThePage) {
    struct Case {
        std::string name;
        std::string status;  // the flow's status answer
        bool profile_fails;
        std::string done;    // the "pro:login:done" item
        std::string state;   // the last "pro:state:changed" item
    };
    // An expired flow never reaches the exchange, so nothing is stored and the state is signed
    // out. In the second case the exchange has succeeded before the profile request gets 503: the
    // outcome is an error, yet loggedIn is true, with the email from the exchange and no userId.
    std::vector<Case> cases = {
        {"expired", R"({"data":{"status":"expired"}})", false,
         R"({"ok":false,"error":"login flow expired, start again"})", R"({"loggedIn":false})"},
        {"profile refresh fails", R"({"data":{"status":"completed","ticket":"tk"}})", true,
         R"({"ok":false,"error":"BUSY: later"})",
         R"({"environment":"sandbox","loggedIn":true,"email":"ann@example.com","deviceId":"dev-1"})"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        platform::desktop::Application app;
        Events events(app);
        // Each case builds its own application, listener and setup, so events of one case cannot
        // be counted in the next. The store_ of the fixture is shared by all cases.
        AccountSetup b(store_);
        b.pro->Attach(&app);
        b.NumberFlows();
        b.svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-1", 200, cs.status);
        b.svc.Reply("POST", "/api/v1/auth/desktop/ticket-exchange", 200, kExchange);
        // The 503 body carries an error object, so its code and message are joined to the "BUSY:
        // later" that the case expects.
        if (cs.profile_fails) b.svc.Reply("GET", "/api/v1/auth/me", 503, R"({"error":{"code":"BUSY","message":"later"}})");
        ASSERT_TRUE(b.bridge->BrowserLogin("en"));
        auto done = events.Wait("pro:login:done", 1);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(json::Write(done[0]), cs.done);
        // Waiting for the state as well is needed because it is sent after the outcome; reading it
        // straight after the first wait could be too early.
        auto states = events.Wait("pro:state:changed", 1);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(json::Write(states.back()), cs.state);
        auto names = events.Names();
        EXPECT_EQ(names.front(), "pro:login:done");  // the outcome comes before the state
        // No data scope without a user id.
        EXPECT_EQ(b.bridge->AccountState().UserID, "");
    }
}

// An exchanged token that expires within the refresh margin is refreshed before the profile is
// fetched with it, and the refresh's outcome is the sign-in's.
TEST_F(ServiceTest, SignInRefreshesATokenAboutToExpire) {
    const std::string signed_in =
        R"({"environment":"sandbox","userId":"u-1","loggedIn":true,"email":"ann@example.com","displayName":"Ann","deviceId":"dev-1"})";
    // A case pairs the service's answer to a refresh with four results: the requests made, the
    // token the profile was fetched with, what the page hears, and what is left in the credential
    // store.
    struct Case {
        std::string name;
        std::string refresh_token;  // in the exchange's answer
        Canned refresh;             // the service's answer to a refresh
        std::vector<std::string> calls;  // after the exchange
        std::string profile_token;  // the bearer of the profile request
        std::string done, state;
        std::string stored;         // access and refresh token in the credential store, "" when none
    };
    // Only a rejected refresh token (401) drops the session. A 500 or an answer lacking
    // refresh_token fails the sign-in but keeps at-1 and rt-1, so a later refresh can still use
    // them. With no refresh token at all, at-1 is used as it is and the sign-in succeeds.
    std::vector<Case> cases = {
        {"refreshed", "rt-1", {200, R"({"data":{"access_token":"at-2","access_token_expires_in":900,"refresh_token":"rt-2"}})"},
         {"/api/v1/auth/refresh", "/api/v1/auth/me"}, "Bearer at-2", R"({"ok":true})", signed_in, "at-2 rt-2"},
        {"refresh token revoked", "rt-1", {401, R"({"error":{"code":"AUTH_INVALID_TOKEN","message":"revoked"}})"},
         {"/api/v1/auth/refresh"}, "", R"({"ok":false,"error":"AUTH_INVALID_TOKEN: revoked"})", R"({"loggedIn":false})", ""},
        {"refresh fails otherwise", "rt-1", {500, R"({"error":{"code":"INTERNAL","message":"down"}})"},
         {"/api/v1/auth/refresh"}, "", R"({"ok":false,"error":"INTERNAL: down"})",
         R"({"environment":"sandbox","loggedIn":true,"email":"ann@example.com","deviceId":"dev-1"})", "at-1 rt-1"},
        {"incomplete refresh answer", "rt-1", {200, R"({"data":{"access_token":"at-2","access_token_expires_in":900}})"},
         {"/api/v1/auth/refresh"}, "", R"({"ok":false,"error":"AUTH_REFRESH_INVALID: 登录续期失败，请重新登录"})",
         R"({"environment":"sandbox","loggedIn":true,"email":"ann@example.com","deviceId":"dev-1"})", "at-1 rt-1"},
        {"nothing to refresh with", "", {}, {"/api/v1/auth/me"}, "Bearer at-1", R"({"ok":true})", signed_in, "at-1 "},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        platform::desktop::Application app;
        Events events(app);
        AccountSetup b(store_);
        b.pro->Attach(&app);
        b.NumberFlows();
        b.svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-1", 200, R"({"data":{"status":"completed","ticket":"tk"}})");
        // The lifetime of 30 seconds is what puts at-1 inside the refresh margin. The body is
        // joined from pieces so that each case can supply its own refresh token, including an
        // empty one.
        b.svc.Reply("POST", "/api/v1/auth/desktop/ticket-exchange", 200,
                    R"({"data":{"access_token":"at-1","access_token_expires_in":30,"refresh_token":")" + cs.refresh_token +
                        R"(","device_id":"dev-1","email":"ann@example.com"}})");
        b.svc.Reply("POST", "/api/v1/auth/refresh", cs.refresh);
        b.svc.Reply("GET", "/api/v1/auth/me", 200, kProfile);
        ASSERT_TRUE(b.bridge->BrowserLogin("en"));
        auto done = events.Wait("pro:login:done", 1);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(json::Write(done[0]), cs.done);
        auto states = events.Wait("pro:state:changed", 1);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(json::Write(states.back()), cs.state);
        // The state asked for directly must equal the one pushed to the page, in failed cases too.
        EXPECT_EQ(json::Write(b.bridge->AccountState().ToJson()), cs.state);

        std::vector<std::string> calls;
        std::string bearer;
        bool exchanged = false;
        for (const auto& r : b.svc.Requests()) {
            // The path is recorded before the flag is updated, so the exchange itself stays out of
            // the list. For flow status, exchange, refresh, me, the list holds just refresh and
            // me.
            if (exchanged) calls.push_back(r.path);
            exchanged = exchanged || r.path == "/api/v1/auth/desktop/ticket-exchange";
            // Stays empty when no profile request was made, which is what the cases with a failed
            // refresh expect.
            if (r.path == "/api/v1/auth/me") bearer = r.Header("Authorization");
            if (r.path == "/api/v1/auth/refresh") {
                // The refresh must send the token just received from the exchange. The case
                // without one makes no refresh request, so this check does not run there.
                EXPECT_EQ(r.body, R"({"refresh_token":"rt-1"})");
            }
        }
        EXPECT_EQ(calls, cs.calls);
        EXPECT_EQ(bearer, cs.profile_token);
        auto stored = session::FromStored(b.secrets.Get(b.accounts->sessionEntry()));
        // Both tokens are joined by a space, so an empty refresh token gives "at-1 " with the
        // space kept. An entry that yields no session compares as "".
        EXPECT_EQ(stored ? stored->AccessToken + " " + stored->RefreshToken : "", cs.stored);
    }
}

// Covers the gap between storing the session and finishing the sign-in. Two promises fix the
// order: the profile request arrives, the second login replaces the flow, and only then is the
// profile answered.
TEST_F(ServiceTest, ReplacedFlowThatStoredASessionStillTellsThePage) {
    platform::desktop::Application app;
    Events events(app);
    AccountSetup b(store_);  // last: its tasks end before the application and the listener go
    b.pro->Attach(&app);
    b.NumberFlows();
    b.svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-1", 200, R"({"data":{"status":"completed","ticket":"tk"}})");
    // Flow-2 never completes, so it cannot be the source of the signed-in state checked below.
    b.svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-2", 200, kPending);
    b.svc.Reply("POST", "/api/v1/auth/desktop/ticket-exchange", 200, kExchange);
    // profiling tells the test that the handler was entered, and replaced lets the handler go on.
    // A promise can be set once only, so the handler counts on a single profile request.
    std::promise<void> profiling, replaced;
    auto go = replaced.get_future().share();
    b.svc.Handle("GET", "/api/v1/auth/me", [&](const kyv::testing::Recorded&, httplib::Response& res) {
        profiling.set_value();
        // Holds the profile answer back until the second BrowserLogin has returned; without this
        // the first sign-in could finish before it is replaced.
        go.wait();
        res.set_content(kProfile, "application/json");
    });
    ASSERT_TRUE(b.bridge->BrowserLogin("en"));
    profiling.get_future().wait();
    // The ticket was exchanged and the session stored; a second sign-in replaces the flow while
    // the first one still fetches the profile. The first wait ends as cancelled, yet the page
    // must learn that an account is signed in now.
    ASSERT_TRUE(b.bridge->BrowserLogin("en"));
    replaced.set_value();
    auto states = events.Wait("pro:state:changed", 1);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["loggedIn"], true);
    EXPECT_EQ(states.back()["email"], "ann@example.com");
    // A count of 0 asks for no event to arrive. Flow-1 was cancelled and flow-2 is still pending,
    // so neither has an outcome to report.
    EXPECT_TRUE(events.Wait("pro:login:done", 0).empty());
}

// Follows one stored session from before it is read, through a forced refresh, to its loss. The
// steps build on each other: at-0 must be returned first, then replaced by at-2, before the
// service starts rejecting refreshes.
TEST_F(ServiceTest, AccountStateTokensAndTheLateStore) {
    platform::desktop::Application app;
    Events events(app);
    AccountSetup b(store_);  // last: its tasks end before the application and the listener go
    // Before the account is read the state is signed out, whatever is stored.
    EXPECT_EQ(json::Write(b.bridge->AccountState().ToJson()), R"({"loggedIn":false})");
    // Read before the service is attached, it is the account once it is.
    b.StoreSession("at-0", seconds(3600));
    b.svc.Reply("GET", "/api/v1/auth/me", 200, kProfile);
    b.pro->Attach(&app);
    auto refreshed = b.bridge->RefreshAccount();
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    EXPECT_EQ(refreshed->UserID, "u-1");
    EXPECT_EQ(b.bridge->AccountState().UserID, "u-1");
    EXPECT_EQ(events.Wait("pro:state:changed", 1).back()["userId"], "u-1");

    // The token of a model request: from attempt 2 on always a refreshed one.
    b.svc.Reply("POST", "/api/v1/auth/refresh", 200,
                R"({"data":{"access_token":"at-2","access_token_expires_in":900,"refresh_token":"rt-2"}})");
    // A context without an attempt number gets the stored token, even though a refresh answer is
    // already in place.
    EXPECT_EQ(*b.bridge->currentAccessToken(Context::Background()), "at-0");
    Context retry = Context::WithValue(Context::Background(), std::string(kRefreshKey), int64_t{2});
    // Attempt 2 forces a refresh although at-0 is still valid for nearly an hour.
    EXPECT_EQ(*b.bridge->currentAccessToken(retry), "at-2");

    // A rejected refresh signs out and tells the page.
    b.svc.Reply("POST", "/api/v1/auth/refresh", 401, R"({"error":{"code":"AUTH_INVALID_TOKEN","message":"revoked"}})");
    // State events pile up over the test. Taking the count first and then waiting for one more
    // makes sure that the sign-out is seen, not the earlier signed-in state.
    std::size_t before = events.Wait("pro:state:changed", 1).size();
    EXPECT_EQ(b.bridge->currentAccessToken(retry).error().message, "AUTH_INVALID_TOKEN: revoked");
    auto states = events.Wait("pro:state:changed", before + 1);
    EXPECT_EQ(json::Write(states.back()), R"({"loggedIn":false})");

    EXPECT_EQ(b.bridge->OpenAppleAccountDeletion().error().message, "APPLE_STORE_UNAVAILABLE");
    // The rejected refresh has already signed the account out, so this also checks that Logout
    // succeeds with nobody signed in.
    ASSERT_TRUE(b.bridge->Logout());
}

// Opening the account centre needs an application to hand the address to. The same setup is tried
// without one and then with one, so only the attachment differs between failure and success.
TEST_F(ServiceTest, AccountCentreNeedsTheApplication) {
    platform::desktop::Application app;
    AccountSetup b(store_);
    b.StoreSession("at-0", seconds(3600));
    // The profile names the fake service as the portal, which is why the address opened at the end
    // starts with its url.
    b.svc.Reply("GET", "/api/v1/auth/me", 200,
                R"({"data":{"user_id":"u-1","email":"ann@example.com","portal_url":")" + b.svc.url() + R"("}})");
    b.svc.Reply("POST", "/api/v1/auth/desktop/flows", 200, R"({"data":{"flow_id":"p1","login_url":"x"}})");
    b.svc.Reply("POST", "/api/v1/auth/desktop/flows/p1/authorize", 200, R"({"data":{"ticket":"t1"}})");
    b.pro->Attach(nullptr);
    EXPECT_EQ(b.bridge->OpenAccountCenter().error().message, "无法打开账户中心");
    b.pro->Attach(&app);
    ASSERT_TRUE(b.bridge->OpenAccountCenter());
    std::lock_guard lk(b.mu);
    // The single entry shows that the first attempt opened nothing. The target "/" is escaped
    // twice, to %2F and then %252F. The ticket travels in the fragment, which a browser does not
    // send to the server.
    EXPECT_EQ(b.opened, (std::vector<std::string>{b.svc.url() +
                                                   "/desktop-session#portal_flow=p1&portal_target=%252F&portal_ticket=t1"}));
}

TEST(AccountBridge, LoginAddressesAndDataScopes) {
    struct Case {
        std::string address, language, environment, want;
    };
    // The language replaces an existing lang, and the query comes out sorted by name: flow, lang,
    // a becomes a, flow, lang, with the fragment kept. Existing escapes such as a+b%21 survive,
    // and a bare z becomes z=. Plain http passes only for a loopback host in the sandbox.
    std::vector<Case> cases = {
        {"https://login.example/s?flow=1&lang=de&a=b#top", "zh", "production", "https://login.example/s?a=b&flow=1&lang=zh#top"},
        {"https://login.example/s", "en", "production", "https://login.example/s?lang=en"},
        {"https://login.example/s?q=a+b%21&z", "en", "production", "https://login.example/s?lang=en&q=a+b%21&z="},
        {"http://127.0.0.1:8080/login", "en", "sandbox", "http://127.0.0.1:8080/login?lang=en"},
        {"http://127.0.0.1:8080/login", "en", "production", "ACCOUNT_ENDPOINT_INVALID"},
        {"http://login.example/", "en", "sandbox", "ACCOUNT_ENDPOINT_INVALID"},
        {"https://user@login.example/", "en", "production", "ACCOUNT_ENDPOINT_INVALID"},
        {"javascript:alert(1)", "en", "production", "ACCOUNT_ENDPOINT_INVALID"},
        {"/relative", "en", "production", "ACCOUNT_ENDPOINT_INVALID"},
        // The host check must see the whole address, not the part before a NUL byte.
        {std::string("http://127.0.0.1\0.evil.example/login", 36), "en", "sandbox", "ACCOUNT_ENDPOINT_INVALID"},
        {std::string("https://login.example/s\0x", 25), "en", "production", "ACCOUNT_ENDPOINT_INVALID"},
        {"https://login.example/s\tx", "en", "production", "ACCOUNT_ENDPOINT_INVALID"},
        {"https://login.example/", "de", "production", "unsupported login language"},
    };
    for (const auto& cs : cases) {
        auto r = loginURLWithLanguage(cs.address, cs.language, cs.environment);
        // An address or an error message is compared with the same field, so a case that wrongly
        // succeeds shows the address it let through.
        EXPECT_EQ(r ? *r : r.error().message, cs.want) << cs.address;
    }

    std::string prod = dataScopeFor("production", "https://a.example", "u-1");
    // The scope is the hash of the three parts joined by NUL bytes. The length 32 (10 + 1 + 17 + 1
    // + 3) must be given, since a plain literal would end at the first NUL.
    EXPECT_EQ(prod, Sha256Hex(std::string("production\0https://a.example\0u-1", 32)));
    // Changing the environment or the address alone must give another scope, so the same user id
    // does not share data between services.
    EXPECT_NE(prod, dataScopeFor("sandbox", "https://a.example", "u-1"));
    EXPECT_NE(prod, dataScopeFor("production", "https://b.example", "u-1"));
    EXPECT_EQ(dataScopeFor("sandbox", "", "u-1"), "");
    setenv("KYV_ACCOUNT_BASE_URL", "http://example.com", 1);  // refused: no scope at all
    // An http address off the loopback host is turned down by EnvironmentBaseURL. The scope is
    // then empty and does not fall back to the built-in address.
    EXPECT_EQ(accountDataScope("u-1"), "");
    setenv("KYV_ACCOUNT_BASE_URL", "http://127.0.0.1:9", 1);
    EXPECT_EQ(accountDataScope("u-1"), dataScopeFor("sandbox", "http://127.0.0.1:9", "u-1"));
    // The variable belongs to the whole process and would otherwise reach tests that run later.
    unsetenv("KYV_ACCOUNT_BASE_URL");
}

}  // namespace
}  // namespace kyv::todo::pro::account
