#pragma once
// Task and project records, the values stored as JSON inside a task row, and the rules that
// belong to the records themselves (date, deadline, material and reminder validation).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace kyv::todo::model {

// One material of a task, an element of the JSON list in `materials`.
struct TaskMaterial {
    std::string ID;
    std::string Text;
    std::optional<std::vector<std::string>> Images;  // absent: JSON null
    Time CreatedAt;

    Json ToJson() const;
    static Result<TaskMaterial> FromJson(const Json& j);
};

// The one reminder of a task, stored as JSON text in `reminder`.
struct TaskReminder {
    std::string Kind;  // "absolute" or "deadline"
    std::optional<Time> At;
    int64_t OffsetMinutes = 0;
    std::string Clock;  // HH:MM
    std::string Zone;   // IANA zone name

    Json ToJson() const;
    std::string ToText() const;  // the stored JSON text
    // Unknown members are dropped.
    static Result<TaskReminder> FromJson(const Json& j);

    // The reminder instant in UTC for a task with date-only deadline `due_date` and timed deadline
    // `due`.
    Result<Time> Resolve(std::string_view due_date, const std::optional<Time>& due) const;
};

// `Resolve` of an optional reminder: an absent one yields the zero time and no error.
Result<Time> Resolve(const std::optional<TaskReminder>& r, std::string_view due_date, const std::optional<Time>& due);

// The leading fields of a task row, which its response shares in the same order.
struct TodoLeadingFields {
    int64_t SubtaskOrder = 0;
    std::optional<std::vector<TaskMaterial>> Materials;
    bool CompletionTimeUnknown = false;
    std::optional<TaskReminder> Reminder;
    std::string FocusDate;
    int64_t FocusOrder = 0;
    std::string DueDate;
    std::string PlannedDate;
    std::optional<Time> ArchivedAt;
    std::string ProjectUUID;
    std::string ParentUUID;
};

// One task: a row of `todos`. Fields in column order.
struct Zido : TodoLeadingFields {
    // common fields
    uint64_t ID = 0;
    Time CreatedAt;
    Time UpdatedAt;
    std::optional<Time> DeletedAt;

    std::optional<Time> Due;
    int64_t Priority = 0;
    std::optional<uint64_t> ParentID;
    std::string Content;
    std::optional<Time> DoneAt;
    std::string UUID;
    bool IsOnlyLocal = false;
    std::string Username;
    std::optional<std::vector<std::string>> Images;

    bool IsDone() const { return DoneAt.has_value() || CompletionTimeUnknown; }
    bool IsExpired(const Time& now) const;
    bool IsExpired() const;  // at the current local time

    // A reminder that no longer resolves to an instant strictly after `now` is removed.
    void ReopenReminder(const Time& now);
    // Re-fits a "deadline" reminder to the task's current deadline, or removes it.
    void RefreshReminderAfterDeadlineChange(const Time& now);
    // Blanks the row for deletion, keeping ID, the time stamps, UUID, IsOnlyLocal and Username.
    void ClearForDeletion();

    // The record's own JSON form (keys in declaration order).
    Json ToJson() const;
    // Reads a draft by the JSON keys; keys that name no field are ignored. A JSON null leaves the
    // field at its zero value.
    static Result<Zido> FromJson(const Json& j);
};

// One project: a row of `projects`.
struct Project {
    uint64_t ID = 0;
    Time CreatedAt;
    Time UpdatedAt;
    std::optional<Time> DeletedAt;
    std::string UUID;
    std::string Name;
    std::string Goal;
    int64_t SortOrder = 0;
    std::optional<Time> ArchivedAt;
    bool Pending = false;
};

// A task as the task API hands it out.
struct TodoResponse : TodoLeadingFields {
    std::string UpdatedAt;  // the revision token
    std::optional<Time> Due;
    int64_t Priority = 0;
    std::optional<uint64_t> ParentID;
    std::optional<Time> DoneAt;
    uint64_t ID = 0;
    std::string Content;
    bool IsDone = false;
    bool IsExpired = false;
    std::string CreatedAt;  // YYYY-MM-DD HH:MM:SS in the stored offset
    std::string UUID;
    std::vector<std::string> Images;

    Json ToJson() const;
    // Appends the text json::Write(ToJson()) gives, without building the value.
    void AppendJson(std::string& out) const;
};

// Validators; each returns the exact error text the callers and the web UI rely on.
Status ValidatePlannedDate(std::string_view date);
Status ValidateDeadline(std::string_view due_date, const std::optional<Time>& due);
bool DeadlineExpired(std::string_view due_date, const std::optional<Time>& due, const Time& now);
Status ValidateMaterials(const std::vector<TaskMaterial>& materials, const std::vector<std::string>& images);
// A project's name (1 to 100 code points, not blank) and goal (at most 2000).
Status ValidateProjectText(std::string_view name, std::string_view goal);

// ---- revision clock: every write of a task row stamps `updated_at` through it ----
// `candidate` when strictly later than `previous`, else `previous` plus 1 ns.
Time NextTaskRevision(const Time& previous, const Time& candidate);
// The revision a write of a row whose revision is `previous` stamps, read once from `clock`.
Time WithTaskRevision(Clock& clock, const Time& previous);

// A zone name from outside passes this before any lookup, so it can never become a path.
bool IsSafeZoneName(std::string_view name);

// The reader errors of record fields: "json: cannot unmarshal <kind> into field "<key>" of type <want>".
const char* JsonKindName(const Json& v);
Error UnmarshalTypeError(const Json& v, std::string_view key, std::string_view want);
// Typed readers of record members with those errors.
inline constexpr json::FieldReader kFields{&UnmarshalTypeError};

// RFC 3339 with up to nine fractional digits in the value's own offset, or null.
Json TimeJson(const std::optional<Time>& t);

}  // namespace kyv::todo::model
