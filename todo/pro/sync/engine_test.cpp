/*
 * Drives the sync engine and checks what it returns, what it leaves in the store and what status
 * it reports. The SyncEngine tests can put lambdas in place of the capture, push and pull steps,
 * which leaves the engine's wrapper to observe: operation lock, backoff and listener. Reset,
 * unlocking, usage and the account setting go through the HTTP client to a fake service, where a
 * fault replaces the next answers. Store, client and engine share one fake clock that the tests
 * move by hand, so delays compare exactly. State that construction must find has to be stored
 * before Make() runs.
 */
#include "todo/pro/sync/engine.h"

#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "testing/fake_service.h"
#include "testing/fake_sync.h"
#include "todo/pro/sync/testing/database.h"
#include "todo/pro/sync/testing/engine_peer.h"
#include "todo/pro/sync/testing/tokens.h"

namespace kyv::todo::pro::sync {
namespace {

using kyv::testing::FakeService;
using kyv::testing::FakeSync;
using kyv::testing::SyncFault;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Has no deadline and is never cancelled; contexts that time out or have already ended are derived
// from it.
const Context bg = Context::Background();
// The store, the task source and the conflict row inserted by hand use this same scope, so that
// they meet in the shared tables.
const std::string kScope(64, 'c');

// Takes a Status or any Result. Success gives "", so a comparison with an expected message also
// fails when the call went through.
std::string Err(const auto& r) { return r ? "" : r.error().message; }

// RetryAt carries the time until which the service wants no request; the engine weighs it against
// its own backoff.
Error RateLimited(const Time& until) {
    ServerError e;
    e.Code = "RATE_LIMIT_EXCEEDED";
    e.Message = "sync requests are temporarily rate limited";
    e.Status = 429;
    e.RetryAt = until;
    return e.ToError();
}

// The code VAULT_RESET, carried by a 409, is the answer on which the engine pauses sync.
Error VaultReset() {
    ServerError e;
    e.Code = "VAULT_RESET";
    e.Message = "reset";
    e.Status = 409;
    return e.ToError();
}

// An engine over a real store and a client of the fake sync service; its steps are the test's.
struct Fixture {
    // Members are built in this order and destroyed in reverse: the database, the service and the
    // clock come before the store, client and source made from them, and so outlive them.
    testing::Database d;
    FakeService svc;
    FakeSync sync{svc};
    FakeClock clock{Time::Unix(1700000000)};
    std::shared_ptr<Store> store = std::make_shared<Store>(db::BoundDB(d.db, bg), kScope, clock);
    // The token t1 is the one the constructor grants to account u-1; requests are answered for
    // that account.
    std::shared_ptr<API> api = std::make_shared<API>(
        svc.url(),
        network::Client(std::make_shared<network::Transport>([] { return Result<network::Config>(network::Config{}); },
                                                             [](const network::Diagnostic&) {}),
                        seconds(30)),
        std::make_shared<testing::Tokens>("t1"), clock);
    std::shared_ptr<DatabaseTodoSource> source = std::make_shared<DatabaseTodoSource>(db::BoundDB(d.db, bg), kScope);
    // What the steps answer; each may be replaced.
    std::function<kyv::Status(Engine&, const Context&)> capture, push, pull;
    // Null until Make() has run.
    std::shared_ptr<Engine> engine;
    // Guards seen, because the listener may run on another thread than the test's, as when a pull
    // is started with std::async.
    std::mutex mu;
    // Every status reported, oldest first. Make() does not clear it, so a second engine adds to
    // the same list.
    std::vector<SyncStatus> seen;

    // Prepares the tables but builds no engine, so that a test can first store the state which
    // construction is to read.
    Fixture() {
        sync.Grant("t1", "u-1");
        EXPECT_TRUE(store->AutoMigrate());
        EXPECT_TRUE(MigrateOwnership(*d.db));
    }
    // The wrappers look up capture, push and pull at each call, so a test may replace them after
    // the engine exists; an empty one answers ok. They hold `this`, so the fixture must stay in
    // place while the engine lives. Calling Make() again builds a new engine over the same store
    // and client, and references from the earlier call must no longer be used.
    Engine& Make() {
        Engine::Steps steps{[this](Engine& e, const Context& c) { return capture ? capture(e, c) : ok(); },
                            [this](Engine& e, const Context& c) { return push ? push(e, c) : ok(); },
                            [this](Engine& e, const Context& c) { return pull ? pull(e, c) : ok(); }};
        auto made = Engine::New(store, api, source, nullptr, clock, steps);
        EXPECT_TRUE(made) << made.error().message;
        engine = *made;
        engine->SetStatusListener([this](const SyncStatus& s) {
            // The listener may ask the engine again: no engine lock is held while it runs.
            (void)engine->Status();
            // Taken after the Status() call, so that mu is not held while the engine is being
            // asked.
            std::lock_guard lk(mu);
            seen.push_back(s);
        });
        return *engine;
    }
    // Returns a copy made under the lock, which the caller can index while further statuses
    // arrive.
    std::vector<SyncStatus> Seen() {
        std::lock_guard lk(mu);
        return seen;
    }
};

// Failure n waits 2^(n-1) seconds, capped at 300: the ninth gives 256, the tenth would give 512
// and gives 300.
TEST(SyncEngine, BackoffGrowsToItsCapAndASuccessResetsIt) {
    Fixture f;
    Engine& e = f.Make();
    f.pull = [](Engine&, const Context&) -> kyv::Status { return fail("pull failed"); };
    std::vector<int64_t> delays;
    // The clock stands still, so BackoffSecs shows each delay in full. The step runs even though a
    // backoff is on: skipping is left to the step itself, which has to ask AttemptAllowed.
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(Err(e.Pull(bg)), "pull failed");
        delays.push_back(e.Status().BackoffSecs);
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
    EXPECT_EQ(e.Status().LastError, "pull failed");
    EXPECT_FALSE(EngineTestPeer::AttemptAllowed(e));
    // The argument counts from zero, so 9 is the first value past the cap (2^9 = 512). The larger
    // ones would break a plain shift: 2^63 does not fit an int64_t, and shifting by 64 is
    // undefined. Here f is that number and hides the fixture.
    for (int64_t f : {int64_t{9}, int64_t{62}, int64_t{63}, int64_t{64}, int64_t{1000}, std::numeric_limits<int64_t>::max()})
        EXPECT_EQ(BackoffDelay(f), seconds(300)) << f;

    // A step that settles something marks the success: no error, no backoff, and the next failure starts at 1 s.
    f.pull = [](Engine& e, const Context&) -> kyv::Status {
        // Returning ok is not enough to end a backoff; the step has to mark the success itself.
        EngineTestPeer::MarkSynced(e);
        return ok();
    };
    ASSERT_TRUE(e.Pull(bg));
    SyncStatus s = e.Status();
    EXPECT_EQ(s.LastError, "");
    EXPECT_EQ(s.BackoffSecs, 0);
    // 1700000000 written as UTC: the fixture's start time, as the clock has not moved.
    EXPECT_EQ(s.LastSyncedAt, "2023-11-14T22:13:20Z");
    // Also written to the store, where the next engine finds it at construction.
    EXPECT_EQ(f.store->GetState(kStateLastSuccess), "2023-11-14T22:13:20Z");
    EXPECT_TRUE(EngineTestPeer::AttemptAllowed(e));
    f.pull = [](Engine&, const Context&) -> kyv::Status { return fail("again"); };
    ASSERT_FALSE(e.Pull(bg));
    // The count began anew: without the reset this failure would wait 300 seconds again.
    EXPECT_EQ(e.Status().BackoffSecs, 1);
}

// BackoffSecs is the time left at the moment of asking, not the delay that was set.
TEST(SyncEngine, StatusCountsDownAndRateLimitsHoldLonger) {
    Fixture f;
    Engine& e = f.Make();
    ASSERT_TRUE(f.store->SetEnabled(true));
    // One captured change, which is the pendingOps of 1 in the JSON below.
    ASSERT_TRUE(f.store->Capture("u-1", "upsert", "s", "{}"));
    // A first failure rate-limited for ten minutes waits the longest backoff, five.
    f.push = [&](Engine&, const Context&) -> kyv::Status { return fail(RateLimited(f.clock.Now().Add(seconds(600)))); };
    ASSERT_FALSE(e.Flush(bg));
    // Comparing the whole text also pins the order of the keys and which are left out: no time of
    // a last success appears, as there was none.
    EXPECT_EQ(json::Write(e.Status().ToJson()),
              R"({"attachmentLimited":false,"enabled":true,"syncing":false,"pendingOps":1,"conflictCount":0,)"
              R"("lastError":"RATE_LIMIT_EXCEEDED: sync requests are temporarily rate limited","backoffSecs":300})");
    // Whole seconds rounded up; omitted once the time has passed.
    f.clock.Advance(milliseconds(298800));
    // 300 s less 298.8 s leaves 1.2 s, reported as 2. Rounding down would announce 1 and, in the
    // last second, 0 while attempts are still held.
    EXPECT_EQ(e.Status().BackoffSecs, 2);
    EXPECT_FALSE(EngineTestPeer::AttemptAllowed(e));
    // Exactly 300 s have now passed, and the attempt is allowed at that very moment. The error
    // text stays until a success clears it.
    f.clock.Advance(milliseconds(1200));
    EXPECT_TRUE(EngineTestPeer::AttemptAllowed(e));
    EXPECT_EQ(json::Write(e.Status().ToJson()),
              R"({"attachmentLimited":false,"enabled":true,"syncing":false,"pendingOps":1,"conflictCount":0,)"
              R"("lastError":"RATE_LIMIT_EXCEEDED: sync requests are temporarily rate limited"})");
}

// Sync() lifts the backoff for its own steps, while Flush() and Pull() leave it in force.
TEST(SyncEngine, SyncRunsAtOnceDuringABackoffAndContinuesTheSeries) {
    Fixture f;
    Engine& e = f.Make();
    std::vector<std::string> ran;
    f.capture = [&](Engine&, const Context&) -> kyv::Status {
        ran.push_back("capture");
        return ok();
    };
    f.push = [&](Engine& e, const Context&) -> kyv::Status {
        // Records what AttemptAllowed answers while the step runs, which shows whether a real push
        // would have gone out.
        ran.push_back(EngineTestPeer::AttemptAllowed(e) ? "push" : "push skipped");
        return ok();
    };
    f.pull = [&](Engine& e, const Context&) -> kyv::Status {
        ran.push_back(EngineTestPeer::AttemptAllowed(e) ? "pull" : "pull skipped");
        return fail("pull failed");
    };
    ASSERT_FALSE(e.Pull(bg));
    EXPECT_EQ(e.Status().BackoffSecs, 1);
    ran.clear();
    ASSERT_TRUE(e.Flush(bg));  // the backoff holds a plain push back
    EXPECT_EQ(ran, std::vector<std::string>{"push skipped"});
    ran.clear();
    // The clock has not moved since the failed pull, so the one-second backoff is still running
    // when Sync starts.
    EXPECT_EQ(Err(e.Sync(bg)), "pull failed");
    // Capture comes first so that the push carries the newest local changes, and the pull last,
    // after they have been sent.
    EXPECT_EQ(ran, (std::vector<std::string>{"capture", "push", "pull"}));
    // A success that settled nothing resets nothing: the series goes on where it stood.
    EXPECT_EQ(e.Status().BackoffSecs, 2);
    // A failing step stops the run.
    ran.clear();
    // Capture is the first step, so its failure must keep both push and pull from running.
    f.capture = [&](Engine&, const Context&) -> kyv::Status {
        ran.push_back("capture");
        return fail("capture failed");
    };
    EXPECT_EQ(Err(e.Sync(bg)), "capture failed");
    EXPECT_EQ(ran, std::vector<std::string>{"capture"});
}

TEST(SyncEngine, VaultResetPausesSync) {
    Fixture f;
    Engine& e = f.Make();
    ASSERT_TRUE(f.store->SetEnabled(true));
    f.pull = [](Engine&, const Context&) -> kyv::Status { return fail(VaultReset()); };
    ASSERT_FALSE(e.Pull(bg));
    EXPECT_EQ(f.store->GetState(kStateEnabled), "paused");
    EXPECT_FALSE(e.Status().Enabled);
    // The last status reported already shows the pause, so the engine pauses before it sends the
    // closing notification.
    EXPECT_FALSE(f.Seen().back().Enabled);
}

// Each guarded operation reports twice, at its start and at its end, whether it succeeds or fails.
TEST(SyncEngine, TheListenerSeesEveryGuardedOperation) {
    Fixture f;
    Engine& e = f.Make();
    ASSERT_TRUE(e.CaptureLocal(bg));
    f.capture = [](Engine&, const Context&) -> kyv::Status { return fail("no"); };
    ASSERT_FALSE(e.CaptureLocal(bg));
    auto seen = f.Seen();
    // Must be an ASSERT, as the lines below index up to seen[3].
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[0].Syncing);
    EXPECT_FALSE(seen[1].Syncing);
    EXPECT_TRUE(seen[2].Syncing);
    EXPECT_EQ(seen[3].LastError, "no");
    EXPECT_EQ(seen[3].BackoffSecs, 1);
    EXPECT_FALSE(seen[3].Syncing);
}

// One pull holds the operation lock on a second thread while this thread tries to get it with
// short deadlines.
TEST(SyncEngine, AWaitForTheOperationLockEndsWithTheCallersDeadline) {
    Fixture f;
    Engine& e = f.Make();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    f.pull = [&](Engine&, const Context&) -> kyv::Status {
        // A promise can be set once, so this step may run only once; the later calls use
        // CaptureLocal and Reset, which do not reach it.
        entered.set_value();
        released.wait();  // an operation that would run for minutes
        return ok();
    };
    // Until release is set, use EXPECT and not ASSERT: an early return would destroy this future,
    // whose destructor waits for a pull that nothing would release any more.
    auto long_op = std::async(std::launch::async, [&] { return e.Pull(bg); });
    // Without this wait CaptureLocal could take the lock before the pull does.
    entered.get_future().wait();
    auto t0 = std::chrono::steady_clock::now();
    auto waited = e.CaptureLocal(Context::WithTimeout(bg, milliseconds(200)));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(Err(waited), "context deadline exceeded");
    // The lower bound shows that the call really waited for its deadline, with 10 ms of slack; the
    // upper one that it did not wait for the pull.
    EXPECT_GE(took, milliseconds(190));
    EXPECT_LT(took, seconds(5));
    EXPECT_EQ(Err(e.Reset(Context::WithTimeout(bg, milliseconds(50)))), "context deadline exceeded");
    // A caller that never got the lock leaves no failure behind.
    EXPECT_EQ(e.Status().LastError, "");
    // Status() answers although the pull still holds the operation lock.
    EXPECT_TRUE(e.Status().Syncing);
    release.set_value();
    EXPECT_TRUE(long_op.get());
    // The pull has ended, so the same short deadline is now ample.
    EXPECT_TRUE(e.CaptureLocal(Context::WithTimeout(bg, milliseconds(200))));
}

// The service is asked first. If it refuses, outbox, revisions, cursor and the enabled state must
// stay, or the device would forget changes the service still counts on.
TEST(SyncEngine, ResetClearsTheSessionOnlyAfterTheServerDid) {
    Fixture f;
    Engine& e = f.Make();
    ASSERT_TRUE(f.store->SetEnabled(true));
    ASSERT_TRUE(f.store->SetState(kStateGeneration, "g1"));
    ASSERT_TRUE(f.store->Capture("u-1", "upsert", "s", "{}"));
    ASSERT_TRUE(f.store->SetStateInt(kStateCursor, 12));
    // Fails one reset only; the second call below reaches the fake's own handler.
    f.sync.Fault("POST", FakeSync::kBase + "/reset",
                 SyncFault{.status = 500, .body = R"({"error":{"code":"INTERNAL","message":"down"}})", .times = 1});
    EXPECT_EQ(Err(e.Reset(bg)), "INTERNAL: down");
    EXPECT_EQ(f.store->PendingCount(), 1);
    EXPECT_EQ(f.store->Item("u-1")->Rev, 1);
    EXPECT_EQ(f.store->GetStateInt(kStateCursor), 12);
    EXPECT_EQ(f.store->Enabled(), true);

    e.SetDEK(DEK(std::string(32, 'k')));
    // Counted here so that only the notifications of the successful reset are compared.
    std::size_t before = f.Seen().size();
    ASSERT_TRUE(e.Reset(bg));
    EXPECT_EQ(f.sync.Generation("u-1"), "g2");
    EXPECT_EQ(f.store->PendingCount(), 0);
    // The item's row remains, but its revision starts again from 0 for the new generation.
    EXPECT_EQ(f.store->Item("u-1")->Rev, 0);
    EXPECT_EQ(f.store->GetStateInt(kStateCursor), 0);
    EXPECT_EQ(f.store->GetState(kStateResetAt), "2023-11-14T22:13:20Z");
    EXPECT_EQ(f.store->GetState(kStateEnabled), "paused");
    EXPECT_EQ(f.store->GetState(kStateGeneration), "g1");  // kept, as is the key
    EXPECT_TRUE(e.HasDEK());
    // A reset reports once, at its end, unlike the start and end pair of a capture.
    ASSERT_EQ(f.Seen().size(), before + 1);
    EXPECT_FALSE(f.Seen().back().Enabled);
}

// Both envelopes hold the same data key, one sealed with the passphrase and one with the rescue
// code, so either text opens the vault.
TEST(SyncEngine, UnlockTriesThePassphraseEnvelopeThenTheRescueEnvelope) {
    Fixture f;
    Engine& e = f.Make();
    auto none = e.Unlock(bg, "pw");
    EXPECT_EQ(Err(none), "NOT_FOUND: no passphrase envelopes");
    // The service's status stays reachable behind the message, so a caller can tell "no vault yet"
    // from other failures.
    EXPECT_EQ(AsServerError(none.error())->Status, 404);
    // Having no envelopes is an answer, false, and not an error.
    EXPECT_EQ(e.VaultExists(bg), false);

    DEK key(std::string(32, 'q'));
    f.sync.SeedKeys("u-1", Wrap("correct horse", key)->ToText(), Wrap("5f3c0a", key)->ToText());
    EXPECT_EQ(e.VaultExists(bg), true);
    EXPECT_TRUE(e.Unlock(bg, "correct horse")->SameAs(key));
    EXPECT_TRUE(e.Unlock(bg, "5f3c0a")->SameAs(key));
    // When neither envelope opens, one message covers both, as the engine cannot know which of the
    // two the user meant to type.
    EXPECT_EQ(Err(e.Unlock(bg, "wrong")), "passphrase or rescue code is wrong");

    // A service that fails must not look like an account without a vault, so the error is passed
    // on.
    f.sync.Fault("GET", FakeSync::kBase + "/keys", SyncFault{.status = 502, .body = "{}", .times = 1});
    EXPECT_EQ(Err(e.VaultExists(bg)), "HTTP_ERROR: status 502");
}

TEST(SyncEngine, UsageIsCachedWhenItCouldBeRead) {
    Fixture f;
    Engine& e = f.Make();
    EXPECT_FALSE(e.CachedUsage());
    auto u = e.Usage(bg);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->QuotaBytes, 1 << 30);
    EXPECT_EQ(e.CachedUsage(), *u);
    f.sync.Fault("GET", FakeSync::kBase + "/usage", SyncFault{.status = 503, .body = "{}", .times = 1});
    EXPECT_EQ(Err(e.Usage(bg)), "HTTP_ERROR: status 503");
    // The failed read leaves the earlier figures in the cache.
    EXPECT_EQ(e.CachedUsage(), *u);
}

TEST(SyncEngine, ConstructionReadsTheStoredGenerationAndLastSuccess) {
    Fixture f;
    ASSERT_TRUE(f.store->SetState(kStateGeneration, "g4"));
    ASSERT_TRUE(f.store->SetState(kStateLastSuccess, "2024-02-03T04:05:06Z"));
    Engine& e = f.Make();
    EXPECT_EQ(f.api->Generation(), "g4");
    EXPECT_EQ(e.Status().LastSyncedAt, "2024-02-03T04:05:06Z");
    EXPECT_EQ(e.Scope(), kScope);
    EXPECT_FALSE(e.HasDEK());
    // A key must have 32 bytes; with 31 the engine holds none.
    e.SetDEK(DEK(std::string(31, 'k')));
    EXPECT_FALSE(e.HasDEK());
    e.SetDEK(DEK(std::string(32, 'k')));
    EXPECT_TRUE(e.HasDEK());
    // An empty key is the way to take the key away again.
    e.SetDEK(DEK());
    EXPECT_FALSE(e.HasDEK());
    EXPECT_EQ(EngineTestPeer::DataKey(e).size(), 0u);

    // An unreadable time leaves it unset; a store that cannot be read builds no engine.
    ASSERT_TRUE(f.store->SetState(kStateLastSuccess, "yesterday"));
    EXPECT_EQ(f.Make().Status().LastSyncedAt, "");
    // The store is bound to this ended context, so its first read fails and New returns that
    // error.
    Context ended = Context::WithCancel(bg);
    ended.cancel();
    auto gone = std::make_shared<Store>(db::BoundDB(f.d.db, ended), kScope, f.clock);
    EXPECT_EQ(Err(Engine::New(gone, f.api, f.source, nullptr, f.clock)), "context canceled");
}

// ---- the account's server setting and managed key ----

std::size_t SettingsReads(FakeService& svc) {
    // Counts over the whole history of the service, so callers compare two counts instead of
    // expecting a fixed number.
    std::size_t n = 0;
    for (const auto& r : svc.Requests()) n += r.method == "GET" && r.path == FakeSync::kBase + "/settings";
    return n;
}

// The wait starts at 5 s and doubles up to 60 s: 5, 10, 20, 40, then 60 instead of 80.
TEST(SyncAccountSetting, FailedReadsRetryOnAGrowingScheduleAndSuccessesAreCached) {
    Fixture f;
    Engine& e = f.Make();
    // Six faults for six rounds: the second read in each round sends nothing and so uses none up.
    f.sync.Fault("GET", FakeSync::kBase + "/settings", {.status = 500, .body = R"({"error":{"code":"BOOM","message":"down"}})", .times = 6});
    const Time start = f.clock.Now();
    std::vector<int64_t> delays;
    for (int i = 0; i < 6; ++i) {
        auto [on, st] = e.ReadAccountSettings(bg);
        EXPECT_FALSE(on);
        EXPECT_EQ(Err(st), "BOOM: down");
        // Until the retry time the stored value and the same error are answered, without a request.
        const std::size_t reads = SettingsReads(f.svc);
        EXPECT_EQ(Err(e.ReadAccountSettings(bg).second), "BOOM: down");
        EXPECT_EQ(SettingsReads(f.svc), reads);
        Time retry = e.AccountSettingsRetryAt();
        // The difference is in nanoseconds; dividing gives whole seconds.
        delays.push_back(retry.Sub(f.clock.Now()).count() / 1'000'000'000);
        // Moves to the retry time itself, not past it: the next read must already go out then.
        f.clock.Set(retry);
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{5, 10, 20, 40, 60, 60}));
    EXPECT_TRUE(f.clock.Now().After(start));

    // One success: cached for 30 s, then asked again; no retry time while it holds.
    f.sync.SetSetting("u-1", true);
    auto [on, st] = e.ReadAccountSettings(bg);
    EXPECT_TRUE(on);
    EXPECT_TRUE(st);
    EXPECT_TRUE(e.AccountSettingsRetryAt().IsZero());
    EXPECT_EQ(f.store->GetState(kStateAccountEnabled), "1");
    const std::size_t reads = SettingsReads(f.svc);
    // One second short of the 30: the cached value is still given, although the service now says
    // otherwise.
    f.clock.Advance(seconds(29));
    f.sync.SetSetting("u-1", false);
    EXPECT_TRUE(e.ReadAccountSettings(bg).first);
    EXPECT_EQ(SettingsReads(f.svc), reads);
    f.clock.Advance(seconds(1));
    EXPECT_FALSE(e.ReadAccountSettings(bg).first);
    EXPECT_EQ(SettingsReads(f.svc), reads + 1);
    // A refresh always asks; an ended context never does.
    EXPECT_FALSE(e.RefreshAccountSettings(bg).first);
    EXPECT_EQ(SettingsReads(f.svc), reads + 2);
    Context ended = Context::WithCancel(bg);
    ended.cancel();
    // Past the 30 s of the cache, so that only the ended context can keep the request from going
    // out.
    f.clock.Advance(seconds(60));
    EXPECT_EQ(Err(e.ReadAccountSettings(ended).second), "context canceled");
    EXPECT_EQ(SettingsReads(f.svc), reads + 2);

    // A 429 whose retry time lies 90 s ahead holds the next read exactly that long.
    f.sync.Fault("GET", FakeSync::kBase + "/settings", {.status = 429, .retry_after = "90", .times = 1});
    // This read goes out at once, so the cancelled one before it left no waiting time behind. The
    // 19 characters are the length of the code.
    EXPECT_EQ(Err(e.ReadAccountSettings(bg).second).substr(0, 19), "RATE_LIMIT_EXCEEDED");
    EXPECT_EQ(e.AccountSettingsRetryAt().Sub(f.clock.Now()), seconds(90));
}

TEST(SyncAccountSetting, ChangesAndHostileAnswers) {
    Fixture f;
    Engine& e = f.Make();
    // On without a key: the setting is stored, sync stays inactive until the key arrives.
    ASSERT_TRUE(e.SetAccountEnabled(bg, true));
    EXPECT_EQ(f.store->GetState(kStateAccountEnabled), "1");
    EXPECT_EQ(f.store->GetState(kStateEnabled), "paused");
    EXPECT_TRUE(f.sync.Setting("u-1"));
    // With a key, the next read turns sync on; off turns it off.
    e.SetDEK(*NewDEK());
    // Asks the service again instead of waiting for the cached value to expire.
    ASSERT_TRUE(e.RefreshAccountSettings(bg).second);
    EXPECT_EQ(f.store->GetState(kStateEnabled), "1");
    EXPECT_TRUE(f.Seen().back().Enabled);

    // A service that answers the other value, or something else than a setting: nothing stored,
    // and the next read waits as after a failure.
    struct Case {
        // An empty want means that the call must fail but its message is left open.
        std::string body, want;
    } cases[] = {
        {R"({"data":{"enabled":true}})", std::string(kSettingNotAccepted)},
        {R"({"data":{}})", std::string(kInvalidAccountSettings)},
        {R"({"data":{"enabled":null}})", std::string(kInvalidAccountSettings)},
        {R"({"data":{"enabled":"false"}})", ""},
        {R"({"data":[1]})", ""},
        {std::string("\x00\xff", 2), ""},
    };
    for (const auto& c : cases) {
        // One fault per case, each used up by the call that follows, so the cases do not disturb
        // one another.
        f.sync.Fault("PUT", FakeSync::kBase + "/settings", {.body = c.body, .times = 1});
        auto st = e.SetAccountEnabled(bg, false);
        ASSERT_FALSE(st) << c.body;
        if (!c.want.empty()) {
            EXPECT_EQ(st.error().message, c.want) << c.body;
        }
        EXPECT_EQ(f.store->GetState(kStateAccountEnabled), "1") << c.body;
        EXPECT_EQ(f.store->GetState(kStateEnabled), "1") << c.body;
        EXPECT_FALSE(e.AccountSettingsRetryAt().IsZero()) << c.body;
    }
    // No fault is left, so the service confirms the value. The setting is stored, sync pauses and
    // the retry time is cleared.
    ASSERT_TRUE(e.SetAccountEnabled(bg, false));
    EXPECT_EQ(f.store->GetState(kStateAccountEnabled), "0");
    EXPECT_EQ(f.store->GetState(kStateEnabled), "paused");
    EXPECT_TRUE(e.AccountSettingsRetryAt().IsZero());
}

// ActivateAccount compares the generation in the store with the one the client last read. Outbox,
// items and cursor belong to a generation and are dropped when the two differ.
TEST(SyncAccountSetting, ActivationForgetsTheRowsOfAnotherGenerationOnly) {
    Fixture f;
    Engine& e = f.Make();
    // One outbox row, one item known from the service and a cursor, which are the three things a
    // change of generation clears.
    auto fill = [&] {
        ASSERT_TRUE(f.store->Capture("t-1", "upsert", "s1", "{}"));
        ASSERT_TRUE(f.store->Checkpoint("t-2", 3, "s2"));
        ASSERT_TRUE(f.store->SetStateInt(kStateCursor, 42));
    };
    fill();
    f.d.Exec("INSERT INTO sync_conflicts (scope, item_uuid, op, plain_json, created_at) VALUES (?, 't-3', 'upsert', '{}', '2023-01-01')",
             {kScope});
    // The stored generation is the client's read generation: nothing is cleared.
    ASSERT_TRUE(f.store->SetState(kStateGeneration, "g1"));
    DEK key = *NewDEK();
    // Creates the account's key on the service and lets the client learn its generation, g1.
    ASSERT_TRUE(f.api->accountKey(bg, "POST", ""));
    ASSERT_TRUE(e.ActivateAccount(bg, key));
    EXPECT_EQ(f.store->PendingCount(), 1);
    EXPECT_EQ(*f.store->GetStateInt(kStateCursor), 42);
    EXPECT_TRUE(EngineTestPeer::DataKey(e).SameAs(key));
    EXPECT_EQ(f.store->GetState(kStateEnabled), "1");
    EXPECT_EQ(f.store->GetState(kStateAccountEnabled), "1");
    EXPECT_EQ(f.api->Generation(), "g1");

    // A new generation: outbox, items and cursor go, the conflict stays.
    ASSERT_TRUE(f.api->Reset(bg));
    // The reset above went through the client alone, so the store still says g1. Reading the key
    // gives the client g2.
    ASSERT_TRUE(f.api->accountKey(bg, "GET", ""));
    ASSERT_TRUE(e.ActivateAccount(bg, key));
    EXPECT_EQ(f.store->GetState(kStateGeneration), "g2");
    EXPECT_EQ(f.api->Generation(), "g2");
    EXPECT_EQ(f.store->PendingCount(), 0);
    EXPECT_EQ(f.d.One("SELECT COUNT(*) FROM sync_items"), "0");
    EXPECT_EQ(*f.store->GetStateInt(kStateCursor), 0);
    EXPECT_EQ(f.store->ConflictCount(), 1);

    // A generation that cannot be read fails the activation and clears nothing.
    fill();
    ASSERT_TRUE(f.api->Reset(bg));
    ASSERT_TRUE(f.api->accountKey(bg, "GET", ""));
    // Removes the key set by the earlier activations, so that HasDEK() below shows whether the
    // failed one set any.
    e.SetDEK(DEK());
    // With its table renamed the state cannot be read. The name is restored before the checks,
    // which need the table themselves.
    f.d.Exec("ALTER TABLE todo_sync_states_v2 RENAME TO hidden_states");
    EXPECT_FALSE(e.ActivateAccount(bg, key));
    f.d.Exec("ALTER TABLE hidden_states RENAME TO todo_sync_states_v2");
    EXPECT_EQ(f.store->PendingCount(), 1);
    EXPECT_FALSE(e.HasDEK());
    EXPECT_EQ(f.store->GetState(kStateGeneration), "g2");
}

// The loop saw the setting on and asked for the key; the user turned sync off before the key came.
TEST(SyncAccountSetting, ActivationAfterTurningOffLeavesSyncOff) {
    Fixture f;
    Engine& e = f.Make();
    ASSERT_TRUE(e.SetAccountEnabled(bg, true));
    ASSERT_TRUE(f.api->accountKey(bg, "POST", ""));
    ASSERT_TRUE(e.SetAccountEnabled(bg, false));
    DEK key = *NewDEK();
    // With if_still_on the key is kept for later, but the setting is looked at again and, being
    // off, stays off.
    ASSERT_TRUE(e.ActivateAccount(bg, key, /*if_still_on=*/true));
    EXPECT_EQ(f.store->GetState(kStateAccountEnabled), "0");
    EXPECT_EQ(f.store->GetState(kStateEnabled), "paused");
    EXPECT_FALSE(e.Status().Enabled);
    EXPECT_TRUE(EngineTestPeer::DataKey(e).SameAs(key));
    // Turned on again, sync runs with that key at once.
    ASSERT_TRUE(e.SetAccountEnabled(bg, true));
    EXPECT_EQ(f.store->GetState(kStateEnabled), "1");
    EXPECT_TRUE(e.Status().Enabled);
    // An activation the user asks for (an unlock) turns sync on whatever the setting was.
    ASSERT_TRUE(e.SetAccountEnabled(bg, false));
    ASSERT_TRUE(e.ActivateAccount(bg, key));
    EXPECT_EQ(f.store->GetState(kStateAccountEnabled), "1");
    EXPECT_TRUE(e.Status().Enabled);
}

}  // namespace
}  // namespace kyv::todo::pro::sync
