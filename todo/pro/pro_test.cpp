// The extension as the program makes it over a real database: its one ProService with every
// subsystem's methods, its start-up, a second launch's return link, and task writes that go on
// while the credential store hangs.
#include "todo/pro/pro.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/clock.h"
#include "testing/fake_service.h"
#include "todo/controller/controller.h"
#include "todo/pro/account/testing/memory.h"
#include "todo/pro/testing/account.h"
#include "todo/pro/store/identity.h"
#include "todo/pro/testing/fixture.h"
#include "todo/release/release.h"

namespace kyv::todo::pro {
namespace {

using namespace std::chrono_literals;
using testing::Events;
using testing::ServiceTest;

// The program's options with the credential store in memory.
Options InMemory(account::testing::MemSecrets* secrets = nullptr) {
    // One store serves each call that passes none, and being static it outlives the extensions
    // made over it. What one test writes there, a later test in the same process can read, so a
    // test that needs entries of its own passes a store or replaces `secrets` afterwards.
    static account::testing::MemSecrets shared;
    Options o;
    o.secrets = (secrets ? secrets : &shared)->Ops();
    return o;
}

// Goes through three phases on one extension: bound but not started, where calls are refused;
// started, where settings are saved and checked; and started with damaged settings written
// straight into the database.
TEST_F(ServiceTest, BoundMethodsBeforeAndAfterAttach) {
    // The application and the controller are declared before the extension so that they are
    // destroyed after it: the extension's destructor still runs stop(), and the host it was given
    // refers to both.
    platform::desktop::Application app;
    controller::Controller tasks(db_);
    proExt ext({app, tasks, db_, SystemClock::instance()}, InMemory());
    auto services = ext.Services();
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[1].qualified_type, "taskdeck-pro/pro/update.Service");
    ASSERT_TRUE(app.Bind(std::move(services[0])));
    std::set<std::string> names;
    // Collected into a set because the order in which Services joins the subsystems' lists does
    // not matter here. The comparison is exact, so a method added to or dropped from a subsystem's
    // list has to be changed in this list too.
    for (const auto& m : app.services().back().methods) names.insert(m.name);
    EXPECT_EQ(names, (std::set<std::string>{"AcceptAIPrivacy", "AccountState", "BrowserLogin", "CancelSyncSetup",
                                            "CompleteSyncEnable", "ControlFocusTimer", "CreateTodo",
                                            "DeleteConversations", "DisableSync", "FetchAttachment", "GetAIPrivacy",
                                            "GetAIRequests", "GetAccountFocusRecords", "GetAccountStatisticsTodos",
                                            "GetAppearancePreference", "GetChatSubmission", "GetConfig",
                                            "GetConversations", "GetFocusTaskChoices", "GetFocusTimerState",
                                            "GetHostedCredits", "GetHostedModels", "GetMessages", "GetModelCatalog",
                                            "GetNetworkConfig", "GetState", "GetStatisticsTodo", "GetSyncConflict",
                                            "IgnoreSyncConflict", "LaunchStatisticsEnabled", "Logout",
                                            "OpenAccountCenter", "OpenAppleAccountDeletion", "Ping",
                                            "PrepareSyncEnable", "QueryAIRequest", "RefreshAccount", "ResetSync",
                                            "RestoreSyncConflict", "ResumeBrowserLogin", "RevokeAIPrivacy",
                                            "SaveAppearancePreference", "SaveConfig", "SaveNetworkConfig",
                                            "SendChat", "SendChatRequest", "SetLaunchStatistics", "StartAccountSync",
                                            "StartFocusTimer", "StopChat", "StopChatRequest", "SubmitFeedback",
                                            "SyncConflictCopies", "SyncNow", "SyncSettingsState", "SyncVaultExists",
                                            "TestConnection", "UnlockSync",
                                            "UpdateStatisticsTodo", "UploadFeedbackAttachment",
                                            "LoadDailyBrief", "UpdateDailyBriefTask", "GenerateDailyBrief",
                                            "GenerateWeeklyBrief", "GenerateSavedDailyBrief",
                                            "GenerateSavedWeeklyBrief", "ListBriefHistory", "GetBriefHistory",
                                            "GetLatestBrief", "DeleteBriefHistory", "ClearBriefHistory",
                                            "StartProjectAnalysis", "GetProjectAnalysis", "CancelProjectAnalysis",
                                            "StartTodoVoice", "FinishTodoVoice", "CancelTodoVoice",
                                            // task previews
                                            "AdoptCaptureBatch", "AdoptCaptureSuggestion", "AdoptImageTask",
                                            "AdoptMaterialTasks", "AdoptTaskBreakdown", "AdoptTaskSuggestion",
                                            "PreviewCapture", "PreviewImageTasks", "PreviewMaterialTasks",
                                            "PreviewScreenshot", "PreviewTaskAction", "PreviewTaskBreakdown"}));
    // The ids the page's generated module calls.
    EXPECT_NE(app.FindByID(1742642361), nullptr);
    EXPECT_NE(app.FindByID(621794420), nullptr);
    // Attaching belongs to the extension's start-up, so it must not be reachable by name from the
    // page.
    EXPECT_EQ(app.Find(std::string(service::kQualifiedType) + ".Attach"), nullptr);
    EXPECT_EQ(app.Find(std::string(service::kQualifiedType) + ".AttachSync"), nullptr);

    EXPECT_EQ(*Call(app, "Ping", Json::array()), "pong");
    // The arguments are well formed on purpose: a wrong one would be refused with an "argument 0:
    // ..." message, and the loop would not show that readiness is what stops the call. The methods
    // come from several subsystems, which all have to give the same answer.
    for (auto [m, args] : {std::pair{"GetNetworkConfig", Json::array()},
                           std::pair{"SaveNetworkConfig", Json::array({Json::object()})},
                           std::pair{"CreateTodo", Json::array({"buy milk"})},
                           std::pair{"GetFocusTimerState", Json::array()},
                           std::pair{"GetConfig", Json::array()},
                           std::pair{"GetAIRequests", Json::array({0})},
                           std::pair{"GetConversations", Json::array()},
                           std::pair{"LaunchStatisticsEnabled", Json::array()},
                           std::pair{"SetLaunchStatistics", Json::array({true})}}) {
        auto r = Call(app, m, args);
        ASSERT_FALSE(r) << m;
        EXPECT_EQ(r.error().message, "pro service is not initialized") << m;
    }
    // The shared transport reads its settings through the same check.
    kyv::testing::FakeService remote;
    // The same request is sent again further down, so the different results come from the
    // service's state and the stored settings, not from the request.
    network::Request req;
    req.URL = remote.url() + "/x";
    auto early = ext.service().networkTransport()->RoundTrip(req);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "pro service is not initialized");
    // The refusal comes before any connection is made, so nothing reached the remote end.
    EXPECT_EQ(remote.Count(), 0u);

    // The methods bound above are not bound again: the start attaches the service behind them, and
    // the same calls now answer.
    ASSERT_TRUE(ext.Startup());
    EXPECT_EQ(json::Write(*Call(app, "GetNetworkConfig", Json::array())), R"({"proxyEnabled":false,"proxyUrl":""})");
    ASSERT_TRUE(Call(app, "SaveNetworkConfig", Json::array({{{"proxyEnabled", true}, {"proxyUrl", "  http://127.0.0.1:7890/ \t"}}})));
    // Read through the fixture's store, not the extension's own, so this checks what reached the
    // database.
    EXPECT_EQ(*store_->settings.GetSetting("network_proxy"), R"({"proxyEnabled":true,"proxyUrl":"http://127.0.0.1:7890/"})");
    auto bad = Call(app, "SaveNetworkConfig", Json::array({{{"proxyEnabled", true}, {"proxyUrl", "socks5://h:1"}}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, std::string(network::kProxyInvalidText));
    // A value of the wrong type fails while the arguments are decoded, and the message names the
    // argument's position and the field.
    EXPECT_EQ(Call(app, "SaveNetworkConfig", Json::array({{{"proxyEnabled", "yes"}}})).error().message,
              "argument 0: proxyEnabled must be a boolean");
    // Neither refused save touched the row: it still holds the address of the last good one.
    EXPECT_EQ(*store_->settings.GetSetting("network_proxy"), R"({"proxyEnabled":true,"proxyUrl":"http://127.0.0.1:7890/"})");

    // A row that is not the settings' JSON fails the read and every shared request, until saved again.
    ASSERT_TRUE(store_->settings.SetSetting("network_proxy", "{broken"));
    EXPECT_EQ(Call(app, "GetNetworkConfig", Json::array()).error().message, "网络配置读取失败，请重新保存网络设置");
    auto blocked = ext.service().networkTransport()->RoundTrip(req);
    // An unreadable setting stops the request with the error GetNetworkConfig gives. Going out
    // directly instead would bypass a proxy the user may have set.
    EXPECT_EQ(blocked.error().message, "网络配置读取失败，请重新保存网络设置");
    // This row is valid JSON, but its address carries a user name and password. It is refused on
    // reading although the proxy is switched off, so the address is checked whatever the switch
    // says, and also when it did not come through SaveNetworkConfig.
    ASSERT_TRUE(store_->settings.SetSetting("network_proxy", R"({"proxyEnabled":false,"proxyUrl":"http://user:pw@h"})"));
    EXPECT_EQ(Call(app, "GetNetworkConfig", Json::array()).error().message, std::string(network::kProxyInvalidText));
    ASSERT_TRUE(store_->settings.SetSetting("network_proxy", ""));
    // Replacing the row is enough to recover. The setting is read again for a request, so neither
    // the service nor the transport has to be made anew.
    EXPECT_TRUE(ext.service().networkTransport()->RoundTrip(req));
}


TEST_F(ServiceTest, TheSignInReturnLinkOfASecondLaunchResumesTheSignIn) {
    platform::desktop::Application app;
    Events events(app);
    controller::Controller tasks(db_);
    proExt ext({app, tasks, db_, SystemClock::instance()}, InMemory());
    ASSERT_TRUE(ext.Startup());
    // Waiting for the start's own event first keeps it from arriving later and being counted as
    // the answer to a link.
    std::size_t before = events.Wait("pro:state:changed", 1).size();  // the start's announcement
    // Told at once: the state goes out on the handing-over thread.
    ext.SecondLaunch({"--flag", release::Names().url_scheme + "://login-done?x"});
    // The added "?x" makes this a different address from the return link, so isLoginReturn does
    // not accept it and no event is sent.
    EXPECT_EQ(events.Wait("pro:state:changed", 0).size(), before);
    // The exact link is found behind an unrelated argument. One state event follows even though no
    // browser sign-in was begun in this test.
    ext.SecondLaunch({"--flag", release::Names().url_scheme + "://login-done"});
    EXPECT_EQ(events.Wait("pro:state:changed", 0).size(), before + 1);
}

// A credential store that answers nothing until it is let go; it counts the reads of the account's
// session (sync reads its key entry too, once the account is known).
struct HangingKeyring {
    // Guards `open` and `reads`, which the extension's background tasks and the test's thread both
    // use.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int reads = 0;
    account::testing::MemSecrets inner;

    // Replaces `get` alone; the other operations are those of the inner store. The returned
    // function keeps a pointer to this object, so the keyring has to outlive the extension that
    // uses it.
    account::SecretOps Ops() {
        account::SecretOps o = inner.Ops();
        // The inner `get` is captured before the member is overwritten. Calling `o.get` from
        // inside the function instead would not reach the inner store's read.
        o.get = [this, get = o.get](std::string_view entry) {
            {
                std::unique_lock lk(mu);
                // Adds 1 when the entry's name begins with the session prefix and 0 otherwise. It
                // counts before the wait, so a read that is still hanging already shows in
                // Reads().
                reads += entry.starts_with(account::kSessionEntry);
                // The predicate lets a read that comes after the release pass at once, and sends a
                // spurious wake-up back to waiting.
                cv.wait(lk, [this] { return open; });
            }
            return get(entry);
        };
        return o;
    }
    // Opens the store for good. A second call changes nothing, which matters because both the test
    // and LetGo make one.
    void Release() {
        {
            std::lock_guard lk(mu);
            open = true;
        }
        // Wakes all waiters, since reads of different entries may be hanging at the same time.
        cv.notify_all();
    }
    int Reads() {
        std::lock_guard lk(mu);
        return reads;
    }
};

// Whose tasks are, by content.
std::map<std::string, std::string> Owners(db::DB& db) {
    // The inner join leaves out a task without an owner row. Content is the key, so tasks have to
    // differ in content: of two alike, the later row would replace the earlier.
    std::map<std::string, std::string> out;
    EXPECT_TRUE(db.ReadTx([&](db::Tx& tx) {
        return tx.Query("SELECT t.content, o.scope FROM todos t JOIN todo_statistics_owners o ON o.uuid = t.uuid", {},
                        [&](const db::Row& r) {
                            out[r.Text(0)] = r.Text(1);
                            return ok();
                        });
    }));
    return out;
}

// The account is read from the keyring once, at start, on a task of its own: the start goes on
// while the keyring hangs, task writes and reminder queries complete meanwhile and never read it,
// and once it answers the account is published and owns the tasks that follow.
TEST_F(ServiceTest, TaskWritesNeverWaitOnTheKeyring) {
    platform::desktop::Application app;
    controller::Controller tasks(db_);
    HangingKeyring keyring;
    Options o = InMemory();
    o.secrets = keyring.Ops();
    // Shortens the default wait of three seconds. The start gives the keyring 200 ms, then goes on
    // signed out while the read is still pending.
    o.accountLoadWait = 200ms;
    proExt ext({app, tasks, db_, SystemClock::instance()}, o);
    struct LetGo {
        HangingKeyring& k;
        ~LetGo() { k.Release(); }  // before the extension waits for its tasks
    } let_go{keyring};

    // A session of u-1 with its cached profile, as a previous run left them.
    account::session s{"at-0", SystemClock::instance().Now().Add(1h), "rt-0", "dev-1", "ann@example.com"};
    // Written after the extension is made, because its account manager names the entry, and before
    // Startup, which begins the read. Writing to the inner store does not go through the hanging
    // `get`.
    keyring.inner.Set(ext.accounts().sessionEntry(), json::Write(s.ToJson()));
    account::cachedProfile profile{SystemClock::instance().Now(), account::Profile{"u-1", "ann@example.com", "Ann", "", ""},
                                   "dev-1"};
    // The session above holds tokens, a device and an address but no user id; "u-1" comes from
    // this cached profile, which names the same device "dev-1".
    ASSERT_TRUE(store_->settings.SetSetting(ext.accounts().profileKey(), json::Write(profile.ToJson())));

    // Run on another thread so that a start stuck on the keyring shows as a failed wait. The 20
    // seconds are far above the 200 ms the start may spend waiting.
    auto started = std::async(std::launch::async, [&] { return ext.Startup(); });
    ASSERT_EQ(started.wait_for(20s), std::future_status::ready) << "the start waited on the keyring";
    ASSERT_TRUE(started.get());
    // The one read has begun and is still blocked, so the start went on without its result.
    EXPECT_EQ(keyring.Reads(), 1);

    // Each round makes a task and asks for due reminders, the two paths that depend on the current
    // account once Startup has installed task ownership and the real filters.
    auto writes = std::async(std::launch::async, [&]() -> Status {
        for (int i = 0; i < 5; ++i) {
            KYV_TRY(tasks.tasks.AddTodo(fmt::format(R"({{"content":"while hanging {}"}})", i)));
            KYV_TRY(tasks.reminders.GetDueTaskReminders());
        }
        return ok();
    });
    ASSERT_EQ(writes.wait_for(20s), std::future_status::ready) << "a task write waited on the keyring";
    ASSERT_TRUE(writes.get());
    EXPECT_EQ(keyring.Reads(), 1);
    EXPECT_EQ(Owners(*db_)["while hanging 4"], "");  // nobody is signed in yet

    keyring.Release();
    // Release only lets the read go on; the account is published later on another thread. This
    // polls for up to 200 times 10 ms, about two seconds, and the assertion below decides whether
    // it arrived.
    for (int i = 0; i < 200 && ext.accounts().Current().scope.empty(); ++i) std::this_thread::sleep_for(10ms);
    std::string scope = account::accountDataScope("u-1");
    ASSERT_EQ(ext.accounts().Current().scope, scope);
    ASSERT_TRUE(tasks.tasks.AddTodo(R"({"content":"once read"})"));
    ASSERT_TRUE(tasks.reminders.GetDueTaskReminders());
    // Ownership follows the account in memory when the task is made, so a task added after the
    // load carries the scope of "u-1".
    EXPECT_EQ(Owners(*db_)["once read"], scope);
    // Loading the account, writing a task under it and asking for reminders took no second read of
    // the session.
    EXPECT_EQ(keyring.Reads(), 1);
}

// The start-up settles the chat deliveries an earlier run left and moves old task identities once;
// a migration it must refuse stops it with nothing changed.
TEST_F(ServiceTest, StartUpRecoversDeliveriesAndMigratesIdentities) {
    // The older identity form: the prefix "kyv-ai-" and a digest of 64 characters, 71 characters
    // in all. This is what the refusal below calls oversized.
    const std::string old_id = "kyv-ai-" + std::string(64, 'd');
    // Puts the database back to what an earlier run left: one queued and one running delivery and
    // one task with the old identity. With `cloud` set, sync also knows that task.
    auto seed = [&](bool cloud) {
        auto st = db_->WriteTx([&](db::Tx& tx) -> Status {
            KYV_TRY(tx.Exec("DELETE FROM pro_chat_submissions"));
            KYV_TRY(tx.Exec("DELETE FROM todos"));
            // Without the completion marker the identity migration has its work to do again, so
            // both halves of the test start from the same point.
            KYV_TRY(tx.Exec("DELETE FROM pro_settings WHERE key = 'migration.task-operation-identity.v2'"));
            for (auto [rid, state] : {std::pair{"r-queued", "queued"}, std::pair{"r-running", "running"}})
                KYV_TRY(tx.Exec("INSERT INTO pro_chat_submissions(attempt, request_id, principal, environment, conversation_id, "
                                "message_id, state, error, created_at, updated_at) VALUES(1, ?, 'ann@example.com', 'sandbox', 1, "
                                "?, ?, '', ?, ?)",
                                {std::string(rid), std::string(rid) == "r-queued" ? 1 : 2, std::string(state),
                                 Time::Unix(1).DBText(), Time::Unix(1).DBText()}));
            KYV_TRY(tx.Exec("INSERT INTO todos(uuid, content, username, created_at, updated_at) VALUES(?, 'made by the "
                            "assistant', 'local', '2030-01-01 00:00:00+00:00', '2030-01-01 00:00:00+00:00')",
                            {old_id}));
            // The table may already be there, at the latest from the first seed, so it is made
            // only if missing and then emptied.
            KYV_TRY(tx.Exec("CREATE TABLE IF NOT EXISTS sync_items(scope TEXT, uuid TEXT, rev INTEGER, server_rev INTEGER, "
                            "snapshot TEXT, conflict NUMERIC, PRIMARY KEY(scope, uuid))"));
            KYV_TRY(tx.Exec("DELETE FROM sync_items"));
            // The server revision of 5 says the cloud already holds the task under its old
            // identity. Renaming it locally would part the two, so the migration has to refuse.
            if (cloud) KYV_TRY(tx.Exec("INSERT INTO sync_items VALUES('acct', ?, 1, 5, '', 0)", {old_id}));
            return ok();
        });
        ASSERT_TRUE(st) << st.error().message;
    };
    auto column = [&](const std::string& sql) {
        std::vector<std::string> out;
        EXPECT_TRUE(db_->ReadTx([&](db::Tx& tx) {
            return tx.Query(sql, {}, [&](const db::Row& r) {
                out.push_back(r.Text(0));
                return ok();
            });
        }));
        return out;
    };
    // Joins id, state and error with blanks into one text for each row, ordered by id so that
    // "r-queued" comes before "r-running".
    const std::string states = "SELECT request_id || ' ' || state || ' ' || error FROM pro_chat_submissions ORDER BY request_id";

    seed(true);
    {
        // Each half has its own block, so the first extension is stopped and destroyed before the
        // database is seeded again for the second.
        platform::desktop::Application app;
        controller::Controller tasks(db_);
        proExt ext({app, tasks, db_, SystemClock::instance()}, InMemory());
        auto started = ext.Startup();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message, "task identity migration: oversized identity has a cloud revision");
        EXPECT_EQ(column("SELECT uuid FROM todos"), std::vector<std::string>{old_id});
        // Startup migrates identities before it recovers deliveries and returns at the first
        // failure, so both deliveries are still as they were seeded.
        EXPECT_EQ(column(states), (std::vector<std::string>{"r-queued queued ", "r-running running "}));
        // No marker is left by the refused run, so a later start tries the migration again.
        EXPECT_TRUE(column("SELECT value FROM pro_settings WHERE key = 'migration.task-operation-identity.v2'").empty());
    }
    // The same rows without the cloud revision: nothing stands against the rename now.
    seed(false);
    {
        platform::desktop::Application app;
        controller::Controller tasks(db_);
        proExt ext({app, tasks, db_, SystemClock::instance()}, InMemory());
        ASSERT_TRUE(ext.Startup());
        // The new uuid is computed from the digest part of the old identity alone, so the same old
        // identity gives the same uuid each time.
        EXPECT_EQ(column("SELECT uuid FROM todos"),
                  std::vector<std::string>{store::taskUUIDFromDispatchDigest(std::string(64, 'd'))});
        // The two states end differently: a queued message had not gone out and may be sent again,
        // while a running one may have taken effect, so its outcome stays unknown until the
        // request record is checked.
        EXPECT_EQ(column(states), (std::vector<std::string>{"r-queued not_sent 发送前应用已退出，可重试原消息",
                                                            "r-running pending_unknown 执行期间应用已退出，请先核验请求记录"}));
        EXPECT_EQ(column("SELECT value FROM pro_settings WHERE key = 'migration.task-operation-identity.v2'"),
                  std::vector<std::string>{"complete"});
    }
}

}  // namespace
}  // namespace kyv::todo::pro
