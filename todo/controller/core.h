#pragma once
// The shared core of the task API: the database, the clock, the two scope filters and the
// attachments folder, with the rules every area applies (the owner user name, the revision clock,
// the response form of a task, task ids as text).
//
// The Controller (controller.h) is made of areas, each a header and a class over this core.
// A write runs in one SQLite transaction (or one statement) and takes no lock of its own; every
// update of a task row stamps `updated_at` through WithTaskRevision (strictly later than the row's
// previous value, by at least 1 ns), and a write that carries a revision token fails with a text
// containing "task changed" when the row has moved on.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/time.h"
#include "todo/db/db.h"
#include "todo/model/model.h"

namespace kyv::todo::controller {

// The owner user name of every task row the task manager writes.
inline constexpr std::string_view kLocalUser = "local";

// A query filter: narrows a query of `todos` by a condition, evaluated at each use.
using QueryFilter = std::function<db::Condition()>;
// The filter that admits no task: the extension's start-up narrows both scopes to it until the
// ownership filters are installed.
QueryFilter MatchNoTask();

// ---- revision clock (the records' own, shared with sync) ----
using model::NextTaskRevision;
using model::WithTaskRevision;

// ---- records out ----
model::TodoResponse TodoResponseOf(const model::Zido& todo, const Time& now);
// The same, taking the task's texts instead of copying them.
model::TodoResponse TodoResponseOf(model::Zido&& todo, const Time& now);
// "^[A-Za-z0-9][A-Za-z0-9._-]*$"
bool IsAttachmentName(std::string_view name);
// Image content type to file extension ("image/png" -> "png"); empty when not accepted.
std::string_view ImageExtension(std::string_view content_type);

// A strictly parsed task id (digits only, fits in 64 bits); nullopt finds no task. A method that
// names a task takes its id as decimal text, and anything else finds no task ("record not found").
std::optional<int64_t> ParseTaskID(std::string_view id);

class Core {
public:
    Core(std::shared_ptr<db::DB> db, Clock* clock);

    db::DB* database() const { return db_.get(); }
    Clock& clock() const { return *clock_; }

    // Filters applied by MaterialQuery (materials, subtasks, status changes, daily brief) and by
    // the reminder lookups. Both start empty (every task of user "local" matches); only the
    // extension's start-up narrows them.
    void SetMaterialScope(QueryFilter f);
    void SetReminderScope(QueryFilter f);
    // The material scope: username "local", not deleted, and the MaterialScope filter, as a
    // condition on `todos` (usable as a WHERE clause fragment).
    db::Condition MaterialQuery() const;
    db::Condition ReminderQuery() const;
    // The ReminderScope filter's own condition ("1" while there is none), for the reminder
    // lookups that do not also ask for the owner user name.
    db::Condition ReminderFilter() const;

    // ---- attachment files of task images ----
    // The attachments folder in the data folder (created on demand).
    Result<std::string> AttachmentsDir() const;
    // Deletes an attachment file unless a task row still names it (under the image lock).
    void removeImageFile(std::string_view name);
    // The same, for a caller that holds the image lock.
    void removeUnreferencedImage(std::string_view name);
    // The image names of every live task row.
    Result<std::set<std::string>> ReferencedImageNames();
    // One process-wide lock around deleting unreferenced files and the image-carrying task writes.
    static std::mutex& ImageLock();

private:
    QueryFilter filter(const QueryFilter& f) const;  // a copy, taken under the lock

    std::shared_ptr<db::DB> db_;
    Clock* clock_;
    mutable std::mutex mu_;  // guards the filters
    QueryFilter material_scope_;
    QueryFilter reminder_scope_;
};

}  // namespace kyv::todo::controller
