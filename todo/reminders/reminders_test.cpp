/*
 * Drives the reminder engine against a real database in a temporary folder and checks what a step
 * returned, what the sender was handed and what the delivery ledger holds. Instants are passed to
 * Step and Due or come from a FakeClock, so due and retry moments can be tested to the nanosecond
 * without waiting. The ledger is the state that links steps: a row's state and retry time decide
 * whether a later step, even by another engine on the same database, sends again. The last two
 * tests form a pair: the second starts this binary again to run the first, and kills it inside the
 * sender.
 */
#include "todo/reminders/reminders.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "platform/process/process.h"
#include "todo/db/init.h"
#include "todo/db/todo_rows.h"

namespace kyv::todo::reminders {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result without a check, so pass only literals that are known to parse.
Time At(std::string_view rfc3339) { return *Time::ParseRFC3339(rfc3339); }

// What the sender was handed, step by step.
struct Recorder {
    // Copies, so a test can look at a notice after the step that sent it has returned.
    std::vector<Notice> notices;
    // Left at its default it stands for success: steps in tests that never set it return ok and
    // leave "sent" rows.
    Status answer;
    // The returned sender points back to this recorder, so the recorder must outlive the engine
    // and must not move. The answer is read at each call, which lets a test change the outcome
    // between two steps of one engine.
    Sender sender() {
        return [this](const Notice& n) {
            notices.push_back(n);
            return answer;
        };
    }
};

// Gives each test its own database folder, plus helpers to add tasks, run SQL and read the ledger
// as text.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes that run side by side out of each
        // other's folders.
        dir_ = fs::temp_directory_path() / ("kyv-reminders-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed may have left a folder of the same name, since process ids are
        // reused.
        fs::remove_all(dir_);
        auto db = db::InitializeDBAt(dir_.string(), "stable");
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
    }
    // The database is closed before its folder is deleted, so no open connection is left on
    // removed files.
    void TearDown() override {
        (void)db_->Close();
        fs::remove_all(dir_);
    }

    // A local open task with an absolute reminder at `at`.
    int64_t Task(const std::string& uuid, const Time& at) {
        // Sets only the fields these tests need. The returned row id follows insertion order,
        // which the notice order test relies on.
        model::Zido t;
        t.UUID = uuid;
        t.Content = "task " + uuid;
        t.Username = "local";
        t.CreatedAt = t.UpdatedAt = At("2025-03-01T00:00:00Z");
        t.Reminder = model::TaskReminder{"absolute", at, 0, "", ""};
        auto id = db_->Write<int64_t>([&](db::Tx& tx) { return tx.Insert("todos", db::TodoInsertRow(t)); });
        // EXPECT, not ASSERT: a failed ASSERT returns without a value, which does not compile in a
        // function that returns one.
        EXPECT_TRUE(id) << id.error().message;
        return *id;
    }
    // Runs one statement in a write transaction of its own, to put rows into states that the
    // engine's own calls would not produce here.
    void Sql(std::string_view sql, const db::Values& args = {}) {
        auto st = db_->WriteTx([&](db::Tx& tx) -> Status {
            KYV_TRY(tx.Exec(sql, args));
            return ok();
        });
        // A failure ends only this helper; the calling test is marked failed but goes on.
        ASSERT_TRUE(st) << st.error().message;
    }
    // state|attempts|retry_at of each ledger row, by uuid.
    std::vector<std::string> Ledger() {
        std::vector<std::string> out;
        auto st = db_->ReadTx([&](db::Tx& tx) {
            // The ordering makes the result comparable as a whole vector, and lets a test take the
            // highest uuid from the back.
            return tx.Query("SELECT uuid, state, attempts, retry_at FROM task_reminder_deliveries ORDER BY uuid, at", {},
                            [&](const db::Row& r) -> Status {
                                // A NULL retry_at reads as the zero time and prints as "-", as the
                                // row inserted by hand in the changed-delivery test shows.
                                auto retry = r.TimeAt(3);
                                KYV_TRY(retry);
                                out.push_back(r.Text(0) + "|" + r.Text(1) + "|" + std::to_string(r.Int(2)) + "|" +
                                              (retry->IsZero() ? "-" : retry->UTC().RFC3339()));
                                return ok();
                            });
        });
        EXPECT_TRUE(st);
        return out;
    }
    // The engine gets a bare database pointer and a sender bound to the recorder, so both must
    // outlive it. With the default null filter no task is held back.
    Engine MakeEngine(Recorder& r, Filter f = nullptr) { return Engine(db_.get(), r.sender(), std::move(f)); }

    fs::path dir_;
    std::shared_ptr<db::DB> db_;
};

TEST(Key, HashOfTheUuidAndTheInstantInUTC) {
    model::Zido t;
    t.UUID = "u1";
    // 09:00 at +08:00 and 01:00Z are one instant and give one key, so the zone a reminder was
    // written in cannot cause a second delivery.
    EXPECT_EQ(Key(At("2025-03-01T09:00:00+08:00"), t), Sha256Hex("u1|2025-03-01T01:00:00Z"));
    // Fractions of a second count towards the key, without trailing zeros: .500 is hashed as .5.
    EXPECT_EQ(Key(At("2025-03-01T01:00:00.500Z"), t), Sha256Hex("u1|2025-03-01T01:00:00.5Z"));
}

TEST_F(EngineTest, PreferencesKeepTheirRowAndRefuseOtherLanguages) {
    // A new database already has a preferences row: reminders on, language "zh".
    auto p = GetPreferences(db_.get());
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Enabled);
    EXPECT_EQ(p->Language, "zh");
    // The ID passed in has no effect: 7 is given here, and the read further down finds 1.
    ASSERT_TRUE(SetPreferences(db_.get(), {7, false, "en"}));
    // "EN" is refused although "en" is accepted, so the comparison is case-sensitive.
    for (const char* bad : {"EN", "", "fr"}) {
        // These calls also ask for enabled reminders. The later read still finds them disabled, so
        // a refused language leaves the whole row untouched.
        auto st = SetPreferences(db_.get(), {1, true, bad});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "invalid reminder language");
        EXPECT_EQ(SetLanguage(db_.get(), bad).error().message, "invalid reminder language");
    }
    ASSERT_TRUE(Initialize(db_.get()));  // a repeat keeps the stored row
    p = GetPreferences(db_.get());
    EXPECT_EQ(p->ID, 1u);
    EXPECT_FALSE(p->Enabled);
    EXPECT_EQ(p->Language, "en");
    ASSERT_TRUE(SetLanguage(db_.get(), "zh"));
    EXPECT_EQ(GetPreferences(db_.get())->Language, "zh");
    EXPECT_EQ(Initialize(nullptr).error().message, "database unavailable");
}

TEST_F(EngineTest, DueAtTheInstantNotANanosecondBefore) {
    Time at = At("2025-03-01T10:00:00Z");
    Task("a", at);
    // One nanosecond after the queried instant, the smallest step that must still count as not yet
    // due.
    Task("b", at.Add(std::chrono::nanoseconds(1)));
    // An hour overdue, so time alone would make it due; only the rewritten reminder below keeps it
    // out.
    Task("c", at.Add(std::chrono::hours(-1)));
    Sql("UPDATE todos SET reminder = '{\"kind\":\"deadline\"}' WHERE uuid = 'c'");  // cannot resolve: skipped
    Recorder r;
    auto due = MakeEngine(r).Due(at);
    ASSERT_TRUE(due);
    ASSERT_EQ(due->size(), 1u);
    EXPECT_EQ((*due)[0].UUID, "a");
}

TEST_F(EngineTest, OneNoticeForTheTasksDueInAStep) {
    Time at = At("2025-03-01T10:00:00Z");
    // "b" is inserted first and gets the lower id, so order by id and order by uuid differ and the
    // checks below can tell them apart.
    Task("b", at.Add(std::chrono::seconds(-61)));
    Task("a", at.Add(std::chrono::seconds(-60)));
    Recorder r;
    Engine e = MakeEngine(r);
    ASSERT_TRUE(e.Step(at));
    ASSERT_EQ(r.notices.size(), 1u);
    const Notice& n = r.notices[0];
    ASSERT_EQ(n.Tasks.size(), 2u);
    EXPECT_EQ(n.Tasks[0].UUID, "b");  // ascending id
    EXPECT_EQ(n.Tasks[1].UUID, "a");
    // One task past the limit marks the whole notice as missed, even though "a" is exactly 60 s
    // late and would not do so alone.
    EXPECT_TRUE(n.Missed);  // "b" is 61 s overdue
    std::vector<std::string> keys = {Key(at.Add(std::chrono::seconds(-61)), n.Tasks[0]),
                                     Key(at.Add(std::chrono::seconds(-60)), n.Tasks[1])};
    // The notice ID is built from the sorted keys, so it depends on which deliveries are in the
    // notice and not on the order of its tasks.
    std::sort(keys.begin(), keys.end());
    Sha256Digest d = Sha256(keys[0] + "|" + keys[1]);
    // Only the first 16 bytes of the 32-byte digest are used, giving 32 hex digits after the
    // prefix.
    EXPECT_EQ(n.ID, "todo-reminder-" + HexEncode(std::span<const uint8_t>(d.data(), 16)));
    EXPECT_EQ(Ledger(), (std::vector<std::string>{"a|sent|1|-", "b|sent|1|-"}));

    // Sent is final, for this engine and for the next run's.
    ASSERT_TRUE(e.Step(at.Add(std::chrono::hours(1))));
    // This engine shares nothing with the first but the database, so its silence comes from the
    // ledger and not from memory.
    Recorder after_restart;
    ASSERT_TRUE(MakeEngine(after_restart).Step(at.Add(std::chrono::hours(2))));
    EXPECT_EQ(r.notices.size(), 1u);
    EXPECT_TRUE(after_restart.notices.empty());
}

TEST_F(EngineTest, MissedOnlyAfterMoreThanSixtySeconds) {
    Time at = At("2025-03-01T10:00:00Z");
    Task("a", at);
    Recorder r;
    // Exactly 60 s late is still on time; together with the 61 s case above this pins the limit
    // from both sides.
    ASSERT_TRUE(MakeEngine(r).Step(at.Add(std::chrono::seconds(60))));
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_FALSE(r.notices[0].Missed);
}

TEST_F(EngineTest, FailedDeliveriesAreRetriedOnAGrowingSchedule) {
    Time at = At("2025-03-01T10:00:00Z");
    Task("a", at);
    Recorder r;
    r.answer = fail("REMINDER_PERMISSION_UNAVAILABLE");
    Engine e = MakeEngine(r);
    Time now = at;
    // The wait is the attempt number in minutes, capped at 15. Attempt 1 waits 1 minute, attempt
    // 15 waits 15, and attempts 16 and 17 wait 15 again, so the loop runs two rounds past the cap.
    // The waits add up to 150 minutes, which puts the final step at 12:30.
    for (int attempt = 1; attempt <= 17; ++attempt) {
        auto st = e.Step(now);
        ASSERT_FALSE(st);
        // Step hands back the sender's own error unchanged.
        EXPECT_EQ(st.error().message, "REMINDER_PERMISSION_UNAVAILABLE");
        ASSERT_EQ(r.notices.size(), static_cast<std::size_t>(attempt));
        auto wait = std::chrono::minutes(std::min(attempt, 15));
        // The wait counts from the instant of the failed step, not from the time the reminder was
        // due.
        Time retry = now.Add(wait);
        // Still a single row after each failure: a retry updates the row of its key instead of
        // adding another.
        EXPECT_EQ(Ledger(), (std::vector<std::string>{"a|failed|" + std::to_string(attempt) + "|" +
                                                      retry.UTC().RFC3339()}));
        // Not a nanosecond early.
        ASSERT_TRUE(e.Step(retry.Add(std::chrono::nanoseconds(-1))));
        ASSERT_EQ(r.notices.size(), static_cast<std::size_t>(attempt));
        // The next round steps at the retry time itself, which must already be enough for a new
        // attempt.
        now = retry;
    }
    r.answer = ok();
    ASSERT_TRUE(e.Step(now));
    // 17 failures and one success. The success counts as an attempt too and clears the retry time.
    EXPECT_EQ(r.notices.size(), 18u);
    EXPECT_EQ(Ledger(), (std::vector<std::string>{"a|sent|18|-"}));
}

TEST_F(EngineTest, ATimedOutSenderMayHaveShownItSoItIsNeverRetried) {
    Time at = At("2025-03-01T10:00:00Z");
    Task("a", at);
    Task("b", at);
    Recorder r;
    // An error whose text speaks of a timeout is recorded as "unknown", not "failed", because the
    // notice may already be on the screen.
    r.answer = fail("notification service Timed Out: Timeout was reached");
    Engine e = MakeEngine(r);
    ASSERT_FALSE(e.Step(at));
    // The rows carry a retry time of one minute later, yet the step an hour on sends nothing: the
    // state rules the retry out, not the time.
    EXPECT_EQ(Ledger(), (std::vector<std::string>{"a|unknown|1|2025-03-01T10:01:00Z", "b|unknown|1|2025-03-01T10:01:00Z"}));
    ASSERT_TRUE(e.Step(at.Add(std::chrono::hours(1))));
    EXPECT_EQ(r.notices.size(), 1u);

    Task("c", at);
    // The same outcome for an error built from kDeadlineExceeded instead of a free text.
    r.answer = fail(Error(kDeadlineExceeded, kDeadlineExceeded));
    ASSERT_FALSE(e.Step(at));
    // Rows are ordered by uuid, so "c" is last. Its retry time is 10:01 because the step was given
    // 10:00, although this engine had already stepped at 11:00.
    EXPECT_EQ(Ledger().back(), "c|unknown|1|2025-03-01T10:01:00Z");
}

TEST_F(EngineTest, ADeliveryLeftDispatchingIsNeverSentAgain) {
    Time at = At("2025-03-01T10:00:00Z");
    Task("a", at);
    // Serves only to compute the key, which depends on the uuid and the instant alone.
    model::Zido t;
    t.UUID = "a";
    // As a run that ended between recording and sending leaves it.
    Sql("INSERT INTO task_reminder_deliveries (key, uuid, at, state, attempts, retry_at, updated_at) "
        "VALUES (?, 'a', ?, 'dispatching', 1, ?, ?)",
        {Key(at, t), at, Time(), at});
    Recorder r;
    // Half an hour is longer than the longest retry wait of 15 minutes, so a row open to retries
    // would have gone out by now. Leaving it alone is not reported as an error.
    ASSERT_TRUE(MakeEngine(r).Step(at.Add(std::chrono::minutes(30))));
    EXPECT_TRUE(r.notices.empty());
}

TEST_F(EngineTest, ASnoozedReminderIsANewDelivery) {
    Time at = At("2025-03-01T10:00:00Z");
    int64_t id = Task("a", at);
    Recorder r;
    Engine e = MakeEngine(r);
    ASSERT_TRUE(e.Step(at));
    // The key covers the instant, so 10:10 gives a key with no ledger row yet, and the "sent" row
    // for 10:00 does not block it.
    Time snoozed = at.Add(std::chrono::minutes(10));
    Sql("UPDATE todos SET reminder = ? WHERE id = ?",
        {model::TaskReminder{"absolute", snoozed, 0, "", ""}.ToText(), id});
    // One second before the new time nothing is due, so the second notice counted below comes from
    // the step after this one.
    ASSERT_TRUE(e.Step(snoozed.Add(std::chrono::seconds(-1))));
    ASSERT_TRUE(e.Step(snoozed));
    EXPECT_EQ(r.notices.size(), 2u);
    EXPECT_NE(r.notices[0].ID, r.notices[1].ID);
}

TEST_F(EngineTest, ATaskOrDeliveryThatChangedAfterTheCandidateQueryIsSkipped) {
    Time at = At("2025-03-01T10:00:00Z");
    model::Zido a;
    a.UUID = "a";
    // Stands for another runner that recorded the same delivery between the two queries: same key,
    // already "sent".
    std::string claimed = fmt::format(
        "INSERT INTO task_reminder_deliveries (key, uuid, at, state, attempts, retry_at, updated_at) "
        "VALUES ('{}', 'a', '{}', 'sent', 1, NULL, NULL)",
        Key(at, a), at.DBText());
    // The third change moves the reminder to 09:00, which is overdue as well. The step must still
    // skip the task, because that is no longer the delivery it picked. Its new time is left for a
    // later step.
    for (const std::string& change : std::vector<std::string>{
             "UPDATE todos SET done_at = '2025-03-01 10:00:00+00:00'",
             "UPDATE todos SET archived_at = '2025-03-01 10:00:00+00:00'",
             "UPDATE todos SET reminder = '{\"kind\":\"absolute\",\"at\":\"2025-03-01T09:00:00Z\"}'",
             "DELETE FROM todos", claimed}) {
        // Each round starts from one open task and an empty ledger, whatever the previous change
        // left behind.
        Sql("DELETE FROM todos");
        Sql("DELETE FROM task_reminder_deliveries");
        Task("a", at);
        // The filter is read at every query: before the second one (the re-read that claims the
        // delivery) the task or the ledger changes.
        int calls = 0;
        Filter f = [&]() -> db::Condition {
            if (++calls == 2) Sql(change);
            // A condition that holds for all rows, so only the change can make the step skip the
            // task.
            return {"1", {}};
        };
        Recorder r;
        // A task that slipped away is not a failure: the step returns ok.
        ASSERT_TRUE(MakeEngine(r, f).Step(at)) << change;
        // Exactly two reads, the candidate query and the re-read. Another query before the re-read
        // would shift the moment at which the change is made.
        EXPECT_EQ(calls, 2) << change;
        EXPECT_TRUE(r.notices.empty()) << change;
        // The first four changes must leave no ledger row; in the last case the row inserted by
        // the other runner stays as it was.
        EXPECT_EQ(Ledger(), change == claimed ? std::vector<std::string>{"a|sent|1|-"} : std::vector<std::string>{})
            << change;
    }
}

TEST_F(EngineTest, TheFilterNarrowsEveryQuery) {
    Time at = At("2025-03-01T10:00:00Z");
    Task("a", at);
    Task("b", at);
    Recorder r;
    // The condition brings its own argument, which must be bound in the right place among those of
    // the query around it.
    ASSERT_TRUE(MakeEngine(r, [] { return db::Condition{"todos.uuid <> ?", {"a"}}; }).Step(at));
    ASSERT_EQ(r.notices.size(), 1u);
    ASSERT_EQ(r.notices[0].Tasks.size(), 1u);
    EXPECT_EQ(r.notices[0].Tasks[0].UUID, "b");
    Recorder none;
    // A condition that is false for all rows gives an empty list, not an error.
    auto due = MakeEngine(none, [] { return db::Condition{"0", {}}; }).Due(at);
    ASSERT_TRUE(due) << due.error().message;
    EXPECT_TRUE(due->empty());
}

TEST_F(EngineTest, DisabledRemindersAreNeitherSentNorRecordedUntilEnabledAgain) {
    Time at = At("2025-03-01T10:00:00Z");
    Task("a", at);
    ASSERT_TRUE(SetPreferences(db_.get(), {1, false, "zh"}));
    Recorder r;
    Engine e = MakeEngine(r);
    // Being switched off is a normal result, not an error.
    ASSERT_TRUE(e.Step(at));
    EXPECT_TRUE(r.notices.empty());
    // With no row written, the delivery stays open and can go out once reminders are enabled
    // again.
    EXPECT_TRUE(Ledger().empty());
    auto due = e.Due(at);  // the list does not ask the preferences
    ASSERT_TRUE(due);
    EXPECT_EQ(due->size(), 1u);

    ASSERT_TRUE(SetPreferences(db_.get(), {1, true, "zh"}));
    // Five minutes late is over the 60 s limit, so the held-back reminder arrives marked as
    // missed.
    ASSERT_TRUE(e.Step(at.Add(std::chrono::minutes(5))));
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_TRUE(r.notices[0].Missed);
}

TEST_F(EngineTest, WithoutASenderNothingIsWritten) {
    Time at = At("2025-03-01T10:00:00Z");
    Engine e(db_.get(), nullptr, nullptr);
    // Comes before the task is added: the missing sender matters only once there is something to
    // send.
    ASSERT_TRUE(e.Step(at));  // nothing due: no error
    Task("a", at);
    auto st = e.Step(at);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "native reminder notifications unavailable");
    // No attempt is recorded, so an engine that has a sender can still deliver this task.
    EXPECT_TRUE(Ledger().empty());
}

TEST_F(EngineTest, RunStepsAtOnceThenOnEveryTickUntilTheContextEnds) {
    FakeClock clock(At("2025-03-01T10:00:00Z"));
    // The clock stands still while the ticks are 1 ms apart. The task therefore stays due, and
    // each step reports the missing sender once, which makes the error list a count of steps.
    Engine e(db_.get(), nullptr, nullptr, &clock, std::chrono::milliseconds(1));
    Task("a", clock.Now());
    Context ctx = Context::WithCancel(Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> errors;
    std::thread run([&] {
        // The callback runs on the engine's thread, so the list it shares with the waiting test is
        // guarded by the mutex.
        e.Run(ctx, [&](const Error& err) {
            std::lock_guard lock(mu);
            errors.push_back(err.message);
            cv.notify_all();
        });
    });
    {
        std::unique_lock lock(mu);
        // Three errors mean the step made at once and at least two ticks.
        cv.wait(lock, [&] { return errors.size() >= 3; });
    }
    ctx.cancel();
    run.join();
    // Read without the lock, since the thread that wrote the list has been joined.
    EXPECT_EQ(errors[0], "native reminder notifications unavailable");
}

// A quit ends the pass that is reading: nothing is sent after the context ended, and the cut
// is no failure.
TEST_F(EngineTest, RunOnAnEndedContextSendsNothingAndReportsNothing) {
    FakeClock clock(At("2025-03-01T10:00:00Z"));
    Recorder r;
    Engine e(db_.get(), r.sender(), nullptr, &clock);
    Task("a", clock.Now());
    Context ctx = Context::WithCancel(Context::Background());
    // Ended before Run is called, so even the step made at once must not get as far as sending.
    ctx.cancel();
    std::vector<std::string> errors;
    e.Run(ctx, [&](const Error& err) { errors.push_back(err.message); });
    EXPECT_TRUE(r.notices.empty());
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(Ledger().empty());
    // Step takes no context and still delivers, because the cut-off Run left no ledger row behind.
    ASSERT_TRUE(e.Step(clock.Now()));  // the next pass takes the task up
    EXPECT_EQ(r.notices.size(), 1u);
}

// Of the 5000 tasks only the 150 with i % 100 below 3 have a reminder, and some of those are done
// or archived. A plan that walks the table would read far more rows than it needs.
TEST_F(EngineTest, TheCandidateQueryReadsOnlyTheCandidatesIndex) {
    // Many tasks without a reminder, done or archived ones with one, and planner statistics.
    Sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
        "INSERT INTO todos (content, uuid, username, created_at, updated_at, completion_time_unknown, done_at, "
        "archived_at, reminder) SELECT 'task', 'u' || i, 'local', '2025-03-01 00:00:00+00:00', "
        "'2025-03-01 00:00:00+00:00', false, CASE WHEN i % 7 = 1 THEN '2025-03-01 00:00:00+00:00' END, "
        "CASE WHEN i % 7 = 2 THEN '2025-03-01 00:00:00+00:00' END, "
        "CASE WHEN i % 100 < 3 THEN '{\"kind\":\"absolute\",\"at\":\"2025-03-01T00:00:00Z\"}' END FROM n");
    ASSERT_TRUE(db::MigrateStatisticsOwners(*db_));
    // Gathers the row statistics by which SQLite chooses between indexes; it comes last so that it
    // sees all the rows.
    Sql("ANALYZE");
    const db::Condition owners{
        "EXISTS (SELECT 1 FROM todo_statistics_owners o WHERE o.uuid = todos.uuid AND o.scope IN (?, ?))", {"s", ""}};
    // Four plans are checked: a trivial filter and one with a subquery, each with the ledger flag
    // on and off.
    for (const auto& filter : {db::Condition{"1", {}}, owners})
        for (bool ledger : {true, false}) {
            db::Condition q = CandidateQuery(filter, ledger);
            std::string plan;
            auto st = db_->ReadTx([&](db::Tx& tx) {
                return tx.Query("EXPLAIN QUERY PLAN " + q.sql, q.args, [&](const db::Row& r) -> Status {
                    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a plan
                    // step.
                    plan += r.Text(3) + "\n";
                    return ok();
                });
            });
            ASSERT_TRUE(st) << st.error().message;
            EXPECT_NE(plan.find("SEARCH todos USING INDEX idx_todos_reminder_candidates"), std::string::npos) << plan;
            // Covers the tables of the subqueries too, since the text of all plan steps is joined.
            EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
            // A temporary B-tree would mean a separate sort; the index has to deliver the rows in
            // order by itself.
            EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        }
}

// The child of the test below: one step whose sender records what it shows, reports it on
// standard output and waits to be killed before the outcome is recorded.
TEST(EngineProcess, StepUntilKilled) {
    const char* dir = std::getenv("KYV_REMINDER_CHILD_DIR");
    // In a normal run the variable is absent and this test is skipped, as its sender never
    // returns.
    if (!dir) GTEST_SKIP() << "run by KilledBetweenSendingAndRecording";
    auto db = db::InitializeDBAt(dir, "stable");
    ASSERT_TRUE(db) << db.error().message;
    Engine e(db->get(), [dir](const Notice& n) -> Status {
        // Append mode keeps earlier lines, so a second showing would add to the file and be seen
        // by the parent.
        int fd = ::open((std::string(dir) + "/shown").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        for (const auto& t : n.Tasks) (void)!::write(fd, (t.UUID + "\n").data(), t.UUID.size() + 1);
        ::fsync(fd);
        ::close(fd);
        std::fputs("shown\n", stdout);
        // Standard output is a pipe here and therefore buffered; without the flush the parent
        // would wait for a line that never arrives.
        std::fflush(stdout);
        for (;;) ::pause();
        return ok();
    }, nullptr);
    (void)e.Step(At("2025-03-01T10:00:00Z"));
    // Reached only if Step returns, for instance because nothing was due and the sender was not
    // called.
    FAIL() << "the step ended";
}

TEST_F(EngineTest, KilledBetweenSendingAndRecordingNothingIsSentTwice) {
    Time at = At("2025-03-01T10:00:00Z");
    Task("a", at);
    Task("b", at.Add(std::chrono::minutes(-5)));
    platform::process::Options o;
    // Starts this same test binary again, limited to the child test.
    o.argv = {"/proc/self/exe", "--gtest_filter=EngineProcess.StepUntilKilled"};
    o.env = std::vector<std::string>{"KYV_REMINDER_CHILD_DIR=" + dir_.string(), "TZ=UTC"};
    o.pipe_stdin = false;
    o.pipe_stderr = false;
    auto child = platform::process::Child::Spawn(o);
    ASSERT_TRUE(child) << child.error().message;
    // Past the test runner's own lines, to the sender's.
    std::string line;
    // Reads single bytes and forgets each finished line, so the runner's own output is dropped.
    // The loop stops as soon as the line reads "shown", before its newline. It also stops at end
    // of file or on a read error, so a child that dies early fails the check below.
    for (char c; line != "shown" && ::read((*child)->stdout_fd(), &c, 1) == 1;) {
        if (c == '\n') line.clear();
        else line.push_back(c);
    }
    ASSERT_EQ(line, "shown");
    ::kill((*child)->pid(), SIGKILL);
    // Death by a signal is reported as 128 plus its number, here 137.
    EXPECT_EQ((*child)->Wait(), 128 + SIGKILL);

    std::ifstream shown(dir_ / "shown");
    std::string all((std::istreambuf_iterator<char>(shown)), {});
    // Each task was shown once, in id order.
    EXPECT_EQ(all, "a\nb\n");
    // The rows were already there when the sender ran: a delivery is recorded as "dispatching"
    // with its attempt counted before anything is shown. That order is what prevents a second
    // notice after a crash.
    EXPECT_EQ(Ledger(), (std::vector<std::string>{"a|dispatching|1|-", "b|dispatching|1|-"}));
    // The next run, and later steps, leave them alone; a new due task still goes out.
    Task("c", at);
    Recorder r;
    Engine e = MakeEngine(r);
    ASSERT_TRUE(e.Step(at.Add(std::chrono::minutes(1))));
    // Two hours exceed the longest retry wait, so this also rules out a late retry of "a" and "b".
    ASSERT_TRUE(e.Step(at.Add(std::chrono::hours(2))));
    ASSERT_EQ(r.notices.size(), 1u);
    ASSERT_EQ(r.notices[0].Tasks.size(), 1u);
    EXPECT_EQ(r.notices[0].Tasks[0].UUID, "c");
}

}  // namespace
}  // namespace kyv::todo::reminders
