// Task ownership and the statistics views over a real task database, with the account signed in
// and out through the fake account service.
#include "todo/pro/statistics/statistics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "todo/controller/tasks.h"
#include "todo/db/db.h"
#include "todo/model/model.h"
#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/pro/testing/account.h"
#include "todo/pro/testing/fixture.h"

namespace kyv::todo::pro::statistics {
namespace {

using testing::AccountSetup;
using testing::ServiceTest;
using std::chrono::seconds;

// Fixture with a Controller, a fake-backed account and a Statistics over one task database.
// Statistics is built but not attached here, so each test chooses when ownership begins and can
// insert tasks before the owner table and hook exist.
class StatisticsTest : public ServiceTest {
protected:
    // The base comes first because db_ and store_ are used right after it. Statistics gets ctrl_
    // as a raw pointer and keeps references, so it is built last.
    void SetUp() override {
        ServiceTest::SetUp();
        ctrl_ = std::make_shared<controller::Controller>(db_);
        b_ = std::make_unique<AccountSetup>(store_);
        b_->pro->Attach(&app_);
        stats_ = std::make_unique<Statistics>(b_->facilities(ctrl_.get()));
    }
    // Reverse of SetUp: stats_ refers to the service inside b_ and to ctrl_, so it goes before
    // both, and the base is torn down after them.
    void TearDown() override {
        stats_.reset();
        b_.reset();
        ctrl_.reset();
        ServiceTest::TearDown();
    }

    // Signs in as this user (the profile answer names it).
    void SignIn(const std::string& user) {
        // The session and the profile answer must both be in place before RefreshAccount, which
        // yields the user id. A failed ASSERT returns from this helper alone; the calling test
        // carries on.
        b_->StoreSession("at-0", seconds(3600));
        b_->svc.Reply("GET", "/api/v1/auth/me", 200,
                      R"({"data":{"user_id":")" + user + R"(","email":"ann@example.com"}})");
        auto st = b_->bridge->RefreshAccount();
        ASSERT_TRUE(st) << st.error().message;
        ASSERT_EQ(st->UserID, user);
    }
    // Expected scopes are computed with the account's own function, so the tests do not depend on
    // how a scope is spelled.
    std::string ScopeOf(const std::string& user) { return account::accountDataScope(user); }

    // On failure this records the error and hands back an empty response, so the test goes on
    // instead of dereferencing a failed result.
    model::TodoResponse Add(const std::string& content) {
        auto t = ctrl_->tasks.AddTodo(json::Write(Json{{"content", content}}));
        EXPECT_TRUE(t) << t.error().message;
        return t ? *t : model::TodoResponse{};
    }
    // A task inserted the way sync inserts what it pulls: the owner named on the statement.
    void AddOwnedBy(const std::string& content, const std::string& scope) {
        // The scope setting goes on the transaction before the insert, because the hook runs
        // inside that insert. It takes precedence over the signed-in account: u-2 gets a task here
        // while u-1 is signed in.
        auto st = db_->WriteTx([&](db::Tx& tx) -> Status {
            tx.Set(std::string(db::kStatisticsScopeSetting), db::Value(scope));
            model::Zido z;
            z.Content = content;
            // The uuid is derived from the content, so contents must differ between calls; "bob's"
            // becomes "uuid-bob's", which a later test looks up by that literal.
            z.UUID = "uuid-" + content;
            auto r = controller::CreateTodoRecord(tx, z, SystemClock::instance());
            KYV_TRY(r);
            return ok();
        });
        ASSERT_TRUE(st) << st.error().message;
    }
    // Returns the first column of each row as text, which is why counts are compared with strings
    // such as "6".
    std::vector<std::string> Strings(const std::string& sql, const db::Values& args = {}) {
        std::vector<std::string> out;
        auto st = db_->ReadTx([&](db::Tx& tx) {
            return tx.Query(sql, args, [&](const db::Row& r) {
                out.push_back(r.Text(0));
                return ok();
            });
        });
        EXPECT_TRUE(st) << st.error().message;
        return out;
    }
    // The contents the Controller's filter admits, in id order.
    std::vector<std::string> Admitted(const db::Condition& c) {
        // The condition is the whole WHERE clause, with its arguments bound in order, so what
        // comes back is decided by the filter alone.
        return Strings("SELECT content FROM todos WHERE " + c.sql + " ORDER BY id", c.args);
    }
    // Reads through the Controller's list rather than SQL, to contrast what the list shows with
    // what the filters admit.
    std::vector<std::string> Listed() {
        std::vector<std::string> out;
        auto list = ctrl_->tasks.GetTodos();
        EXPECT_TRUE(list) << list.error().message;
        if (list)
            for (const auto& t : *list) out.push_back(t.Content);
        return out;
    }
    std::string Owner(const std::string& content) {
        auto v = Strings("SELECT o.scope FROM todo_statistics_owners o JOIN todos t ON t.uuid = o.uuid WHERE t.content = ?",
                         {content});
        return v.empty() ? "<none>" : v[0];
    }

    // Declared before events_ and b_, which use it, so it is destroyed after them.
    platform::desktop::Application app_;
    testing::Events events_{app_};
    std::shared_ptr<controller::Controller> ctrl_;
    std::unique_ptr<AccountSetup> b_;  // after the application: its tasks end first
    std::unique_ptr<Statistics> stats_;
};

// Walks one database through its life: tasks older than ownership, first attach, sign-in, second
// attach and sign-out, checking at each stage both the stored owner and what the filters admit.
TEST_F(StatisticsTest, OwnershipFollowsTheAccountAndNarrowsRemindersAndMaterials) {
    // A database from before ownership: one task sync owns, one it does not.
    Add("old");
    Add("synced");
    // Sync's own table names an owner by task id. The backfill must take that scope over the
    // account held at start, and 'sync-scope' matches no account used here, so it is easy to
    // recognise.
    ASSERT_TRUE(db_->WriteTx([](db::Tx& tx) -> Status {
        auto n = tx.Exec("CREATE TABLE todo_sync_owners_v2 (todo_id INTEGER PRIMARY KEY, scope TEXT)");
        KYV_TRY(n);
        n = tx.Exec("INSERT INTO todo_sync_owners_v2 SELECT id, 'sync-scope' FROM todos WHERE content = 'synced'");
        KYV_TRY(n);
        return ok();
    }));
    // The start-up's first step: nothing matches until ownership is in place.
    ctrl_->core.SetReminderScope(controller::MatchNoTask());
    ctrl_->core.SetMaterialScope(controller::MatchNoTask());
    EXPECT_TRUE(Admitted(ctrl_->core.ReminderQuery()).empty());

    // Nobody is signed in, so the backfill gives "old" the empty scope, while "synced" keeps the
    // one sync recorded.
    ASSERT_TRUE(stats_->Attach());
    EXPECT_EQ(Owner("old"), "");
    EXPECT_EQ(Owner("synced"), "sync-scope");
    Add("signed out");
    EXPECT_EQ(Owner("signed out"), "");
    // "synced" is left out because its scope is neither empty nor that of a signed-in account.
    EXPECT_EQ(Admitted(ctrl_->core.ReminderQuery()), (std::vector<std::string>{"old", "signed out"}));

    // No second Attach follows the sign-in: the hook and the filters look up the account when they
    // run, not when they are installed.
    SignIn("u-1");
    Add("ann's");
    AddOwnedBy("bob's", ScopeOf("u-2"));
    EXPECT_EQ(Owner("ann's"), ScopeOf("u-1"));
    EXPECT_EQ(Owner("bob's"), ScopeOf("u-2"));
    // Unowned tasks stay visible after signing in; another account's task is not reminded and
    // is no material target, yet the task list shows it.
    std::vector<std::string> mine{"old", "signed out", "ann's"};
    EXPECT_EQ(Admitted(ctrl_->core.ReminderQuery()), mine);
    EXPECT_EQ(Admitted(ctrl_->core.MaterialQuery()), mine);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"old", "synced", "signed out", "ann's", "bob's"}));
    // The doubled quote is SQL's escape for the apostrophe in "ann's".
    auto own = Strings("SELECT id FROM todos WHERE content = 'ann''s'");
    auto done = ctrl_->tasks.SetTodoStatus(own.at(0), "completed");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->IsDone);
    auto others = Strings("SELECT id FROM todos WHERE content = 'bob''s'");
    // Being listed is not enough to be changed: the same call that completed the account's own
    // task fails on the other account's.
    EXPECT_FALSE(ctrl_->tasks.SetTodoStatus(others.at(0), "completed"));

    // A second start: the hook stays single, the backfill only fills the gaps.
    ASSERT_TRUE(db_->WriteTx([](db::Tx& tx) -> Status {
        // Plain SQL does not pass through the insert hook, so this row starts without an owner,
        // like one written by another program.
        auto n = tx.Exec("INSERT INTO todos (content, uuid, username, created_at, updated_at) "
                         "VALUES ('raw', 'uuid-raw', 'local', '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00')");
        KYV_TRY(n);
        return ok();
    }));
    EXPECT_EQ(Owner("raw"), "<none>");
    ASSERT_TRUE(stats_->Attach());
    // The gap is filled with the account held at this Attach, u-1. "old" already has an owner row,
    // and an empty scope counts as one, so signing in does not claim it.
    EXPECT_EQ(Owner("raw"), ScopeOf("u-1"));
    EXPECT_EQ(Owner("old"), "");
    // Six rows: old, synced, signed out, ann's, bob's and raw. A repeated backfill that added
    // duplicates would raise the count.
    EXPECT_EQ(Strings("SELECT count(*) FROM todo_statistics_owners"), std::vector<std::string>{"6"});
    // Inserted after two Attach calls; a hook registered twice would show up as a second owner row
    // or a failed insert.
    Add("once");
    EXPECT_EQ(Strings("SELECT count(*) FROM todo_statistics_owners WHERE uuid = (SELECT uuid FROM todos WHERE content = 'once')"),
              std::vector<std::string>{"1"});

    // Signed out again, only unowned tasks pass.
    ASSERT_TRUE(b_->bridge->Logout());
    // The tasks of u-1 keep their owner rows but drop out, since the filter now compares against
    // the empty scope.
    EXPECT_EQ(Admitted(ctrl_->core.ReminderQuery()), (std::vector<std::string>{"old", "signed out"}));
}

// Pins the moment a browser sign-in starts to own tasks: when the account state shows it, not when
// the ticket is exchanged.
TEST_F(StatisticsTest, ATaskAddedOnceTheSignInShowsBelongsToTheAccount) {
    ASSERT_TRUE(stats_->Attach());
    b_->NumberFlows();
    b_->svc.Reply("GET", "/api/v1/auth/desktop/flows/flow-1", 200, R"({"data":{"status":"completed","ticket":"tk"}})");
    b_->svc.Reply("POST", "/api/v1/auth/desktop/ticket-exchange", 200, testing::kExchange);
    // Two gates make the timing exact: `profiling` reports that the profile request has arrived,
    // `answer` holds its reply back until the test has looked at the state in between.
    std::promise<void> profiling, answer;
    // A promise may be set once and throws the second time, so only the first profile request
    // signals. The shared future lets later requests pass the open gate as well.
    std::atomic<bool> first{true};
    auto go = answer.get_future().share();
    b_->svc.Handle("GET", "/api/v1/auth/me", [&](const kyv::testing::Recorded&, httplib::Response& res) {
        if (first.exchange(false)) profiling.set_value();
        go.wait();
        res.set_content(testing::kProfile, "application/json");
    });
    ASSERT_TRUE(b_->bridge->BrowserLogin("en"));
    profiling.get_future().wait();
    // The ticket is exchanged, the profile still on its way: whoever asks sees nobody signed in
    // yet, and a task added now is the local one's.
    EXPECT_FALSE(b_->bridge->AccountState().LoggedIn);
    // This insert has to finish while the profile request is still blocked. If a task write waited
    // for the sign-in, the test would hang here, because the reply is released afterwards.
    Add("before the profile");
    answer.set_value();
    // Waiting for the event makes the next insert certain to come after the account is known.
    auto states = events_.Wait("pro:state:changed", 1);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["userId"], "u-1");
    Add("first");
    EXPECT_EQ(Owner("before the profile"), "");
    EXPECT_EQ(Owner("first"), ScopeOf("u-1"));
    // The statistics view is narrower than the reminder filter: the unowned task is admitted there
    // but is not counted as the account's here.
    auto listed = stats_->GetAccountStatisticsTodos();
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).Content, "first");
}

// Guards the cost of a start-up as well as its result. Work is measured in SQLite steps, not time,
// so the outcome does not depend on the machine's speed.
TEST_F(StatisticsTest, ALaterStartReadsOnlyTheTasksThatMayLackAnOwner) {
    // `n` tasks written as an older program or another tool writes them: no owner row.
    auto raw = [&](int n, const std::string& prefix, bool deleted) {
        ASSERT_TRUE(db_->WriteTx([&](db::Tx& tx) -> Status {
            // The recursive query counts i from 0 to n - 1, so raw(100, "a", false) writes a0 to
            // a99 and raw(1, "gone", true) writes just gone0. The CASE has no ELSE, which leaves
            // deleted_at NULL for live tasks.
            auto r = tx.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
                             "INSERT INTO todos (content, uuid, username, created_at, updated_at, deleted_at) "
                             "SELECT ? || i, 'uuid-' || ? || i, 'local', '2026-01-01 00:00:00+00:00', "
                             "'2026-01-01 00:00:00+00:00', CASE WHEN ? THEN '2026-01-02 00:00:00+00:00' END FROM n",
                             {n, prefix, prefix, deleted});
            KYV_TRY(r);
            return ok();
        }));
    };
    // The start's work in SQLite's virtual machine steps.
    auto start = [&] {
        // Taking the difference isolates this Attach from the steps the connection has already
        // run.
        int64_t before = db_->VmSteps();
        EXPECT_TRUE(stats_->Attach());
        return db_->VmSteps() - before;
    };
    raw(100, "a", false);
    (void)start();
    // The start before this one did the backfill, so this measures a start with nothing to do at
    // 100 tasks, the baseline for the larger run.
    int64_t small = start();
    raw(20000, "b", false);
    raw(1, "gone", true);
    (void)start();
    // 100 plus 20,000 live tasks. The deleted gone0 makes 20,101 tasks in total but gets no owner
    // row while it is deleted.
    EXPECT_EQ(Strings("SELECT count(*) FROM todo_statistics_owners"), std::vector<std::string>{"20100"});
    int64_t large = start();
    // 20,001 more tasks may cost fewer than 200 more steps. Reading each task would take at least
    // a step apiece, so a full scan cannot pass.
    EXPECT_LT(large - small, 200) << small << " steps at 100 tasks, " << large << " at 20,101";
    // Whether `fn` committed a change, as another connection sees it.
    auto other = db::DB::Open(db_->path());
    ASSERT_TRUE(other) << other.error().message;
    auto commits = [&](const std::function<void()>& fn) {
        auto read = [&] {
            int64_t v = 0;
            EXPECT_TRUE((*other)->ReadTx([&](db::Tx& tx) {
                return tx.QueryRow("PRAGMA data_version", {}, [&](const db::Row& r) {
                    v = r.Int(0);
                    return ok();
                });
            }));
            return v;
        };
        // Values of data_version mean something only relative to each other, so the check compares
        // before and after and ignores the number itself.
        int64_t before = read();
        fn();
        return read() != before;
    };
    // A start with nothing new commits nothing, so it never waits on a flush to disk.
    EXPECT_FALSE(commits([&] { (void)start(); }));

    // What still lacks an owner gets one at the next start: a task from before the last start
    // back from deletion, one whose uuid changed, and one added since.
    SignIn("u-1");
    // Neither row is new, so a start that looked only at tasks added since the last one would miss
    // both: gone0 was skipped while deleted, and b7's owner row is still under its former uuid.
    ASSERT_TRUE(db_->WriteTx([](db::Tx& tx) -> Status {
        KYV_TRY(tx.Exec("UPDATE todos SET deleted_at = NULL WHERE content = 'gone0'"));
        KYV_TRY(tx.Exec("UPDATE todos SET uuid = 'uuid-renamed' WHERE content = 'b7'"));
        return ok();
    }));
    raw(1, "late", false);
    EXPECT_EQ(Owner("gone0"), "<none>");
    EXPECT_TRUE(commits([&] { ASSERT_TRUE(stats_->Attach()); }));
    EXPECT_EQ(Owner("gone0"), ScopeOf("u-1"));
    EXPECT_EQ(Owner("b7"), ScopeOf("u-1"));
    EXPECT_EQ(Owner("late0"), ScopeOf("u-1"));
    // b8 was settled while nobody was signed in and was not touched since, so it stays unowned
    // although its neighbour b7 now goes to u-1.
    EXPECT_EQ(Owner("b8"), "");
    // The start empties this table once the gaps are filled, so the next one does not go over the
    // same tasks again.
    EXPECT_EQ(Strings("SELECT count(*) FROM todo_statistics_recheck"), std::vector<std::string>{"0"});
}

// Follows one task through the page's list, single lookup and changes. Each change must quote the
// revision last read, so the order of the steps matters.
TEST_F(StatisticsTest, StatisticsViewsShowAndChangeTheAccountsTasks) {
    ASSERT_TRUE(stats_->Attach());
    // Signed out is an error, whereas an account without tasks, just below, gets an empty list.
    // The unowned task added in between must not appear in that list.
    EXPECT_EQ(stats_->GetAccountStatisticsTodos().error().message, "sign in to view statistics");
    Add("nobody's");
    SignIn("u-1");
    auto empty = stats_->GetAccountStatisticsTodos();
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());

    auto project = ctrl_->projects.CreateProject("Garden", "");
    ASSERT_TRUE(project) << project.error().message;
    auto mine = ctrl_->tasks.AddTodo(json::Write(Json{{"content", "weed"}, {"projectUuid", project->UUID}}));
    ASSERT_TRUE(mine) << mine.error().message;
    AddOwnedBy("bob's", ScopeOf("u-2"));

    auto list = stats_->GetAccountStatisticsTodos();
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    Json row = (*list)[0].ToJson();
    EXPECT_EQ(row["content"], "weed");
    EXPECT_EQ(row["projectName"], "Garden");
    EXPECT_EQ(row["isDone"], false);
    // The first 48 characters end right after the "id" key, which pins the order of the members
    // without depending on the id's value.
    EXPECT_EQ(json::Write(row).substr(0, 48), R"({"completionTimeUnknown":false,"priority":0,"id")");

    auto one = stats_->GetStatisticsTodo(mine->UUID);
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(one->Content, "weed");
    EXPECT_FALSE(stats_->GetStatisticsTodo("uuid-bob's"));  // another account's
    EXPECT_EQ(stats_->GetStatisticsTodo("").error().message, "task is not available");

    // Leaves the due date unset and returns "ok" or the error text, so each outcome can be
    // compared in one line.
    auto change = [&](const std::string& uuid, const std::string& rev, const std::string& action) {
        StatisticsTaskChange c;
        c.UUID = uuid;
        c.UpdatedAt = rev;
        c.Action = action;
        auto st = stats_->UpdateStatisticsTodo(c);
        return st ? std::string("ok") : st.error().message;
    };
    std::string rev = row["updatedAt"].get<std::string>();
    // A stale revision is refused before anything is written. The bad action after it changes
    // nothing either, which is why the same `rev` still works for the real completion.
    EXPECT_EQ(change(mine->UUID, "2020-01-01T00:00:00Z", "complete"), "task changed");
    EXPECT_EQ(change(mine->UUID, rev, "postpone"), "invalid task action");
    EXPECT_EQ(change(mine->UUID, rev, "complete"), "ok");
    Json done = (*stats_->GetAccountStatisticsTodos())[0].ToJson();
    EXPECT_EQ(done["isDone"], true);
    // Completing it again succeeds and writes nothing.
    EXPECT_EQ(change(mine->UUID, done["updatedAt"], "complete"), "ok");
    // An unchanged revision shows that nothing was written, so a page still holding it can go on
    // using it.
    EXPECT_EQ((*stats_->GetAccountStatisticsTodos())[0].ToJson()["updatedAt"], done["updatedAt"]);

    StatisticsTaskChange later;
    later.UUID = mine->UUID;
    // The revision from the completion is still current because repeating it wrote nothing. The
    // task stays completed; being done does not prevent rescheduling.
    later.UpdatedAt = done["updatedAt"].get<std::string>();
    later.Action = "reschedule";
    later.DueDate = "2031-05-04";
    ASSERT_TRUE(stats_->UpdateStatisticsTodo(later));
    EXPECT_EQ((*stats_->GetAccountStatisticsTodos())[0].DueDate, "2031-05-04");

    ASSERT_TRUE(db_->WriteTx([](db::Tx& tx) -> Status {
        // Archiving by SQL skips the page's own checks. The revision is read again afterwards, so
        // the refusal below comes from the archive rule and not from a stale revision.
        auto n = tx.Exec("UPDATE todos SET archived_at = updated_at WHERE content = 'weed'");
        KYV_TRY(n);
        return ok();
    }));
    Json archived = (*stats_->GetAccountStatisticsTodos())[0].ToJson();
    EXPECT_EQ(change(mine->UUID, archived["updatedAt"], "complete"), "archived task is read-only");

    ASSERT_TRUE(b_->bridge->Logout());
    EXPECT_EQ(stats_->GetAccountStatisticsTodos().error().message, "sign in to view statistics");
}

// The statistics page answers a task exactly as the Controller does: the same members, images
// the attachments route serves, the creation time's form, and expiry on the given clock.
TEST_F(StatisticsTest, TaskAnswerIsTheControllersOwn) {
    // Local clock, Controller and Statistics replace the fixture's so both answers use the same
    // instant. The clock is declared first because the other two refer to it.
    FakeClock clock(*Time::ParseRFC3339("2030-01-05T10:00:00Z"));
    controller::Controller tasks(db_, &clock);
    Statistics stats(b_->facilities(&tasks, &clock));
    ASSERT_TRUE(stats.Attach());
    SignIn("u-1");
    auto added = tasks.tasks.AddTodo(R"({"content":"late","dueDate":"2030-01-02","priority":2})");
    ASSERT_TRUE(added) << added.error().message;
    ASSERT_TRUE(db_->WriteTx([&](db::Tx& tx) -> Status {
        // Stored directly to plant an entry that is a path rather than a file name; the answer
        // keeps "pic_1.png" and drops the other.
        KYV_TRY(tx.Exec("UPDATE todos SET images = '[\"pic_1.png\",\"../secret\"]' WHERE id = ?",
                        {static_cast<int64_t>(added->ID)}));
        return ok();
    }));
    auto mine = stats.GetStatisticsTodo(added->UUID);
    ASSERT_TRUE(mine) << mine.error().message;
    auto listed = tasks.tasks.GetTodos();
    ASSERT_TRUE(listed) << listed.error().message;
    Json own;
    // If the list lacks the task, `own` stays null and the comparison fails. Comparing the written
    // JSON covers member order as well as values.
    for (const auto& t : *listed)
        if (t.ID == added->ID) own = t.ToJson();
    EXPECT_EQ(json::Write(mine->ToJson()), json::Write(own));
    // Due on 2 January with the clock at 5 January, so the task is past due whatever the real date
    // is.
    EXPECT_TRUE(mine->IsExpired);
    EXPECT_EQ(mine->Images, std::vector<std::string>{"pic_1.png"});
}

// The assistant's statistics tool at a fixed instant in a given zone.
class AssistantStatisticsTest : public StatisticsTest {
protected:
    // TZ belongs to the whole process, so it is put back to UTC or later tests would compute days
    // in the last zone used.
    void TearDown() override {
        StatisticsTest::TearDown();
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // setenv alone is not enough: tzset makes the C library take up the new zone. The subsystem is
    // rebuilt because it takes its clock at construction.
    void Use(const char* zone, const std::string& now) {
        setenv("TZ", zone, 1);
        tzset();
        clock_ = std::make_unique<FakeClock>(*Time::ParseRFC3339(now));
        stats_ = std::make_unique<Statistics>(b_->facilities(ctrl_.get(), clock_.get()));
    }
    std::string Run(const std::string& args) {
        auto r = stats_->assistantStatistics(Context::Background(), args);
        return r ? *r : "error: " + r.error().message;
    }
    // A finished task of the account, done at that instant.
    void DoneAt(const std::string& content, const std::string& instant) {
        auto t = Add(content);
        // Writes done_at directly, since completing the task through the Controller would not let
        // the test choose the instant.
        auto n = db_->Write<int64_t>([&](db::Tx& tx) {
            return tx.Exec("UPDATE todos SET done_at = ? WHERE id = ?", {Time::ParseRFC3339(instant)->DBText(), t.ID});
        });
        ASSERT_TRUE(n);
    }
    std::unique_ptr<FakeClock> clock_;
};

// Checks the status and priority metrics against one mixed set of tasks, then the arguments the
// tool refuses.
TEST_F(AssistantStatisticsTest, CountsOnlyTheAccountsLiveTasks) {
    Use("UTC", "2030-03-10T12:00:00Z");
    EXPECT_EQ(Run(R"({"metric":"status"})"), "error: sign in to view statistics");
    SignIn("u-1");
    ASSERT_TRUE(stats_->Attach());
    // With no tasks the labels are still present with zero, from priority 2 down to 0, so a reader
    // of the data need not handle missing entries.
    EXPECT_EQ(Run(R"({"metric":"priority"})"),
              R"({"metric":"priority","data":[{"label":"2","value":0},{"label":"1","value":0},{"label":"0","value":0}],)"
              R"("scope":"signed-in account's tasks on this device, including archives"})");
    for (auto c : {"a", "b", "c"}) Add(c);
    // Six tasks result: a, b, c active and d, e, f completed. Archiving f moves it out of
    // completed, giving 3, 2 and 1; raising a to priority 2 leaves five at 0.
    for (auto c : {"d", "e", "f"}) ASSERT_TRUE(ctrl_->tasks.SetTodoStatus(std::to_string(Add(c).ID), "completed"));
    auto st = db_->WriteTx([&](db::Tx& tx) -> Status {
        KYV_TRY(tx.Exec("UPDATE todos SET archived_at = done_at WHERE content = 'f'"));
        KYV_TRY(tx.Exec("UPDATE todos SET priority = 2 WHERE content = 'a'"));
        return ok();
    });
    ASSERT_TRUE(st);
    auto gone = Add("deleted");
    ASSERT_TRUE(ctrl_->tasks.DeleteTodo(std::to_string(gone.ID)));
    // Neither this task nor the deleted one may change the counts, which still add up to six.
    AddOwnedBy("elsewhere", ScopeOf("u-2"));
    EXPECT_EQ(Run(R"({"metric":"status"})"),
              R"({"metric":"status","data":[{"label":"active","value":3},{"label":"completed","value":2},)"
              R"({"label":"archived","value":1}],"scope":"signed-in account's tasks on this device, including archives"})");
    EXPECT_EQ(Run(R"({"metric":"priority"})"),
              R"({"metric":"priority","data":[{"label":"2","value":1},{"label":"1","value":0},{"label":"0","value":5}],)"
              R"("scope":"signed-in account's tasks on this device, including archives"})");

    // 32 and -1 lie just outside what is accepted. Zero is not listed because it is valid and
    // means the default span, as the next test shows.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"metric":"status","extra":1})", "error: json: unknown field \"extra\""},
        {R"({"metric":"status"} {"metric":"status"})", "error: statistics requires one JSON object"},
        {R"({"metric":"weekly"})", "error: unsupported statistics metric"},
        {R"({"metric":7})", "error: json: cannot unmarshal number into field \"metric\" of type string"},
        {R"({"metric":"completed_by_day","days":32})", "error: days must be between 1 and 31"},
        {R"({"metric":"completed_by_day","days":-1})", "error: days must be between 1 and 31"},
    };
    for (const auto& [args, want] : refused) EXPECT_EQ(Run(args), want) << args;
}

// Runs the same checks on both sides of UTC, where grouping by the UTC date would put a completion
// on the wrong day.
TEST_F(AssistantStatisticsTest, CompletionsFallOnTheirLocalDay) {
    struct Zone {
        const char* tz;
        std::string now;                   // local noon of 2030-03-10
        std::vector<std::string> done;     // instants
        std::string seven_days, one_day;   // the data arrays
    };
    // The other instants test the window's edges. In Tokyo, 14:59Z on the 3rd is 23:59 local, one
    // minute before the first day shown. In New York, 05:00Z on the 11th is already the 11th,
    // after the last.
    const std::vector<Zone> zones = {
        // East: 00:30 local on the 10th is still the 9th in UTC.
        {"Asia/Tokyo", "2030-03-10T03:00:00Z", {"2030-03-09T15:30:00Z", "2030-03-08T14:30:00Z", "2030-03-03T14:59:00Z"},
         R"([{"label":"2030-03-04","value":0},{"label":"2030-03-05","value":0},{"label":"2030-03-06","value":0},)"
         R"({"label":"2030-03-07","value":0},{"label":"2030-03-08","value":1},{"label":"2030-03-09","value":0},)"
         R"({"label":"2030-03-10","value":1}])",
         R"([{"label":"2030-03-10","value":1}])"},
        // West: 23:30 local on the 9th is already the 10th in UTC.
        {"America/New_York", "2030-03-10T17:00:00Z", {"2030-03-10T04:30:00Z", "2030-03-10T13:00:00Z", "2030-03-11T05:00:00Z"},
         R"([{"label":"2030-03-04","value":0},{"label":"2030-03-05","value":0},{"label":"2030-03-06","value":0},)"
         R"({"label":"2030-03-07","value":0},{"label":"2030-03-08","value":0},{"label":"2030-03-09","value":1},)"
         R"({"label":"2030-03-10","value":1}])",
         R"([{"label":"2030-03-10","value":1}])"},
    };
    SignIn("u-1");
    // Attached once, on the fixture's Statistics. Use() replaces that object later, yet tasks
    // added afterwards are still counted for u-1, so the hook does not depend on the object that
    // registered it.
    ASSERT_TRUE(stats_->Attach());
    for (const auto& z : zones) {
        // Clears the previous zone's tasks so their completions cannot fall into this zone's
        // window.
        ASSERT_TRUE(db_->WriteTx([](db::Tx& tx) -> Status {
            KYV_TRY(tx.Exec("DELETE FROM todos"));
            return ok();
        }));
        Use(z.tz, z.now);
        for (std::size_t i = 0; i < z.done.size(); ++i) DoneAt("t" + std::to_string(i), z.done[i]);
        // This metric's scope text is longer than the others': it also says how days are cut and
        // that tasks with an unknown completion time are left out.
        const std::string tail = R"(,"scope":"signed-in account's tasks on this device, including archives; grouped by )"
                                 R"(local day; excludes unknown completion times"})";
        // No `days` and `days` 0 both give seven days ending today, the 4th to the 10th; 1 gives
        // today alone. Days without completions appear with zero.
        EXPECT_EQ(Run(R"({"metric":"completed_by_day"})"), R"({"metric":"completed_by_day","data":)" + z.seven_days + tail) << z.tz;
        EXPECT_EQ(Run(R"({"metric":"completed_by_day","days":0})"), R"({"metric":"completed_by_day","data":)" + z.seven_days + tail) << z.tz;
        EXPECT_EQ(Run(R"({"metric":"completed_by_day","days":1})"), R"({"metric":"completed_by_day","data":)" + z.one_day + tail) << z.tz;
    }
}

}  // namespace
}  // namespace kyv::todo::pro::statistics
