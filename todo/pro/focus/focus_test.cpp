/*
 * Exercises the focus timer without waiting for real time: a test moves a fake clock by hand,
 * triggers a tick or a call, then compares the returned state, the events sent to the page and the
 * rows left in local_focus_records. The fixture owns the clock, the signed-in scope and the
 * collected events, and the timer reaches them through callbacks that lock one mutex. Init has to
 * run before the timer accepts calls, and it leaves out the background tick, so time passes only
 * where a test says so. The application shutdown test sets up its own timer with the real tick.
 */
#include "todo/pro/focus/focus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/crypto.h"
#include "todo/db/init.h"

namespace kyv::todo::pro::focus {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FocusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix gives each test its own database directory, so tests run side by side
        // don't see each other's rows.
        dir_ = fs::temp_directory_path() / ("kyv-focus-" + RandomHex(8));
        auto db = db::InitializeDBAt(dir_.string(), "stable");
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
        ASSERT_TRUE(db::MigrateStatisticsOwners(*db_));
        // 09:00 at +08:00 is 01:00 UTC, which the history test needs for its cut-off. The
        // monotonic start of 1000 s has no relation to the wall time.
        now_ = {*Time::ParseRFC3339("2025-03-01T09:00:00+08:00"), 1000s};
        // Events can arrive from whichever thread ticks or calls the timer, so the list is filled
        // under the lock.
        app_.Subscribe([this](const platform::desktop::Event& e) {
            std::lock_guard lk(mu_);
            events_.push_back(e);
        });
        // Only the readiness and scope callbacks are given here. The database and application stay
        // null because Init hands them to initFocus directly instead of going through Start.
        timer_ = std::make_unique<FocusTimer>(FocusDeps{[this]() -> Status {
                                                            if (!ready_) return fail("pro service is not initialized");
                                                            return ok();
                                                        },
                                                        [this] {
                                                            std::lock_guard lk(mu_);
                                                            return scope_;
                                                        }});
    }
    // The order matters: the timer uses the database and callbacks into this fixture, so it goes
    // first, and the database is closed before its directory is removed.
    void TearDown() override {
        timer_.reset();
        (void)db_->Close();
        fs::remove_all(dir_);
    }
    // The final false keeps the 1 s tick thread from starting, so focusTick runs only when a test
    // calls it.
    void Init() { ASSERT_TRUE(timer_->initFocus(db_, &app_, [this] { return Now(); }, false)); }
    // The timer calls this from inside its own methods. A test must therefore release mu_ before
    // it calls the timer, since std::mutex can't be locked twice by one thread.
    FocusInstant Now() {
        std::lock_guard lk(mu_);
        return now_;
    }
    // Moves both clocks on.
    void Advance(std::chrono::nanoseconds d) {
        std::lock_guard lk(mu_);
        now_.wall = now_.wall.Add(d);
        *now_.mono += d;
    }
    // The clock moves before the tick, so the tick finds exactly d since the previous reading.
    void Tick(std::chrono::nanoseconds d = 1s) {
        Advance(d);
        timer_->focusTick();
    }
    void SetScope(std::string s) {
        std::lock_guard lk(mu_);
        scope_ = std::move(s);
    }
    std::vector<platform::desktop::Event> TakeEvents() {
        std::lock_guard lk(mu_);
        // The exchange empties the list, so each call returns only the events sent since the one
        // before.
        return std::exchange(events_, {});
    }
    // Runs in a write transaction, so the same helper serves for inserts, updates and schema
    // changes as well as queries. It returns the first column of the rows joined by "|", or ""
    // when there are none. A failure is recorded but does not end the test.
    std::string Sql(std::string_view sql, const db::Values& args = {}) {
        std::string out;
        auto st = db_->WriteTx([&](db::Tx& tx) -> Status {
            return tx.Query(sql, args, [&](const db::Row& r) {
                if (!out.empty()) out += "|";
                out += r.Text(0);
                return ok();
            });
        });
        EXPECT_TRUE(st) << st.error().message;
        return out;
    }
    FocusTimerState State() {
        auto s = timer_->GetFocusTimerState();
        EXPECT_TRUE(s);
        // A failed call yields an idle state, so the checks that follow fail normally instead of
        // dereferencing an error.
        return s ? *s : FocusTimerState{};
    }
    // "status:milliseconds" of every segment, oldest first.
    std::string Segments() {
        // julianday compares moments rather than text, which matters when offsets differ. The
        // rowid keeps insertion order for segments with the same start.
        return Sql("SELECT status || ':' || milliseconds FROM local_focus_records ORDER BY julianday(started_at), rowid");
    }

    fs::path dir_;
    std::shared_ptr<db::DB> db_;
    platform::desktop::Application app_;
    std::mutex mu_;
    FocusInstant now_;
    std::string scope_;
    bool ready_ = true;
    std::vector<platform::desktop::Event> events_;
    std::unique_ptr<FocusTimer> timer_;
};

// Readiness is checked before set-up: with both missing the service's error wins, and the timer's
// own error appears only once ready_ is true.
TEST_F(FocusTest, CallsNeedTheServiceAndTheTimer) {
    ready_ = false;
    for (const auto& r : {timer_->StartFocusTimer(60, ""), timer_->ControlFocusTimer("stop"), timer_->GetFocusTimerState()}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "pro service is not initialized");
    }
    ready_ = true;
    auto r = timer_->StartFocusTimer(60, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "focus timer is not initialized");
    EXPECT_EQ(timer_->GetFocusTaskChoices().error().message, "focus timer is not initialized");
    timer_->focusTick();  // no runtime: nothing happens
    Init();
    EXPECT_TRUE(timer_->GetFocusTimerState());
}

TEST_F(FocusTest, DurationsFromOneSecondToOneDay) {
    Init();
    // 0 and 86401 lie just outside the accepted range. INT64_MAX seconds would overflow if
    // converted to nanoseconds, so it has to be refused before such a conversion.
    for (int64_t bad : {int64_t{0}, int64_t{86401}, int64_t{-5}, INT64_MAX}) {
        auto r = timer_->StartFocusTimer(bad, "");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "invalid focus duration");
    }
    // A refused start leaves no trace, neither a row nor an event.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM local_focus_records"), "0");
    EXPECT_TRUE(TakeEvents().empty());
    for (int64_t good : {int64_t{1}, int64_t{86400}}) {
        auto r = timer_->StartFocusTimer(good, "");
        ASSERT_TRUE(r) << good;
        EXPECT_EQ(r->TotalSeconds, good);
        EXPECT_EQ(r->RemainingSeconds, good);
        EXPECT_TRUE(r->Running);
        EXPECT_FALSE(r->Paused);
        EXPECT_EQ(r->Reason, "");
        // 36 characters is a UUID in its hyphenated text form.
        EXPECT_EQ(r->SessionUUID.size(), 36u);
    }
    auto events = TakeEvents();
    // One event for each accepted start. The second start also ends the first session, but that
    // sends no event of its own.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].name, "pro:focus-state");
    EXPECT_EQ(events[1].data, State().ToJson());
    EXPECT_EQ(json::Write(events[1].data).substr(0, 16), R"({"sessionUuid":")");
}

// Of 2000 ms, the first tick leaves 1600, shown as 2 s, and the second leaves 1000, shown as 1 s.
// The third offers 1500 but only the remaining 1000 is counted, so the row ends at 2000 ms.
TEST_F(FocusTest, ATwoSecondSessionCompletesWithItsTimeRecorded) {
    Init();
    auto started = timer_->StartFocusTimer(2, "");
    ASSERT_TRUE(started);
    Tick(400ms);
    EXPECT_EQ(State().RemainingSeconds, 2);  // rounded up
    Tick(600ms);
    EXPECT_EQ(State().RemainingSeconds, 1);
    EXPECT_EQ(Segments(), "running:1000");
    Tick(1500ms);  // more than remained: only what remained counts
    FocusTimerState s = State();
    EXPECT_EQ(s.RemainingSeconds, 0);
    EXPECT_FALSE(s.Running);
    EXPECT_FALSE(s.Paused);
    EXPECT_EQ(s.Reason, "completed");
    EXPECT_EQ(s.SessionUUID, started->SessionUUID);
    EXPECT_EQ(Segments(), "completed:2000");
    // The clock already reads 09:00:02.5 here, yet the segment ends at 09:00:02, the moment the
    // countdown reached zero.
    EXPECT_EQ(Sql("SELECT started_at || ' ' || ended_at FROM local_focus_records"),
              "2025-03-01 09:00:00+08:00 2025-03-01 09:00:02+08:00");
    EXPECT_EQ(TakeEvents().size(), 4u);  // the start and three ticks
    Tick();  // an idle timer neither writes nor sends
    EXPECT_TRUE(TakeEvents().empty());
    // The completed record stays current: a stop saves it "stopped".
    ASSERT_TRUE(timer_->ControlFocusTimer("stop"));
    EXPECT_EQ(Segments(), "stopped:2000");
}

// The limit is inclusive: 3 s is counted and takes 600 to 597, while one nanosecond more
// interrupts and leaves 597 as it was. Resuming goes on with the same session from there, without
// charging the gap afterwards.
TEST_F(FocusTest, GapsOfMoreThanThreeSecondsInterruptWithoutCounting) {
    Init();
    auto started = timer_->StartFocusTimer(600, "");
    ASSERT_TRUE(started);
    Tick(3s);  // exactly 3 s still counts
    EXPECT_TRUE(State().Running);
    EXPECT_EQ(State().RemainingSeconds, 597);
    Tick(3s + 1ns);
    FocusTimerState s = State();
    EXPECT_FALSE(s.Running);
    EXPECT_TRUE(s.Paused);
    EXPECT_EQ(s.Reason, "interrupted");
    EXPECT_EQ(s.RemainingSeconds, 597);
    EXPECT_EQ(Segments(), "interrupted:3000");

    auto resumed = timer_->ControlFocusTimer("resume");
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(resumed->Running);
    EXPECT_EQ(resumed->SessionUUID, started->SessionUUID);
    EXPECT_EQ(resumed->Reason, "");
    Tick();
    // Resuming saves the interrupted segment as paused and starts a new one.
    EXPECT_EQ(Segments(), "paused:3000|running:1000");
    EXPECT_EQ(Sql("SELECT COUNT(DISTINCT session_uuid) FROM local_focus_records"), "1");
}

// A wall step that is negative or above 3 s interrupts, whatever the monotonic clock says.
// Otherwise the monotonic step is counted, unless it is itself implausible: with 2 s on the wall
// and 10 s monotonic, 2000 ms are recorded.
TEST_F(FocusTest, TheWallClockDecidesGapsTheMonotonicClockCountsTime) {
    Init();
    struct Case {
        std::string what;
        std::chrono::nanoseconds wall, mono;
        bool interrupted;
        int64_t counted_ms;
    };
    std::vector<Case> cases = {
        {"wall clock jumps ahead", 1h, 1s, true, 0},
        {"wall clock set back", -1s, 1s, true, 0},
        {"monotonic reading jumps: the wall gap stands in", 2s, 10s, false, 2000},
        {"monotonic reading goes back: the wall gap stands in", 1s, -4s, false, 1000},
        {"small wall drift: the monotonic time counts", 1500ms, 1s, false, 1000},
    };
    for (const auto& c : cases) {
        // Each case starts a new session, which ends the one before, so the query below has to
        // pick its row by session.
        ASSERT_TRUE(timer_->StartFocusTimer(600, ""));
        {
            // The two clocks move by different amounts here, which Advance can't do.
            std::lock_guard lk(mu_);
            now_.wall = now_.wall.Add(c.wall);
            *now_.mono += c.mono;
        }
        timer_->focusTick();
        FocusTimerState s = State();
        EXPECT_EQ(s.Reason, c.interrupted ? "interrupted" : "") << c.what;
        EXPECT_EQ(s.Running, !c.interrupted) << c.what;
        EXPECT_EQ(Sql("SELECT status || ':' || milliseconds FROM local_focus_records WHERE session_uuid = ?",
                      {s.SessionUUID}),
                  std::string(c.interrupted ? "interrupted" : "running") + ":" + std::to_string(c.counted_ms))
            << c.what;
    }
    // Without a monotonic reading the wall clock counts.
    {
        std::lock_guard lk(mu_);
        now_.mono.reset();
    }
    ASSERT_TRUE(timer_->StartFocusTimer(600, ""));
    Tick(2s);
    EXPECT_EQ(State().RemainingSeconds, 598);
}

// Starting again doesn't need a stop first. The old segment keeps its counted second and is saved
// as stopped, and the new session gets its own identifier and full duration.
TEST_F(FocusTest, StartWhileRunningStopsTheOldSession) {
    Init();
    auto first = timer_->StartFocusTimer(60, "");
    ASSERT_TRUE(first);
    Tick();
    auto second = timer_->StartFocusTimer(30, "");
    ASSERT_TRUE(second);
    EXPECT_NE(second->SessionUUID, first->SessionUUID);
    EXPECT_EQ(second->RemainingSeconds, 30);
    EXPECT_EQ(Sql("SELECT status || ':' || milliseconds FROM local_focus_records WHERE session_uuid = ?",
                  {first->SessionUUID}),
              "stopped:1000");
    EXPECT_EQ(Sql("SELECT status FROM local_focus_records WHERE session_uuid = ?", {second->SessionUUID}), "running");
}

TEST_F(FocusTest, PauseResumeAndStop) {
    Init();
    // Clears the list so the silence checked below concerns only the idle calls.
    TakeEvents();
    // Idle: pause and resume change nothing and send nothing; stop answers zero and sends.
    EXPECT_EQ(*timer_->ControlFocusTimer("pause"), FocusTimerState{});
    EXPECT_EQ(*timer_->ControlFocusTimer("resume"), FocusTimerState{});
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(*timer_->ControlFocusTimer("stop"), FocusTimerState{});
    EXPECT_EQ(TakeEvents().size(), 1u);
    // Actions are matched exactly: neither case nor surrounding spaces are forgiven.
    for (const char* bad : {"Pause", " pause", "pause ", "", "STOP"}) {
        auto r = timer_->ControlFocusTimer(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "invalid timer action");
    }

    ASSERT_TRUE(timer_->StartFocusTimer(10, ""));
    Tick();
    TakeEvents();
    EXPECT_TRUE(timer_->ControlFocusTimer("resume")->Running);  // running: unchanged, silent
    EXPECT_TRUE(TakeEvents().empty());
    Advance(500ms);
    auto paused = timer_->ControlFocusTimer("pause");  // counts the half second first
    ASSERT_TRUE(paused);
    EXPECT_FALSE(paused->Running);
    EXPECT_TRUE(paused->Paused);
    EXPECT_EQ(paused->Reason, "paused");
    // 1.5 s of 10 are used, and the 8.5 left are rounded up to 9. The row keeps the exact 1500 ms.
    EXPECT_EQ(paused->RemainingSeconds, 9);
    EXPECT_EQ(Segments(), "paused:1500");
    // Ten seconds would be an interruption for a running timer. While paused the step has no
    // effect, and the state stays paused.
    Tick(10s);  // a paused timer does not count
    EXPECT_EQ(State().RemainingSeconds, 9);
    ASSERT_TRUE(timer_->ControlFocusTimer("resume"));
    Tick();
    ASSERT_TRUE(timer_->ControlFocusTimer("pause"));
    ASSERT_TRUE(timer_->ControlFocusTimer("pause"));  // again: still paused
    // The second segment holds only the second after the resume, and the repeated pause adds
    // neither a row nor time.
    EXPECT_EQ(Segments(), "paused:1500|paused:1000");
    auto stopped = timer_->ControlFocusTimer("stop");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, FocusTimerState{});
    // Stopping rewrites the current segment only. The earlier one stays paused, although both
    // belong to the same session.
    EXPECT_EQ(Segments(), "paused:1500|stopped:1000");
}

// When the scope no longer matches the session's, the timer falls back to idle and the segment is
// saved as interrupted. The time since the last reading is dropped: two seconds pass here but 1000
// ms are recorded.
TEST_F(FocusTest, AnAccountChangeCutsTheSessionOff) {
    Init();
    SetScope("scope-a");
    ASSERT_TRUE(timer_->StartFocusTimer(60, ""));
    Tick();
    EXPECT_EQ(Sql("SELECT scope FROM local_focus_records"), "scope-a");
    TakeEvents();
    SetScope("");
    Tick();
    EXPECT_EQ(State(), FocusTimerState{});
    EXPECT_EQ(Segments(), "interrupted:1000");
    auto events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data, FocusTimerState{}.ToJson());

    // Seen by a call as well.
    ASSERT_TRUE(timer_->StartFocusTimer(60, ""));
    // No tick happens this time. Asking for the state is enough to notice the change, which makes
    // the second interrupted row.
    SetScope("scope-b");
    EXPECT_EQ(State(), FocusTimerState{});
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM local_focus_records WHERE status = 'interrupted'"), "2");
}

TEST_F(FocusTest, ShutdownSavesTheSegmentStoppedAndStartUpRepairsRunningRows) {
    Init();
    ASSERT_TRUE(timer_->StartFocusTimer(60, ""));
    Tick();
    Advance(700ms);
    timer_->Shutdown();
    // The tick counted 1000 ms and the shutdown adds the 700 ms since then, so no time is lost
    // between the last tick and the exit.
    EXPECT_EQ(Segments(), "stopped:1700");
    EXPECT_FALSE(State().Running);
    Tick();  // closed: no more ticks
    EXPECT_EQ(Segments(), "stopped:1700");

    // A run that ended without its shutdown hook left rows "running".
    Sql("INSERT INTO local_focus_records (uuid, scope, session_uuid, task_uuid, started_at, ended_at, milliseconds, status) "
        "VALUES ('crashed', '', 's', '', '2025-03-01 08:00:00+08:00', '2025-03-01 08:00:05+08:00', 5000, 'running'), "
        "('kept', '', 's', '', '2025-03-01 08:00:00+08:00', '2025-03-01 08:00:05+08:00', 5000, 'paused')");
    // A second timer on the same database stands in for the next run. Its application is null, so
    // it gets neither a tick thread nor a shutdown hook.
    FocusTimer next({[] { return ok(); }, [] { return std::string(); }});
    ASSERT_TRUE(next.initFocus(db_, nullptr, [this] { return Now(); }));
    // Only the row left running is repaired. One that was already paused keeps its status.
    EXPECT_EQ(Sql("SELECT uuid || ':' || status FROM local_focus_records WHERE uuid IN ('crashed', 'kept') ORDER BY uuid"),
              "crashed:interrupted|kept:paused");
}

TEST_F(FocusTest, TheApplicationsShutdownRunsTheHook) {
    // Run returns immediately, so the application goes straight on to its shutdown hooks.
    struct QuitAtOnce : platform::desktop::Frontend {
        Status Run(const std::string&) override { return ok(); }
        void Quit() override {}
        void Present() override {}
    } frontend;
    // Declared before the timer, so it is destroyed after it; the timer keeps a pointer to it.
    platform::desktop::Application app;
    FocusTimer t({[] { return ok(); }, [] { return std::string(); }});
    ASSERT_TRUE(t.initFocus(db_, &app, [this] { return Now(); }));  // with its real 1 s tick
    ASSERT_TRUE(t.StartFocusTimer(60, ""));
    // The real tick thread may read this step before the hook does. Either way the 1200 ms are
    // counted once, so the result doesn't depend on timing.
    Advance(1200ms);
    ASSERT_TRUE(app.Run(frontend, [] { return Result<std::string>(std::string("http://127.0.0.1:1/")); }));
    EXPECT_EQ(Segments(), "stopped:1200");
}

TEST_F(FocusTest, AStorageFailurePausesTheTimer) {
    Init();
    ASSERT_TRUE(timer_->StartFocusTimer(60, ""));
    // Renaming the table makes the next save fail without closing the database, and renaming it
    // back restores the row as it was.
    Sql("ALTER TABLE local_focus_records RENAME TO moved_away");
    Tick();
    FocusTimerState s = State();
    EXPECT_FALSE(s.Running);
    EXPECT_TRUE(s.Paused);
    EXPECT_EQ(s.Reason, "storage");
    // Resuming has to write first, so it reports the error while the table is away. The session
    // survives the failure and can be resumed later.
    EXPECT_FALSE(timer_->ControlFocusTimer("resume"));  // the save fails again
    Sql("ALTER TABLE moved_away RENAME TO local_focus_records");
    auto resumed = timer_->ControlFocusTimer("resume");
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_TRUE(resumed->Running);
}

TEST_F(FocusTest, TaskChoicesAreTheOpenTasksOfTheScope) {
    Init();
    // Adds a task together with its owner row, which ties it to a scope. The extra text is spliced
    // into the UPDATE as SQL, so it must be a literal from this test.
    auto task = [&](const std::string& uuid, const std::string& scope, const std::string& extra = "") {
        Sql("INSERT INTO todos (uuid, content, username, created_at, updated_at) VALUES (?, ?, 'local', "
            "'2025-03-01 08:00:00+08:00', '2025-03-01 08:00:00+08:00')",
            {uuid, "task " + uuid});
        if (!extra.empty()) Sql("UPDATE todos SET " + extra + " WHERE uuid = ?", {uuid});
        Sql("INSERT INTO todo_statistics_owners (uuid, scope) VALUES (?, ?)", {uuid, scope});
    };
    task("open-1", "");
    task("done", "", "done_at = '2025-03-01 08:30:00+08:00'");
    task("unknown-time", "", "completion_time_unknown = true");
    task("archived", "", "archived_at = '2025-03-01 08:30:00+08:00'");
    task("deleted", "", "deleted_at = '2025-03-01 08:30:00+08:00'");
    task("other-scope", "scope-x");
    task("open-2", "");
    // Without an owner row a task belongs to no scope, not even the empty one, so it is neither
    // listed nor accepted.
    Sql("INSERT INTO todos (uuid, content, username) VALUES ('no-owner', 'x', 'local')");

    auto choices = timer_->GetFocusTaskChoices();
    ASSERT_TRUE(choices) << choices.error().message;
    ASSERT_EQ(choices->size(), 2u);
    EXPECT_EQ((*choices)[0].UUID, "open-1");
    EXPECT_EQ((*choices)[1].UUID, "open-2");
    // Absent times are written as null, while fields the choices don't fill, such as updatedAt,
    // stay as empty text.
    EXPECT_EQ(json::Write((*choices)[0].ToJson()),
              R"({"completionTimeUnknown":false,"priority":0,"id":)" + std::to_string((*choices)[0].ID) +
                  R"(,"uuid":"open-1","content":"task open-1","projectUuid":"","projectName":"","updatedAt":"",)"
                  R"("archivedAt":null,"due":null,"doneAt":null,"isDone":false})");

    auto running = timer_->StartFocusTimer(60, "open-1");
    ASSERT_TRUE(running);
    EXPECT_EQ(running->TaskUUID, "open-1");
    // Every one of these gets the same answer, so a finished, foreign or deleted task looks just
    // like one that doesn't exist.
    for (const char* refused : {"done", "unknown-time", "archived", "deleted", "other-scope", "no-owner", "missing"}) {
        auto r = timer_->StartFocusTimer(60, refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(r.error().message, "record not found");
    }
    // The task is checked before the running session is ended, so a refused start costs the user
    // nothing.
    EXPECT_EQ(State(), *running);  // left untouched
    EXPECT_EQ(Sql("SELECT task_uuid FROM local_focus_records"), "open-1");

    SetScope("scope-x");
    auto other = timer_->GetFocusTaskChoices();
    ASSERT_TRUE(other);
    ASSERT_EQ(other->size(), 1u);
    EXPECT_EQ((*other)[0].UUID, "other-scope");
}

TEST_F(FocusTest, HistoryIsTheScopesCountedSegmentsOfTheLastTwoDays) {
    Init();
    auto history = timer_->GetAccountFocusRecords();
    ASSERT_FALSE(history);
    // Unlike the timer itself, which works with an empty scope, the history needs a signed-in
    // account.
    EXPECT_EQ(history.error().message, "sign in to view focus history");

    auto row = [&](const std::string& uuid, const std::string& scope, const std::string& started,
                   const std::string& ended, int64_t ms) {
        Sql("INSERT INTO local_focus_records (uuid, scope, session_uuid, task_uuid, started_at, ended_at, milliseconds, "
            "status) VALUES (?, ?, 'sess', 't', ?, ?, ?, 'stopped')",
            {uuid, scope, started, ended, ms});
    };
    // Now is 2025-03-01 09:00 +08:00 = 01:00 UTC.
    row("old", "s", "2025-02-27 00:00:00+00:00", "2025-02-27 00:59:59.999+00:00", 5000);
    // Two days before 01:00 UTC on 1 March is 01:00 UTC on 27 February. This row ends exactly then
    // and is kept although it began earlier; the one above ends 1 ms too soon.
    row("edge", "s", "2025-02-27 00:30:00+00:00", "2025-02-27 01:00:00+00:00", 5000);
    row("recent", "s", "2025-03-01 08:00:00+08:00", "2025-03-01 08:10:00+08:00", 600000);
    // 00:20 UTC is 08:20 at +08:00, later than the row above although its text sorts before it.
    // The expected order therefore holds only if moments are compared.
    row("newest", "s", "2025-03-01 00:20:00+00:00", "2025-03-01 00:30:00+00:00", 1000);
    // A segment with nothing counted is left out, though its scope and time would fit.
    row("empty", "s", "2025-03-01 08:50:00+08:00", "2025-03-01 08:50:00+08:00", 0);
    row("foreign", "other", "2025-03-01 08:00:00+08:00", "2025-03-01 08:10:00+08:00", 600000);
    SetScope("s");
    history = timer_->GetAccountFocusRecords();
    ASSERT_TRUE(history) << history.error().message;
    std::vector<std::string> got;
    for (const auto& r : *history) got.push_back(r.UUID);
    EXPECT_EQ(got, (std::vector<std::string>{"newest", "recent", "edge"}));
    EXPECT_EQ(json::Write((*history)[1].ToJson()),
              R"({"uuid":"recent","sessionUuid":"sess","taskUuid":"t","startedAt":"2025-03-01T08:00:00+08:00",)"
              R"("endedAt":"2025-03-01T08:10:00+08:00","milliseconds":600000,"status":"stopped"})");
}

// The page's calls on many threads and the tick at once: every answer is a state the timer had,
// and the last stop leaves one consistent idle timer.
TEST_F(FocusTest, CallsAndTicksOnManyThreads) {
    Init();
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) Tick(10ms);
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i)
        callers.emplace_back([&, i] {
            for (int k = 0; k < 150; ++k) {
                // Adding the thread number shifts the cycle, so threads at the same step make
                // different calls. Durations run from 1 to 150 s, all valid.
                switch ((i + k) % 4) {
                    case 0: EXPECT_TRUE(timer_->StartFocusTimer(1 + k, "")); break;
                    case 1: EXPECT_TRUE(timer_->ControlFocusTimer("pause")); break;
                    case 2: EXPECT_TRUE(timer_->ControlFocusTimer("resume")); break;
                    default: EXPECT_TRUE(timer_->GetFocusTimerState()); break;
                }
            }
        });
    // The callers finish before the ticker is told to stop, so ticks overlap with their calls
    // throughout.
    for (auto& t : callers) t.join();
    stop = true;
    ticker.join();
    ASSERT_TRUE(timer_->ControlFocusTimer("stop"));
    EXPECT_EQ(State(), FocusTimerState{});
    // A running row left here would mean that some start replaced a session without saving its
    // end.
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM local_focus_records WHERE status = 'running'"), "0");
}

}  // namespace
}  // namespace kyv::todo::pro::focus
