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
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
// The filter that admits no task: the extension's start-up narrows both scopes to it until the
// ownership filters are installed.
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

// ---- list scopes and pages ----
// The narrowing of the completed list, the archive and the deletion preview. Decoders of these
// request shapes ignore unknown keys and fail on a member of the wrong type.
struct TodoListScope {
    std::optional<std::string> Project;  // null: every project; "": none; else that project
    std::string Search;
    std::optional<int64_t> Priority;
    bool Flat = false;
    static Result<TodoListScope> FromJson(const Json& j);
};
struct TodoPageRequest {
    TodoListScope Scope;
    int64_t Offset = 0;
    uint64_t TargetID = 0;
    static Result<TodoPageRequest> FromJson(const Json& j);
};
struct TodoPage {
    std::vector<model::TodoResponse> Rows;
    std::vector<model::TodoResponse> Related;  // null in JSON when empty
    std::optional<std::vector<std::pair<uint64_t, std::string>>> ParentNames;
    int64_t Total = 0, AllDone = 0, NextOffset = -1;
    Json ToJson() const;
};
struct ActiveTodoCursor {
    std::optional<std::string> CreatedAt;  // the stored text of created_at
    uint64_t ID = 0;
    Json ToJson() const;
    static Result<ActiveTodoCursor> FromJson(const Json& j);
};
struct ActiveTodoPage {
    std::vector<model::TodoResponse> Rows;
    std::optional<ActiveTodoCursor> Next;
    Json ToJson() const;
};
inline constexpr int kActivePageSize = 256;
inline constexpr int kCompletedPageSize = 20;
inline constexpr int kArchivePageSize = 50;

// ---- moves, archive and deletion ----
// The task reference of move, archive and deletion requests.
struct MoveTodoItem {
    uint64_t ID = 0;
    std::string UpdatedAt;
    Json ToJson() const;
};
struct MoveTodosResult {
    std::string ExpiresAt, Token;
    std::vector<model::TodoResponse> Tasks;
    Json ToJson() const;
};
inline constexpr int kMaxMoveItems = 1000;
inline constexpr auto kMoveUndoWindow = std::chrono::seconds(60);

struct ArchiveTodosResult {
    std::vector<uint64_t> IDs;
    Json ToJson() const;  // {"ids", "count"}
};
struct ArchiveDeleteScope {
    TodoListScope Scope;
    std::vector<MoveTodoItem> Items;
    bool All = false;
    static Result<ArchiveDeleteScope> FromJson(const Json& j);
};
inline constexpr std::size_t kArchiveWriteChunk = 500;

// ---- subtasks ----
struct TaskChildContext {
    model::TodoResponse Task;
    std::vector<model::TodoResponse> Children;
    std::string Snapshot;  // 64 lower-case hex digits over the task and its direct children
    Json ToJson() const;
};
// Fields split at runs of white space, joined with one space, lower-cased.
std::string normalizedTaskTitle(std::string_view text);

class Controller {
public:
    explicit Controller(std::shared_ptr<db::DB> db, Clock* clock = &SystemClock::instance());

    // Filters applied by materialQuery (materials, subtasks, status changes, daily brief) and by the
    // reminder lookups. Both start empty (every task of user "local" matches); only the extension's
    // start-up narrows them.
    void SetMaterialScope(QueryFilter f);
    void SetReminderScope(QueryFilter f);
    // The material scope: username "local", not deleted, and the MaterialScope filter, as a
    // condition on `todos` (usable as a WHERE clause fragment).
    db::Condition MaterialQuery() const;
    db::Condition ReminderQuery() const;

    // The attachments folder of task images in the data folder (created on demand).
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

    // ---- list pages (list_pages.cpp) ----
    Result<std::vector<model::TodoResponse>> GetLiteInboxTasks();
    Result<std::vector<model::TodoResponse>> GetActiveTodos();
    Result<ActiveTodoPage> GetActiveTodoPage(const std::optional<ActiveTodoCursor>& cursor);
    Result<TodoPage> GetCompletedTodoPage(const TodoPageRequest& req);
    Result<TodoPage> GetArchivedTodoPage(const TodoPageRequest& req);

    // ---- moves with undo (moves.cpp) ----
    Result<MoveTodosResult> MoveTodos(std::string_view request_json);
    Result<std::vector<model::TodoResponse>> UndoTodoMove(std::string_view token);

    // ---- subtasks (subtasks.cpp) ----
    Result<TaskChildContext> GetTaskChildContext(std::string_view uuid);
    Result<model::TodoResponse> SetSubtaskState(std::string_view uuid, std::string_view revision,
                                                std::string_view status);
    Result<model::TodoResponse> CompleteParentAfterSubtasks(std::string_view uuid, std::string_view snapshot);
    // The family of `task` read inside the caller's transaction, through the material scope.
    Result<TaskChildContext> childContext(db::Tx& tx, const model::Zido& task);

    // ---- archive, restore and deletion (archive.cpp) ----
    Result<ArchiveTodosResult> ArchiveTodos(std::string_view request_json);
    Result<ArchiveTodosResult> ArchiveCompletedTodoScope(const TodoListScope& scope);
    Result<std::vector<model::TodoResponse>> GetArchivedTodos();
    Result<ArchiveTodosResult> RestoreArchivedTodos(const std::vector<uint64_t>& ids);
    Result<ArchiveTodosResult> DeleteArchivedTodos(std::string_view request_json);
    Result<std::vector<MoveTodoItem>> PrepareArchivedTodoDeletion(const ArchiveDeleteScope& scope);

    // ---- images ----
    // Deletes an attachment file unless a task row still names it (under the image lock).
    void removeImageFile(std::string_view name);
    void removeUnreferencedImage(std::string_view name);
    // The image names of every live task row.
    Result<std::set<std::string>> ReferencedImageNames();
    static std::mutex& ImageLock();

    db::DB* database() const { return db_.get(); }
    Clock& clock() const { return *clock_; }

private:
    std::shared_ptr<db::DB> db_;
    Clock* clock_;
    mutable std::mutex mu_;  // guards the filters
    QueryFilter material_scope_;
    QueryFilter reminder_scope_;
};

// Creates 1 to 20 children under one parent in one transaction on `db`; children are matched by
// their caller-chosen uuids, so a repeated call answers the stored ids without writing. Of each
// child only uuid, content, due, due_date, priority and completion_time_unknown are used.
Result<std::vector<uint64_t>> CreateTaskChildren(Controller& c, db::DB* db, std::string_view parent_uuid,
                                                 std::string_view version, std::string_view snapshot,
                                                 std::string_view material_id, std::string_view reopen,
                                                 const std::vector<model::Zido>& children);
// The same, for children drawn from one of the parent's materials (the id is required).
Result<std::vector<uint64_t>> CreateMaterialChildren(Controller& c, db::DB* db, std::string_view parent_uuid,
                                                     std::string_view version, std::string_view snapshot,
                                                     std::string_view material_id, std::string_view reopen,
                                                     const std::vector<model::Zido>& children);

// The process-wide handles set by the application start-up.
std::shared_ptr<db::DB> SharedDB();
void SetSharedDB(std::shared_ptr<db::DB> db);
std::shared_ptr<Controller> SharedController();
void SetSharedController(std::shared_ptr<Controller> c);

}  // namespace kyv::controller
