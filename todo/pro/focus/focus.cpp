/*
 * Runs one focus countdown at a time and stores each uninterrupted stretch of it as a row of
 * local_focus_records, under the scope it was started in. initFocus comes first: it prepares the
 * table, sets the clock and may start a one-second tick. Ticks and commands then work on the same
 * state under mu_: they count the time since the last reading, save the open row and emit the new
 * state. Pausing closes a row, and resuming opens another with the same session id. When the scope
 * changes, the next tick, command or state query drops the session.
 */
#include "todo/pro/focus/focus.h"

#include <fmt/format.h>

#include "common/clock.h"
#include "platform/desktop/bind.h"
#include "todo/db/scan.h"
#include "todo/model/model.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::focus {

using namespace std::chrono_literals;

// Takes both clocks in one reading. The wall clock supplies the stored times and reveals jumps,
// while the steady clock, which cannot be set back, measures elapsed time.
FocusInstant SystemFocusNow() {
    auto mono = std::chrono::steady_clock::now().time_since_epoch();
    return {SystemClock::instance().Now(), std::chrono::duration_cast<std::chrono::nanoseconds>(mono)};
}

namespace {

// The time between two readings: on the monotonic clock when both have it.
std::chrono::nanoseconds Between(const FocusInstant& later, const FocusInstant& earlier) {
    if (later.mono && earlier.mono) return *later.mono - *earlier.mono;
    return later.wall.Sub(earlier.wall);
}

// Moves both clocks by the same amount, so the result can still be compared on the monotonic
// clock. A reading without that clock stays without it.
FocusInstant Plus(const FocusInstant& t, std::chrono::nanoseconds d) {
    FocusInstant out{t.wall.Add(d), std::nullopt};
    if (t.mono) out.mono = *t.mono + d;
    return out;
}

// Fills in the settings that the columns of this table share, leaving name, type, index and key to
// the caller.
db::Column Col(std::string name, std::string type, db::IndexKind idx = db::IndexKind::None, bool key = false) {
    return db::Column{std::move(name), std::move(type), false, "", key, false, idx};
}

// ScanRecord, RecordValues and the eight placeholders in the INSERT statements follow this order.
// A new column has to be added in the same position in all of them.
constexpr const char* kRecordColumns = "uuid, scope, session_uuid, task_uuid, started_at, ended_at, milliseconds, status";

Result<FocusRecord> ScanRecord(const db::Row& r) {
    FocusRecord f;
    KYV_TRY(db::Scan(r, f.UUID, f.Scope, f.SessionUUID, f.TaskUUID, f.StartedAt, f.EndedAt, f.Milliseconds, f.Status));
    return f;
}

db::Values RecordValues(const FocusRecord& f) {
    return {f.UUID, f.Scope, f.SessionUUID, f.TaskUUID, f.StartedAt, f.EndedAt, f.Milliseconds, f.Status};
}

// The open tasks of an owner scope: not done, not archived, not deleted.
constexpr const char* kOpenOwnedTasks =
    "FROM todos JOIN todo_statistics_owners o ON o.uuid = todos.uuid WHERE o.scope = ? AND todos.deleted_at IS NULL "
    "AND todos.done_at IS NULL AND todos.completion_time_unknown = false AND todos.archived_at IS NULL";

}  // namespace

// Leaves out Scope, which serves to filter rows and is not shown to the page.
Json FocusRecord::ToJson() const {
    return Json{{"uuid", UUID},
                {"sessionUuid", SessionUUID},
                {"taskUuid", TaskUUID},
                {"startedAt", StartedAt.RFC3339Nano()},
                {"endedAt", EndedAt.RFC3339Nano()},
                {"milliseconds", Milliseconds},
                {"status", Status}};
}

const db::Table& FocusRecordsTable() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const db::Table t{"local_focus_records",
                             {Col("uuid", "varchar(36)", db::IndexKind::None, true),
                              Col("scope", "varchar(64)", db::IndexKind::Plain),
                              Col("session_uuid", "varchar(36)", db::IndexKind::Plain),
                              Col("task_uuid", "varchar(36)", db::IndexKind::Plain), Col("started_at", "datetime"),
                              Col("ended_at", "datetime"), Col("milliseconds", "integer"), Col("status", "text")}};
    return t;
}

// dueDate is left out when empty, while the three times are written in every case. A task that
// comes from GetFocusTaskChoices has only id, uuid and content filled in, and its other fields go
// out with their defaults.
Json AccountStatisticsTodo::ToJson() const {
    Json j = Json::object();
    j["completionTimeUnknown"] = CompletionTimeUnknown;
    j["priority"] = Priority;
    if (!DueDate.empty()) j["dueDate"] = DueDate;
    j["id"] = ID;
    j["uuid"] = UUID;
    j["content"] = Content;
    j["projectUuid"] = ProjectUUID;
    j["projectName"] = ProjectName;
    j["updatedAt"] = UpdatedAt;
    j["archivedAt"] = model::TimeJson(ArchivedAt);
    j["due"] = model::TimeJson(Due);
    j["doneAt"] = model::TimeJson(DoneAt);
    j["isDone"] = IsDone;
    return j;
}

Json FocusTimerState::ToJson() const {
    return Json{{"sessionUuid", SessionUUID}, {"taskUuid", TaskUUID}, {"totalSeconds", TotalSeconds},
                {"remainingSeconds", RemainingSeconds}, {"running", Running}, {"paused", Paused},
                {"reason", Reason}};
}

FocusTimer::FocusTimer(FocusDeps deps) : deps_(std::move(deps)) {}

// The tick thread uses this object, and destroying a std::thread that is still joinable would
// terminate the program.
FocusTimer::~FocusTimer() { StopTick(); }

// A second call returns ok and ignores its arguments. If the transaction fails nothing has been
// set, so the call can be repeated.
Status FocusTimer::initFocus(std::shared_ptr<db::DB> db, platform::desktop::Application* app, FocusClock clock, bool tick) {
    if (initialized_) return ok();
    if (!db) return fail("database is not initialized");
    auto st = db->WriteTx([](db::Tx& tx) -> Status {
        if (auto m = db::Migrate(tx, FocusRecordsTable()); !m) return m;
        // Rows a run that did not shut down cleanly left "running" never count as running.
        auto n = tx.Exec("UPDATE local_focus_records SET status = ? WHERE status = ?",
                         {std::string(kFocusInterrupted), std::string(kFocusRunning)});
        if (!n) return fail(n.error());
        return ok();
    });
    if (!st) return st;
    {
        // now_ is read under mu_ everywhere else, so it is set under it too.
        std::lock_guard lk(mu_);
        now_ = std::move(clock);
    }
    db_ = std::move(db);
    app_ = app;
    // Set before the thread starts, because focusTick returns at once while it is false.
    initialized_ = true;
    if (app != nullptr) {
        // The callback holds a plain pointer to this timer, which therefore has to live until the
        // application has shut down.
        app->OnShutdown([this] { Shutdown(); });
        // Without an application no thread starts, whatever tick says. With tick false the caller
        // moves time forward by calling focusTick itself.
        if (tick)
            tick_ = std::thread([this] {
                std::unique_lock lk(tick_mu_);
                // wait_for returns the value of the predicate: true ends the loop, false means
                // that a second passed without a stop. The lock is released during the tick so
                // that StopTick can set its flag without waiting for database work.
                while (!tick_cv_.wait_for(lk, 1s, [this] { return tick_stop_; })) {
                    lk.unlock();
                    focusTick();
                    lk.lock();
                }
            });
    }
    return ok();
}

// May run twice, from Shutdown and again from the destructor; the second time there is nothing
// left to join. The flag is set under the mutex so that the thread cannot miss the wake-up between
// checking it and going to sleep. The tick thread itself must not call this, as it would wait for
// its own end.
void FocusTimer::StopTick() {
    {
        std::lock_guard lk(tick_mu_);
        tick_stop_ = true;
    }
    tick_cv_.notify_all();
    if (tick_.joinable()) tick_.join();
}

// The thread is joined before mu_ is taken, because a running tick needs that lock and the two
// would otherwise wait for each other. Advancing before the save counts the time since the last
// tick.
void FocusTimer::Shutdown() {
    StopTick();  // a tick already running finishes first
    std::lock_guard lk(mu_);
    focusAdvanceLocked();
    (void)focusSaveLocked(kFocusStopped);
    closed_ = true;
    state_.Running = false;
}

Status FocusTimer::focusReady() {
    // The check from outside is optional, and its error takes precedence over the one about
    // initialization.
    if (deps_.ready)
        if (auto st = deps_.ready(); !st) return st;
    if (!initialized_) return fail("focus timer is not initialized");
    return ok();
}

// Writes the whole open row under its uuid, so the tick can repeat this each second and update one
// row. Without an open row it does nothing and reports ok. The caller holds mu_.
Status FocusTimer::focusSaveLocked(std::string_view status) {
    if (!record_) return ok();
    record_->Status = std::string(status);
    return db_->WriteTx([&](db::Tx& tx) -> Status {
        auto n = tx.Exec(fmt::format("INSERT INTO local_focus_records ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT "
                                     "(uuid) DO UPDATE SET scope = excluded.scope, session_uuid = excluded.session_uuid, "
                                     "task_uuid = excluded.task_uuid, started_at = excluded.started_at, ended_at = "
                                     "excluded.ended_at, milliseconds = excluded.milliseconds, status = excluded.status",
                                     kRecordColumns),
                         RecordValues(*record_));
        if (!n) return fail(n.error());
        return ok();
    });
}

// A plain INSERT, so a uuid that already exists is an error here, where focusSaveLocked would
// overwrite the row.
Status FocusTimer::InsertSegment(const FocusRecord& r) {
    return db_->WriteTx([&](db::Tx& tx) -> Status {
        auto n = tx.Exec(fmt::format("INSERT INTO local_focus_records ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", kRecordColumns),
                         RecordValues(r));
        if (!n) return fail(n.error());
        return ok();
    });
}

// Returns true if the session was dropped because the scope is no longer the one it started under.
// The row is saved before it is cleared and still carries the old scope, so the time stays with
// its owner. Time since the last advance is not added. Without a session there is nothing to
// compare.
bool FocusTimer::focusBoundaryLocked() {
    if (state_.SessionUUID.empty()) return false;
    std::string current = deps_.scope ? deps_.scope() : std::string();
    if (current == scope_) return false;
    (void)focusSaveLocked(kFocusInterrupted);
    state_ = {};
    record_.reset();
    emitFocusLocked();
    return true;
}

// Counts the time since last_ while the timer runs and saves the open row. The caller holds mu_,
// and a running timer has an open record_.
void FocusTimer::focusAdvanceLocked() {
    if (!state_.Running) return;
    FocusInstant now = now_();
    // Measured on the wall clock, because a monotonic clock may stand still while the machine
    // sleeps and would then hide the gap.
    std::chrono::nanoseconds gap = now.wall.Sub(last_.wall);
    if (gap < 0ns || gap > kFocusMaxGap) {
        // A clock jump or a suspended process: the gap is not counted.
        state_.Running = false;
        state_.Paused = true;
        state_.Reason = std::string(kFocusInterrupted);
        (void)focusSaveLocked(kFocusInterrupted);
        last_ = now;
        return;
    }
    std::chrono::nanoseconds elapsed = Between(now, last_);
    // If the monotonic reading is out of range, the wall gap, which has just been checked, takes
    // its place.
    if (elapsed < 0ns || elapsed > kFocusMaxGap) elapsed = gap;
    // Caps the last step at what is left: with 0.4 s remaining and 1 s elapsed, 0.4 s is counted
    // and the end time lies 0.4 s after last_, not at the moment of the late tick.
    elapsed = std::min(elapsed, remaining_);
    remaining_ -= elapsed;
    FocusInstant ended = Plus(last_, elapsed);
    record_->EndedAt = ended.wall;
    // Taken from the start of the segment instead of adding up the steps, so that rounding down to
    // milliseconds does not build up from tick to tick.
    record_->Milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(Between(ended, segment_start_)).count();
    last_ = now;
    // Rounds up to whole seconds: with 1.2 s left, (1200000000 + 999999999) / 1000000000 gives 2.
    // Zero therefore appears only when the time has run out.
    state_.RemainingSeconds = remaining_ > 0ns ? (remaining_.count() + 999'999'999) / 1'000'000'000 : 0;
    Status saved;
    if (remaining_ <= 0ns) {
        state_.Running = false;
        state_.Paused = false;
        state_.Reason = std::string(kFocusCompleted);
        saved = focusSaveLocked(kFocusCompleted);
    } else {
        saved = focusSaveLocked(kFocusRunning);
    }
    // A failed write halts the countdown instead of counting time that is not stored. The counted
    // time stays in record_, and a resume first tries to save it again.
    if (!saved) {
        state_.Running = false;
        state_.Paused = true;
        state_.Reason = "storage";
    }
}

void FocusTimer::emitFocusLocked() {
    if (app_ != nullptr) app_->Emit("pro:focus-state", state_.ToJson());
}

// A scope change is handled first and emits its own cleared state. While no countdown runs, a tick
// emits nothing.
void FocusTimer::focusTick() {
    if (!initialized_) return;
    std::lock_guard lk(mu_);
    if (closed_ || focusBoundaryLocked()) return;
    if (state_.Running) {
        focusAdvanceLocked();
        emitFocusLocked();
    }
}

Status FocusTimer::validateFocusTask(const std::string& scope, std::string_view task_uuid) {
    return db_->ReadTx([&](db::Tx& tx) {
        // Only the existence of the row matters, so the callback reads nothing from it. The shared
        // condition ends inside its WHERE clause, which lets the uuid test be appended, and the
        // scope has to be the first parameter.
        return tx.QueryRow(fmt::format("SELECT todos.id {} AND todos.uuid = ? ORDER BY todos.id LIMIT 1", kOpenOwnedTasks),
                           {scope, std::string(task_uuid)}, [](const db::Row&) { return ok(); });
    });
}

// Ends the session in progress and begins a new one of 1 to kMaxFocusSeconds seconds; an empty
// task uuid means no task. The scope is read before the lock is taken and compared twice later on,
// because the account may change while the database is being used.
Result<FocusTimerState> FocusTimer::StartFocusTimer(int64_t seconds, std::string_view task_uuid) {
    if (auto st = focusReady(); !st) return fail(st.error());
    if (seconds < 1 || seconds > kMaxFocusSeconds) return fail("invalid focus duration");
    auto scope_of = [this] { return deps_.scope ? deps_.scope() : std::string(); };
    std::string scope = scope_of();
    if (!task_uuid.empty())
        if (auto st = validateFocusTask(scope, task_uuid); !st) return fail(st.error());

    std::lock_guard lk(mu_);
    focusBoundaryLocked();
    // Credits the old session with the time up to now before its row is closed.
    focusAdvanceLocked();
    if (auto st = focusSaveLocked(kFocusStopped); !st) return fail(st.error());  // the session in progress ends
    if (scope_of() != scope) return fail("account changed");

    FocusInstant now = now_();
    FocusRecord rec;
    rec.UUID = utils::GenUUID();
    rec.Scope = scope;
    rec.SessionUUID = utils::GenUUID();
    rec.TaskUUID = std::string(task_uuid);
    rec.StartedAt = rec.EndedAt = now.wall;
    rec.Status = std::string(kFocusRunning);
    if (auto st = InsertSegment(rec); !st) return fail(st.error());
    // The account may have changed during the insert. The new row is then deleted again, and the
    // members below are not touched.
    if (scope_of() != scope) {
        (void)db_->WriteTx([&](db::Tx& tx) -> Status {
            auto n = tx.Exec("DELETE FROM local_focus_records WHERE uuid = ?", {rec.UUID});
            if (!n) return fail(n.error());
            return ok();
        });
        return fail("account changed");
    }
    scope_ = scope;
    segment_start_ = now;
    last_ = now;
    remaining_ = std::chrono::seconds(seconds);
    state_ = FocusTimerState{rec.SessionUUID, rec.TaskUUID, seconds, seconds, true, false, ""};
    // Moved only now, because state_ has just copied its ids from rec.
    record_ = std::move(rec);
    emitFocusLocked();
    return state_;
}

// An action that does not fit the current state, such as resuming a running timer, returns the
// state unchanged and emits nothing. An unknown action is refused before any time is counted.
Result<FocusTimerState> FocusTimer::ControlFocusTimer(std::string_view action) {
    if (auto st = focusReady(); !st) return fail(st.error());
    std::lock_guard lk(mu_);
    focusBoundaryLocked();
    if (action != "pause" && action != "resume" && action != "stop") return fail("invalid timer action");
    focusAdvanceLocked();
    if (action == "pause") {
        if (!state_.Running && !state_.Paused) return state_;
        if (auto st = focusSaveLocked(kFocusPaused); !st) return fail(st.error());
        state_.Running = false;
        state_.Paused = remaining_ > 0ns;
        state_.Reason = std::string(kFocusPaused);
    } else if (action == "resume") {
        if (!state_.Paused) return state_;
        if (auto st = focusSaveLocked(kFocusPaused); !st) return fail(st.error());
        FocusInstant now = now_();
        // A resumed session gets a new row with the old session id, so the pause falls between two
        // rows and is not part of either.
        FocusRecord rec;
        rec.UUID = utils::GenUUID();
        rec.Scope = scope_;
        rec.SessionUUID = state_.SessionUUID;
        rec.TaskUUID = state_.TaskUUID;
        rec.StartedAt = rec.EndedAt = now.wall;
        rec.Status = std::string(kFocusRunning);
        if (auto st = InsertSegment(rec); !st) return fail(st.error());
        record_ = std::move(rec);
        // Both marks move to the present. Otherwise the pause would be counted as focus time, or
        // be taken for a clock jump at the next tick.
        segment_start_ = now;
        last_ = now;
        state_.Running = true;
        state_.Paused = false;
        state_.Reason.clear();
    } else {
        if (auto st = focusSaveLocked(kFocusStopped); !st) return fail(st.error());
        state_ = {};
        record_.reset();
        remaining_ = 0ns;
    }
    emitFocusLocked();
    return state_;
}

// Does not advance the clock, so the remaining time is that of the last tick or command.
Result<FocusTimerState> FocusTimer::GetFocusTimerState() {
    if (auto st = focusReady(); !st) return fail(st.error());
    std::lock_guard lk(mu_);
    focusBoundaryLocked();
    return state_;
}

Result<std::vector<FocusRecord>> FocusTimer::GetAccountFocusRecords() {
    if (auto st = focusReady(); !st) return fail(st.error());
    std::string scope = deps_.scope ? deps_.scope() : std::string();
    if (scope.empty()) return fail("sign in to view focus history");
    Time since;
    {
        // The lock is needed only for reading now_; the query below runs without it.
        std::lock_guard lk(mu_);
        since = now_().wall.Add(-48h);
    }
    std::vector<FocusRecord> out;
    auto st = db_->ReadTx([&](db::Tx& tx) {
        // Rows with no counted time, such as a segment that has just begun, are left out.
        // julianday compares the times as moments and not as text, and the text order settles
        // ties.
        return tx.Query(fmt::format("SELECT {} FROM local_focus_records WHERE scope = ? AND milliseconds > 0 AND "
                                    "julianday(ended_at) >= julianday(?) ORDER BY julianday(started_at) DESC, "
                                    "started_at DESC",
                                    kRecordColumns),
                        {scope, since}, [&](const db::Row& r) -> Status {
                            auto rec = ScanRecord(r);
                            if (!rec) return fail(rec.error());
                            out.push_back(std::move(*rec));
                            return ok();
                        });
    });
    if (!st) return fail(st.error());
    // The rows belong to the scope read at the start. If the account changed during the query,
    // they are withheld from the new one.
    if ((deps_.scope ? deps_.scope() : std::string()) != scope) return fail("account changed");
    return out;
}

// Unlike the history, this accepts an empty scope and then lists the open tasks stored under the
// empty owner.
Result<std::vector<AccountStatisticsTodo>> FocusTimer::GetFocusTaskChoices() {
    if (auto st = focusReady(); !st) return fail(st.error());
    std::string scope = deps_.scope ? deps_.scope() : std::string();
    std::vector<AccountStatisticsTodo> out;
    auto st = db_->ReadTx([&](db::Tx& tx) {
        return tx.Query(fmt::format("SELECT todos.id, todos.uuid, todos.content {} ORDER BY todos.id", kOpenOwnedTasks),
                        {scope}, [&](const db::Row& r) -> Status {
                            AccountStatisticsTodo t;
                            KYV_TRY(db::Scan(r, t.ID, t.UUID, t.Content));
                            out.push_back(std::move(t));
                            return ok();
                        });
    });
    if (!st) return fail(st.error());
    if ((deps_.scope ? deps_.scope() : std::string()) != scope) return fail("account changed");
    return out;
}

std::vector<platform::desktop::BoundMethod> FocusMethods(FocusTimer& t) {
    using platform::desktop::Method;
    // The names are the ones the page calls. The methods act on t itself, which therefore has to
    // outlive the service they are bound to.
    return {
        Method("StartFocusTimer", t, &FocusTimer::StartFocusTimer),
        Method("ControlFocusTimer", t, &FocusTimer::ControlFocusTimer),
        Method("GetFocusTimerState", t, &FocusTimer::GetFocusTimerState),
        Method("GetAccountFocusRecords", t, &FocusTimer::GetAccountFocusRecords),
        Method("GetFocusTaskChoices", t, &FocusTimer::GetFocusTaskChoices),
    };
}

}  // namespace kyv::todo::pro::focus
