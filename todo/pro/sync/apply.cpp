// The write side of the local task source: pulled rows, deletions and restored conflict copies.
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/unicode.h"
#include "todo/db/init.h"
#include "todo/db/schema.h"
#include "todo/db/todo_rows.h"
#include "todo/pro/sync/source.h"

namespace kyv::todo::pro::sync {

namespace {

using db::Row;
using db::Tx;

constexpr std::size_t kMaxIdentity = 64;

// The code sets these refusals apart from the plain failures: the local row no longer matches what
// the caller saw, and a fresh listing may succeed.
std::unexpected<Error> Retry(const char* text) { return fail(Error(text, std::string(kRetryCode))); }

// An empty kind is a task. SoftDeleteLocal depends on this, as it builds a row that holds nothing
// but the uuid.
bool IsTask(std::string_view kind) { return kind.empty() || kind == "task"; }

// The task rules, in order, before anything is written; the first failure is the answer.
Status Validate(const RemoteRow& row, bool deleted) {
    // The checks down to the kind apply to projects as well as tasks; those after it are for tasks
    // only.
    KYV_TRY(model::ValidateMaterials(row.Materials, row.Images));
    if (row.SubtaskOrder < 0 || row.SubtaskOrderVersion < 0) return fail("invalid subtask order");
    if (row.MaterialsVersion < 0) return fail("invalid materials version");
    if (row.TaskFieldsVersion < 0) return fail("invalid task metadata version");
    // Project rows leave here, before the uuid and content rules. applyProject makes its own
    // checks of identity, name and sort order.
    if (row.Kind == "project") return ok();
    if (!IsTask(row.Kind)) return fail("unsupported sync record");
    if (row.ArchivedAt && !row.Done) return fail("archived task must be completed");
    if (!model::ValidatePlannedDate(row.FocusDate)) return fail("plannedDate must be YYYY-MM-DD or empty");
    if (row.FocusOrder < 0) return fail("invalid focus order");
    KYV_TRY(model::ValidateDeadline(row.DueDate, row.Due));
    if (row.Priority < 0 || row.Priority > 2) return fail("invalid priority");
    KYV_TRY(model::ValidatePlannedDate(row.PlannedDate));
    if (row.UUID.empty()) return fail("remote row has no uuid");
    // What the task manager itself would refuse never reaches its tables.
    if (unicode::TrimSpace(row.UUID).empty() || row.UUID.size() > kMaxIdentity)
        return fail("todo identity must contain 1 to 64 bytes");
    // A deletion may come without content, as the one from SoftDeleteLocal does.
    if (!deleted && unicode::TrimSpace(row.Content).empty()) return fail("content must not be empty");
    return ok();
}

// Collects the scanned rows; the first scan that fails ends the query with its error, and the
// partial list is dropped.
template <class T, class Scan>
Result<std::vector<T>> Rows(Tx& tx, const std::string& sql, const db::Values& args, Scan scan) {
    std::vector<T> out;
    KYV_TRY(tx.Query(sql, args, [&](const Row& r) -> Status {
        auto rec = scan(r);
        KYV_TRY(rec);
        out.push_back(std::move(*rec));
        return ok();
    }));
    return out;
}

// Deleted projects and placeholders are found too, since the query filters on the uuid alone. The
// callers need that: a deleted project must keep its mark and a placeholder must be filled, not
// inserted twice.
Result<std::optional<model::Project>> ProjectByUUID(Tx& tx, std::string_view uuid) {
    auto found = Rows<model::Project>(
        tx, fmt::format("SELECT {} FROM projects WHERE projects.uuid = ? ORDER BY projects.id LIMIT 1", db::kProjectColumns),
        {uuid}, db::ScanProject);
    KYV_TRY(found);
    if (found->empty()) return std::optional<model::Project>();
    return std::optional<model::Project>(std::move(found->front()));
}

Result<bool> Exists(Tx& tx, std::string_view sql, const db::Values& args) {
    bool found = false;
    KYV_TRY(tx.Query(sql, args, [&](const Row&) -> Status {
        found = true;
        return ok();
    }));
    return found;
}

bool DeadlineChanged(const model::Zido& local, const RemoteRow& row) {
    if (local.DueDate != row.DueDate) return true;
    // Once this has passed, both sides have a time or neither has, which is what allows *row.Due
    // to be read in the next line.
    if (local.Due.has_value() != row.Due.has_value()) return true;
    return local.Due && !local.Due->Equal(*row.Due);
}

bool Contains(const std::vector<std::string>& list, std::string_view name) {
    for (const auto& n : list)
        if (n == name) return true;
    return false;
}

// Every column of a task row but its update time, which UpdateByID stamps.
db::Columns SaveColumns(const model::Zido& t) {
    db::Columns cols = db::TodoInsertRow(t);
    std::erase_if(cols, [](const auto& c) { return c.first == "updated_at"; });
    return cols;
}

// The update time is left out because the two paths in SaveProject supply it differently: the
// insert appends the column, the update hands it to UpdateByID.
db::Columns ProjectColumns(const model::Project& p) {
    return {{"uuid", p.UUID},           {"name", p.Name},           {"goal", p.Goal},
            {"sort_order", p.SortOrder}, {"archived_at", p.ArchivedAt}, {"pending", p.Pending},
            {"created_at", p.CreatedAt}, {"deleted_at", p.DeletedAt}};
}

// An ID of 0 means a new project: it is inserted and gets its id written back into p. Otherwise
// the row with that id is updated, with a revision derived from the previous one as well as from
// the clock.
Status SaveProject(Tx& tx, model::Project& p, const Time& now) {
    if (p.ID == 0) {
        p.UpdatedAt = now;
        db::Columns cols = ProjectColumns(p);
        cols.emplace_back("updated_at", p.UpdatedAt);
        auto id = tx.Insert("projects", cols);
        KYV_TRY(id);
        p.ID = static_cast<uint64_t>(*id);
        return ok();
    }
    p.UpdatedAt = model::NextTaskRevision(p.UpdatedAt, now);
    KYV_TRY(db::UpdateByID(tx, "projects", static_cast<int64_t>(p.ID), ProjectColumns(p), p.UpdatedAt));
    return ok();
}

}  // namespace

// Without a guard: an owned row is overwritten whatever was edited locally, unless it is marked
// local-only.
Status DatabaseTodoSource::UpsertFromRemote(const RemoteRow& row) { return apply(row, false, false, nullptr, nullptr); }

// The uuid may also name a project. The row has no kind and so takes the task path, where
// applyTask recognises the project and hands over to deleteRemoteProject.
Status DatabaseTodoSource::SoftDeleteLocal(std::string_view uuid) {
    RemoteRow row;
    row.UUID = std::string(uuid);
    return apply(row, true, false, nullptr, nullptr);
}

// expected is the record as the caller listed it, and null means the listing had none. If the
// stored state differs, the answer is a retry error and nothing is written.
Status DatabaseTodoSource::ApplyRemoteIfUnchanged(const RemoteRow& row, bool deleted, const LocalTodo* expected) {
    return apply(row, deleted, true, expected, nullptr);
}

Status DatabaseTodoSource::ApplyRemoteInTransaction(Tx& tx, const RemoteRow& row, bool deleted,
                                                    const LocalTodo* expected) {
    return apply(row, deleted, true, expected, &tx);
}

Status DatabaseTodoSource::RestoreConflictCopy(const Context& ctx, Tx& tx, const RemoteRow& row) {
    if (auto e = ctx.err()) return fail(*e);
    // The lookup ignores owner and deletion mark, so even another account's task or a deleted
    // project blocks the copy. It runs in the caller's transaction, as the write after it does,
    // and so sees what that transaction has already written.
    auto taken = Exists(tx, "SELECT 1 FROM todos WHERE uuid = ? UNION ALL SELECT 1 FROM projects WHERE uuid = ? LIMIT 1",
                        {row.UUID, row.UUID});
    KYV_TRY(taken);
    if (*taken) return fail(std::string(kConflictCopyExists));
    return apply(row, false, false, nullptr, &tx);
}

// With an outer transaction the work is a savepoint inside it and the commit stays with the
// caller; without one it gets a write transaction of its own.
Status DatabaseTodoSource::write(Tx* outer, const std::function<Status(Tx&)>& fn) {
    if (outer) return outer->Savepoint(fn);
    return db_.WriteTx(fn);
}

Status DatabaseTodoSource::apply(const RemoteRow& row, bool deleted, bool guarded, const LocalTodo* expected,
                                 Tx* outer) {
    // Checked before a transaction is opened, so a malformed row never takes the write lock here.
    KYV_TRY(Validate(row, deleted));
    if (row.Kind == "project") return applyProject(row, guarded, expected, outer);
    return write(outer, [&](Tx& tx) -> Status {
        // Task rows inserted here are owned by this account in the statistics too.
        tx.Set(std::string(db::kStatisticsScopeSetting), db::Value(scope_));
        return applyTask(tx, row, deleted, guarded, expected);
    });
}

// The order matters: identity and parents are checked first, then the guard, then the project
// reference, and the row itself is written before its children are linked, because they need its
// id. Errors found late, such as a bad reminder, rely on the surrounding transaction or savepoint
// to undo the earlier writes.
Status DatabaseTodoSource::applyTask(Tx& tx, const RemoteRow& row, bool deleted, bool guarded,
                                     const LocalTodo* expected) {
    const Time now = clock_.Now();
    auto project = ProjectByUUID(tx, row.UUID);
    KYV_TRY(project);
    if (*project) {
        // A deletion names only a uuid, so this is where one meant for a project is found out. Any
        // other row with that uuid is refused.
        if (deleted) return deleteRemoteProject(tx, row.UUID, guarded, expected);
        return fail("task identity collides with a project");
    }
    if (!deleted) KYV_TRY(validateParentChain(tx, row));

    auto owned = Rows<model::Zido>(tx,
                                   fmt::format("SELECT {} FROM todos JOIN todo_sync_owners_v2 o ON o.todo_id = todos.id "
                                               "WHERE o.scope = ? AND todos.uuid = ? ORDER BY todos.id LIMIT 2",
                                               db::TodoColumns()),
                                   {scope_, row.UUID}, db::ScanTodo);
    KYV_TRY(owned);
    // LIMIT 2 is enough to tell one match from several. Deleted tasks are not filtered out, which
    // lets a later upsert revive the same row.
    if (owned->size() > 1) return fail(std::string(kDuplicateLocalUUID));
    // Tested before the guard, so a local-only task gives plain success instead of a retry that
    // could never end differently.
    if (owned->size() == 1 && owned->front().IsOnlyLocal) return ok();
    const bool exists = !owned->empty();

    // Guarded with no expected record, the task must be absent; with one, it must exist and its
    // projection must be equal. Unguarded calls pass null and skip both tests.
    if (guarded && !expected && exists) return Retry("task appeared during sync; retry required");
    if (expected && (!exists || !(projection(owned->front()) == *expected)))
        return Retry("task changed during sync; retry required");

    model::Zido stored;
    if (!exists) {
        // Reached only if this account owns no such task, so a hit belongs to another account or
        // to nobody. Inserting would give the uuid a second row.
        auto excluded = Exists(tx, "SELECT 1 FROM todos WHERE uuid = ? LIMIT 1", {row.UUID});
        KYV_TRY(excluded);
        if (*excluded) return fail("remote uuid collides with an excluded task");
        // Nothing to delete is success, and no deleted shell is created for the uuid.
        if (deleted) return ok();
        stored.UUID = row.UUID;
        stored.Username = "local";
        stored.CreatedAt = row.CreatedAt.IsZero() ? now : row.CreatedAt;
    } else {
        stored = std::move(owned->front());
    }
    // Has to run in the same transaction as the task, because the checks further down can still
    // fail and must take a new placeholder with them.
    if (!row.ProjectUUID.empty()) KYV_TRY(ensureProjectReference(tx, row.ProjectUUID));

    // stored stays as it was read; the completion, the deadline and the revision are compared with
    // it after t has changed.
    model::Zido t = stored;
    if (deleted) {
        // Only an archived task is stripped of its content; any other keeps its values and just
        // gets the deletion mark.
        if (t.ArchivedAt) t.ClearForDeletion();
        t.DeletedAt = now;
    } else {
        const bool was_done = stored.IsDone();
        const bool deadline_changed = DeadlineChanged(stored, row);
        t.ProjectUUID = row.ProjectUUID;
        t.ParentUUID = row.ParentUUID;
        // Order 0 with version 0 says nothing about the order, so an existing task keeps its own.
        // A row with order 3 and version 0 still sets 3.
        if (row.SubtaskOrderVersion > 0 || row.SubtaskOrder > 0 || !exists) t.SubtaskOrder = row.SubtaskOrder;
        // The id is looked up afresh and only within the same owner and project. If the parent is
        // not there yet it stays empty, with the uuid kept, until the parent's own write links it.
        t.ParentID.reset();
        if (!row.ParentUUID.empty()) {
            KYV_TRY(tx.Query("SELECT todos.id FROM todos JOIN todo_sync_owners_v2 o ON o.todo_id = todos.id "
                             "WHERE o.scope = ? AND todos.uuid = ? AND COALESCE(todos.project_uuid, '') = ? "
                             "ORDER BY todos.id LIMIT 1",
                             {scope_, row.ParentUUID, row.ProjectUUID}, [&](const Row& r) -> Status {
                                 t.ParentID = static_cast<uint64_t>(r.Int(0));
                                 return ok();
                             }));
        }
        t.Due = row.Due;
        t.DueDate = row.DueDate;
        t.FocusDate = row.FocusDate;
        t.FocusOrder = row.FocusOrder;
        t.PlannedDate = row.PlannedDate;
        t.Priority = row.Priority;
        t.ArchivedAt = row.ArchivedAt;
        t.Content = row.Content;
        std::vector<std::string> images = row.Images;
        // Without a version or a materials field the row is silent about materials, so an existing
        // task keeps them.
        if (row.MaterialsVersion > 0 || row.HasMaterials || !exists) {
            t.Materials = row.Materials;
        } else if (t.Materials) {
            // The local materials stay, and so do the pictures they show.
            for (const auto& m : *t.Materials)
                for (const auto& name : m.Images.value_or(std::vector<std::string>{}))
                    if (!Contains(images, name)) images.push_back(name);
        }
        t.Images = std::move(images);
        t.DeletedAt.reset();
        t.DoneAt.reset();
        t.CompletionTimeUnknown = false;
        // A row that carries neither a version nor a reminder does not clear the local one; that
        // reminder is only adjusted if the deadline moved.
        if (row.TaskFieldsVersion > 0 || row.Reminder || !exists) {
            t.Reminder = row.Reminder;
        } else if (deadline_changed) {
            t.RefreshReminderAfterDeadlineChange(now);
        }
        // A kept local reminder is resolved too, against the deadline the row brings, so it can
        // also make the whole row fail.
        if (t.Reminder) KYV_TRY(t.Reminder->Resolve(row.DueDate, row.Due));
        // The unknown mark needs a completed task without a real time; a zero DoneAt counts as no
        // time.
        if (row.CompletionTimeUnknown && (!row.Done || (row.DoneAt && !row.DoneAt->IsZero())))
            return fail("invalid imported completion");
        if (row.Done) {
            if (row.CompletionTimeUnknown || !row.DoneAt || row.DoneAt->IsZero()) t.CompletionTimeUnknown = true;
            else t.DoneAt = row.DoneAt;
        }
        if (was_done && !t.IsDone()) t.ReopenReminder(now);
    }

    if (!exists) {
        t.UpdatedAt = now;
        // The new id is needed at once, by the child links and the ownership row below.
        auto id = tx.Insert("todos", db::TodoInsertRow(t));
        KYV_TRY(id);
        t.ID = static_cast<uint64_t>(*id);
    } else {
        // A revision strictly after the one the row had, so a token taken before this write fails.
        t.UpdatedAt = model::WithTaskRevision(clock_, stored.UpdatedAt);
        KYV_TRY(db::UpdateByID(tx, "todos", static_cast<int64_t>(t.ID), SaveColumns(t), t.UpdatedAt));
    }
    // The children that named this task before it arrived (or before it moved) follow it; only
    // their parent link changes, not their revision.
    KYV_TRY(tx.Exec("UPDATE todos SET parent_id = CASE WHEN COALESCE(project_uuid, '') = ? THEN ? ELSE NULL END "
                    "WHERE parent_uuid = ? AND deleted_at IS NULL AND EXISTS (SELECT 1 FROM todo_sync_owners_v2 o "
                    "WHERE o.todo_id = todos.id AND o.scope = ?)",
                    {t.ProjectUUID, static_cast<int64_t>(t.ID), t.UUID, scope_}));
    // Claims a new task for this account; for an existing one the row is already there and is
    // ignored.
    KYV_TRY(tx.Exec("INSERT OR IGNORE INTO todo_sync_owners_v2 (todo_id, scope) VALUES (?, ?)",
                    {static_cast<int64_t>(t.ID), scope_}));
    return ok();
}

// Walks up the stored parents from the one the row names. With x-2 stored under x-3, a row x-3
// under x-2 gives x-3, x-2, x-3: the second x-3 is already in seen, which is the cycle.
Status DatabaseTodoSource::validateParentChain(Tx& tx, const RemoteRow& row) {
    std::set<std::string> seen{row.UUID};
    std::string next = row.ParentUUID;
    while (!next.empty()) {
        if (!seen.insert(next).second) return fail("remote parent relation forms a cycle");
        // Starts empty in each round, so a parent that is not stored ends the walk instead of
        // repeating the last uuid.
        std::string parent;
        KYV_TRY(tx.Query("SELECT COALESCE(todos.parent_uuid, '') FROM todos JOIN todo_sync_owners_v2 o "
                         "ON o.todo_id = todos.id WHERE o.scope = ? AND todos.uuid = ? ORDER BY todos.id LIMIT 1",
                         {scope_, next}, [&](const Row& r) -> Status {
                             parent = r.Text(0);
                             return ok();
                         }));
        next = std::move(parent);
    }
    return ok();
}

// The first account to name a project owns it. Asking again as the owner changes nothing, while
// another account is refused before any project row is written.
Status DatabaseTodoSource::projectOwner(Tx& tx, const std::string& project_uuid) {
    std::optional<std::string> owner;
    KYV_TRY(tx.Query("SELECT scope FROM project_sync_owners_v1 WHERE uuid = ?", {project_uuid},
                     [&](const Row& r) -> Status {
                         owner = r.Text(0);
                         return ok();
                     }));
    if (owner && *owner != scope_) return fail("project belongs to another sync account");
    KYV_TRY(tx.Exec("INSERT OR IGNORE INTO project_sync_owners_v1 (uuid, scope) VALUES (?, ?)", {project_uuid, scope_}));
    return ok();
}

Status DatabaseTodoSource::ensureProjectReference(Tx& tx, const std::string& project_uuid) {
    KYV_TRY(projectOwner(tx, project_uuid));
    auto project = ProjectByUUID(tx, project_uuid);
    KYV_TRY(project);
    // A deleted project also counts as present, so a task naming it does not bring it back or add
    // a second row.
    if (*project) return ok();
    // A placeholder until the project's own record arrives.
    model::Project p;
    p.UUID = project_uuid;
    p.Pending = true;
    p.CreatedAt = clock_.Now();
    return SaveProject(tx, p, p.CreatedAt);
}

Status DatabaseTodoSource::applyProject(const RemoteRow& row, bool guarded, const LocalTodo* expected, Tx* outer) {
    if (!row.Project || row.UUID.empty() || row.UUID.size() > kMaxIdentity || row.Project->Name.empty() ||
        row.Project->SortOrder < 0)
        return fail("invalid remote project");
    KYV_TRY(model::ValidateProjectText(row.Project->Name, row.Project->Goal));
    return write(outer, [&](Tx& tx) -> Status {
        const Time now = clock_.Now();
        auto task = Exists(tx, "SELECT 1 FROM todos WHERE uuid = ? LIMIT 1", {row.UUID});
        KYV_TRY(task);
        // Tasks and projects share one space of uuids; applyTask refuses the opposite collision.
        if (*task) return fail("project identity collides with a task");
        KYV_TRY(projectOwner(tx, row.UUID));
        auto found = ProjectByUUID(tx, row.UUID);
        KYV_TRY(found);
        if (expected && (!*found || !(projection(**found) == *expected)))
            return Retry("project changed during sync; retry required");
        // Without an expected record only a placeholder may be overwritten, as it holds no values
        // a user entered.
        if (guarded && !expected && *found && !(*found)->Pending)
            return Retry("project appeared during sync; retry required");
        model::Project p;
        if (*found) p = std::move(**found);
        // New projects and placeholders take the row's creation time; a project already known
        // keeps its own. The test must come before Pending is cleared below.
        if (!p.ID || p.Pending) {
            p.UUID = row.UUID;
            if (!row.CreatedAt.IsZero()) p.CreatedAt = row.CreatedAt;
            else if (p.CreatedAt.IsZero()) p.CreatedAt = now;
        }
        p.Name = row.Project->Name;
        p.Goal = row.Project->Goal;
        p.SortOrder = row.Project->SortOrder;
        p.Pending = false;
        // The row has only a flag, so the archive time is the moment of this write.
        p.ArchivedAt = row.Project->Archived ? std::optional<Time>(now) : std::nullopt;
        // A project deleted here stays deleted.
        return SaveProject(tx, p, now);
    });
}

Status DatabaseTodoSource::deleteRemoteProject(Tx& tx, const std::string& uuid, bool guarded, const LocalTodo* expected) {
    auto found = ProjectByUUID(tx, uuid);
    KYV_TRY(found);
    // A project already gone is success, even when the caller expected to find one.
    if (!*found) return ok();
    KYV_TRY(projectOwner(tx, uuid));
    model::Project& p = **found;
    if (guarded) {
        // Without a listed record only a placeholder may be deleted, the same rule as for
        // overwriting in applyProject.
        bool unchanged = expected ? projection(p) == *expected : p.Pending;
        if (!unchanged) return Retry("project changed during deletion; retry required");
    }
    const Time now = clock_.Now();
    p.DeletedAt = now;
    // Only the project row is marked; its tasks are not touched here.
    return SaveProject(tx, p, now);
}

}  // namespace kyv::todo::pro::sync
