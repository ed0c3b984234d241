// Archive, restore and deletion of finished tasks together with their families. Each operation
// reads the task graph once inside its transaction and does its set work in memory.
#include "todo/controller/archive.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "todo/controller/errors.h"
#include "todo/controller/projects.h"
#include "todo/controller/rows.h"
#include "todo/db/schema.h"
#include "todo/utils/logger.h"

namespace kyv::todo::controller {
namespace {

using model::TodoResponse;
using rows::TaskGraph;
using Marks = std::vector<char>;

// The request items checked against the graph: the marks of the named rows.
Result<Marks> archiveSelectedItems(const TaskGraph& g, const std::vector<MoveTodoItem>& items) {
    // An empty selection is an error of its own, not a request that does nothing.
    if (items.empty()) return fail(kArchiveEmptySelection);
    Marks marks(g.rows.size(), 0);
    for (const auto& item : items) {
        auto row = g.Find(item.ID);
        // The token must equal the one the graph holds now, so a task changed since the caller
        // read it is refused. One stale, unknown or tokenless item fails the whole request; a
        // repeated item just sets the same mark again.
        if (!row || item.UpdatedAt.empty() || item.UpdatedAt != g.rows[*row].token) return fail(kArchiveTaskChanged);
        marks[*row] = 1;
    }
    return marks;
}

Result<Marks> archiveRequested(const TaskGraph& g, std::string_view request_json) {
    // Unreadable JSON fails here, before any item is compared with the graph.
    auto req = rows::ReadItemsRequest(request_json, "an archive request");
    KYV_TRY(req);
    return archiveSelectedItems(g, req->items);
}

// Marks the rows whose ids a query of `todos` answers.
Status MarkQuery(db::Tx& tx, const TaskGraph& g, const db::Condition& where, Marks& marks) {
    return tx.Query(fmt::format("SELECT todos.id FROM {} WHERE {}", rows::kListSource, where.sql), where.args, [&](const db::Row& r) -> Status {
        // An id the query finds but the graph does not hold is passed over without an error.
        if (auto it = g.by_id.find(r.Int(0)); it != g.by_id.end()) marks[it->second] = 1;
        return ok();
    });
}

ArchiveTodosResult Collected(const TaskGraph& g, const std::vector<std::size_t>& rows_done) {
    // The ids come out in the order of the given row indexes, which the callers collect in graph
    // order and not in the order of the request.
    ArchiveTodosResult r;
    for (std::size_t i : rows_done) r.IDs.push_back(static_cast<uint64_t>(g.rows[i].id));
    return r;
}

}  // namespace

// The archiving transaction; `select` marks the chosen rows of the graph.
static Result<ArchiveTodosResult> archiveTodoSelection(
    db::DB& database, Clock& clock, const std::function<Status(db::Tx&, const TaskGraph&, Marks&)>& select) {
    // Selecting, checking and writing share one transaction, so the tokens and done flags checked
    // are those of the rows then written.
    return database.Write<ArchiveTodosResult>([&](db::Tx& tx) -> Result<ArchiveTodosResult> {
        auto graph = rows::ReadTaskGraph(tx);
        KYV_TRY(graph);
        const TaskGraph& g = *graph;
        Marks marks(g.rows.size(), 0);
        KYV_TRY(select(tx, g, marks));
        // Must come after the selection and before the checks: a finished parent with an
        // unfinished child is refused because the child is marked here too.
        g.AddDescendants(marks);
        std::vector<std::size_t> to_archive;
        for (std::size_t i = 0; i < g.rows.size(); ++i) {
            if (!marks[i]) continue;
            // This loop ends before the first UPDATE, so a refusal has written nothing.
            if (!g.rows[i].done) return fail(kArchiveUnfinishedChild);
            // Rows archived earlier keep their old archived_at and are missing from the returned
            // ids.
            if (!g.rows[i].archived) to_archive.push_back(i);
        }
        // One stamp for all: not before now, and strictly after every written row's revision.
        Time now = clock.Now();
        Time stamp = now;
        // With now at 100 ns and rows last updated at 90, 100 and 105, the stamp stays 100, moves
        // to 101, then to 106, which is later than all three. archived_at still gets the plain
        // 100.
        for (std::size_t i : to_archive)
            if (!stamp.After(g.rows[i].updated_at)) stamp = g.rows[i].updated_at.Add(std::chrono::nanoseconds(1));
        // Writing in chunks bounds the number of ids in each statement. If the chunk were 2, five
        // rows would take three updates, of 2, 2 and 1 ids; with no rows, none runs.
        for (std::size_t at = 0; at < to_archive.size(); at += kArchiveWriteChunk) {
            std::vector<int64_t> ids;
            for (std::size_t k = at; k < std::min(to_archive.size(), at + kArchiveWriteChunk); ++k)
                ids.push_back(g.rows[to_archive[k]].id);
            // The two SET values go in first because their placeholders stand before the IN list
            // in the statement.
            db::Values args{now, stamp};
            std::string in = rows::InList(ids, args);
            auto n = tx.Exec("UPDATE todos SET archived_at = ?, updated_at = ? WHERE id" + in, args);
            KYV_TRY(n);
        }
        return Collected(g, to_archive);
    });
}

Result<ArchiveTodosResult> Archive::ArchiveTodos(std::string_view request_json) {
    return archiveTodoSelection(*core_.database(), core_.clock(), [&](db::Tx&, const TaskGraph& g, Marks& marks) -> Status {
        auto selected = archiveRequested(g, request_json);
        KYV_TRY(selected);
        // The checked selection replaces the empty marks, and has the same size because both are
        // sized by the same graph.
        marks = std::move(*selected);
        return ok();
    });
}

Result<ArchiveTodosResult> Archive::ArchiveCompletedTodoScope(const TodoListScope& scope) {
    return archiveTodoSelection(*core_.database(), core_.clock(), [&](db::Tx& tx, const TaskGraph& g, Marks& marks) {
        // No tokens are compared here: the query runs in the transaction that archives, so it sees
        // the current rows. Its matches still go through the descendant and done checks.
        return MarkQuery(tx, g, rows::completedList(scope), marks);
    });
}

Result<std::vector<TodoResponse>> Archive::GetArchivedTodos() {
    // Taken once, so all rows are built against the same moment.
    Time now = core_.clock().Now();
    return core_.database()->Read<std::vector<TodoResponse>>([&](db::Tx& tx) -> Result<std::vector<TodoResponse>> {
        std::vector<TodoResponse> out;
        // julianday orders by point in time and not by the text of the stamp. Tasks archived by
        // one call share their archived_at, so the id settles their order.
        auto st = rows::CollectTodos(
            tx,
            fmt::format("SELECT {} FROM todos WHERE todos.username = ? AND todos.deleted_at IS NULL AND "
                        "todos.archived_at IS NOT NULL ORDER BY julianday(todos.archived_at) DESC, todos.id DESC",
                        rows::TodoColumns()),
            {std::string(kLocalUser)}, now, out);
        KYV_TRY(st);
        return out;
    });
}

Result<ArchiveTodosResult> Archive::RestoreArchivedTodos(const std::vector<uint64_t>& ids) {
    if (ids.empty()) return fail(kArchiveEmptySelection);
    return core_.database()->Write<ArchiveTodosResult>([&](db::Tx& tx) -> Result<ArchiveTodosResult> {
        auto graph = rows::ReadTaskGraph(tx);
        KYV_TRY(graph);
        const TaskGraph& g = *graph;
        Marks marks(g.rows.size(), 0);
        for (uint64_t id : ids) {
            auto row = g.Find(id);
            // A task that is already live, or unknown, fails the whole request.
            if (!row || !g.rows[*row].archived) return fail(kArchiveTaskChanged);
            marks[*row] = 1;
            // Up through archived ancestors; a task met twice on this walk ends it (a cycle).
            std::set<std::size_t> met{*row};
            // An archived parent comes back with its child, up to the first live ancestor. If A, B
            // and C are archived in a line and C is asked for, B and A are marked too.
            for (auto p = g.UpParent(*row); p && g.rows[*p].archived && met.insert(*p).second;
                 p = g.UpParent(*p))
                marks[*p] = 1;
        }
        // Runs after the ancestors are marked, so their other branches return as well: if A has
        // the children B and C, asking for B marks A, and A then brings C.
        g.AddDescendants(marks);
        std::unordered_map<std::string, bool> usable;
        std::vector<std::size_t> restored;
        for (std::size_t i = 0; i < g.rows.size(); ++i) {
            const auto& row = g.rows[i];
            // Descendants that were live all along are neither rewritten nor reported.
            if (!marks[i] || !row.archived) continue;
            // emplace inserts only the first time a project is met, so ActiveProject is asked once
            // per project, however many tasks share it. A failed lookup counts as unusable.
            auto [it, fresh] = usable.emplace(row.project, true);
            if (fresh) it->second = static_cast<bool>(ActiveProject(tx, row.project));
            // Rows earlier in the loop may already be updated at this point; nothing here undoes
            // them, that is left to the transaction.
            if (!it->second) return fail(kArchiveRestoreProject);
            auto n = db::UpdateByID(tx, "todos", row.id, {{"archived_at", nullptr}},
                                    WithTaskRevision(core_.clock(), row.updated_at));
            KYV_TRY(n);
            restored.push_back(i);
        }
        return Collected(g, restored);
    });
}

Result<ArchiveTodosResult> Archive::DeleteArchivedTodos(std::string_view request_json) {
    // Lives outside the transaction because the files are dealt with only after it has ended.
    std::vector<std::string> images;
    auto result = core_.database()->Write<ArchiveTodosResult>([&](db::Tx& tx) -> Result<ArchiveTodosResult> {
        auto graph = rows::ReadTaskGraph(tx);
        KYV_TRY(graph);
        const TaskGraph& g = *graph;
        auto selected = archiveRequested(g, request_json);
        KYV_TRY(selected);
        // A copy, so that the family can be compared with what the request actually named.
        Marks family = *selected;
        g.AddDescendants(family);
        for (std::size_t i = 0; i < g.rows.size(); ++i) {
            if (!family[i]) continue;
            // A live row in the family gives the first error, even if the request named it. An
            // archived one that was not named gives the second: if A is named and its archived
            // child B is not, nothing is deleted. Both checks finish before the first write.
            if (!g.rows[i].archived) return fail(kArchiveActiveDescendant);
            if (!(*selected)[i]) return fail(kArchiveDeleteChanged);
        }
        Time now = core_.clock().Now();
        std::vector<std::size_t> deleted;
        for (std::size_t i = 0; i < g.rows.size(); ++i) {
            if (!(*selected)[i]) continue;
            auto t = rows::LoadTodo(tx, g.rows[i].id, rows::LocalOwner());
            KYV_TRY(t);
            // The names must be collected before ClearForDeletion, as the row is written back from
            // the cleared task.
            if (t->Images) images.insert(images.end(), t->Images->begin(), t->Images->end());
            t->ClearForDeletion();
            auto n = db::UpdateByID(tx, "todos", g.rows[i].id,
                                    {{"content", t->Content},
                                     {"images", rows::ImagesValue(t->Images)},
                                     {"materials", rows::MaterialsValue(t->Materials)},
                                     {"reminder", rows::ReminderValue(t->Reminder)},
                                     {"subtask_order", t->SubtaskOrder},
                                     {"focus_order", t->FocusOrder},
                                     {"priority", t->Priority},
                                     {"due_date", t->DueDate},
                                     {"focus_date", t->FocusDate},
                                     {"planned_date", t->PlannedDate},
                                     {"project_uuid", t->ProjectUUID},
                                     {"parent_uuid", t->ParentUUID},
                                     {"due", db::Value(t->Due)},
                                     {"done_at", db::Value(t->DoneAt)},
                                     {"archived_at", db::Value(t->ArchivedAt)},
                                     {"parent_id", db::Value(t->ParentID)},
                                     {"completion_time_unknown", t->CompletionTimeUnknown}},
                                    WithTaskRevision(core_.clock(), t->UpdatedAt));
            KYV_TRY(n);
            // The row itself stays in the table, marked as deleted, which is why its fields are
            // overwritten first.
            KYV_TRY(db::SoftDelete(tx, "todos", g.rows[i].id, now));
            deleted.push_back(i);
        }
        return Collected(g, deleted);
    });
    // After a failed transaction no file is touched.
    if (!result || images.empty()) return result;
    // After commit: only names no live task still holds are removed, each under the image lock.
    auto referenced = core_.ReferencedImageNames();
    // The tasks are already deleted, so a failed lookup is only logged and the result still
    // stands. The files are kept, since it is unknown which of them are still in use.
    if (!referenced) {
        utils::Error(referenced.error().message);
        return result;
    }
    std::set<std::string> done;
    // An image shared by two deleted tasks is handled once: the second insert into the set reports
    // false.
    for (const auto& name : images)
        if (!referenced->contains(name) && done.insert(name).second) core_.removeImageFile(name);
    return result;
}

// Builds the list that DeleteArchivedTodos expects: the selection with all its descendants, each
// with its current token. It writes nothing, so a task that changes between the two calls is
// caught by the token check there.
Result<std::vector<MoveTodoItem>> Archive::PrepareArchivedTodoDeletion(const ArchiveDeleteScope& scope) {
    return core_.database()->Read<std::vector<MoveTodoItem>>([&](db::Tx& tx) -> Result<std::vector<MoveTodoItem>> {
        auto graph = rows::ReadTaskGraph(tx);
        KYV_TRY(graph);
        const TaskGraph& g = *graph;
        Marks marks(g.rows.size(), 0);
        if (scope.All) {
            auto st = MarkQuery(tx, g, rows::TodoPageList(scope.Scope, true), marks);
            KYV_TRY(st);
        } else {
            // Items picked by hand must carry current tokens; the query branch above has none to
            // compare.
            auto selected = archiveSelectedItems(g, scope.Items);
            KYV_TRY(selected);
            marks = std::move(*selected);
        }
        g.AddDescendants(marks);
        std::vector<MoveTodoItem> out;
        for (std::size_t i = 0; i < g.rows.size(); ++i) {
            if (!marks[i]) continue;
            // The same refusal as in the deletion, given before the caller confirms a list that
            // could not go through.
            if (!g.rows[i].archived) return fail(kArchiveActiveDescendant);
            out.push_back(MoveTodoItem{static_cast<uint64_t>(g.rows[i].id), g.rows[i].token});
        }
        return out;
    });
}

}  // namespace kyv::todo::controller
