#pragma once
// Reminder delivery: the device's reminder preferences, the ledger of deliveries and the engine
// that finds due reminders and hands them to a sender, at most once per task and reminder instant.
//
// Ledger states per delivery key: "new" (memory only) -> "dispatching" (recorded before the
// sender is called) -> "sent", "unknown" (the sender timed out: it may have shown it) or "failed"
// (retried after min(attempts, 15) minutes). "sent", "unknown" and a "dispatching" row left by a
// crash are final, so a restart never sends a reminder twice.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time.h"
#include "todo/db/db.h"
#include "todo/model/model.h"

namespace kyv::todo::reminders {

inline constexpr char kDatabaseUnavailable[] = "database unavailable";
inline constexpr char kInvalidLanguage[] = "invalid reminder language";
inline constexpr char kNativeUnavailable[] = "native reminder notifications unavailable";

// Row 1 of task_reminder_device_settings.
struct Preferences {
    uint64_t ID = 1;
    bool Enabled = true;
    std::string Language = "zh";  // "zh" or "en"
};

// A row of task_reminder_deliveries.
struct Delivery {
    std::string Key;
    std::string UUID;
    Time At;
    std::string State;
    int64_t Attempts = 0;
    Time RetryAt;
    Time UpdatedAt;
};

// What one step hands to the sender.
struct Notice {
    std::string ID;                  // "todo-reminder-" and 32 hex digits
    std::vector<model::Zido> Tasks;  // freshly read, ascending id
    bool Missed = false;             // one of them more than 60 s overdue
};

using Sender = std::function<Status(const Notice&)>;
// Narrows a task query by a condition on `todos`, evaluated at each use.
using Filter = std::function<db::Condition()>;

// Creates both tables and the default preferences row {1, true, "zh"}; an existing row keeps its
// values.
Status Initialize(db::DB* db);
// Row 1; the not-found error when it is missing.
Result<Preferences> GetPreferences(db::DB* db);
// Saves the whole row as id 1; the language must be exactly "zh" or "en".
Status SetPreferences(db::DB* db, Preferences p);
// Changes only the language of row 1 (no row: nothing changes).
Status SetLanguage(db::DB* db, std::string_view language);

// The delivery key: hex SHA-256 of "<uuid>|<instant in UTC, RFC 3339, up to 9 digits>".
std::string Key(const Time& at, const model::Zido& task);

// The candidate query of a step, narrowed by `filter`: the open, unarchived tasks with a reminder,
// ascending id, with (`ledger`) each ledger row of the task's uuid. One indexed read, whatever the
// number of other tasks.
db::Condition CandidateQuery(const db::Condition& filter, bool ledger);

// Reminder instants by the columns they are worked out from (reminder, due date, due time), so a
// step parses only the reminders that changed since the one before. Not for concurrent use.
class Instants {
public:
    struct Entry {
        Result<Time> at;
        std::string text;  // the instant as stored in the ledger
    };
    const Entry& Of(std::string_view reminder, std::string_view due_date, std::optional<std::string_view> due);
    // Forgets what the step now ending did not ask for.
    void EndStep();

private:
    std::unordered_map<std::string, Entry> used_, kept_;
    std::string key_;
};

class Engine {
public:
    // `send` and `filter` may be empty. `clock` gives the step times of Run.
    Engine(db::DB* db, Sender send, Filter filter, Clock* clock = &SystemClock::instance(),
           std::chrono::nanoseconds interval = std::chrono::seconds(10));

    // The candidates whose reminder instant is not after `now`, ascending id. Reads only.
    Result<std::vector<model::Zido>> Due(const Time& now);
    // One delivery pass at `now`; steps of one engine never overlap.
    Status Step(const Time& now);
    // Steps at once and then on every tick until the context ends; a failed step goes to
    // `on_error` (may be empty) and the loop goes on.
    void Run(const Context& ctx, const std::function<void(const Error&)>& on_error);

private:
    // The filter's condition at this moment ("1" without one).
    db::Condition filter() const;
    // One pass; `ctx` (may be null) cuts the read of the candidates short once it ends.
    Status Deliver(const Time& now, const Context* ctx);

    db::DB* db_;
    Sender send_;
    Filter filter_;
    Clock* clock_;
    std::chrono::nanoseconds interval_;
    std::mutex mu_;
    Instants instants_;  // guarded by mu_
};

}  // namespace kyv::todo::reminders
