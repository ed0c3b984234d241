#include "todo/reminders/reminders.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "todo/db/init.h"
#include "todo/db/todo_rows.h"

namespace kyv::todo::reminders {
namespace {

namespace fs = std::filesystem;

Time At(std::string_view rfc3339) { return *Time::ParseRFC3339(rfc3339); }

// What the sender was handed, step by step.
struct Recorder {
    std::vector<Notice> notices;
    Status answer;
    Sender sender() {
        return [this](const Notice& n) {
            notices.push_back(n);
            return answer;
        };
    }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kyv-reminders-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        auto db = db::InitializeDBAt(dir_.string(), "stable");
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
    }
    void TearDown() override {
        (void)db_->Close();
        fs::remove_all(dir_);
    }

    // A local open task with an absolute reminder at `at`.
    int64_t Task(const std::string& uuid, const Time& at) {
        model::Zido t;
        t.UUID = uuid;
        t.Content = "task " + uuid;
        t.Username = "local";
        t.CreatedAt = t.UpdatedAt = At("2025-03-01T00:00:00Z");
        t.Reminder = model::TaskReminder{"absolute", at, 0, "", ""};
        auto id = db_->Write<int64_t>([&](db::Tx& tx) { return tx.Insert("todos", db::TodoInsertRow(t)); });
        EXPECT_TRUE(id) << id.error().message;
        return *id;
    }
    void Sql(std::string_view sql, const db::Values& args = {}) {
        auto st = db_->WriteTx([&](db::Tx& tx) -> Status {
            KYV_TRY(tx.Exec(sql, args));
            return ok();
        });
        ASSERT_TRUE(st) << st.error().message;
    }
    // state|attempts|retry_at of each ledger row, by uuid.
    std::vector<std::string> Ledger() {
        std::vector<std::string> out;
        auto st = db_->ReadTx([&](db::Tx& tx) {
            return tx.Query("SELECT uuid, state, attempts, retry_at FROM task_reminder_deliveries ORDER BY uuid, at", {},
                            [&](const db::Row& r) -> Status {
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
    Engine MakeEngine(Recorder& r, Filter f = nullptr) { return Engine(db_.get(), r.sender(), std::move(f)); }

    fs::path dir_;
    std::shared_ptr<db::DB> db_;
};

TEST(Key, HashOfTheUuidAndTheInstantInUTC) {
    model::Zido t;
    t.UUID = "u1";
    EXPECT_EQ(Key(At("2025-03-01T09:00:00+08:00"), t), Sha256Hex("u1|2025-03-01T01:00:00Z"));
    EXPECT_EQ(Key(At("2025-03-01T01:00:00.500Z"), t), Sha256Hex("u1|2025-03-01T01:00:00.5Z"));
}

TEST_F(EngineTest, PreferencesKeepTheirRowAndRefuseOtherLanguages) {
    auto p = GetPreferences(db_.get());
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Enabled);
    EXPECT_EQ(p->Language, "zh");
    ASSERT_TRUE(SetPreferences(db_.get(), {7, false, "en"}));
    for (const char* bad : {"EN", "", "fr"}) {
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
    Task("b", at.Add(std::chrono::nanoseconds(1)));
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
    EXPECT_TRUE(n.Missed);  // "b" is 61 s overdue
    std::vector<std::string> keys = {Key(at.Add(std::chrono::seconds(-61)), n.Tasks[0]),
                                     Key(at.Add(std::chrono::seconds(-60)), n.Tasks[1])};
    std::sort(keys.begin(), keys.end());
    Sha256Digest d = Sha256(keys[0] + "|" + keys[1]);
    EXPECT_EQ(n.ID, "todo-reminder-" + HexEncode(std::span<const uint8_t>(d.data(), 16)));
    EXPECT_EQ(Ledger(), (std::vector<std::string>{"a|sent|1|-", "b|sent|1|-"}));

    // Sent is final, for this engine and for the next run's.
    ASSERT_TRUE(e.Step(at.Add(std::chrono::hours(1))));
    Recorder after_restart;
    ASSERT_TRUE(MakeEngine(after_restart).Step(at.Add(std::chrono::hours(2))));
    EXPECT_EQ(r.notices.size(), 1u);
    EXPECT_TRUE(after_restart.notices.empty());
}

TEST_F(EngineTest, MissedOnlyAfterMoreThanSixtySeconds) {
    Time at = At("2025-03-01T10:00:00Z");
    Task("a", at);
    Recorder r;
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
    for (int attempt = 1; attempt <= 17; ++attempt) {
        auto st = e.Step(now);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message, "REMINDER_PERMISSION_UNAVAILABLE");
        ASSERT_EQ(r.notices.size(), static_cast<std::size_t>(attempt));
        auto wait = std::chrono::minutes(std::min(attempt, 15));
        Time retry = now.Add(wait);
        EXPECT_EQ(Ledger(), (std::vector<std::string>{"a|failed|" + std::to_string(attempt) + "|" +
                                                      retry.UTC().RFC3339()}));
        // Not a nanosecond early.
        ASSERT_TRUE(e.Step(retry.Add(std::chrono::nanoseconds(-1))));
        ASSERT_EQ(r.notices.size(), static_cast<std::size_t>(attempt));
        now = retry;
    }
    r.answer = ok();
    ASSERT_TRUE(e.Step(now));
    EXPECT_EQ(r.notices.size(), 18u);
    EXPECT_EQ(Ledger(), (std::vector<std::string>{"a|sent|18|-"}));
}

TEST_F(EngineTest, ATimedOutSenderMayHaveShownItSoItIsNeverRetried) {
    Time at = At("2025-03-01T10:00:00Z");
    Task("a", at);
    Task("b", at);
    Recorder r;
    r.answer = fail("notification service Timed Out: Timeout was reached");
    Engine e = MakeEngine(r);
    ASSERT_FALSE(e.Step(at));
    EXPECT_EQ(Ledger(), (std::vector<std::string>{"a|unknown|1|2025-03-01T10:01:00Z", "b|unknown|1|2025-03-01T10:01:00Z"}));
    ASSERT_TRUE(e.Step(at.Add(std::chrono::hours(1))));
    EXPECT_EQ(r.notices.size(), 1u);

    Task("c", at);
    r.answer = fail(Error(kDeadlineExceeded, kDeadlineExceeded));
    ASSERT_FALSE(e.Step(at));
    EXPECT_EQ(Ledger().back(), "c|unknown|1|2025-03-01T10:01:00Z");
}

TEST_F(EngineTest, ADeliveryLeftDispatchingIsNeverSentAgain) {
    Time at = At("2025-03-01T10:00:00Z");
    Task("a", at);
    model::Zido t;
    t.UUID = "a";
    // As a run that ended between recording and sending leaves it.
    Sql("INSERT INTO task_reminder_deliveries (key, uuid, at, state, attempts, retry_at, updated_at) "
        "VALUES (?, 'a', ?, 'dispatching', 1, ?, ?)",
        {Key(at, t), at, Time(), at});
    Recorder r;
    ASSERT_TRUE(MakeEngine(r).Step(at.Add(std::chrono::minutes(30))));
    EXPECT_TRUE(r.notices.empty());
}

TEST_F(EngineTest, ASnoozedReminderIsANewDelivery) {
    Time at = At("2025-03-01T10:00:00Z");
    int64_t id = Task("a", at);
    Recorder r;
    Engine e = MakeEngine(r);
    ASSERT_TRUE(e.Step(at));
    Time snoozed = at.Add(std::chrono::minutes(10));
    Sql("UPDATE todos SET reminder = ? WHERE id = ?",
        {model::TaskReminder{"absolute", snoozed, 0, "", ""}.ToText(), id});
    ASSERT_TRUE(e.Step(snoozed.Add(std::chrono::seconds(-1))));
    ASSERT_TRUE(e.Step(snoozed));
    EXPECT_EQ(r.notices.size(), 2u);
    EXPECT_NE(r.notices[0].ID, r.notices[1].ID);
}

TEST_F(EngineTest, ATaskThatChangedAfterTheCandidateQueryIsSkipped) {
    Time at = At("2025-03-01T10:00:00Z");
    for (const char* change : {"UPDATE todos SET done_at = '2025-03-01 10:00:00+00:00'",
                               "UPDATE todos SET archived_at = '2025-03-01 10:00:00+00:00'",
                               "DELETE FROM todos"}) {
        Sql("DELETE FROM todos");
        Task("a", at);
        // The filter is read at every query: on the second one (the re-read) the task changes first.
        int calls = 0;
        Filter f = [&]() -> db::Condition {
            if (++calls == 2) Sql(change);
            return {"1", {}};
        };
        Recorder r;
        ASSERT_TRUE(MakeEngine(r, f).Step(at)) << change;
        EXPECT_EQ(calls, 2) << change;
        EXPECT_TRUE(r.notices.empty()) << change;
    }
    EXPECT_TRUE(Ledger().empty());
}

TEST_F(EngineTest, TheFilterNarrowsEveryQuery) {
    Time at = At("2025-03-01T10:00:00Z");
    Task("a", at);
    Task("b", at);
    Recorder r;
    ASSERT_TRUE(MakeEngine(r, [] { return db::Condition{"todos.uuid <> ?", {"a"}}; }).Step(at));
    ASSERT_EQ(r.notices.size(), 1u);
    ASSERT_EQ(r.notices[0].Tasks.size(), 1u);
    EXPECT_EQ(r.notices[0].Tasks[0].UUID, "b");
    Recorder none;
    auto due = MakeEngine(none, [] { return db::Condition{"0", {}}; }).Due(at);
    ASSERT_TRUE(due);
    EXPECT_TRUE(due->empty());
}

TEST_F(EngineTest, DisabledRemindersAreNeitherSentNorRecordedUntilEnabledAgain) {
    Time at = At("2025-03-01T10:00:00Z");
    Task("a", at);
    ASSERT_TRUE(SetPreferences(db_.get(), {1, false, "zh"}));
    Recorder r;
    Engine e = MakeEngine(r);
    ASSERT_TRUE(e.Step(at));
    EXPECT_TRUE(r.notices.empty());
    EXPECT_TRUE(Ledger().empty());
    auto due = e.Due(at);  // the list does not ask the preferences
    ASSERT_TRUE(due);
    EXPECT_EQ(due->size(), 1u);

    ASSERT_TRUE(SetPreferences(db_.get(), {1, true, "zh"}));
    ASSERT_TRUE(e.Step(at.Add(std::chrono::minutes(5))));
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_TRUE(r.notices[0].Missed);
}

TEST_F(EngineTest, WithoutASenderNothingIsWritten) {
    Time at = At("2025-03-01T10:00:00Z");
    Engine e(db_.get(), nullptr, nullptr);
    ASSERT_TRUE(e.Step(at));  // nothing due: no error
    Task("a", at);
    auto st = e.Step(at);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "native reminder notifications unavailable");
    EXPECT_TRUE(Ledger().empty());
}

TEST_F(EngineTest, RunStepsAtOnceThenOnEveryTickUntilTheContextEnds) {
    FakeClock clock(At("2025-03-01T10:00:00Z"));
    Engine e(db_.get(), nullptr, nullptr, &clock, std::chrono::milliseconds(1));
    Task("a", clock.Now());
    Context ctx = Context::WithCancel(Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> errors;
    std::thread run([&] {
        e.Run(ctx, [&](const Error& err) {
            std::lock_guard lock(mu);
            errors.push_back(err.message);
            cv.notify_all();
        });
    });
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return errors.size() >= 3; });
    }
    ctx.cancel();
    run.join();
    EXPECT_EQ(errors[0], "native reminder notifications unavailable");
}

}  // namespace
}  // namespace kyv::todo::reminders
