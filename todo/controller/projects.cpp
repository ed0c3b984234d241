// Projects: list, create, edit, archive and reactivate, snapshot, and the gates that keep tasks
// out of projects that cannot take them.
#include <fmt/format.h>

#include "common/unicode.h"
#include "todo/controller/controller.h"
#include "todo/controller/rows.h"
#include "todo/db/schema.h"
#include "todo/utils/logger.h"

namespace kyv::todo::controller {
namespace {

using model::Project;

constexpr std::size_t kMaxProjectName = 100;
constexpr std::size_t kMaxProjectGoal = 2000;

Result<Project> LoadProjectWhere(db::Tx& tx, std::string_view condition, db::Value arg) {
    std::optional<Project> out;
    auto st = tx.QueryRow(fmt::format("SELECT {} FROM projects WHERE {} AND projects.deleted_at IS NULL LIMIT 1",
                                      rows::kProjectColumns, condition),
                          {std::move(arg)}, [&](const db::Row& r) -> Status {
                              auto p = rows::ScanProject(r);
                              if (!p) return fail(p.error());
                              out = std::move(*p);
                              return ok();
                          });
    if (!st) return fail(st.error());
    return std::move(*out);
}

// A project by uuid among rows that are not placeholders of sync (archived ones included).
Result<Project> LoadProject(db::Tx& tx, std::string_view uuid) {
    return LoadProjectWhere(tx, "projects.uuid = ? AND COALESCE(projects.pending, false) = false", uuid);
}

Result<Project> LoadProjectByID(db::Tx& tx, int64_t id) { return LoadProjectWhere(tx, "projects.id = ?", id); }

Result<ProjectView> WriteAndReadBack(db::Tx& tx, int64_t id, const std::vector<std::pair<std::string, db::Value>>& cols,
                                     const Time& now) {
    if (auto n = db::UpdateByID(tx, "projects", id, cols, now); !n) return fail(n.error());
    auto p = LoadProjectByID(tx, id);
    if (!p) return fail(p.error());
    return ProjectResponse(*p);
}

}  // namespace

Status ValidateProjectText(std::string_view name, std::string_view goal) {
    if (unicode::TrimSpace(name).empty() || unicode::CountCodePoints(name) > kMaxProjectName)
        return fail("project name must contain 1 to 100 characters");
    if (unicode::CountCodePoints(goal) > kMaxProjectGoal) return fail("project goal exceeds 2000 characters");
    return ok();
}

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

Status PrepareTodoProject(db::Tx& tx, model::Zido& todo) {
    if (todo.ParentID) {
        if (*todo.ParentID > static_cast<uint64_t>(INT64_MAX)) return fail(db::NotFound());
        bool archived = false;
        std::string parent_project, parent_uuid;
        auto st = tx.QueryRow(
            "SELECT archived_at IS NOT NULL, COALESCE(project_uuid, ''), uuid FROM todos WHERE id = ? AND username = ? "
            "AND deleted_at IS NULL LIMIT 1",
            {static_cast<int64_t>(*todo.ParentID), std::string(kLocalUser)}, [&](const db::Row& r) -> Status {
                archived = r.Bool(0);
                parent_project = r.Text(1);
                parent_uuid = r.Text(2);
                return ok();
            });
        if (!st) return st;
        if (archived) return fail("ARCHIVE_READ_ONLY");
        if (!todo.ProjectUUID.empty() && todo.ProjectUUID != parent_project)
            return fail("child and parent must belong to the same project");
        todo.ProjectUUID = parent_project;
        todo.ParentUUID = parent_uuid;
    } else {
        todo.ParentUUID.clear();
    }
    return ActiveProject(tx, todo.ProjectUUID);
}

Result<std::vector<ProjectView>> Controller::GetProjects() {
    return db_->Read<std::vector<ProjectView>>([&](db::Tx& tx) -> Result<std::vector<ProjectView>> {
        std::vector<ProjectView> out;
        auto st = tx.Query(fmt::format("SELECT {} FROM projects WHERE projects.deleted_at IS NULL ORDER BY "
                                       "projects.sort_order, julianday(projects.created_at), projects.created_at, "
                                       "projects.id",
                                       rows::kProjectColumns),
                           {}, [&](const db::Row& r) -> Status {
                               auto p = rows::ScanProject(r);
                               if (!p) return fail(p.error());
                               out.push_back(ProjectResponse(*p));
                               return ok();
                           });
        if (!st) return fail(st.error());
        return out;
    });
}

Result<ProjectView> Controller::CreateProject(std::string_view name_in, std::string_view goal_in) {
    std::string name(unicode::TrimSpace(name_in));
    std::string goal(unicode::TrimSpace(goal_in));
    if (auto st = ValidateProjectText(name, goal); !st) return fail(st.error());
    std::string uuid = utils::GenUUID();
    Time now = clock_->Now();
    return db_->Write<ProjectView>([&](db::Tx& tx) -> Result<ProjectView> {
        int64_t sort = 1;
        auto st = tx.QueryRow("SELECT sort_order FROM projects WHERE deleted_at IS NULL ORDER BY sort_order DESC LIMIT 1",
                              {}, [&](const db::Row& r) -> Status {
                                  sort = r.Int(0) + 1;
                                  return ok();
                              });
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
        if (!id) return fail(id.error());
        auto p = LoadProjectByID(tx, *id);
        if (!p) return fail(p.error());
        return ProjectResponse(*p);
    });
}

Result<ProjectView> Controller::UpdateProject(std::string_view uuid, std::string_view patch_json) {
    auto doc = json::Parse(patch_json);
    if (!doc) return fail(doc.error());
    if (doc->is_null() || (doc->is_object() && doc->empty())) return fail("no project changes");
    if (!doc->is_object()) return fail("json: cannot unmarshal into a project patch: not an object");
    Time now = clock_->Now();
    return db_->Write<ProjectView>([&](db::Tx& tx) -> Result<ProjectView> {
        auto p = LoadProject(tx, uuid);
        if (!p) return fail(p.error());
        std::vector<std::pair<std::string, db::Value>> cols;
        for (const auto& [key, v] : doc->items()) {
            if (key == "name" || key == "goal") {
                std::string& field = key == "name" ? p->Name : p->Goal;
                if (!v.is_null()) {
                    if (!v.is_string())
                        return fail(Error(fmt::format("json: cannot unmarshal into project field \"{}\": not a string", key)));
                    field = v.get<std::string>();
                }
                field = std::string(unicode::TrimSpace(field));
                cols.emplace_back(key, field);
            } else if (key == "sortOrder") {
                if (!v.is_null()) {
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
        if (auto st = ValidateProjectText(p->Name, p->Goal); !st) return fail(st.error());
        return WriteAndReadBack(tx, static_cast<int64_t>(p->ID), cols, now);
    });
}

Result<ProjectView> Controller::SetProjectState(std::string_view uuid, std::string_view state) {
    std::optional<Time> archived_at;
    Time now = clock_->Now();
    if (state == "archived") archived_at = now;
    else if (state != "active") return fail("invalid project state");
    return db_->Write<ProjectView>([&](db::Tx& tx) -> Result<ProjectView> {
        auto p = LoadProject(tx, uuid);
        if (!p) return fail(p.error());
        return WriteAndReadBack(tx, static_cast<int64_t>(p->ID), {{"archived_at", archived_at}}, now);
    });
}

Result<ProjectSnapshot> Controller::GetProjectSnapshot(std::string_view uuid) {
    Time now = clock_->Now();
    return db_->Read<ProjectSnapshot>([&](db::Tx& tx) -> Result<ProjectSnapshot> {
        auto p = LoadProject(tx, uuid);
        if (!p) return fail(p.error());
        ProjectSnapshot snap{ProjectResponse(*p), {}};
        auto st = tx.Query(fmt::format("SELECT {} FROM todos WHERE todos.project_uuid = ? AND todos.username = ? AND "
                                       "todos.archived_at IS NULL AND todos.deleted_at IS NULL ORDER BY "
                                       "julianday(todos.created_at), todos.created_at, todos.id",
                                       rows::kTodoColumns),
                           {p->UUID, std::string(kLocalUser)}, [&](const db::Row& r) -> Status {
                               auto t = rows::ScanTodo(r);
                               if (!t) return fail(t.error());
                               snap.Tasks.push_back(TodoResponseOf(*t, now));
                               return ok();
                           });
        if (!st) return fail(st.error());
        return snap;
    });
}

}  // namespace kyv::todo::controller
