#pragma once
// The task API: every read and write of tasks and projects goes through the Controller.
//
// Writes run in one SQLite transaction (or one statement) and take no lock of their own; every
// update of a task row stamps `updated_at` through the revision clock (strictly later than the
// row's previous value, by at least 1 ns), and writes that carry a revision token fail with a
// text containing "task changed" when the row has moved on.
//
// Areas live in separate files: tasks.cpp (task writes and reads), projects.cpp, revision.cpp,
// response.cpp, images.cpp; rows.h holds the row mapping and task lookups every area shares, and
// controller_bindings.cpp the web UI's view of the methods. A new area adds its own .cpp, declares
// its methods here and binds them there. A method that names a task takes its id as decimal text;
// anything else finds no task ("record not found").
//
// Every insert of a task row goes through CreateTodoRecord (and so through db::Tx::Insert and its
// insert hooks); every update of one stamps WithTaskRevision(clock, previous updated_at).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "todo/db/db.h"
#include "todo/model/model.h"

namespace kyv::controller {

// The owner user name of every task row the task manager writes.
inline constexpr std::string_view kLocalUser = "local";

// A query filter: narrows a query of `todos` by a condition, evaluated at each use.
using QueryFilter = std::function<db::Condition()>;
// The filter that admits no task: the start state of the reminder and material scopes.
QueryFilter MatchNoTask();

// ---- revision clock ----
// `candidate` when strictly later than `previous`, else `previous` plus 1 ns.
Time NextTaskRevision(const Time& previous, const Time& candidate);
// The revision a write of a row whose revision is `previous` stamps, read once from `clock`.
Time WithTaskRevision(Clock& clock, const Time& previous);

// ---- records out ----
model::TodoResponse TodoResponseOf(const model::Zido& todo, const Time& now);
// "^[A-Za-z0-9][A-Za-z0-9._-]*$"
bool IsAttachmentName(std::string_view name);
// Image content type to file extension ("image/png" -> "png"); empty when not accepted.
std::string_view ImageExtension(std::string_view content_type);

// The project as the web UI sees it.
struct ProjectView {
    uint64_t ID = 0;
    std::string UUID, Name, Goal;
    int64_t SortOrder = 0;
    bool Archived = false, Pending = false;
    std::string UpdatedAt;
    Json ToJson() const;
};
struct ProjectSnapshot {
    ProjectView Project;
    std::vector<model::TodoResponse> Tasks;
    Json ToJson() const;
};
ProjectView ProjectResponse(const model::Project& p);

// ---- rules shared with other subsystems ----
Status ValidateProjectText(std::string_view name, std::string_view goal);
// The gate of every operation that puts a task into a project; "" passes.
Status ActiveProject(db::Tx& tx, std::string_view project_uuid);
// Field checks of a new task (run by CreateTodoRecord).
Status ValidateTodoFields(db::Tx& tx, const model::Zido& todo);
// Parent and project links of a new task; may change them.
Status PrepareTodoProject(db::Tx& tx, model::Zido& todo);
// The one function through which every new task row is inserted: in its own transaction on `db`,
// or nested (a savepoint) in `tx`. Stamps created_at/updated_at from `clock` unless set.
Result<model::TodoResponse> CreateTodoRecord(db::DB* db, model::Zido todo, Clock& clock);
Result<model::TodoResponse> CreateTodoRecord(db::Tx& tx, model::Zido todo, Clock& clock);

// A strictly parsed task id (digits only, fits in 64 bits); nullopt finds no task.
std::optional<int64_t> ParseTaskID(std::string_view id);

class Controller {
public:
    explicit Controller(std::shared_ptr<db::DB> db, Clock* clock = &SystemClock::instance());

    // Filters applied by materialQuery (materials, subtasks, status changes, daily brief) and by the
    // reminder lookups. Both start as MatchNoTask(); an empty function means no narrowing.
    void SetMaterialScope(QueryFilter f);
    void SetReminderScope(QueryFilter f);
    // The material scope: username "local", not deleted, and the MaterialScope filter, as a
    // condition on `todos` (usable as a WHERE clause fragment).
    db::Condition MaterialQuery() const;
    db::Condition ReminderQuery() const;

    // Attachments folder of task images (created on demand).
    void SetAttachmentsDir(std::string dir);
    Result<std::string> AttachmentsDir() const;

    // ---- task writes and reads ----
    Result<model::TodoResponse> AddTodo(std::string_view draft_json);
    Result<model::TodoResponse> PatchTodo(std::string_view id, std::string_view patch_json);
    Result<model::TodoResponse> PatchTodoIfCurrent(std::string_view id, std::string_view patch_json,
                                                   std::string_view token);
    // The form with an optional token ("" = no revision check), for in-process callers.
    Result<model::TodoResponse> patchTodo(std::string_view id, std::string_view patch_json, std::string_view token);
    Result<model::TodoResponse> SetTodoStatus(std::string_view id, std::string_view status);
    Result<model::TodoResponse> setTodoStatus(std::string_view id, std::string_view status, std::string_view token);
    Result<model::TodoResponse> MarkDone(std::string_view id);
    Result<model::TodoResponse> UpdateTodo(std::string_view id, std::string_view content);
    Status DeleteTodo(std::string_view id);
    Result<std::vector<model::TodoResponse>> GetTodos();
    Result<std::vector<model::Zido>> GetTodayTodos();

    // ---- projects ----
    Result<std::vector<ProjectView>> GetProjects();
    Result<ProjectView> CreateProject(std::string_view name, std::string_view goal);
    Result<ProjectView> UpdateProject(std::string_view uuid, std::string_view patch_json);
    Result<ProjectView> SetProjectState(std::string_view uuid, std::string_view state);
    Result<ProjectSnapshot> GetProjectSnapshot(std::string_view uuid);

    // ---- images ----
    // Deletes an attachment file unless a task row still names it (under the image lock).
    void removeImageFile(std::string_view name);
    void removeUnreferencedImage(std::string_view name);
    static std::mutex& ImageLock();

    db::DB* database() const { return db_.get(); }
    Clock& clock() const { return *clock_; }

private:
    std::shared_ptr<db::DB> db_;
    Clock* clock_;
    mutable std::mutex mu_;  // guards the filters and the attachments folder
    QueryFilter material_scope_;
    QueryFilter reminder_scope_;
    std::string attachments_dir_;
};

// The process-wide handles set by the application start-up.
std::shared_ptr<db::DB> SharedDB();
void SetSharedDB(std::shared_ptr<db::DB> db);
std::shared_ptr<Controller> SharedController();
void SetSharedController(std::shared_ptr<Controller> c);

}  // namespace kyv::controller
