#pragma once
// The focus timer: one countdown for the process, advanced once a second, kept as one row per
// running stretch ("segment") in local_focus_records and sent to the page as "pro:focus-state"
// after every change. A session belongs to the account scope that was current when it started and
// is cut off when the signed-in account changes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "platform/desktop/application.h"
#include "todo/db/db.h"
#include "todo/db/schema.h"
#include "todo/pro/service/lifecycle.h"

namespace kyv::todo::pro::focus {

// A clock reading: the wall time, and a monotonic reading where the clock has one.
struct FocusInstant {
    Time wall;
    std::optional<std::chrono::nanoseconds> mono;
};
using FocusClock = std::function<FocusInstant()>;
// The local wall time with the steady clock's reading.
FocusInstant SystemFocusNow();

inline constexpr std::string_view kFocusRunning = "running", kFocusPaused = "paused", kFocusCompleted = "completed",
                                  kFocusInterrupted = "interrupted", kFocusStopped = "stopped";
inline constexpr int64_t kMaxFocusSeconds = 86400;
// A longer gap between two readings is not counted: the session is interrupted.
inline constexpr std::chrono::nanoseconds kFocusMaxGap = std::chrono::seconds(3);

// One segment of a session, a row of local_focus_records.
struct FocusRecord {
    std::string UUID, Scope, SessionUUID, TaskUUID;
    Time StartedAt, EndedAt;
    int64_t Milliseconds = 0;
    std::string Status;
    Json ToJson() const;  // without the scope
};
const db::Table& FocusRecordsTable();

struct FocusTimerState {
    std::string SessionUUID, TaskUUID;
    int64_t TotalSeconds = 0, RemainingSeconds = 0;
    bool Running = false, Paused = false;
    std::string Reason;  // "", "paused", "completed", "interrupted" or "storage"
    Json ToJson() const;
    bool operator==(const FocusTimerState&) const = default;
};

// A task as the statistics page sees it; the timer's choices fill only ID, UUID and Content.
struct AccountStatisticsTodo {
    bool CompletionTimeUnknown = false;
    int64_t Priority = 0;
    std::string DueDate;
    uint64_t ID = 0;
    std::string UUID, Content, ProjectUUID, ProjectName;
    std::string UpdatedAt;  // the revision token
    std::optional<Time> ArchivedAt, Due, DoneAt;
    bool IsDone = false;
    Json ToJson() const;
};

// What the timer needs of the service around it.
struct FocusDeps {
    // The service's readiness: "pro service is not initialized" until it is attached.
    std::function<Status()> ready;
    // The data scope of the signed-in account; "" when nobody is signed in.
    std::function<std::string()> scope;
    // What Start sets the timer up on.
    std::shared_ptr<db::DB> db;
    platform::desktop::Application* app = nullptr;
};

class FocusTimer final : public Lifecycle {
public:
    explicit FocusTimer(FocusDeps deps);
    ~FocusTimer() override;
    FocusTimer(const FocusTimer&) = delete;
    FocusTimer& operator=(const FocusTimer&) = delete;

    // Set-up, once, on the database: migrates the table, turns rows a previous run left "running"
    // into "interrupted" and makes the runtime. With an application it also registers the
    // shutdown hook and starts the 1 s tick (unless `tick` is false, for tests that tick by hand).
    Status initFocus(std::shared_ptr<db::DB> db, platform::desktop::Application* app, FocusClock clock = SystemFocusNow,
                     bool tick = true);
    Status Start() override { return initFocus(deps_.db, deps_.app); }

    Result<FocusTimerState> StartFocusTimer(int64_t seconds, std::string_view task_uuid);
    Result<FocusTimerState> ControlFocusTimer(std::string_view action);
    Result<FocusTimerState> GetFocusTimerState();
    Result<std::vector<FocusRecord>> GetAccountFocusRecords();
    Result<std::vector<AccountStatisticsTodo>> GetFocusTaskChoices();

    // One tick: advances a running timer, saves its segment and tells the page.
    void focusTick();
    // The shutdown hook: stops the tick, counts the last stretch and saves the segment "stopped".
    void Shutdown();

private:
    Status focusReady();
    Status focusSaveLocked(std::string_view status);
    bool focusBoundaryLocked();
    void focusAdvanceLocked();
    void emitFocusLocked();
    Status validateFocusTask(const std::string& scope, std::string_view task_uuid);
    Status InsertSegment(const FocusRecord& r);
    void StopTick();

    FocusDeps deps_;
    std::shared_ptr<db::DB> db_;  // set once by initFocus
    std::atomic<bool> initialized_{false};
    platform::desktop::Application* app_ = nullptr;  // set once by initFocus

    std::mutex mu_;  // guards everything below
    bool closed_ = false;
    FocusClock now_;
    FocusTimerState state_;
    std::string scope_;
    std::chrono::nanoseconds remaining_{0};
    FocusInstant last_;
    std::optional<FocusRecord> record_;
    FocusInstant segment_start_;  // the reading the current segment started at

    std::mutex tick_mu_;
    std::condition_variable tick_cv_;
    bool tick_stop_ = false;
    std::thread tick_;
};

// The timer's bound methods, for ProService's bound service; `t` must outlive them.
std::vector<platform::desktop::BoundMethod> FocusMethods(FocusTimer& t);

}  // namespace kyv::todo::pro::focus
