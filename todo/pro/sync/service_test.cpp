// The sync subsystem as the extension makes it: the service shell, the account manager and its
// bridge pointed at the fake account service, whose listener also serves the fake sync service,
// the events the application sent, and a fake clock for the loop's schedule. Loop passes are run
// by the test.
#include "todo/pro/sync/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/crypto.h"
#include "testing/fake_sync.h"
#include "todo/controller/controller.h"
#include "todo/pro/account/followers.h"
#include "todo/pro/sync/testing/engine_peer.h"
#include "todo/pro/testing/account.h"
#include "todo/pro/testing/fixture.h"

namespace kyv::todo::pro::sync {
namespace {

using kyv::testing::FakeSync;
using kyv::testing::SyncFault;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AccountSetup;
using testing::Events;

// The whole document is compared as text, so member order counts too. Error kind, retry time, last
// sync time and last error are absent here: ToJson leaves them out while they are empty.
const std::string kEmptySettings =
    R"({"settingsUnavailable":false,"attachmentLimited":false,"enabled":false,"syncing":false,"unlocked":false,)"
    R"("usedBytes":0,"quotaBytes":0,"objectCount":0,"pendingOps":0,"conflictCount":0})";

// Reduces a Status or a Result to one text. A success reads "succeeded", so a call that should
// have been refused fails the comparison with a readable word instead of an access to an error
// that is not there.
std::string Err(const auto& r) { return r ? "succeeded" : r.error().message; }

// Make builds the service, SignIn drives the account change that reaches it through follow_, and
// Pass runs the schedule by hand against clock_. Running chains these into an account whose sync
// is on and unlocked. Make comes first, because the other helpers use sync_.
class SyncServiceTest : public testing::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Set before any service exists, so that images land in the test's own home folder.
        setenv("KYV_ATTACHMENT_DIR", (home_ / "images").c_str(), 1);
        events_ = std::make_unique<Events>(app_);
        b_ = std::make_unique<AccountSetup>(store_);
        fake_ = std::make_unique<FakeSync>(b_->svc);
        // The token "at-0" is the one SignIn stores; without this grant the fake sync service
        // would not tie it to u-1.
        fake_->Grant("at-0", "u-1");
        b_->pro->Attach(&app_);
    }
    // Users go before what they use: follow_ holds a raw pointer to sync_, sync_ needs the
    // accounts and service of b_ until its destructor has stopped it, and fake_ is served by the
    // listener of b_.
    void TearDown() override {
        follow_.reset();
        sync_.reset();
        fake_.reset();
        b_.reset();
        unsetenv("KYV_ATTACHMENT_DIR");
        ServiceTest::TearDown();
    }
    SyncService& Make(std::string channel = "stable", std::string environment = "sandbox") {
        SyncService::Options o;
        o.channel = std::move(channel);
        o.environment = std::move(environment);
        o.secrets = b_->secrets.Ops();
        o.tick = std::chrono::hours(1);  // the test runs the passes
        o.clock = &clock_;
        // The old followers point at the old service, so they must go before the assignment below
        // destroys it.
        follow_.reset();
        sync_ = std::make_unique<SyncService>(b_->facilities(), db_, std::move(o));
        follow_ = std::make_unique<account::Followers>(b_->accounts, std::vector<Lifecycle*>{sync_.get()});
        return *sync_;
    }
    // Signs in as the user the profile answer names.
    void SignIn(const std::string& user = "u-1") {
        // The stored token is "at-0" whoever signs in; the profile answer alone decides the user.
        // A test that signs in another user must therefore grant "at-0" to that user at the fake
        // first.
        b_->StoreSession("at-0", seconds(3600));
        b_->svc.Reply("GET", "/api/v1/auth/me", 200, R"({"data":{"user_id":")" + user + R"(","email":"ann@example.com"}})");
        auto st = b_->bridge->RefreshAccount();
        ASSERT_TRUE(st) << st.error().message;
        ASSERT_EQ(st->UserID, user);
    }
    std::string Scope(const std::string& user = "u-1") { return account::accountDataScope(user); }
    // The entry name carries the account's scope, so each account's data key has an entry of its
    // own and a change of account does not overwrite the last one's.
    std::string KeyEntry(const std::string& user = "u-1") { return std::string(kDEKEntryPrefix) + Scope(user); }
    // Counts requests since the fixture was set up, matching method and path exactly. Tests take
    // the number before and after a step and compare the two.
    std::size_t Count(const std::string& method, const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : b_->svc.Requests()) n += r.method == method && r.path == FakeSync::kBase + path;
        return n;
    }
    // Also a running total: a test that cares about one step keeps the earlier number as its
    // baseline.
    std::size_t Seen(const std::string& event) {
        std::size_t n = 0;
        for (const auto& name : events_->Names()) n += name == event;
        return n;
    }
    // Runs on the test's own thread, so its effects are complete when it returns. What is due in
    // the pass depends on how far the test has advanced clock_.
    void Pass() { sync_->loopPass(Context::Background()); }
    // Signed in, the setting on and the account's key held: sync runs.
    void Running() {
        // The setting and the key have to be at the service before the pass, which fetches the key
        // and then pulls once. SigningOutDuringASlowPullEndsTheOldSession relies on that single
        // pull.
        fake_->SetSetting("u-1", true);
        fake_->SetAccountKey("u-1", Base64Encode(RandomBytes(32)));
        SignIn();
        ASSERT_TRUE(sync_->AttachSync());
        Pass();
        ASSERT_TRUE(sync_->currentSyncEngine() && sync_->currentSyncEngine()->HasDEK());
    }

    // Declared before events_, which is built on it, and so destroyed after it.
    platform::desktop::Application app_;
    // Starts at 2023-11-14T22:13:20 UTC. Waits of 30 s or 10 minutes are made by advancing it and
    // cost no real time.
    FakeClock clock_{Time::Unix(1700000000)};
    std::unique_ptr<Events> events_;
    std::unique_ptr<AccountSetup> b_;
    std::unique_ptr<FakeSync> fake_;
    std::unique_ptr<SyncService> sync_;
    std::unique_ptr<account::Followers> follow_;  // the account's changes reach sync_, as the root passes them on
};

TEST_F(SyncServiceTest, AvailabilityAndTheImageFolder) {
    struct Case {
        std::string channel, environment;
        bool available;
    } cases[] = {{"stable", "production", true}, {"stable", "sandbox", true}, {"beta", "production", true},
                 {"dev", "sandbox", true},       {"dev", "production", false}, {"nightly", "sandbox", false}};
    // The environment matters for dev alone: stable and beta pass with production, dev needs the
    // sandbox, and an unknown channel is refused even there.
    for (const auto& c : cases) EXPECT_EQ(Available(c.channel, c.environment), c.available) << c.channel << c.environment;

    // Where sync does not run, attaching does nothing and every method but two says so.
    SyncService& s = Make("dev", "production");
    // Signed in on purpose: the refusals below then come from the channel and not from a missing
    // account.
    SignIn();
    ASSERT_TRUE(s.AttachSync());
    EXPECT_EQ(s.currentSyncEngine(), nullptr);
    EXPECT_EQ(Err(s.reconcileSync()), "CLOUD_SYNC_NOT_AVAILABLE");
    EXPECT_EQ(Err(s.SyncNow()), "CLOUD_SYNC_NOT_AVAILABLE");
    EXPECT_EQ(Err(s.SyncConflictCopies()), "CLOUD_SYNC_NOT_AVAILABLE");
    // This method returns a plain struct and has no way to report an error, so an unavailable
    // service answers with the empty settings.
    EXPECT_EQ(json::Write(s.SyncSettingsState().ToJson()), kEmptySettings);
    s.CancelSyncSetup();
    EXPECT_EQ(b_->svc.Count(), 1u);  // the profile read only

    EXPECT_EQ(*attachmentCacheDir("stable"), (home_ / "images").string());
    // Without the variable the folder follows the channel. Stable and beta get separate ones, and
    // a channel that has no data folder is an error rather than a default.
    unsetenv("KYV_ATTACHMENT_DIR");
    EXPECT_EQ(*attachmentCacheDir("stable"), (home_ / "kyv-taskdeck" / "attachments").string());
    EXPECT_EQ(*attachmentCacheDir("beta"), (home_ / "kyv-taskdeck-beta" / "attachments").string());
    EXPECT_EQ(Err(attachmentCacheDir("nightly")), "unsupported release channel: nightly");
}

TEST_F(SyncServiceTest, SignedOutThenTurnedOnAndSynced) {
    SyncService& s = Make();
    ASSERT_TRUE(s.AttachSync());
    ASSERT_TRUE(s.AttachSync());  // one loop, one session: a second call only reconciles
    EXPECT_EQ(json::Write(s.SyncSettingsState().ToJson()), kEmptySettings);
    // The hash has the full 64 characters, so the refusal of FetchAttachment is about the missing
    // session and not about a malformed argument.
    for (const auto& err : {Err(s.SyncNow()), Err(s.CompleteSyncEnable()), Err(s.SyncConflictCopies()),
                            Err(s.FetchAttachment("a.png", std::string(64, 'a')))})
        EXPECT_EQ(err, "sync requires a signed-in account");
    s.CancelSyncSetup();

    // Signing in builds the session at once (the account's announcement), keyless and off.
    SignIn();
    auto engine = s.currentSyncEngine();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->Scope(), Scope());
    EXPECT_EQ(engine->DeviceID(), "dev-1");
    // Neither the setting nor the key is there yet. This answer and "sync is locked" below show
    // the order of the checks: the setting first, then the key. A service error reads as its code,
    // a colon and its message.
    EXPECT_EQ(Err(s.SyncNow()), "SYNC_DISABLED: Cloud sync is disabled for this account");
    fake_->SetSetting("u-1", true);
    EXPECT_EQ(Err(s.SyncNow()), "sync is locked");
    EXPECT_EQ(Seen("todo:sync-changed"), 0u);

    // Turning it on: the credential store is probed and keeps the key; the service holds it.
    fake_->SetSetting("u-1", false);
    ASSERT_TRUE(s.CompleteSyncEnable());
    EXPECT_TRUE(fake_->Setting("u-1"));
    {
        // The service's loop thread can use the store as well, so its items are read under its
        // mutex. The inner block releases the mutex before the service is called again.
        std::lock_guard lk(b_->secrets.mu);
        // The probe writes its own entry, named after the key entry, and must take it away again
        // once the store has proved to work.
        EXPECT_EQ(b_->secrets.items.count(KeyEntry() + "-availability"), 0u);
        EXPECT_EQ(b_->secrets.items[KeyEntry()], fake_->AccountKey("u-1"));
    }
    Json state = s.SyncSettingsState().ToJson();
    EXPECT_EQ(state["enabled"], true);
    EXPECT_EQ(state["unlocked"], true);
    EXPECT_EQ(state["settingsUnavailable"], false);

    // A sync that only sent the device's own task changed nothing here: the page is told the
    // state, and need not reload its lists.
    controller::Controller tasks(db_);
    ASSERT_TRUE(tasks.tasks.AddTodo(R"({"content":"synced"})"));
    // Taken after the set-up steps, so that only events of the SyncNow below count.
    const std::size_t changed = Seen("todo:sync-changed");
    ASSERT_TRUE(s.SyncNow());
    EXPECT_EQ(fake_->Records("u-1").size(), 1u);
    auto names = events_->Names();
    ASSERT_GE(names.size(), 1u);
    // The state event must be the last one; a reload event would come after it, as
    // ThePageReloadsOnlyWhenRowsChangedHere checks.
    EXPECT_EQ(names.back(), "pro:sync-state");
    EXPECT_EQ(Seen("todo:sync-changed"), changed);

    // A new session of the same account takes the key from the credential store, not the service.
    const std::size_t key_reads = Count("GET", "/account-key") + Count("POST", "/account-key");
    s.stopSyncSession();
    // The local pointer keeps the old engine alive past its session, which is how the test can see
    // that the key was dropped and not merely the engine released.
    EXPECT_FALSE(engine->HasDEK());
    ASSERT_TRUE(s.reconcileSync());
    // The key is back before any pass has run, so it was the reconcile that restored it. The pass
    // after it shows that the loop does not ask the service either.
    EXPECT_TRUE(s.currentSyncEngine()->HasDEK());
    Pass();
    EXPECT_EQ(Count("GET", "/account-key") + Count("POST", "/account-key"), key_reads);
}

TEST_F(SyncServiceTest, SettingsStateTellsEachKindOfFailedRead) {
    SyncService& s = Make();
    SignIn();
    ASSERT_TRUE(s.AttachSync());
    // retry_in is the expected wait in seconds: 5 unless the service names one, as the 429 does
    // with 90. An answer of the wrong shape counts as a service failure although its status is no
    // error; an aborted connection is the only network failure here.
    struct Case {
        SyncFault fault;
        std::string kind;
        int64_t retry_in;
    } cases[] = {
        {{.status = 403, .body = R"({"error":{"code":"FORBIDDEN","message":"no"}})"}, "session", 5},
        {{.status = 429, .retry_after = "90"}, "rate_limit", 90},
        {{.status = 503, .body = R"({"error":{"code":"BUSY","message":"later"}})"}, "service", 5},
        {{.body = R"({"data":{"enabled":"yes"}})"}, "service", 5},
        {{.abort = true}, "network", 5},
    };
    for (auto c : cases) {
        // Ten minutes outlast whatever the previous case left in the cache, so the read below
        // really reaches the service.
        clock_.Advance(seconds(600));
        // One request fails and no more. If the second read went out again it would succeed, so
        // getting the same kind twice proves the cache.
        c.fault.times = 1;
        fake_->Fault("GET", FakeSync::kBase + "/settings", c.fault);
        Json state = s.SyncSettingsState().ToJson();
        EXPECT_EQ(state["settingsUnavailable"], true) << c.kind;
        EXPECT_EQ(state["settingsErrorKind"], c.kind);
        // Computed from the fake clock. In the first case it stands at 22:23:20 after the advance,
        // so the retry time is 2023-11-14T22:23:25Z.
        EXPECT_EQ(state["settingsRetryAt"], clock_.Now().Add(seconds(c.retry_in)).UTC().RFC3339()) << c.kind;
        // Until then the same failure is answered from the cache.
        EXPECT_EQ(s.SyncSettingsState().ToJson()["settingsErrorKind"], c.kind);
        // Longer than the longest wait, 90 s, so the next read is allowed out and finds the
        // service healthy. The retry time must then vanish from the JSON, not stay as an empty
        // text.
        clock_.Advance(seconds(600));
        state = s.SyncSettingsState().ToJson();
        EXPECT_EQ(state["settingsUnavailable"], false) << c.kind;
        EXPECT_FALSE(state.contains("settingsRetryAt")) << c.kind;
    }
}

TEST_F(SyncServiceTest, TheLoopFetchesTheAccountKeyAndRetriesNoSoonerThan30s) {
    SyncService& s = Make();
    fake_->SetSetting("u-1", true);
    fake_->SetAccountKey("u-1", Base64Encode(RandomBytes(32)));
    // A corrupt entry leaves the session keyless; the loop asks the service again.
    b_->secrets.items[KeyEntry()] = "not a key";
    SignIn();
    ASSERT_TRUE(s.AttachSync());
    auto engine = s.currentSyncEngine();
    ASSERT_FALSE(engine->HasDEK());

    // Hostile key answers change nothing and wait 30 s each.
    const std::string hostile[] = {R"({"data":{"dek":"c2hvcnQ=","generation":"g1"}})",
                                   R"({"data":{"dek":")" + Base64Encode(RandomBytes(32)) + R"(","generation":""}})",
                                   R"({"data":{"dek":12,"generation":"g1"}})", R"({"data":null})", "<html>"};
    for (const auto& body : hostile) {
        // The fault serves one request. The real key waits behind it, so a retry that came too
        // early would unlock the engine and be noticed.
        fake_->Fault("GET", FakeSync::kBase + "/account-key", {.body = body, .times = 1});
        const std::size_t asked = Count("GET", "/account-key");
        Pass();
        EXPECT_EQ(Count("GET", "/account-key"), asked + 1) << body;
        EXPECT_FALSE(engine->HasDEK()) << body;
        EXPECT_EQ(b_->secrets.items[KeyEntry()], "not a key") << body;
        // The wait is checked from both sides: at 29 s the pass must not ask. The one second added
        // at the end makes 30, so the next round's pass, or the keyring step after the loop, may
        // ask again.
        clock_.Advance(seconds(29));
        Pass();
        EXPECT_EQ(Count("GET", "/account-key"), asked + 1) << body;
        clock_.Advance(seconds(1));
    }
    // A keyring that stops: the key is not taken without it.
    b_->secrets.fail_text = "keyring went away";
    Pass();
    EXPECT_FALSE(engine->HasDEK());
    b_->secrets.fail_text.clear();
    // A failed store costs the same 30 s as a bad answer, so the retry needs the full wait.
    clock_.Advance(seconds(30));
    const std::size_t states = Seen("pro:sync-state");
    Pass();
    EXPECT_TRUE(engine->HasDEK());
    // The corrupt entry has been replaced by the key from the service.
    EXPECT_EQ(b_->secrets.items[KeyEntry()], fake_->AccountKey("u-1"));
    EXPECT_GT(Seen("pro:sync-state"), states);

    // Pulls at most every 30 s while capture and push run every pass.
    const std::size_t pulls = Count("GET", "/pull");
    EXPECT_GE(pulls, 1u);
    Pass();
    EXPECT_EQ(Count("GET", "/pull"), pulls);
    clock_.Advance(seconds(30));
    Pass();
    EXPECT_EQ(Count("GET", "/pull"), pulls + 1);

    // After a reset the next allowed key check turns sync on again, every task queued anew.
    controller::Controller tasks(db_);
    ASSERT_TRUE(tasks.tasks.AddTodo(R"({"content":"kept"})"));
    clock_.Advance(seconds(30));
    Pass();
    ASSERT_EQ(fake_->Records("u-1").size(), 1u);
    ASSERT_TRUE(s.ResetSync());
    EXPECT_FALSE(engine->Status().Enabled);
    EXPECT_TRUE(fake_->Records("u-1").empty());
    // The test does not fix when the next key check is due, so it moves in steps of 10 s and gives
    // up after 100 s. It stops at the first pass that brings a record to the service.
    for (int i = 0; i < 10 && fake_->Records("u-1").empty(); ++i) {
        clock_.Advance(seconds(10));
        Pass();
    }
    EXPECT_TRUE(engine->Status().Enabled);
    // The task itself was not edited after the reset. It arrives again because turning sync on
    // queues all local rows.
    EXPECT_EQ(fake_->Records("u-1").size(), 1u);
    EXPECT_EQ(fake_->Generation("u-1"), "g2");
}

TEST_F(SyncServiceTest, SigningOutDuringASlowPullEndsTheOldSession) {
    SyncService& s = Make();
    Running();
    auto engine = s.currentSyncEngine();
    // The delay leaves time to sign out while the pull is still unanswered.
    fake_->Fault("GET", FakeSync::kBase + "/pull", {.delay = milliseconds(800), .times = 1});
    // SyncNow blocks, so it runs on a thread of its own. The loop below waits for the second pull
    // request, the first being that of Running, so that the sign-out surely meets a pull in
    // flight.
    auto pass = std::async(std::launch::async, [&] { return s.SyncNow(); });
    while (Count("GET", "/pull") == 1u) std::this_thread::sleep_for(milliseconds(10));
    // The sign-out reaches the service through follow_, which ends the session's context and so
    // cancels the pull.
    ASSERT_TRUE(b_->bridge->Logout());
    // Taken after the sign-out, because only events from the ended session are ruled out, not
    // those of the sign-out itself.
    const std::size_t states = Seen("pro:sync-state");
    auto st = pass.get();
    EXPECT_FALSE(st);
    EXPECT_EQ(s.currentSyncEngine(), nullptr);
    EXPECT_FALSE(engine->HasDEK());
    // The store of the ended session refuses writes, so a late pull cannot move the cursor.
    EXPECT_EQ(Err(engine->store().SetState(kStateCursor, "9")), "context canceled");
    // The call brings a fresh context that nobody has cancelled, so the refusal comes from the
    // engine's own tie to its account and not from the caller.
    EXPECT_EQ(Err(engine->api().accountSettings(Context::Background(), "GET", false)), "sync account changed");
    // Past the slow answer (the fake must not go while it still answers).
    std::this_thread::sleep_for(milliseconds(900));
    EXPECT_EQ(Seen("pro:sync-state"), states);
    EXPECT_EQ(Err(s.SyncNow()), "sync requires a signed-in account");

    // Another account gets an engine of its own; the first account's key stays in its entry.
    fake_->Grant("at-0", "u-2");
    SignIn("u-2");
    ASSERT_NE(s.currentSyncEngine(), nullptr);
    EXPECT_EQ(s.currentSyncEngine()->Scope(), Scope("u-2"));
    // The second account finds no entry under its own scope and must not pick up the key left by
    // the first.
    EXPECT_FALSE(s.currentSyncEngine()->HasDEK());
    EXPECT_FALSE(b_->secrets.items[KeyEntry("u-1")].empty());
}

TEST_F(SyncServiceTest, EnablingAndUnlockingPassServiceRefusalsThrough) {
    SyncService& s = Make();
    SignIn();
    ASSERT_TRUE(s.AttachSync());
    // The page needs the service's code to tell these refusals apart, so it comes through
    // unchanged. The engine has to stay without a key after each.
    for (std::string code : {"LEGACY_UNLOCK_REQUIRED", "SYNC_ACCOUNT_MISMATCH"}) {
        fake_->Fault("POST", FakeSync::kBase + "/account-key",
                     {.status = 409, .body = R"({"error":{"code":")" + code + R"(","message":"refused"}})", .times = 1});
        EXPECT_EQ(Err(s.CompleteSyncEnable()), code + ": refused");
        EXPECT_FALSE(s.currentSyncEngine()->HasDEK());
    }
    // A credential store that stops: nothing turned on, the engine stays keyless.
    b_->secrets.fail_text = "keyring went away";
    EXPECT_EQ(Err(s.CompleteSyncEnable()), "keyring went away");
    b_->secrets.fail_text.clear();

    // The vault: set-up refusals, then an unlock with the rescue code of seeded envelopes.
    EXPECT_EQ(*s.SyncVaultExists(), false);
    // A passphrase of blanks alone counts as empty.
    EXPECT_EQ(Err(s.PrepareSyncEnable("  ", "")), "同步口令不能为空");
    DEK key = *NewDEK();
    // One data key is wrapped twice, under the passphrase and under the rescue code, so either
    // secret recovers the same key.
    fake_->SeedKeys("u-1", Wrap("correct horse", key)->ToText(), Wrap("0f1e2d3c", key)->ToText());
    // Setting up over an existing vault is refused, and the text sends the user to unlocking with
    // the old passphrase or rescue code.
    EXPECT_EQ(Err(s.PrepareSyncEnable("pass", "")), "云端已有同步空间，请使用原同步口令或救援码解锁");
    EXPECT_EQ(Err(s.UnlockSync("wrong")), "passphrase or rescue code is wrong");
    ASSERT_TRUE(s.UnlockSync("0f1e2d3c"));
    // After an unlock the same key must be in three places: the engine, the account's key at the
    // service and the credential store.
    EXPECT_TRUE(EngineTestPeer::DataKey(*s.currentSyncEngine()).SameAs(key));
    EXPECT_EQ(fake_->AccountKey("u-1"), key.Text());
    EXPECT_EQ(b_->secrets.items[KeyEntry()], key.Text());
}

TEST_F(SyncServiceTest, AttachmentsOfOtherAccountsAreRefused) {
    SyncService& s = Make();
    Running();
    Engine& e = *s.currentSyncEngine();
    // The eight bytes of the PNG signature and some filler: enough for the type check of the
    // upload, though not a picture.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p');
    auto up = e.UploadAttachment(Context::Background(), "t-1", "pic.png", png, "image/png");
    // Both parts matter: the upload can succeed as a call and still answer false.
    ASSERT_TRUE(up && *up) << Err(up);
    auto row = e.store().AttachmentByFilename("pic.png");
    ASSERT_TRUE(row);
    // Name and hash have to belong together. The right name with a foreign hash is refused, and so
    // is the right hash under another name.
    EXPECT_EQ(Err(s.FetchAttachment("pic.png", std::string(64, '0'))), "attachment is not associated with this sync account");
    EXPECT_EQ(Err(s.FetchAttachment("other.png", row->SHA256)), "attachment is not associated with this sync account");
    auto url = s.FetchAttachment("pic.png", row->SHA256);
    ASSERT_TRUE(url) << Err(url);
    EXPECT_EQ(*url, "data:image/png;base64," + Base64Encode(png));
}

// A refused change kept as a conflict, as push keeps it.
uint64_t AddConflict(db::DB& db, const std::string& scope, const RemoteRow& row, const std::string& op, const Time& at) {
    // Writes the row straight into the table, without a push. The id is read back as the highest
    // one inside the same write transaction, so no other insert can come between the two
    // statements.
    int64_t id = 0;
    EXPECT_TRUE(db.WriteTx([&](db::Tx& tx) -> Status {
        KYV_TRY(tx.Exec("INSERT INTO sync_conflicts (scope, item_uuid, op, plain_json, created_at) VALUES (?, ?, ?, ?, ?)",
                        {scope, row.UUID, op, row.ToText(), at}));
        return tx.QueryRow("SELECT max(id) FROM sync_conflicts", {}, [&](const db::Row& r) {
            id = r.Int(0);
            return ok();
        });
    }));
    return static_cast<uint64_t>(id);
}

TEST(SyncConflictCopy, TheCopyIdentityIsANameBasedUUID) {
    // The third group starts with 5, the version of name-based UUIDs made with SHA-1. The value is
    // fixed because the same scope and id must give the same uuid each time: that is how a second
    // restore meets the first copy.
    EXPECT_EQ(conflictCopyUUID(std::string(32, 'a') + std::string(32, 'b'), 7), "96d2e67a-1db2-58ce-8fe7-662ed7c3a9b0");
}

TEST_F(SyncServiceTest, ConflictsAreListedShownRestoredAndIgnored) {
    SyncService& s = Make();
    Running();
    controller::Controller c(db_);
    auto project = c.projects.CreateProject("Home", "tidy up");
    ASSERT_TRUE(project) << project.error().message;
    auto parent = c.tasks.AddTodo(R"({"content":"parent"})");
    auto task = c.tasks.AddTodo(R"({"content":"current text","projectUuid":")" + project->UUID + "\"}");
    ASSERT_TRUE(parent && task);
    clock_.Advance(seconds(30));
    Pass();  // the rows are the account's now
    ASSERT_EQ(s.currentSyncEngine()->Status().PendingOps, 0);

    // 100.25 s after the start of clock_, that is 22:15:00.25 UTC, with an offset of one hour:
    // 23:15:00.25+01:00 in the list below.
    const Time at = Time::Unix(1700000100, 250000000, 3600);
    RemoteRow edit;
    edit.UUID = task->UUID;
    edit.Content = "my edit";
    edit.ProjectUUID = project->UUID;
    // The refused edit moves the task under a parent, while the task held here is top-level. This
    // lets the detail show a difference and the restore show that the parent is dropped.
    edit.ParentUUID = parent->UUID;
    edit.SubtaskOrder = 3;
    edit.Priority = 2;
    edit.CreatedAt = at;
    const uint64_t c1 = AddConflict(*db_, Scope(), edit, "upsert", at);
    // A project that exists only in the conflict; nothing local carries its uuid.
    RemoteRow other;
    other.UUID = "5f1d7a0e-0000-4000-8000-000000000002";
    other.Kind = "project";
    other.Content = "Work";
    other.Project = ProjectRecord{"Work", "ship it", 0, true};
    other.CreatedAt = at;
    const uint64_t c2 = AddConflict(*db_, Scope(), other, "upsert", at);
    RemoteRow gone;
    gone.UUID = "5f1d7a0e-0000-4000-8000-000000000003";
    gone.Content = "gone";
    gone.CreatedAt = at;
    const uint64_t c3 = AddConflict(*db_, Scope(), gone, "delete", at);

    auto listed = s.SyncConflictCopies();
    ASSERT_TRUE(listed) << Err(listed);
    Json list = Json::array();
    for (const auto& e : *listed) list.push_back(e.ToJson());
    // All three have the same time, so the expected order c3, c2, c1 shows that the higher id
    // comes first. A project is listed as its name and goal joined by a dash. Doubled braces are
    // literal ones for fmt.
    EXPECT_EQ(json::Write(list), fmt::format(R"([{{"id":{},"content":"gone","operation":"delete","createdAt":"2023-11-14T23:15:00.25+01:00"}},)"
                                             R"({{"id":{},"content":"Work — ship it","operation":"upsert","createdAt":"2023-11-14T23:15:00.25+01:00"}},)"
                                             R"({{"id":{},"content":"my edit","operation":"upsert","createdAt":"2023-11-14T23:15:00.25+01:00"}}])",
                                             c3, c2, c1));
    EXPECT_EQ(s.SyncSettingsState().ConflictCount, 3);

    // The detail: the refused change beside the task as it is now.
    auto d1 = s.GetSyncConflict(c1);
    ASSERT_TRUE(d1) << Err(d1);
    Json j = d1->ToJson();
    // The refused row holds only uuids; "Home" and "parent" are looked up among the local rows.
    EXPECT_EQ(json::Write(j["local"]),
              R"({"kind":"","content":"my edit","done":false,"deleted":false,"archived":false,"completionTimeUnknown":false,)"
              R"("dueDate":"","due":null,"priority":2,"plannedDate":"","focusDate":"","projectName":"Home","hasProject":true,)"
              R"("parentTitle":"parent","hasParent":true,"imageKeys":null,"imageCount":0,"materials":null,"goal":""})");
    EXPECT_EQ(j["current"]["content"], "current text");
    EXPECT_EQ(j["current"]["hasParent"], false);
    EXPECT_EQ(j["fingerprint"].get<std::string>().size(), 64u);
    auto d2 = s.GetSyncConflict(c2);
    ASSERT_TRUE(d2);
    // Unlike the list, the detail keeps name and goal apart.
    EXPECT_EQ(d2->Local.Content, "Work");
    EXPECT_EQ(d2->Local.Goal, "ship it");
    EXPECT_TRUE(d2->Local.Archived);
    auto d3 = s.GetSyncConflict(c3);
    ASSERT_TRUE(d3);
    // Nothing local has this uuid, so there is no current side. Deleted comes from the operation
    // "delete", since the row itself was never marked.
    EXPECT_FALSE(d3->Current.has_value());
    EXPECT_TRUE(d3->Local.Deleted);

    // Refusals change nothing and tell the page nothing.
    const std::size_t changed = Seen("todo:sync-changed");
    EXPECT_EQ(Err(s.IgnoreSyncConflict(c1, "")), "CONFLICT_CHANGED");
    // The fingerprint covers the task as it is now. After this edit the one taken with d1 no
    // longer fits, so a decision made on an outdated view is refused.
    ASSERT_TRUE(c.tasks.UpdateTodo(std::to_string(task->ID), "edited again"));
    EXPECT_EQ(Err(s.IgnoreSyncConflict(c1, d1->Fingerprint)), "CONFLICT_CHANGED");
    for (const auto& err : {Err(s.GetSyncConflict(999)), Err(s.RestoreSyncConflict(999)), Err(s.IgnoreSyncConflict(999, "f"))})
        EXPECT_EQ(err, "CONFLICT_NOT_FOUND");
    EXPECT_EQ(Seen("todo:sync-changed"), changed);

    // Restoring twice makes one copy under the derived uuid: a top-level task in the same project.
    const std::string copy = conflictCopyUUID(Scope(), c1);
    ASSERT_TRUE(s.RestoreSyncConflict(c1));
    ASSERT_TRUE(s.RestoreSyncConflict(c1));  // answered by the receipt: nothing changed
    // Two successful calls, one event: the repeated restore wrote no rows and so asks for no
    // reload.
    EXPECT_EQ(Seen("todo:sync-changed"), changed + 1);
    // Runs a query whose only parameter is the copy's uuid and ends each row with ";", so one ";"
    // in the answer also proves that there is a single row.
    auto rows = [&](const std::string& sql) {
        std::string out;
        EXPECT_TRUE(db_->ReadTx([&](db::Tx& tx) {
            return tx.Query(sql, {copy}, [&](const db::Row& r) {
                out += r.Text(0) + ";";
                return ok();
            });
        }));
        return out;
    };
    // In SQLite, joining text with NULL gives NULL, so without coalesce a top-level copy would
    // lose the whole line. The empty part between the two bars is the missing parent; the 2 is the
    // priority of the refused edit.
    EXPECT_EQ(rows("SELECT content || '|' || project_uuid || '|' || coalesce(parent_uuid, '') || '|' || priority FROM todos WHERE uuid = ?"),
              "my edit|" + project->UUID + "||2;");
    // The conflict is settled by the restore; a different action on it is refused even with a
    // fingerprint.
    EXPECT_EQ(Err(s.IgnoreSyncConflict(c1, d1->Fingerprint)), "CONFLICT_ALREADY_RESOLVED");

    // Ignoring with a fresh fingerprint; then restoring is refused.
    auto fresh = s.GetSyncConflict(c3);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(s.IgnoreSyncConflict(c3, fresh->Fingerprint));
    // The earlier resolution is looked up before the fingerprint is compared, so a repeat succeeds
    // with any text.
    ASSERT_TRUE(s.IgnoreSyncConflict(c3, "anything"));  // the same action again: done before
    EXPECT_EQ(Err(s.RestoreSyncConflict(c3)), "CONFLICT_ALREADY_RESOLVED");
    EXPECT_EQ(Err(s.GetSyncConflict(c3)), "CONFLICT_NOT_FOUND");
    // Of the three, c1 was restored and c3 ignored; c2 is left.
    EXPECT_EQ(s.SyncSettingsState().ConflictCount, 1);

    // The copy is an ordinary task: the next pass sends it.
    clock_.Advance(seconds(30));
    Pass();
    EXPECT_EQ(fake_->Records("u-1").count(copy), 1u);
}

// A refused deletion has no version to copy: restoring it is refused in plain words and changes
// nothing, whether the row was gone altogether or still carried its text; it can still be ignored.
TEST_F(SyncServiceTest, ADeletionConflictIsNotRestored) {
    SyncService& s = Make();
    Running();
    const Time at = Time::Unix(1700000100, 0, 0);
    // Only the uuid is filled in, as for a row of which nothing remained.
    RemoteRow vanished;
    vanished.UUID = "5f1d7a0e-0000-4000-8000-000000000011";
    RemoteRow listed;
    listed.UUID = "5f1d7a0e-0000-4000-8000-000000000012";
    listed.Content = "deleted with its text";
    listed.CreatedAt = at;
    for (const RemoteRow& row : {vanished, listed}) {
        SCOPED_TRACE(row.UUID);
        const uint64_t id = AddConflict(*db_, Scope(), row, "delete", at);
        const int64_t conflicts = s.SyncSettingsState().ConflictCount;
        const std::size_t changed = Seen("todo:sync-changed");
        EXPECT_EQ(Err(s.RestoreSyncConflict(id)), kDeletionNotRestorable);
        // Asked twice on purpose: had the first refusal left a receipt, the second call would be
        // answered by it as a success.
        EXPECT_EQ(Err(s.RestoreSyncConflict(id)), kDeletionNotRestorable);
        auto count = [&](const std::string& sql, const db::Values& args) {
            // Starts at -1 so that a query that never delivered a row cannot pass for a count of
            // 0.
            int64_t n = -1;
            EXPECT_TRUE(db_->ReadTx([&](db::Tx& tx) {
                return tx.QueryRow(sql, args, [&](const db::Row& r) {
                    n = r.Int(0);
                    return ok();
                });
            }));
            return n;
        };
        EXPECT_EQ(count("SELECT count(*) FROM sync_conflicts WHERE id = ?", {static_cast<int64_t>(id)}), 1);
        EXPECT_EQ(count("SELECT count(*) FROM sync_conflict_resolutions WHERE conflict_id = ?", {static_cast<int64_t>(id)}), 0);
        // Looks for both uuids: neither a copy nor the deleted task itself may have come back.
        EXPECT_EQ(count("SELECT count(*) FROM todos WHERE uuid IN (?, ?)", {conflictCopyUUID(Scope(), id), row.UUID}), 0);
        EXPECT_EQ(s.SyncSettingsState().ConflictCount, conflicts);
        EXPECT_EQ(Seen("todo:sync-changed"), changed);
        auto detail = s.GetSyncConflict(id);
        ASSERT_TRUE(detail) << Err(detail);
        EXPECT_EQ(detail->Operation, "delete");
        ASSERT_TRUE(s.IgnoreSyncConflict(id, detail->Fingerprint));
        EXPECT_EQ(s.SyncSettingsState().ConflictCount, conflicts - 1);
    }
}

// A refused deletion carries no text: the list names it by the record as this device holds it now,
// a task by its text and a project by its name and goal; one not held here keeps the row's text.
TEST_F(SyncServiceTest, ADeletionConflictIsListedByTheRecordAsItIsNow) {
    SyncService& s = Make();
    Running();
    controller::Controller c(db_);
    auto project = c.projects.CreateProject("Home", "tidy up");
    auto task = c.tasks.AddTodo(R"({"content":"edited elsewhere"})");
    ASSERT_TRUE(project && task);
    clock_.Advance(seconds(30));
    Pass();  // the rows are the account's now

    const Time at = Time::Unix(1700000100, 0, 0);
    // The first two rows have no text but a local record; the last two have no local record, once
    // without and once with text of their own.
    const struct {
        std::string uuid, content, listed;
    } cases[] = {
        {task->UUID, "", "edited elsewhere"},
        {project->UUID, "", "Home — tidy up"},
        {"5f1d7a0e-0000-4000-8000-000000000021", "", ""},
        {"5f1d7a0e-0000-4000-8000-000000000022", "deleted with its text", "deleted with its text"},
    };
    std::map<uint64_t, std::string> want;
    for (const auto& k : cases) {
        RemoteRow tombstone;
        tombstone.UUID = k.uuid;
        tombstone.Content = k.content;
        // Keyed by id, so the order of the list plays no part. Comparing whole maps also catches
        // an entry too many or too few.
        want[AddConflict(*db_, Scope(), tombstone, "delete", at)] = k.listed;
    }
    auto listed = s.SyncConflictCopies();
    ASSERT_TRUE(listed) << Err(listed);
    std::map<uint64_t, std::string> got;
    for (const auto& e : *listed) got[e.ID] = e.Content;
    EXPECT_EQ(got, want);
}

TEST_F(SyncServiceTest, ThePageReloadsOnlyWhenRowsChangedHere) {
    SyncService& s = Make();
    Running();
    controller::Controller c(db_);
    ASSERT_TRUE(c.tasks.AddTodo(R"({"content":"mine"})"));
    // Rows of another device must be sealed with the account's own key, or the engine could not
    // read them after the pull.
    auto key = RestoreDEK(fake_->AccountKey("u-1"));
    ASSERT_TRUE(key) << key.error().message;
    RemoteRow theirs;
    theirs.UUID = "5f1d7a0e-0000-4000-8000-00000000000a";
    theirs.Content = "theirs";
    theirs.CreatedAt = Time::Unix(1700000000);
    // Captures the row by reference, so a step can change its content first and then seal the new
    // text under a higher revision. The checks inside only leave the lambda, not the test.
    auto from_another_device = [&](int64_t rev) {
        auto sealed = EncryptRow(*key, theirs.ToText());
        ASSERT_TRUE(sealed) << sealed.error().message;
        fake_->Seed("u-1", theirs.UUID, rev, *sealed);
    };
    struct Step {
        const char* name;
        std::function<void()> before;
        bool now;  // SyncNow rather than a loop pass
        std::size_t reloads;
    } steps[] = {
        {"idle pulls, the device's own task sent and coming back", nullptr, false, 0},
        {"an idle sync now", nullptr, true, 0},
        {"another device's task", [&] { from_another_device(1); }, false, 1},
        {"idle again", nullptr, false, 0},
        {"its edit, by sync now", [&] {
             theirs.Content = "theirs, edited";
             from_another_device(2);
         }, true, 1},
        {"idle sync now again", nullptr, true, 0},
    };
    for (const auto& step : steps) {
        const std::size_t reloads = Seen("todo:sync-changed");
        if (step.before) step.before();
        // Loop steps run three passes 30 s apart, so each pass may pull. Their reloads are counted
        // together: another device's task must cause one in the three passes and not one for each
        // pull.
        for (int i = 0; i < (step.now ? 1 : 3); ++i) {
            if (step.now) {
                ASSERT_TRUE(s.SyncNow()) << step.name;
            } else {
                clock_.Advance(seconds(30));
                Pass();
            }
            // The state first, then the reload.
            if (i == 0 && step.reloads) {
                // Looked at after the first round only, because the idle rounds that follow add no
                // reload.
                EXPECT_EQ(events_->Names().back(), "todo:sync-changed") << step.name;
            }
        }
        EXPECT_EQ(Seen("todo:sync-changed") - reloads, step.reloads) << step.name;
    }
    // The device's own task and the other device's task; pulling them back did not create further
    // records.
    EXPECT_EQ(fake_->Records("u-1").size(), 2u);
    EXPECT_EQ(s.SyncSettingsState().LastError, "");
    std::string content;
    ASSERT_TRUE(db_->ReadTx([&](db::Tx& tx) {
        return tx.Query("SELECT content FROM todos WHERE uuid = ?", {theirs.UUID}, [&](const db::Row& r) {
            content = r.Text(0);
            return ok();
        });
    }));
    // The reload events alone would not prove it: the edit must have reached the local table.
    EXPECT_EQ(content, "theirs, edited");
}

TEST_F(SyncServiceTest, AnImageFolderThatIsAFileRefusesImagesAndKeepsTheFile) {
    const auto file = home_ / "not-a-folder";
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the service meets the file.
    std::ofstream(file) << "keep me";
    // Replaces the folder chosen in SetUp; TearDown removes the variable either way.
    setenv("KYV_ATTACHMENT_DIR", file.c_str(), 1);
    SyncService& s = Make();
    Running();
    Engine& e = *s.currentSyncEngine();
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p');
    auto up = e.UploadAttachment(Context::Background(), "t-1", "pic.png", png, "image/png");
    // The upload does not need the image folder, so the obstacle shows only when the image is
    // fetched.
    ASSERT_TRUE(up && *up) << Err(up);
    auto row = e.store().AttachmentByFilename("pic.png");
    ASSERT_TRUE(row);
    // Only the start is compared; what follows the prefix is left open.
    EXPECT_TRUE(Err(s.FetchAttachment("pic.png", row->SHA256)).starts_with("create attachment folder: "));
    std::ifstream in(file);
    // The extra parentheses keep the compiler from reading this line as a function declaration.
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "keep me");
}

}  // namespace
}  // namespace kyv::todo::pro::sync
