/*
 * Drives the account manager against an HTTP service in the same process, with the settings rows
 * and credentials held in memory and a clock the tests move by hand. A typical test builds an
 * Account, registers the service's answers, stores a session and loads it, then calls the manager
 * and checks the result, the recorded requests and what was stored. Answers must be registered
 * before the call that needs them, and a stored session counts only after Load. Concurrency tests
 * hold a request open inside a service handler to fix the order of events. Sign-in tests follow
 * the poll loop through the events collected by Trace, so they wait for events, not for guessed
 * sleeps.
 */
#include "todo/pro/account/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/crypto.h"
#include "testing/fake_service.h"
#include "testing/raw_server.h"
#include "todo/pro/account/testing/memory.h"

namespace kyv::todo::pro::account {
namespace {

using kyv::testing::Canned;
using kyv::testing::FakeService;
using kyv::testing::RawServer;
using account::testing::MemKV;
using account::testing::MemSecrets;
using std::chrono::milliseconds;
using std::chrono::seconds;
// Has no cancellation of its own; tests that need to cancel derive a context from it with
// WithCancel.
const Context bg = Context::Background();

// The avatar path is relative on purpose: the state tests expect it joined to the service's own
// URL.
const char* kProfile = R"({"data":{"user_id":"u-1","email":"ann@example.com","display_name":"Ann","avatar_url":"/a.png","portal_url":""}})";

// A manager of the sandbox environment pointed at a fake account service.
struct Account {
    // Members are destroyed in reverse order, so the manager's pointer is released before the
    // stores, the clock and the service it uses. Keep m last.
    FakeService svc;
    // The start value is 2023-11-14T22:13:20Z. Since time stands still until Advance, token
    // expiries can be compared for exact equality.
    FakeClock clock{Time::Unix(1700000000)};
    // Shared so that a test can inspect the rows directly and hand the same store back after
    // SetKV(nullptr).
    std::shared_ptr<MemKV> kv = std::make_shared<MemKV>();
    // Setting fail_text makes the store's operations fail with that text, which is how the tests
    // imitate a locked keyring.
    MemSecrets secrets;
    std::shared_ptr<Manager> m;

    // With an empty base the manager talks to svc; another base points it at a raw server or a
    // closed port, and svc then gets no calls from it.
    explicit Account(FlowTiming timing = {}, std::string base = "") {
        Manager::Options o;
        o.kv = kv;
        o.secrets = secrets.Ops();
        // A plain pointer, so the clock has to outlive the manager.
        o.clock = &clock;
        o.channel = "stable";
        o.timing = std::move(timing);
        m = Manager::NewManagerForEnvironment(base.empty() ? svc.url() : base, "sandbox", std::move(o));
    }
    // A stored session whose access token expires `in` from now, read as a start reads it.
    void StoreSession(std::chrono::seconds in, std::string refresh = "rt-0") {
        // A negative `in` gives a token that has already expired, and an empty `refresh` gives a
        // session that cannot be renewed.
        session s{"at-0", clock.Now().Add(in), std::move(refresh), "dev-1", "ann@example.com"};
        // Written straight into the credential store, so the manager does not know of it until the
        // Load below; without that it would still report nobody signed in.
        secrets.Set(m->sessionEntry(), json::Write(s.ToJson()));
        EXPECT_TRUE(m->Load());
    }
    // Reads the credential store and not the manager's memory, so it shows what a later Load would
    // find. The result is empty when no session is stored.
    std::optional<session> Stored() { return session::FromStored(secrets.Get(m->sessionEntry())); }
    // Compares the path alone, so a GET and a POST to the same path are counted together.
    std::size_t Count(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : svc.Requests()) n += r.path == path;
        return n;
    }
};

// Replaces both tokens. It carries no e-mail or device, so those have to come from the session
// being refreshed.
const std::string kRefreshOK = R"({"data":{"access_token":"at-1","access_token_expires_in":900,"refresh_token":"rt-1"}})";

// Pins the limit at which a token is renewed early: it lies between 59 and 61 seconds of remaining
// life.
TEST(AccountTokens, RefreshMarginAndRefreshToken) {
    struct Case {
        std::string name;
        seconds expires_in;
        std::string refresh_token;
        std::string want_token;
        // Expected number of refresh requests; a non-zero value also turns on the checks of the
        // stored session.
        std::size_t refreshes;
    };
    // With 59 s left the caller gets at-1 after one request, and with 61 s left it gets at-0 after
    // none. Without a refresh token even a token 30 s past its expiry is returned as it is, not as
    // an error.
    std::vector<Case> cases = {
        {"59 s left is refreshed", seconds(59), "rt-0", "at-1", 1},
        {"61 s left is used", seconds(61), "rt-0", "at-0", 0},
        {"expired without refresh token is handed out unchanged", seconds(-30), "", "at-0", 0},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        Account a;
        // Registered for every row, so an unwanted refresh would succeed and show up in the count
        // and the token.
        a.svc.Reply("POST", "/api/v1/auth/refresh", 200, kRefreshOK);
        a.StoreSession(cs.expires_in, cs.refresh_token);
        auto t = a.m->AccessToken(bg);
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_EQ(*t, cs.want_token);
        EXPECT_EQ(a.Count("/api/v1/auth/refresh"), cs.refreshes);
        if (cs.refreshes) {
            auto s = a.Stored();
            EXPECT_EQ(s->RefreshToken, "rt-1");
            // The lifetime in the answer is counted from the manager's clock: 900 s after the
            // unmoved time.
            EXPECT_EQ(s->AccessExpiresAt.Sub(a.clock.Now()), seconds(900));
            // The refresh answer has no e-mail, so this fails if the new session is built from the
            // answer alone.
            EXPECT_EQ(s->Email, "ann@example.com");
            EXPECT_EQ(a.svc.Requests()[0].body, R"({"refresh_token":"rt-0"})");
        }
    }

    // With no session the two calls differ: asking for a token gives a plain text, while renewing
    // a rejected one gives an error that names a code.
    Account none;
    EXPECT_EQ(none.m->AccessToken(bg).error().message, "not logged in");
    EXPECT_EQ(none.m->RefreshRejectedAccessToken(bg).error().message, "AUTH_INVALID_TOKEN: 登录已失效，请重新登录");
    // The access token still has an hour, but the service is taken to have rejected it, so only a
    // refresh token could help and its absence is an error.
    none.StoreSession(seconds(3600), "");
    EXPECT_EQ(none.m->RefreshRejectedAccessToken(bg).error().message, "AUTH_INVALID_TOKEN: 登录已失效，请重新登录");

    // Incomplete refresh answers.
    for (std::string body : {R"({"data":{"access_token":"x","access_token_expires_in":900}})",
                             R"({"data":{"refresh_token":"y","access_token_expires_in":900}})",
                             R"({"data":{"access_token":"x","refresh_token":"y","access_token_expires_in":0}})"}) {
        Account a;
        a.svc.Reply("POST", "/api/v1/auth/refresh", 200, body);
        // 10 s is inside the renewal margin, so AccessToken has to ask the service and meets the
        // incomplete answer.
        a.StoreSession(seconds(10));
        // The three bodies lack the refresh token, lack the access token, and give a lifetime of
        // 0; each one spoils the whole answer.
        EXPECT_EQ(a.m->AccessToken(bg).error().message, "AUTH_REFRESH_INVALID: 登录续期失败，请重新登录") << body;
        // A bad answer must not replace the session, not even partly.
        EXPECT_EQ(a.Stored()->AccessToken, "at-0");
    }
}

// Refresh tokens are replaced on use, so two parallel refreshes could spend the same one; the
// second caller has to take the first one's result.
TEST(AccountTokens, ConcurrentCallersShareOneRefresh) {
    Account a;
    a.StoreSession(seconds(5));
    std::atomic<int> entered{0};
    std::mutex mu;
    std::condition_variable cv;
    a.svc.Handle("POST", "/api/v1/auth/refresh", [&](const kyv::testing::Recorded&, httplib::Response& res) {
        // Answer only once both callers are inside AccessToken.
        std::unique_lock lk(mu);
        // The time limit keeps a missing caller from hanging the test: after 10 s the answer goes
        // out anyway and the checks below decide.
        cv.wait_for(lk, seconds(10), [&] { return entered.load() == 2; });
        res.set_content(kRefreshOK, "application/json");
    });
    // Sized before the threads start, so each thread writes its own element and no lock is needed.
    std::vector<std::string> got(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            {
                std::lock_guard lk(mu);
                // Changed under the mutex the handler waits with; otherwise the change could fall
                // between its check and its sleep, and the wake-up would be lost.
                ++entered;
            }
            cv.notify_all();
            // A failure becomes the word "error", so it shows in the comparison below instead of
            // throwing inside a thread.
            got[i] = a.m->AccessToken(bg).value_or("error");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(a.Count("/api/v1/auth/refresh"), 1u);
    EXPECT_EQ(got, (std::vector<std::string>{"at-1", "at-1"}));
}

// Tokens that arrive after a sign-out must not bring the session back.
TEST(AccountTokens, SignOutDuringRefreshStoresNothing) {
    Account a;
    a.StoreSession(seconds(5));
    // Together they fix the order: the refresh reaches the service, the sign-out completes, and
    // only then does the answer go out.
    std::promise<void> arrived, signed_out;
    auto out = signed_out.get_future().share();
    a.svc.Handle("POST", "/api/v1/auth/refresh", [&](const kyv::testing::Recorded&, httplib::Response& res) {
        // A promise can be set only once, so a second refresh request would throw here.
        arrived.set_value();
        out.wait();
        res.set_content(kRefreshOK, "application/json");
    });
    // The async policy matters: a deferred task would not start before get(), and the wait for
    // `arrived` would never end.
    auto token = std::async(std::launch::async, [&] { return a.m->AccessToken(bg); });
    arrived.get_future().wait();
    // Runs while the handler is still blocked, so a Logout that waited for the running refresh
    // would hang here.
    ASSERT_TRUE(a.m->Logout());
    signed_out.set_value();
    auto t = token.get();
    ASSERT_FALSE(t);
    // The caller gets an error, although the service did answer with valid tokens.
    EXPECT_EQ(t.error().message, "AUTH_INVALID_TOKEN: 登录状态已变化，请重试");
    // Checked in the credential store itself, since a late write there would sign the user in
    // again on the next Load.
    EXPECT_EQ(a.secrets.Get(a.m->sessionEntry()), "");
    EXPECT_FALSE(a.m->GetState().LoggedIn);
}

// Only status 401 together with the code AUTH_INVALID_TOKEN ends the session; a passing fault of
// the service must not sign the user out.
TEST(AccountTokens, RejectedRefreshSignsOutOtherFailuresKeepTheSession) {
    struct Case {
        Canned answer;
        std::string error;
        // Whether the session and the cached profile are both still there afterwards.
        bool kept;
    };
    // The last row shows that a 401 alone is not enough, because its other code keeps the session.
    // The row with an empty body has no code or message to quote, so the text is made from the
    // status.
    std::vector<Case> cases = {
        {{401, R"({"error":{"code":"AUTH_INVALID_TOKEN","message":"revoked"}})"}, "AUTH_INVALID_TOKEN: revoked", false},
        {{500, R"({"error":{"code":"INTERNAL","message":"down"}})"}, "INTERNAL: down", true},
        {{429, ""}, "unexpected response (status 429)", true},
        {{401, R"({"error":{"code":"REFRESH_EXPIRED","message":"old"}})"}, "REFRESH_EXPIRED: old", true},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.error);
        Account a;
        a.StoreSession(seconds(5));
        // Put there so that its removal can be seen; the profile row has to go and stay together
        // with the session.
        a.kv->rows[a.m->profileKey()] = R"({"fetched_at":"2023-11-14T22:13:20Z"})";
        a.svc.Reply("POST", "/api/v1/auth/refresh", cs.answer);
        auto t = a.m->AccessToken(bg);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message, cs.error);
        EXPECT_EQ(a.Stored().has_value(), cs.kept);
        EXPECT_EQ(a.kv->Row(a.m->profileKey()).empty(), !cs.kept);
    }

    // A service that answers 401 to a call is asked again once with a refreshed token.
    Account a;
    // An hour is left, so the refresh below can only come from the 401 and not from the renewal
    // margin.
    a.StoreSession(seconds(3600));
    // The single answer is used up first; after it the standing answer for the same path applies.
    a.svc.ReplyOnce("GET", "/api/v1/auth/me", 401, R"({"error":{"code":"TOKEN_EXPIRED","message":"x"}})");
    a.svc.Reply("GET", "/api/v1/auth/me", 200, kProfile);
    a.svc.Reply("POST", "/api/v1/auth/refresh", 200, kRefreshOK);
    ASSERT_TRUE(a.m->SyncNow(bg));
    auto seen = a.svc.Requests();
    // The refused profile call, the refresh and the repeated profile call, in that order.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].Header("Authorization"), "Bearer at-1");
}

TEST(AccountProfile, StateFollowsTheCachedProfile) {
    Account a;
    // Signed out, the state leaves out the environment and every other empty field.
    EXPECT_EQ(json::Write(a.m->GetState().ToJson()), R"({"loggedIn":false})");
    // A day is left, so moving the clock by an hour further down does not cause a token refresh
    // among the counted requests.
    a.StoreSession(seconds(86400));
    // Before any profile is fetched, the e-mail and device come from the session and there is no
    // user id yet.
    EXPECT_EQ(json::Write(a.m->GetState().ToJson()),
              R"({"environment":"sandbox","loggedIn":true,"email":"ann@example.com","deviceId":"dev-1"})");
    a.svc.Reply("GET", "/api/v1/auth/me", 200, kProfile);
    // Gives the state and the outcome side by side; `err` tests true on success.
    auto [st, err] = a.m->RefreshNow(bg);
    ASSERT_TRUE(err) << err.error().message;
    EXPECT_EQ(json::Write(st.ToJson()),
              R"({"environment":"sandbox","userId":"u-1","loggedIn":true,"email":"ann@example.com","avatarUrl":")" +
                  a.svc.url() + R"(/a.png","displayName":"Ann","deviceId":"dev-1"})");
    auto row = json::Parse(a.kv->Row(a.m->profileKey()));
    // The row is tied to the session's device and stamped with the manager's clock.
    EXPECT_EQ((*row)["device_id"], "dev-1");
    EXPECT_EQ((*row)["fetched_at"], a.clock.Now().RFC3339Nano());

    // The e-mail changed on the service: no user id until the session's e-mail matches again.
    a.svc.Reply("GET", "/api/v1/auth/me", 200, R"({"data":{"user_id":"u-1","email":"new@example.com"}})");
    // The sync itself succeeds and the user stays signed in; only the link to the user id is
    // withheld while the two addresses differ.
    ASSERT_TRUE(a.m->SyncNow(bg));
    EXPECT_EQ(a.m->GetState().UserID, "");
    EXPECT_TRUE(a.m->GetState().LoggedIn);

    // EnsureFresh asks again only after an hour.
    a.svc.Reply("GET", "/api/v1/auth/me", 200, kProfile);
    ASSERT_TRUE(a.m->SyncNow(bg));
    a.svc.ClearRequests();
    // The clock has not moved since the last sync, so the profile is now 3599 s old and counts as
    // fresh. Two more seconds make it 3601 s, past the hour.
    a.clock.Advance(seconds(3599));
    a.m->EnsureFresh(bg);
    EXPECT_EQ(a.svc.Count(), 0u);
    a.clock.Advance(seconds(2));
    a.m->EnsureFresh(bg);
    EXPECT_EQ(a.Count("/api/v1/auth/me"), 1u);

    // Without the settings rows there is nowhere to keep a profile.
    Account bare;
    // Taken away before the session is stored: signing in needs only the credential store, so Load
    // still succeeds.
    bare.m->SetKV(nullptr);
    bare.StoreSession(seconds(3600));
    bare.svc.Reply("GET", "/api/v1/auth/me", 200, kProfile);
    EXPECT_EQ(bare.m->SyncNow(bg).error().message, "account cache is unavailable");
    // Asked a second time to show that the failed sync left nothing behind that changes the next
    // one.
    EXPECT_EQ(bare.m->SyncNow(bg).error().message, "account cache is unavailable");
    // The same manager works again once it has its rows, with no new Load.
    bare.m->SetKV(bare.kv);
    EXPECT_TRUE(bare.m->SyncNow(bg));
}

// What a subscriber heard, one line per call.
struct Heard final : Subscriber {
    // Guards the lines, so callbacks and the test may run on different threads.
    std::mutex mu;
    std::vector<std::string> lines;
    void AccountChanging() override { Add("changing"); }
    // The scope is added only when there is one, which in these tests is once a profile has
    // supplied the user id.
    void AccountChanged(const account::Account& now) override {
        Add(json::Write(now.state.ToJson()) + (now.scope.empty() ? "" : " scope=" + now.scope));
    }
    void Add(std::string line) {
        std::lock_guard lk(mu);
        lines.push_back(std::move(line));
    }
    // Empties the list as it returns it, so each check sees only what was heard since the one
    // before.
    std::vector<std::string> Take() {
        std::lock_guard lk(mu);
        return std::exchange(lines, {});
    }
};

TEST(AccountMemory, TheKeyringIsReadOnceAndEveryChangeIsToldOnce) {
    Account a;
    std::atomic<int> reads{0};
    SecretOps counted = a.secrets.Ops();
    // The original function is kept apart and copied into the wrapper; calling through counted.get
    // there would make the wrapper call itself.
    auto get = counted.get;
    counted.get = [&reads, get](std::string_view e) {
        ++reads;
        return get(e);
    };
    Manager::Options o;
    o.kv = a.kv;
    o.secrets = counted;
    o.clock = &a.clock;
    o.channel = "stable";
    // The counting operations have to be passed in as the manager is made, so a second one is
    // built over the same stores and replaces the fixture's.
    a.m = Manager::NewManagerForEnvironment(a.svc.url(), "sandbox", std::move(o));
    reads = 0;  // the sandbox's test-site access is read as the manager is made
    Heard heard;
    a.m->Subscribe(&heard);

    session s{"at-0", a.clock.Now().Add(seconds(3600)), "rt-0", "dev-1", "ann@example.com"};
    a.secrets.Set(a.m->sessionEntry(), json::Write(s.ToJson()));
    EXPECT_EQ(json::Write(a.m->GetState().ToJson()), R"({"loggedIn":false})");  // not loaded yet
    ASSERT_TRUE(a.m->Load());
    a.svc.Reply("GET", "/api/v1/auth/me", 200, kProfile);
    ASSERT_TRUE(a.m->SyncNow(bg));
    ASSERT_TRUE(a.m->SyncNow(bg));  // the same profile again: nothing to tell
    for (int i = 0; i < 100; ++i) (void)a.m->Current();
    // The data scope depends on the environment, the service address and the user id, so it exists
    // only after the first sync.
    std::string scope = dataScopeFor("sandbox", a.svc.url(), "u-1");
    EXPECT_EQ(a.m->Current().scope, scope);
    EXPECT_EQ(a.m->Current().state, a.m->GetState());
    EXPECT_EQ(*a.m->AccessToken(bg), "at-0");
    // The single read is the one made by Load. The syncs, the hundred Current calls and
    // AccessToken were answered from memory.
    EXPECT_EQ(reads.load(), 1);
    ASSERT_TRUE(a.m->Logout());
    std::string in = R"({"environment":"sandbox","loggedIn":true,"email":"ann@example.com","deviceId":"dev-1"})";
    std::string profiled = R"({"environment":"sandbox","userId":"u-1","loggedIn":true,"email":"ann@example.com","avatarUrl":")" +
                           a.svc.url() + R"(/a.png","displayName":"Ann","deviceId":"dev-1"})";
    // In order: the load, the first profile, the warning before the sign-out, and the sign-out.
    // The second sync adds no line because nothing changed.
    EXPECT_EQ(heard.Take(), (std::vector<std::string>{in, profiled + " scope=" + scope, "changing",
                                                      R"({"loggedIn":false})"}));

    // A keyring that cannot be read leaves nobody signed in; a new sign-in is told first as a change to come.
    a.secrets.Set(a.m->sessionEntry(), json::Write(s.ToJson()));
    a.secrets.fail_text = "system keychain is not available: locked";
    // Nothing is told to the subscriber here, as the user was already signed out before the failed
    // read.
    EXPECT_EQ(a.m->Load().error().message, "system keychain is not available: locked");
    EXPECT_FALSE(a.m->GetState().LoggedIn);
    a.svc.Reply("POST", "/api/v1/auth/desktop/flows", 200, R"({"data":{"flow_id":"f","login_url":"https://l.example/"}})");
    ASSERT_TRUE(a.m->StartBrowserLogin(bg, "desk"));
    a.m->CancelBrowserLogin();
    // Unsubscribed before the Logout, so the list below holds only what starting the sign-in told.
    a.m->Unsubscribe(&heard);
    // Logout reports that the stored session could not be removed; it does not claim success.
    ASSERT_TRUE(a.m->Logout().error().message.starts_with("system keychain"));
    EXPECT_EQ(heard.Take(), std::vector<std::string>{"changing"});
}

TEST(AccountProfile, ConcurrentRefreshesShareOneRequest) {
    Account a;
    a.StoreSession(seconds(3600));
    std::promise<void> arrived, release;
    auto go = release.get_future().share();
    a.svc.Handle("GET", "/api/v1/auth/me", [&](const kyv::testing::Recorded&, httplib::Response& res) {
        // Set once only, so a second profile request would throw in the handler as well as spoil
        // the count below.
        arrived.set_value();
        go.wait();
        res.status = 503;
        res.set_content(R"({"error":{"code":"BUSY","message":"later"}})", "application/json");
    });
    auto first = std::async(std::launch::async, [&] { return a.m->SyncNow(bg); });
    arrived.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return a.m->SyncNow(bg); });
    // A waiter whose own context ends stops waiting with that context's error.
    Context short_ctx = Context::WithCancel(bg);
    auto third = std::async(std::launch::async, [&] { return a.m->SyncNow(short_ctx); });
    while (a.m->profileRefreshWaiters() < 2) std::this_thread::yield();
    // Cancelled only once two callers are counted as waiting. The caller that makes the request is
    // not among them, so the count is 2 and not 3. Earlier, the third might not have joined yet,
    // and the second could still send a request of its own.
    short_ctx.cancel();
    EXPECT_EQ(third.get().error().message, "context canceled");
    // Released after the third caller has returned, which shows that its own context ended the
    // wait and not the answer.
    release.set_value();
    EXPECT_EQ(first.get().error().message, "BUSY: later");
    auto s2 = second.get();
    // Waiters share a failure just as they share a success; they do not ask again themselves.
    EXPECT_EQ(s2.error().message, "BUSY: later");
    EXPECT_EQ(a.Count("/api/v1/auth/me"), 1u);
}

// ---- browser sign-in ----

const std::string kFlow = R"({"data":{"flow_id":"flow-1","login_url":"https://login.example/start?x=1","expires_in":600}})";
const std::string kPending = R"({"data":{"status":"pending"}})";
const std::string kCompleted = R"({"data":{"status":"completed","ticket":"tk-1"}})";
// The blanks around the e-mail are deliberate: the signed-in state has to show it without them.
const std::string kExchange =
    R"({"data":{"access_token":"at-9","access_token_expires_in":900,"refresh_token":"rt-9","device_id":"dev-9","email":" ann@example.com "}})";

// The poll's timer settings as the manager reported them.
struct Trace {
    // Guards events, which the polling thread adds to while the test thread reads.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<FlowTiming::Event> events;
    // The callback holds a pointer to this Trace, so a test has to declare the Trace before the
    // Account that uses it.
    FlowTiming Timing(milliseconds poll, milliseconds max, milliseconds resume) {
        FlowTiming t;
        t.poll = poll;
        t.max_backoff = max;
        t.resume_gap = resume;
        t.trace = [this](const FlowTiming::Event& e) {
            {
                std::lock_guard lk(mu);
                events.push_back(e);
            }
            // Called after the lock is released, so a woken waiter does not run straight into it.
            cv.notify_all();
        };
        return t;
    }
    // Waits for the n-th event of a kind (1-based) and returns it.
    FlowTiming::Event Nth(FlowTiming::Event::Kind kind, int n) {
        // Counts from the first event at every wake, so an event that has already happened is
        // found at once. After 20 s without a match it returns an empty event rather than failing,
        // and the caller's checks have to notice.
        std::unique_lock lk(mu);
        FlowTiming::Event found{};
        cv.wait_for(lk, seconds(20), [&] {
            int seen = 0;
            for (const auto& e : events)
                if (e.kind == kind && ++seen == n) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    int Count(FlowTiming::Event::Kind kind) {
        std::lock_guard lk(mu);
        int n = 0;
        for (const auto& e : events) n += e.kind == kind;
        return n;
    }
    // The delays as they were planned, not as they passed, so exact comparison holds on a slow
    // machine too.
    std::vector<milliseconds> TimerGaps() {
        std::lock_guard lk(mu);
        std::vector<milliseconds> out;
        for (const auto& e : events)
            if (e.kind == FlowTiming::Event::Timer)
                out.push_back(std::chrono::duration_cast<milliseconds>(e.deadline - e.at));
        return out;
    }
};

TEST(AccountSignIn, CompletedFlowStoresTheSession) {
    Trace trace;
    Account a(trace.Timing(milliseconds(20), milliseconds(80), milliseconds(10)));
    a.svc.Reply("POST", "/api/v1/auth/desktop/flows", 200, kFlow);
    // The first poll finds the flow pending and every later one finds it completed, so the loop
    // has to go round once.
    a.svc.ReplyOnce("GET", "/api/v1/auth/desktop/flows/flow-1", 200, kPending);
    a.svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-1", 200, kCompleted);
    a.svc.Reply("POST", "/api/v1/auth/desktop/ticket-exchange", 200, kExchange);
    a.svc.Reply("GET", "/api/v1/auth/me", 200, kProfile);
    EXPECT_EQ(a.m->WaitBrowserLogin(bg).error().message, "no browser login in progress");
    auto url = a.m->StartBrowserLogin(bg, "desk-1");
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url, "https://login.example/start?x=1");
    a.m->ResumeBrowserLogin();  // a wake before any poll changes nothing
    auto st = a.m->WaitBrowserLogin(bg);
    ASSERT_TRUE(st) << st.error().message;
    // The exchange answer has no user id, so this shows that the wait also fetched the profile
    // before it returned.
    EXPECT_EQ(st->UserID, "u-1");
    EXPECT_EQ(st->Email, "ann@example.com");
    EXPECT_EQ(st->DeviceID, "dev-9");
    auto s = a.Stored();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->AccessToken, "at-9");
    EXPECT_EQ(s->RefreshToken, "rt-9");
    EXPECT_EQ(s->AccessExpiresAt.Sub(a.clock.Now()), seconds(900));

    auto seen = a.svc.Requests();
    // Requests by index: 0 starts the flow, 1 and 2 are the polls, 3 is the exchange.
    EXPECT_EQ(seen[0].body, R"({"client":"kyv-todo"})");
    auto exchange = json::Parse(seen[3].body);
    EXPECT_EQ((*exchange)["flow_id"], "flow-1");
    EXPECT_EQ((*exchange)["ticket"], "tk-1");
    EXPECT_EQ((*exchange)["device_name"], "desk-1");
    std::string installation = (*exchange)["device"]["installation_id"];
    // The id sent to the service is also kept in the settings, under a key that contains the
    // manager's scope.
    EXPECT_EQ(a.kv->Row("account.installation-id." + a.m->scope()), installation);
    // The flow ended with the wait.
    EXPECT_EQ(a.m->WaitBrowserLogin(bg).error().message, "no browser login in progress");
}

TEST(AccountSignIn, FlowOutcomes) {
    struct Case {
        std::string status_body;
        std::string error;
    };
    // Three of these are normal answers with a status that ends the flow; the last is an error
    // from the service, passed on with its own code and text.
    std::vector<Case> cases = {
        {R"({"data":{"status":"consumed"}})", "login flow already used"},
        {R"({"data":{"status":"expired"}})", "login flow expired, start again"},
        {R"({"data":{"status":"completed","ticket":""}})", "login flow completed without ticket"},
        {R"({"error":{"code":"FLOW_NOT_FOUND","message":"gone"}})", "FLOW_NOT_FOUND: gone"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.error);
        Account a;
        a.svc.Reply("POST", "/api/v1/auth/desktop/flows", 200, kFlow);
        // In a body starting with {"error" the word begins at index 2, so it is sent as a 404. The
        // other bodies do not contain it and are sent as a 200.
        a.svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-1", cs.status_body.find("error") == 2 ? 404 : 200, cs.status_body);
        ASSERT_TRUE(a.m->StartBrowserLogin(bg, "d"));
        auto st = a.m->WaitBrowserLogin(bg);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, cs.error);
        EXPECT_FALSE(a.Stored());
    }

    // The credential store refuses the session: the exchange's error, nothing signed in.
    Account a;
    a.svc.Reply("POST", "/api/v1/auth/desktop/flows", 200, kFlow);
    a.svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-1", 200, kCompleted);
    a.svc.Reply("POST", "/api/v1/auth/desktop/ticket-exchange", 200, kExchange);
    ASSERT_TRUE(a.m->StartBrowserLogin(bg, "d"));
    // Set after the flow has started, so it is the storing of the exchanged session that fails.
    a.secrets.fail_text = "system keychain is not available: no bus";
    EXPECT_EQ(a.m->WaitBrowserLogin(bg).error().message,
              "ACCOUNT_SESSION_STORAGE_FAILED: system keychain is not available: no bus");

    // Without the settings rows there is no installation id to sign in with.
    Account bare;
    // The flow still starts and completes without the rows; the exchange step fails, and no answer
    // is registered for it because it is not reached.
    bare.m->SetKV(nullptr);
    bare.svc.Reply("POST", "/api/v1/auth/desktop/flows", 200, kFlow);
    bare.svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-1", 200, kCompleted);
    ASSERT_TRUE(bare.m->StartBrowserLogin(bg, "d"));
    EXPECT_EQ(bare.m->WaitBrowserLogin(bg).error().message, "device identity storage is unavailable");
}

// Back-off doubles on each rate-limit answer and returns to the plain interval after anything
// else, a broken connection included.
TEST(AccountSignIn, PollScheduleWithRateLimitsAndNetworkFailures) {
    // Three rate-limit answers in their three forms, a reset connection, then pending until cancelled.
    std::atomic<int> polls{0};
    // The length is taken from the body, and the connection is closed after each answer, so each
    // poll opens a new one and the handler can count them.
    auto answer = [](int status, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    RawServer flows([&](int fd, const std::string& head) {
        // The number of this poll, from 1; it selects the answer.
        int n = ++polls;
        std::string out;
        if (n == 1) out = answer(429, R"({"error":{"code":"RATE_LIMITED","message":"slow down"}})");
        if (n == 2) out = answer(429, R"({"error":{"code":"RATE_LIMIT_EXCEEDED","message":"slow down"}})");
        if (n == 3) out = answer(429, "{}");
        // Returns at once, because a reset connection has no answer to write.
        if (n == 4) return RawServer::Reset(fd, head);
        if (n >= 5) out = answer(200, R"({"data":{"status":"pending"}})");
        RawServer::Answer(out)(fd, head);
    });
    FakeService starter;  // only the flow start; the polls go to the raw server
    Trace trace;
    Account a(trace.Timing(milliseconds(20), milliseconds(80), milliseconds(10)), flows.url());
    starter.Reply("POST", "/api/v1/auth/desktop/flows", 200, kFlow);
    // Swapped for the start of the flow and back before the wait begins, so no request is under
    // way while the address changes.
    a.m->client().BaseURL = starter.url();
    ASSERT_TRUE(a.m->StartBrowserLogin(bg, "d"));
    a.m->client().BaseURL = flows.url();

    Context ctx = Context::WithCancel(bg);
    auto waiter = std::async(std::launch::async, [&] { return a.m->WaitBrowserLogin(ctx); });
    // A timer is set after each poll, so by the seventh poll the six delays checked below have
    // been recorded.
    trace.Nth(FlowTiming::Event::Poll, 7);
    ctx.cancel();
    EXPECT_EQ(waiter.get().error().message, "context canceled");
    auto gaps = trace.TimerGaps();
    // A seventh timer may or may not be set before the cancel takes effect, so extra entries are
    // allowed and cut off.
    ASSERT_GE(gaps.size(), 6u);
    gaps.resize(6);
    using ms = milliseconds;
    // Polls 1 to 3 are rate limited and give 20, 40 and 80 ms. The reset at poll 4 and the pending
    // answers at polls 5 and 6 each give the plain 20 ms.
    EXPECT_EQ(gaps, (std::vector<ms>{ms(20), ms(40), ms(80), ms(20), ms(20), ms(20)}));
    // The cancelled wait dropped the flow.
    EXPECT_EQ(a.m->WaitBrowserLogin(bg).error().message, "no browser login in progress");
}

TEST(AccountSignIn, ResumeMovesTheNextPollExceptDuringBackOff) {
    Trace trace;
    // The resume gap is half the poll interval, so a moved timer is clearly different from an
    // unmoved one.
    Account a(trace.Timing(milliseconds(400), milliseconds(1600), milliseconds(200)));
    a.svc.Reply("POST", "/api/v1/auth/desktop/flows", 200, kFlow);
    a.svc.ReplyOnce("GET", "/api/v1/auth/desktop/flows/flow-1", 200, kPending);
    // Single answers are used in the order they were added: pending, then rate limited, then the
    // standing pending answer.
    a.svc.ReplyOnce("GET", "/api/v1/auth/desktop/flows/flow-1", 429, R"({"error":{"code":"RATE_LIMITED","message":"x"}})");
    a.svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-1", 200, kPending);
    ASSERT_TRUE(a.m->StartBrowserLogin(bg, "d"));
    Context ctx = Context::WithCancel(bg);
    auto waiter = std::async(std::launch::async, [&] { return a.m->WaitBrowserLogin(ctx); });

    // After a pending answer the wake brings the next poll to 200 ms after the last poll began.
    auto poll1 = trace.Nth(FlowTiming::Event::Poll, 1);
    // The loop has to be waiting on its timer before the wake is sent, so that the wake moves a
    // timer already set.
    trace.Nth(FlowTiming::Event::Timer, 1);
    // One wake only: a second one may land after the loop took the first, and then it is a wake
    // of its own that moves the timer again.
    a.m->ResumeBrowserLogin();
    auto moved = trace.Nth(FlowTiming::Event::Timer, 2);
    // Measured from the start of the first poll and not from the wake, so repeated wakes cannot
    // push polls closer together than the gap.
    EXPECT_EQ(moved.deadline - poll1.at, milliseconds(200));

    // The second poll is rate limited: a wake during the back-off changes nothing.
    trace.Nth(FlowTiming::Event::Poll, 2);
    // This timer is the back-off after the rate-limited poll, so the wake that follows is certain
    // to fall inside it.
    trace.Nth(FlowTiming::Event::Timer, 3);
    a.m->ResumeBrowserLogin();
    trace.Nth(FlowTiming::Event::Poll, 3);
    ctx.cancel();
    (void)waiter.get();
    auto gaps = trace.TimerGaps();
    ASSERT_GE(gaps.size(), 3u);
    // The first back-off equals the plain interval of 400 ms, and the wake did not shorten it to
    // 200.
    EXPECT_EQ(gaps[2], milliseconds(400));
    {
        std::lock_guard lk(trace.mu);
        int timers_before_poll3 = 0, polls = 0;
        for (const auto& e : trace.events) {
            if (e.kind == FlowTiming::Event::Poll && ++polls == 3) break;
            timers_before_poll3 += e.kind == FlowTiming::Event::Timer;
        }
        // The timer after poll 1, the same timer moved by the wake, and the back-off. A fourth
        // would mean the wake had set the timer again during the back-off.
        EXPECT_EQ(timers_before_poll3, 3);
    }
}

TEST(AccountSignIn, SecondWaiterAndNewFlowCancel) {
    Trace trace;
    Account a(trace.Timing(milliseconds(20), milliseconds(80), milliseconds(10)));
    a.svc.Reply("POST", "/api/v1/auth/desktop/flows", 200, kFlow);
    a.svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-1", 200, kPending);
    ASSERT_TRUE(a.m->StartBrowserLogin(bg, "d"));
    auto first = std::async(std::launch::async, [&] { return a.m->WaitBrowserLogin(bg); });
    // Makes sure the first waiter owns the flow before the second one asks.
    trace.Nth(FlowTiming::Event::Poll, 1);
    // Only one waiter polls a flow; the first keeps polling.
    auto second = a.m->WaitBrowserLogin(bg);
    EXPECT_TRUE(IsBrowserLoginCancelled(second.error()));
    EXPECT_EQ(second.error().message, "browser login cancelled");
    // Two more polls after the refusal show that the second waiter did not disturb the first.
    trace.Nth(FlowTiming::Event::Poll, 3);

    // A new flow ends the running wait, and a wait for the old flow's number finds it cancelled.
    uint64_t new_number = 0;
    // Starting a flow replaces the current one and reports its number.
    ASSERT_TRUE(a.m->StartBrowserLogin(bg, "d", &new_number));
    EXPECT_EQ(first.get().error().message, "browser login cancelled");
    // Flow numbers go up by one, so new_number - 1 is the flow just replaced. Without a number, as
    // below, the wait takes the current flow.
    EXPECT_TRUE(IsBrowserLoginCancelled(a.m->WaitBrowserLogin(bg, new_number - 1).error()));
    // The new flow is still there to be waited on, and cancelling it ends that wait too.
    // The first waiter has ended: the next poll is the third waiter's.
    int polled = trace.Count(FlowTiming::Event::Poll);
    auto third = std::async(std::launch::async, [&] { return a.m->WaitBrowserLogin(bg); });
    trace.Nth(FlowTiming::Event::Poll, polled + 1);
    a.m->CancelBrowserLogin();
    EXPECT_TRUE(IsBrowserLoginCancelled(third.get().error()));
}

// ---- appearance, account centre, support tickets ----

TEST(AccountExtras, AppearancePreference) {
    Account a;
    a.StoreSession(seconds(3600));
    // The caller names the device it believes is signed in; a name that differs from the
    // session's, or an empty one, is refused so that settings do not cross between accounts.
    EXPECT_EQ(a.m->AppearancePreference(bg, "other", std::nullopt).error().message, "account changed");
    EXPECT_EQ(a.m->AppearancePreference(bg, "", std::nullopt).error().message, "account changed");
    a.svc.Reply("GET", "/api/v1/products/todo/preferences", 200, R"({"data":{"theme":"dark","language":"en"}})");
    // Without a value the call reads the preference with GET; with one it saves it with POST.
    auto read = a.m->AppearancePreference(bg, "dev-1", std::nullopt);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(json::Write(read->ToJson()), R"({"theme":"dark","language":"en","online":true})");
    a.svc.Reply("POST", "/api/v1/products/todo/preferences", 200, R"({"data":{"theme":"light"}})");
    // The answer leaves out the language, and a saved preference has to come back with both parts.
    EXPECT_EQ(a.m->AppearancePreference(bg, "dev-1", Appearance{"light", "zh"}).error().message,
              "invalid appearance response");
    EXPECT_EQ(a.svc.Requests().back().body, R"({"theme":"light","language":"zh"})");
    // No second try after a 401.
    a.svc.ClearRequests();
    a.svc.Reply("GET", "/api/v1/products/todo/preferences", 401, R"({"error":{"code":"AUTH_INVALID_TOKEN","message":"no"}})");
    // Unlike the profile sync, this call passes the refusal on without renewing the token.
    EXPECT_EQ(a.m->AppearancePreference(bg, "dev-1", std::nullopt).error().message, "AUTH_INVALID_TOKEN: no");
    EXPECT_EQ(a.svc.Count(), 1u);

    // Offline: the read answers an empty preference, the save fails with the network text.
    Account off({}, "http://127.0.0.1:" + std::to_string(kyv::testing::ClosedPort()));
    off.StoreSession(seconds(3600));
    auto offline = off.m->AppearancePreference(bg, "dev-1", std::nullopt);
    ASSERT_TRUE(offline) << offline.error().message;
    // A read without a connection is not an error; `online` tells it apart from an account that
    // has no preference.
    EXPECT_EQ(json::Write(offline->ToJson()), R"({"online":false})");
    EXPECT_EQ(off.m->AppearancePreference(bg, "dev-1", Appearance{"dark", "en"}).error().message,
              "连接 KYV 账号服务：网络连接失败，请检查网络后重试");
}

TEST(AccountExtras, AccountCenterURL) {
    Account a;
    a.StoreSession(seconds(3600));
    // Only known destinations are accepted, and this is not one of them.
    EXPECT_EQ(a.m->AccountCenterURL(bg, "/billing").error().message, "invalid account destination");
    auto profile = [&](const std::string& portal) {
        a.svc.Reply("GET", "/api/v1/auth/me", 200,
                    R"({"data":{"user_id":"u-1","email":"ann@example.com","portal_url":")" + portal + R"("}})");
    };
    // The blank, the slash and the non-ASCII letter in the id test its encoding both in the
    // request path and in the final link.
    a.svc.Reply("POST", "/api/v1/auth/desktop/flows", 200, R"({"data":{"flow_id":"f 1/é","login_url":"x"}})");
    a.svc.Reply("POST", "/api/v1/auth/desktop/flows/f 1/é/authorize", 200, R"({"data":{"ticket":"t+1=%"}})");
    // Refused in turn: another host, a query, a fragment, and a user name in the address.
    for (std::string bad : {std::string("https://portal.example"), a.svc.url() + "/?q=1", a.svc.url() + "/#x", std::string("http://u@127.0.0.1:1")}) {
        profile(bad);
        EXPECT_EQ(a.m->AccountCenterURL(bg, "/").error().message, "ACCOUNT_ENDPOINT_INVALID") << bad;
    }
    profile(a.svc.url() + "/portal/home");
    auto url = a.m->AccountCenterURL(bg, "/security#delete-account");
    ASSERT_TRUE(url) << url.error().message;
    // Only the origin of the portal address is kept; its /portal/home path is dropped. The values
    // are encoded twice: a slash becomes %2F and then %252F, and a percent sign becomes %25 and
    // then %2525.
    EXPECT_EQ(*url, a.svc.url() +
                        "/desktop-session#portal_flow=f+1%252F%25C3%25A9&portal_target=%252Fsecurity%2523delete-account"
                        "&portal_ticket=t%252B1%253D%2525");
    auto seen = a.svc.Requests();
    EXPECT_EQ(seen.back().Header("Authorization"), "Bearer at-0");
    // The slash inside the id is sent as %2F, so the id stays a single path segment.
    EXPECT_EQ(seen.back().target, "/api/v1/auth/desktop/flows/f%201%2F%C3%A9/authorize");
    // The request before the last one starts the flow, under another client name than the desktop
    // sign-in uses.
    EXPECT_EQ(json::Parse(seen[seen.size() - 2].body)->dump(), R"({"client":"web-portal"})");

    // Without a ticket there is no link to build, so the call fails instead of returning one that
    // cannot sign in.
    a.svc.Reply("POST", "/api/v1/auth/desktop/flows/f 1/é/authorize", 200, R"({"data":{}})");
    EXPECT_EQ(a.m->AccountCenterURL(bg, "/").error().message, "GATEWAY_PAYLOAD_INVALID");
}

TEST(AccountExtras, SupportTickets) {
    Account a;
    Json fields{{"category", "technical"}};
    // With nobody signed in the error's text is the bare code, without a sentence after it.
    EXPECT_EQ(a.m->CreateSupportTicket(bg, fields).error().message, "AUTH_INVALID_TOKEN");
    a.StoreSession(seconds(3600));
    a.svc.Reply("POST", "/api/v1/me/support/tickets", 200, R"({"data":{"ticket":{"id":"T-7"}}})");
    EXPECT_EQ(*a.m->CreateSupportTicket(bg, fields), "T-7");
    EXPECT_EQ(a.svc.Requests().back().body, R"({"category":"technical"})");
    // An empty id counts as a broken answer even though the status is 200.
    a.svc.Reply("POST", "/api/v1/me/support/tickets", 200, R"({"data":{"ticket":{"id":""}}})");
    EXPECT_EQ(a.m->CreateSupportTicket(bg, fields).error().message, "FEEDBACK_RESPONSE_INVALID");
}

// Every error of the package that names a code carries it as Error::code, whatever its text.
TEST(AccountErrors, CodesTravelAsTheCode) {
    Account a;
    Json fields{{"category", "technical"}};
    // Callers should compare through is(), because the text may be the bare code, as here, or the
    // code followed by a message.
    EXPECT_TRUE(a.m->CreateSupportTicket(bg, fields).error().is("AUTH_INVALID_TOKEN"));
    EXPECT_TRUE(APIError("RATE_LIMITED", "slow down", 429).is("RATE_LIMITED"));
    a.svc.Reply("POST", "/api/v1/auth/desktop/flows", 200, kFlow);
    a.svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-1", 200, kCompleted);
    a.svc.Reply("POST", "/api/v1/auth/desktop/ticket-exchange", 200, kExchange);
    ASSERT_TRUE(a.m->StartBrowserLogin(bg, "d"));
    // Set once the flow is running, so the failure meets the storing of the session.
    a.secrets.fail_text = "locked";
    auto stored = a.m->WaitBrowserLogin(bg);
    EXPECT_EQ(stored.error().message, "ACCOUNT_SESSION_STORAGE_FAILED: locked");
    EXPECT_TRUE(stored.error().is("ACCOUNT_SESSION_STORAGE_FAILED"));
    // Has to come before StoreSession, whose write and Load would otherwise fail too.
    a.secrets.fail_text.clear();
    a.StoreSession(seconds(3600));
    a.svc.Reply("POST", "/api/v1/auth/refresh", 401, R"({"error":{"code":"AUTH_INVALID_TOKEN","message":"revoked"}})");
    EXPECT_TRUE(a.m->RefreshRejectedAccessToken(bg).error().is("AUTH_INVALID_TOKEN"));
}

TEST(AccountConfig, TestSiteAccess) {
    struct Case {
        const char* env;      // KYV_TEST_ACCESS_BASIC; nullptr: unset
        std::string stored;   // the credential entry; "!" makes the store fail
        std::string basic;    // the client's SiteAccessBasic
        std::string config;   // the client's ConfigError
    };
    // Blanks around the value are removed, from either source. A value needs a colon with a name
    // before it. Having no value at all is not an error, but a malformed one or an unreadable
    // store is recorded on the client.
    std::vector<Case> cases = {
        {" tester:secret ", "", "tester:secret", ""},
        {nullptr, " keeper:pw ", "keeper:pw", ""},
        {nullptr, "", "", ""},
        {"no-colon", "", "", "TEST_SITE_ACCESS_REQUIRED: test site access is not configured"},
        {":pw", "", "", "TEST_SITE_ACCESS_REQUIRED: test site access is not configured"},
        {nullptr, "!", "", "TEST_SITE_ACCESS_UNAVAILABLE: test site access could not be loaded"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.env ? cs.env : cs.stored);
        if (cs.env) {
            // The manager reads the variable while it is being made, so it has to be set before
            // that.
            setenv("KYV_TEST_ACCESS_BASIC", cs.env, 1);
        } else {
            // Clears whatever the surrounding shell or the row before has set, so that the
            // credential entry is what gets read.
            unsetenv("KYV_TEST_ACCESS_BASIC");
        }
        MemSecrets secrets;
        const std::string base = "http://127.0.0.1:9";
        if (cs.stored == "!") {
            secrets.fail_text = "no keyring";
        } else {
            // The entry's name contains the SHA-256 of the base address, so access stored for one
            // test site is not used for another.
            secrets.Set("test-site-access-" + Sha256Hex(base), cs.stored);
        }
        Manager::Options o;
        o.secrets = secrets.Ops();
        auto m = Manager::NewManagerForEnvironment(base, "sandbox", std::move(o));
        EXPECT_EQ(m->client().SiteAccessBasic, cs.basic);
        // The problem does not stop the manager from being made; it is kept on the client as an
        // optional error.
        EXPECT_EQ(m->client().ConfigError ? m->client().ConfigError->message : "", cs.config);
    }
    unsetenv("KYV_TEST_ACCESS_BASIC");
    // Production never reads it.
    MemSecrets none;
    Manager::Options o;
    o.secrets = none.Ops();
    // Set again so that there is a value present for production to ignore.
    setenv("KYV_TEST_ACCESS_BASIC", "tester:secret", 1);
    // The options are copied here, not moved, because the next manager uses them too.
    auto prod = Manager::NewManagerForEnvironment("", "production", o);
    EXPECT_EQ(prod->client().SiteAccessBasic, "");
    unsetenv("KYV_TEST_ACCESS_BASIC");
    // Plain HTTP to a host other than this machine is refused, but a manager is still returned; it
    // is signed out and gives the reason when a sign-in is started.
    auto refused = Manager::NewManagerForEnvironment("http://example.com", "sandbox", o);
    EXPECT_EQ(refused->GetState().LoggedIn, false);
    EXPECT_EQ(refused->StartBrowserLogin(bg, "d").error().message, "ACCOUNT_ENDPOINT_INVALID: HTTPS is required");
}

}  // namespace
}  // namespace kyv::todo::pro::account
