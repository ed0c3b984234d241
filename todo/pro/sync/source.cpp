/*
 * Claims unowned task and project rows for one account scope and reads the owned ones back as
 * LocalTodo records. ListSyncable first commits the claims in write transactions, then reads
 * projects and tasks in a separate read transaction through Collect, which scans and projects each
 * row. ConflictCurrent takes the same join and projection path for a single uuid, but inside the
 * caller's transaction and without claiming. The ownership tables must exist by then, so
 * MigrateOwnership has to run before a source is used.
 */
#include "todo/pro/sync/source.h"

#include <utility>

#include <fmt/format.h>

#include "todo/db/todo_rows.h"

namespace kyv::todo::pro::sync {

namespace {

using db::Row;
using db::Tx;

// Rows of a query, each turned into a LocalTodo.
template <class Scan>
Status Collect(Tx& tx, const std::string& sql, const db::Values& args, Scan scan, std::vector<LocalTodo>& out) {
    return tx.Query(sql, args, [&](const Row& r) -> Status {
        // A scan failure is returned from the callback, so it reaches the caller of Collect. The
        // vector is appended to and not cleared, which lets two queries fill one list.
        auto rec = scan(r);
        KYV_TRY(rec);
        out.push_back(projection(*rec));
        return ok();
    });
}

}  // namespace

Json LocalTodo::ToJson() const {
    Json j = Json::object();
    if (SubtaskOrder != 0) j["subtaskOrder"] = SubtaskOrder;
    if (!Materials.empty()) {
        Json a = Json::array();
        for (const auto& m : Materials) a.push_back(m.ToJson());
        j["materials"] = std::move(a);
    }
    PutTaskFields(j, *this);
    if (LocalOnly) j["localOnly"] = true;
    j["createdAt"] = CreatedAt.RFC3339Nano();
    if (DoneAt) j["doneAt"] = DoneAt->RFC3339Nano();
    j["uuid"] = UUID;
    j["Content"] = Content;
    j["Done"] = Done;
    // A task without a list gives null and an empty list gives [], so the two stay distinct in the
    // JSON and in comparisons.
    j["Images"] = Images ? Json(*Images) : Json(nullptr);
    j["Deleted"] = Deleted;
    return j;
}

bool LocalTodo::operator==(const LocalTodo& o) const {
    // UpdatedAt is checked apart because ToJson omits it: the same content saved at two different
    // times compares unequal. A field added to the struct but not to ToJson would be ignored here.
    return UpdatedAt.Equal(o.UpdatedAt) && json::Write(ToJson()) == json::Write(o.ToJson());
}

LocalTodo projection(const model::Zido& t) {
    LocalTodo l;
    l.SubtaskOrder = t.SubtaskOrder;
    if (t.Materials) l.Materials = *t.Materials;
    l.CompletionTimeUnknown = t.CompletionTimeUnknown;
    l.Reminder = t.Reminder;
    l.FocusDate = t.FocusDate;
    l.FocusOrder = t.FocusOrder;
    l.DueDate = t.DueDate;
    l.PlannedDate = t.PlannedDate;
    l.ArchivedAt = t.ArchivedAt;
    l.ProjectUUID = t.ProjectUUID;
    l.ParentUUID = t.ParentUUID;
    l.Due = t.Due;
    l.Priority = t.Priority;
    l.LocalOnly = t.IsOnlyLocal;
    l.CreatedAt = t.CreatedAt;
    l.DoneAt = t.DoneAt;
    l.UUID = t.UUID;
    l.Content = t.Content;
    // A task can be done without a DoneAt, when its completion time is unknown, so the flag is
    // carried apart from the time.
    l.Done = t.IsDone();
    l.Images = t.Images;
    l.Deleted = t.DeletedAt.has_value();
    l.UpdatedAt = t.UpdatedAt;
    return l;
}

LocalTodo projection(const model::Project& p) {
    LocalTodo l;
    l.Kind = "project";
    // The archive time is reduced to a flag inside the ProjectRecord, and the record's own
    // ArchivedAt stays empty.
    l.Project = ProjectRecord{p.Name, p.Goal, p.SortOrder, p.ArchivedAt.has_value()};
    l.UUID = p.UUID;
    l.CreatedAt = p.CreatedAt;
    l.UpdatedAt = p.UpdatedAt;
    l.Deleted = p.DeletedAt.has_value();
    return l;
}

const db::Table& TaskOwnersTable() {
    // Tasks are owned by integer row id but projects by uuid, so the queries below join the two
    // tables on different columns.
    static const db::Table t{"todo_sync_owners_v2",
                             {{"todo_id", "integer", false, "", true},
                              {"scope", "varchar(64)", false, "", false, false, db::IndexKind::Plain}}};
    return t;
}

const db::Table& ProjectOwnersTable() {
    static const db::Table t{"project_sync_owners_v1",
                             {{"uuid", "varchar(64)", false, "", true},
                              {"scope", "varchar(64)", false, "", false, false, db::IndexKind::Plain}}};
    return t;
}

Status MigrateOwnership(db::DB& db) {
    return db.WriteTx([](Tx& tx) { return MigrateOwnership(tx); });
}

Status MigrateOwnership(db::Tx& tx) {
    KYV_TRY(db::Migrate(tx, TaskOwnersTable()));
    return db::Migrate(tx, ProjectOwnersTable());
}

Status DatabaseTodoSource::claim(std::string_view sql) {
    // The statement must hold exactly one placeholder, which takes the scope. Each claim commits
    // on its own, so a failed task claim leaves the project claim in place.
    return db_.WriteTx([&](Tx& tx) -> Status {
        KYV_TRY(tx.Exec(sql, {scope_}));
        return ok();
    });
}

Status DatabaseTodoSource::claimProjects() {
    // COALESCE counts a NULL pending flag as false. The NOT IN looks at owners of any scope, so a
    // project held by another account is passed over.
    return claim(
        "INSERT OR IGNORE INTO project_sync_owners_v1 (uuid, scope) SELECT uuid, ? FROM projects "
        "WHERE COALESCE(pending, false) = false AND deleted_at IS NULL "
        "AND uuid NOT IN (SELECT uuid FROM project_sync_owners_v1)");
}

Status DatabaseTodoSource::claimLocal() {
    // These filters matter only when claiming. A task turned local-only or soft-deleted after it
    // got an owner keeps that owner and is still listed.
    return claim(
        "INSERT OR IGNORE INTO todo_sync_owners_v2 (todo_id, scope) SELECT id, ? FROM todos "
        "WHERE COALESCE(is_only_local, false) = false AND deleted_at IS NULL "
        "AND id NOT IN (SELECT todo_id FROM todo_sync_owners_v2)");
}

Result<std::vector<LocalTodo>> DatabaseTodoSource::ListSyncable() {
    KYV_TRY(claimProjects());
    KYV_TRY(claimLocal());
    return db_.Read<std::vector<LocalTodo>>([&](Tx& tx) -> Result<std::vector<LocalTodo>> {
        // Projects first, then tasks, into one list sized once: every idle pass lists every task,
        // and a list grown by doubling (and moved into another) touches megabytes of fresh memory
        // each time.
        int64_t owned = 0;
        // The sum is only a capacity: 2 owned tasks and 1 owned project reserve 3 slots, and an
        // owned project that is pending merely leaves one unused.
        KYV_TRY(tx.QueryRow("SELECT (SELECT count(*) FROM todo_sync_owners_v2 WHERE scope = ?) + "
                            "(SELECT count(*) FROM project_sync_owners_v1 WHERE scope = ?)",
                            {scope_, scope_}, [&](const Row& r) -> Status {
                                owned = r.Int(0);
                                return ok();
                            }));
        std::vector<LocalTodo> out;
        out.reserve(static_cast<std::size_t>(owned));
        KYV_TRY(Collect(tx,
                        fmt::format("SELECT {} FROM projects JOIN project_sync_owners_v1 o ON o.uuid = projects.uuid "
                                    "WHERE o.scope = ? AND COALESCE(projects.pending, false) = false "
                                    "ORDER BY projects.sort_order, projects.id",
                                    db::kProjectColumns),
                        {scope_}, db::ScanProject, out));
        // The inner join drops an ownership row whose task no longer exists, while a soft-deleted
        // task still matches and comes back with Deleted set.
        KYV_TRY(Collect(tx,
                        fmt::format("SELECT {} FROM todos JOIN todo_sync_owners_v2 o ON o.todo_id = todos.id "
                                    "WHERE o.scope = ? ORDER BY todos.id",
                                    db::TodoColumns()),
                        {scope_}, db::ScanTodo, out));
        return out;
    });
}

Result<std::vector<std::string>> DatabaseTodoSource::Vanished(const std::vector<std::string>& uuids) {
    return db_.Read<std::vector<std::string>>([&](Tx& tx) -> Result<std::vector<std::string>> {
        std::vector<std::string> gone;
        for (const std::string& uuid : uuids) {
            bool held = false;
            // Only the row's existence is tested, so a soft-deleted record still counts as held.
            // The result keeps the input's order, and a missing uuid passed twice is returned
            // twice.
            KYV_TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM todos WHERE uuid = ?) OR "
                                "EXISTS (SELECT 1 FROM projects WHERE uuid = ?)",
                                {uuid, uuid}, [&](const Row& r) -> Status {
                                    held = r.Bool(0);
                                    return ok();
                                }));
            if (!held) gone.push_back(uuid);
        }
        return gone;
    });
}

Result<std::optional<LocalTodo>> DatabaseTodoSource::ConflictCurrent(const Context& ctx, Tx& tx, std::string_view uuid) {
    // The context is checked before any query, so a cancelled one gives its error even when the
    // record exists.
    if (auto e = ctx.err()) return fail(*e);
    std::vector<LocalTodo> found;
    KYV_TRY(Collect(tx,
                    fmt::format("SELECT {} FROM projects JOIN project_sync_owners_v1 o ON o.uuid = projects.uuid "
                                "WHERE o.scope = ? AND projects.uuid = ? ORDER BY projects.id LIMIT 1",
                                db::kProjectColumns),
                    {scope_, uuid}, db::ScanProject, found));
    // Tasks are searched only when no owned project has the uuid, so a project wins if both exist.
    if (found.empty())
        KYV_TRY(Collect(tx,
                        fmt::format("SELECT {} FROM todos JOIN todo_sync_owners_v2 o ON o.todo_id = todos.id "
                                    "WHERE o.scope = ? AND todos.uuid = ? ORDER BY todos.id LIMIT 1",
                                    db::TodoColumns()),
                        {scope_, uuid}, db::ScanTodo, found));
    if (found.empty()) return std::optional<LocalTodo>();
    return std::optional<LocalTodo>(std::move(found.front()));
}

}  // namespace kyv::todo::pro::sync
