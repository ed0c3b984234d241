#pragma once
// Mapping between task and project rows and their records; shared by every area of the
// controller package.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "todo/controller/core.h"
#include "todo/controller/moves.h"
#include "todo/controller/pages.h"
#include "todo/db/db.h"
#include "todo/db/todo_rows.h"
#include "todo/model/model.h"

namespace kyv::todo::controller::rows {

// The task row mapping, shared with the other packages that read task rows.
using db::ImagesValue;
using db::MaterialsValue;
using db::ReminderValue;
using db::ScanTodo;
using db::TodoColumnCount;
using db::TodoColumnIndex;
using db::TodoColumns;
using db::TodoInsertRow;

// Conditions on `todos`: any owner, or the rows of user "local"; both skip soft-deleted rows.
db::Condition AnyOwner();
db::Condition LocalOwner();
// One task by id within a condition; NotFound when there is none.
Result<model::Zido> LoadTodo(db::Tx& tx, int64_t id, const db::Condition& scope);
// The first task (by id) with that uuid within a condition; NotFound when there is none.
Result<model::Zido> LoadTodoByUUID(db::Tx& tx, std::string_view uuid, const db::Condition& scope);
// The same for an id given as text: anything but a plain decimal number finds no task.
Result<model::Zido> LoadTodoText(db::Tx& tx, std::string_view id, const db::Condition& scope);
// The SHA-256 (64 lower-case hex digits) of the compact JSON list of {"UUID", "UpdatedAt"} (the
// revision token) of the tasks, in their order: it changes with any revision, membership or order.
std::string RevisionSnapshot(const std::vector<const model::Zido*>& tasks);

// Reads the rows of one query of full task columns as responses.
Status CollectTodos(db::Tx& tx, std::string_view sql, const db::Values& args, const Time& now,
                    std::vector<model::TodoResponse>& out);
// " IN (?, ?, ...)" over `ids`, appending them to `args`.
std::string InList(const std::vector<int64_t>& ids, db::Values& args);
// The "items" member of move, archive and deletion requests.
Result<std::vector<MoveTodoItem>> ReadMoveItems(const Json& j);
// A request text with "items": the decoded object (null stays null) and its items.
struct ItemsRequest {
    Json doc;
    std::vector<MoveTodoItem> items;
};
Result<ItemsRequest> ReadItemsRequest(std::string_view text, std::string_view what);
// Joins conditions with AND.
db::Condition And(std::vector<db::Condition> parts);

// ---- list query building blocks (conditions on `todos`) ----
// The source of the list queries: every condition they use names username and deleted_at IS NULL,
// so the partial index of the user's live rows serves them whatever the statistics say.
extern const char* const kListSource;
// SQL truth of "done": done_at set or completion time unknown.
std::string DoneSql(std::string_view alias);
db::Condition scopedTodos(const TodoListScope& scope, bool archived);
db::Condition filterTodos(const TodoListScope& scope);
// The completed list's test of a row's parent: shown at top level, or below no parent that
// covers it. Empty for a flat list.
db::Condition completedNesting(const TodoListScope& scope);
db::Condition completedList(const TodoListScope& scope);
// The roots chosen by `roots` and all their descendants, ordered by created_at then id.
Status todoDescendants(db::Tx& tx, const db::Condition& roots, const Time& now, std::vector<model::TodoResponse>& out);
// The same for a few roots by id (a page's rows), found by index lookups row by row.
Status pageDescendants(db::Tx& tx, const std::vector<int64_t>& roots, const Time& now,
                       std::vector<model::TodoResponse>& out);

// The active list's keyset scan: full task columns and then whether the row is done, from the
// cursor on; done rows only when they have a parent link.
db::Condition ActivePageQuery(const std::optional<ActiveTodoCursor>& cursor);
// The completed list (archived false) or the archive narrowed by search and priority.
db::Condition TodoPageList(const TodoListScope& scope, bool archived);
// One pass over the scoped done rows: id, the list's sort day, and 1 when the row is on the
// completed list narrowed by search, priority and nesting.
db::Condition CompletedPass(const TodoListScope& scope);
// The search's expression for the content index when the index can narrow it (see
// db::ContentSearchMatch); nullopt without a search or when the search must scan.
std::optional<std::string> SearchMatch(const TodoListScope& scope);
// CompletedPass for a search the content index serves: the same columns, for only the done rows
// of the scope that match the search (the count of all done rows is then taken apart).
db::Condition CompletedSearchPass(const TodoListScope& scope, const std::string& match);
// One page of the archive in its order.
db::Condition ArchivePageSelect(const TodoListScope& scope, int64_t offset);

// ---- the task graph: link columns of every live task of user "local", read once ----
struct GraphRow {
    int64_t id = 0;
    std::string uuid, parent_uuid;
    std::optional<int64_t> parent_id;
    Time updated_at;
    std::string token;  // the revision token of updated_at
    bool archived = false, done = false;
    std::string project;  // NULL read as ""
    bool HasParentLink() const { return !parent_uuid.empty() || parent_id.has_value(); }
};
struct TaskGraph {
    std::vector<GraphRow> rows;  // in id order
    std::unordered_map<int64_t, std::size_t> by_id;
    std::unordered_map<std::string, std::size_t> by_uuid;  // the first row of each uuid

    // The row of a task id, if it is in the graph.
    std::optional<std::size_t> Find(uint64_t id) const;
    // The parent for finding descendants: by parent_uuid when set (none when no row has it),
    // else by parent_id.
    std::optional<std::size_t> Parent(std::size_t i) const;
    // The parent for walking up: by parent_uuid, falling back to parent_id.
    std::optional<std::size_t> UpParent(std::size_t i) const;
    // Adds every descendant of the marked rows to the marks; cycle-safe (each row joins once).
    void AddDescendants(std::vector<char>& marked) const;
};
Result<TaskGraph> ReadTaskGraph(db::Tx& tx);

using db::kProjectColumns;
using db::ScanProject;

}  // namespace kyv::todo::controller::rows
