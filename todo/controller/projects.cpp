/*
 * Reads and writes projects and settles which project and parent a task belongs to. Each change
 * runs in one write transaction and answers with the row read back in it, so the caller sees what
 * was stored. Updates, state changes and snapshots find their project by uuid and pass over
 * pending rows, while the lookup by id used for reading back does not. Deleted rows are left out
 * of the queries throughout. The two task checks take the caller's transaction, so they see the
 * same state as the caller's other statements in it.
 */
#include "todo/controller/projects.h"

#include <optional>

#include <fmt/format.h>

#include "common/unicode.h"
#include "todo/controller/errors.h"
#include "todo/controller/rows.h"
#include "todo/db/scan.h"
#include "todo/db/schema.h"
#include "todo/utils/logger.h"

namespace kyv::todo::controller {
namespace {

using model::Project;

// The condition is pasted into the SQL, so it must be fixed text with exactly one placeholder; the
// value itself goes in as the bound argument.
Result<Project> LoadProjectWhere(db::Tx& tx, std::string_view condition, db::Value arg) {
    std::optional<Project> out;
    auto st = tx.QueryRow(fmt::format("SELECT {} FROM projects WHERE {} AND projects.deleted_at IS NULL LIMIT 1",
                                      rows::kProjectColumns, condition),
                          {std::move(arg)}, [&](const db::Row& r) -> Status {
                              auto p = rows::ScanProject(r);
                              KYV_TRY(p);
                              out = std::move(*p);
                              return ok();
                          });
    // A query without a matching row comes back as an error, so out is filled once this check is
    // passed.
    KYV_TRY(st);
    return std::move(*out);
}

// A project by uuid among rows that are not placeholders of sync (archived ones included).
Result<Project> LoadProject(db::Tx& tx, std::string_view uuid) {
    // COALESCE lets a NULL in pending count as false. Comparing NULL directly would give NULL and
    // drop the row.
    return LoadProjectWhere(tx, "projects.uuid = ? AND COALESCE(projects.pending, false) = false", uuid);
}

Result<Project> LoadProjectByID(db::Tx& tx, int64_t id) { return LoadProjectWhere(tx, "projects.id = ?", id); }

// The view comes from a new read and not from cols, so it also shows the columns the caller did
// not name.
Result<ProjectView> WriteAndReadBack(db::Tx& tx, int64_t id, const std::vector<std::pair<std::string, db::Value>>& cols,
                                     const Time& now) {
    KYV_TRY(db::UpdateByID(tx, "projects", id, cols, now));
    auto p = LoadProjectByID(tx, id);
    KYV_TRY(p);
    return ProjectResponse(*p);
}

}  // namespace

Json ProjectView::ToJson() const {
    Json j = Json::object();
    j["id"] = ID;
    j["uuid"] = UUID;
    j["name"] = Name;
    j["goal"] = Goal;
    j["sortOrder"] = SortOrder;
    j["archived"] = Archived;
    j["pending"] = Pending;
    j["updatedAt"] = UpdatedAt;
    return j;
}

Json ProjectSnapshot::ToJson() const {
    Json j = Json::object();
    j["project"] = Project.ToJson();
    Json tasks = Json::array();
    for (const auto& t : Tasks) tasks.push_back(t.ToJson());
    j["tasks"] = std::move(tasks);
    return j;
}

// The archive time is reduced to a flag here. The values are matched by position, so their order
// must follow the fields of ProjectView.
ProjectView ProjectResponse(const model::Project& p) {
    return ProjectView{p.ID,       p.UUID, p.Name, p.Goal, p.SortOrder, p.ArchivedAt.has_value(),
                       p.Pending, p.UpdatedAt.RFC3339Nano()};
}

// Fails unless a task may be put into the project. An empty uuid means no project and passes; an
// unknown one fails with the lookup error wrapped in "project", and an archived or pending one
// with its own message.
Status ActiveProject(db::Tx& tx, std::string_view project_uuid) {
    if (project_uuid.empty()) return ok();
    bool usable = false;
    auto st = tx.QueryRow(
        "SELECT archived_at IS NULL AND COALESCE(pending, false) = false FROM projects WHERE uuid = ? AND "
        "deleted_at IS NULL LIMIT 1",
        {std::string(project_uuid)}, [&](const db::Row& r) -> Status {
            usable = r.Bool(0);
            return ok();
        });
    if (!st) return fail_wrap("project", st.error());
    if (!usable) return fail("project is archived or still syncing");
    return ok();
}

// Brings the project and parent fields of a task into line before it is stored. The parent
// decides: a task with no project under a parent in "p" gets "p", while a task in "p" under a
// parent with no project is refused.
Status PrepareTodoProject(db::Tx& tx, model::Zido& todo) {
    if (todo.ParentID) {
        // Row ids are signed in the database, so a larger value would turn negative in the cast
        // below. No row can have it, hence not found.
        if (*todo.ParentID > static_cast<uint64_t>(INT64_MAX)) return fail(db::NotFound());
        bool archived = false;
        std::string parent_project, parent_uuid;
        auto st = tx.QueryRow(
            "SELECT archived_at IS NOT NULL, COALESCE(project_uuid, ''), uuid FROM todos WHERE id = ? AND username = ? "
            "AND deleted_at IS NULL LIMIT 1",
            {static_cast<int64_t>(*todo.ParentID), std::string(kLocalUser)},
            [&](const db::Row& r) { return db::Scan(r, archived, parent_project, parent_uuid); });
        if (!st) return st;
        if (archived) return fail(kArchiveReadOnly);
        if (!todo.ProjectUUID.empty() && todo.ProjectUUID != parent_project)
            return fail("child and parent must belong to the same project");
        todo.ProjectUUID = parent_project;
        todo.ParentUUID = parent_uuid;
    } else {
        // Without a parent id a parent uuid sent along is dropped, so the two fields cannot name
        // different parents.
        todo.ParentUUID.clear();
    }
    // Runs after the parent's project has been taken over, so a subtask cannot enter an archived
    // project through its parent either.
    return ActiveProject(tx, todo.ProjectUUID);
}

Result<std::vector<ProjectView>> Projects::GetProjects() {
    return core_.database()->Read<std::vector<ProjectView>>([&](db::Tx& tx) -> Result<std::vector<ProjectView>> {
        std::vector<ProjectView> out;
        // Archived and pending projects are included. Equal sort orders fall back to the creation
        // instant, then its text, which still orders rows whose time julianday cannot read, and
        // last the id.
        auto st = tx.Query(fmt::format("SELECT {} FROM projects WHERE projects.deleted_at IS NULL ORDER BY "
                                       "projects.sort_order, julianday(projects.created_at), projects.created_at, "
                                       "projects.id",
                                       rows::kProjectColumns),
                           {}, [&](const db::Row& r) -> Status {
                               auto p = rows::ScanProject(r);
                               KYV_TRY(p);
                               out.push_back(ProjectResponse(*p));
                               return ok();
                           });
        KYV_TRY(st);
        return out;
    });
}

// Trims first, so that the text being validated is the text that is stored.
Result<ProjectView> Projects::CreateProject(std::string_view name_in, std::string_view goal_in) {
    std::string name(unicode::TrimSpace(name_in));
    std::string goal(unicode::TrimSpace(goal_in));
    KYV_TRY(ValidateProjectText(name, goal));
    std::string uuid = utils::GenUUID();
    Time now = core_.clock().Now();
    return core_.database()->Write<ProjectView>([&](db::Tx& tx) -> Result<ProjectView> {
        // Used when there is no project yet. Otherwise the new one goes last: with orders 1, 2 and
        // 7 it gets 8.
        int64_t sort = 1;
        auto st = tx.QueryRow("SELECT sort_order FROM projects WHERE deleted_at IS NULL ORDER BY sort_order DESC LIMIT 1",
                              {}, [&](const db::Row& r) -> Status {
                                  sort = r.Int(0) + 1;
                                  return ok();
                              });
        // Finding no project is the normal case for the first one; other errors end the
        // transaction.
        if (!st && !db::IsNotFound(st.error())) return fail(st.error());
        auto id = tx.Insert("projects", {{"created_at", now},
                                         {"updated_at", now},
                                         {"deleted_at", nullptr},
                                         {"uuid", uuid},
                                         {"name", name},
                                         {"goal", goal},
                                         {"sort_order", sort},
                                         {"archived_at", nullptr},
                                         {"pending", false}});
        KYV_TRY(id);
        auto p = LoadProjectByID(tx, *id);
        KYV_TRY(p);
        return ProjectResponse(*p);
    });
}

// Applies the patch to a loaded copy, collects the columns to write and stores them in one update.
// An unknown key or a value of the wrong type fails the whole patch before anything is written.
Result<ProjectView> Projects::UpdateProject(std::string_view uuid, std::string_view patch_json) {
    auto doc = json::Parse(patch_json);
    KYV_TRY(doc);
    if (doc->is_null() || (doc->is_object() && doc->empty())) return fail("no project changes");
    if (!doc->is_object()) return fail("json: cannot unmarshal into a project patch: not an object");
    Time now = core_.clock().Now();
    return core_.database()->Write<ProjectView>([&](db::Tx& tx) -> Result<ProjectView> {
        auto p = LoadProject(tx, uuid);
        KYV_TRY(p);
        std::vector<std::pair<std::string, db::Value>> cols;
        for (const auto& [key, v] : doc->items()) {
            if (key == "name" || key == "goal") {
                // Refers into the loaded project, so the validation after the loop sees the new
                // value beside the stored one.
                std::string& field = key == "name" ? p->Name : p->Goal;
                // A null keeps the stored text, yet the column still joins the update.
                if (!v.is_null()) {
                    if (!v.is_string())
                        return fail(Error(fmt::format("json: cannot unmarshal into project field \"{}\": not a string", key)));
                    field = v.get<std::string>();
                }
                field = std::string(unicode::TrimSpace(field));
                cols.emplace_back(key, field);
            } else if (key == "sortOrder") {
                if (!v.is_null()) {
                    // Refuses fractions, and integers above the signed range: 9223372036854775808
                    // would otherwise turn negative in the conversion.
                    bool fits = v.is_number_integer() &&
                                (!v.is_number_unsigned() || v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
                    if (!fits)
                        return fail("json: cannot unmarshal into project field \"sortOrder\": not a 64-bit integer");
                    p->SortOrder = v.get<int64_t>();
                }
                if (p->SortOrder < 0) return fail("invalid sort order");
                cols.emplace_back("sort_order", p->SortOrder);
            } else {
                return fail(Error(fmt::format("unsupported project field: {}", key)));
            }
        }
        // Must follow the loop, because a patch may change just one of the two texts and the other
        // is then checked as stored.
        KYV_TRY(ValidateProjectText(p->Name, p->Goal));
        return WriteAndReadBack(tx, static_cast<int64_t>(p->ID), cols, now);
    });
}

// For "active" the archive time stays empty, which clears the column. Archiving a project again
// replaces its earlier archive time, as the current state is not looked at.
Result<ProjectView> Projects::SetProjectState(std::string_view uuid, std::string_view state) {
    std::optional<Time> archived_at;
    Time now = core_.clock().Now();
    if (state == "archived") archived_at = now;
    else if (state != "active") return fail("invalid project state");
    return core_.database()->Write<ProjectView>([&](db::Tx& tx) -> Result<ProjectView> {
        auto p = LoadProject(tx, uuid);
        KYV_TRY(p);
        return WriteAndReadBack(tx, static_cast<int64_t>(p->ID), {{"archived_at", archived_at}}, now);
    });
}

// Reads the project and its tasks in one transaction, so both show the same state. An archived
// project can be read too; done tasks are included, archived ones are not.
Result<ProjectSnapshot> Projects::GetProjectSnapshot(std::string_view uuid) {
    // Taken once, so that all tasks of the snapshot are rendered for the same instant.
    Time now = core_.clock().Now();
    return core_.database()->Read<ProjectSnapshot>([&](db::Tx& tx) -> Result<ProjectSnapshot> {
        auto p = LoadProject(tx, uuid);
        KYV_TRY(p);
        ProjectSnapshot snap{ProjectResponse(*p), {}};
        auto st = tx.Query(fmt::format("SELECT {} FROM todos WHERE todos.project_uuid = ? AND todos.username = ? AND "
                                       "todos.archived_at IS NULL AND todos.deleted_at IS NULL ORDER BY "
                                       "julianday(todos.created_at), todos.created_at, todos.id",
                                       rows::TodoColumns()),
                           {p->UUID, std::string(kLocalUser)}, [&](const db::Row& r) -> Status {
                               auto t = rows::ScanTodo(r);
                               KYV_TRY(t);
                               snap.Tasks.push_back(TodoResponseOf(*t, now));
                               return ok();
                           });
        KYV_TRY(st);
        return snap;
    });
}

}  // namespace kyv::todo::controller
