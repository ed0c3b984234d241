#include "todo/db/todo_rows.h"

#include <fmt/format.h>

#include "common/json.h"
#include "todo/db/scan.h"
#include "todo/db/schema.h"

namespace kyv::todo::db {

const std::string& TodoColumns() {
    // Built on the first call and once only, even with concurrent callers, so the returned
    // reference stays good for later ones.
    static const std::string list = [] {
        std::string out;
        for (const auto& c : TodosTable().columns) {
            if (!out.empty()) out += ", ";
            out += "todos." + c.name;
        }
        return out;
    }();
    return list;
}

int TodoColumnIndex(std::string_view column) {
    const auto& cols = TodosTable().columns;
    for (std::size_t i = 0; i < cols.size(); ++i)
        if (cols[i].name == column) return static_cast<int>(i);
    return -1;
}

int TodoColumnCount() { return static_cast<int>(TodosTable().columns.size()); }

namespace {

Error ColumnError(std::string_view column, const Error& e) {
    return Error(fmt::format("todos.{}: {}", column, e.message));
}

}  // namespace

// Column by column in declared order, which is the record's field order.
Result<model::Zido> ScanTodo(const Row& r) {
    model::Zido t;
    std::optional<std::string> materials, reminder, images;
    // Targets are matched by position, not by name: ID stands twelfth because `id` is the twelfth
    // column read. Swapping two targets of the same type would compile and mix up their values.
    KYV_TRY(Scan(r, t.SubtaskOrder, materials, t.CompletionTimeUnknown, reminder, t.FocusDate, t.FocusOrder, t.DueDate,
                 t.PlannedDate, t.ArchivedAt, t.ProjectUUID, t.ParentUUID, t.ID, t.CreatedAt, t.UpdatedAt, t.DeletedAt,
                 t.Due, t.Priority, t.ParentID, t.Content, t.DoneAt, t.UUID, t.IsOnlyLocal, t.Username, images));
    if (materials) {
        auto j = json::Parse(*materials);
        if (!j) return fail(ColumnError("materials", j.error()));
        // A stored JSON `null` leaves the member unset, just as a NULL column does.
        if (!j->is_null()) {
            if (!j->is_array()) return fail(ColumnError("materials", Error("not a list")));
            std::vector<model::TaskMaterial> list;
            for (const Json& e : *j) {
                auto mat = model::TaskMaterial::FromJson(e);
                if (!mat) return fail(ColumnError("materials", mat.error()));
                list.push_back(std::move(*mat));
            }
            t.Materials = std::move(list);
        }
    }
    if (reminder) {
        auto j = json::Parse(*reminder);
        if (!j) return fail(ColumnError("reminder", j.error()));
        if (!j->is_null()) {
            auto rr = model::TaskReminder::FromJson(*j);
            if (!rr) return fail(ColumnError("reminder", rr.error()));
            t.Reminder = std::move(*rr);
        }
    }
    if (images) {
        auto j = json::Parse(*images);
        if (!j) return fail(ColumnError("images", j.error()));
        if (!j->is_null()) {
            if (!j->is_array()) return fail(ColumnError("images", Error("not a list")));
            std::vector<std::string> list;
            // An element that is not a string becomes an empty one instead of failing the row, so
            // the count and positions hold: ["a", 5] reads as "a" and "".
            for (const Json& e : *j) list.push_back(e.is_string() ? e.get<std::string>() : std::string());
            t.Images = std::move(list);
        }
    }
    return t;
}

// No list is stored as NULL but an empty list as an empty JSON array, so ScanTodo can tell the two
// apart when reading back.
Value MaterialsValue(const std::optional<std::vector<model::TaskMaterial>>& m) {
    if (!m) return nullptr;
    Json a = Json::array();
    for (const auto& x : *m) a.push_back(x.ToJson());
    return json::Write(a);
}

Value ImagesValue(const std::optional<std::vector<std::string>>& images) {
    if (!images) return nullptr;
    Json a = Json::array();
    for (const auto& x : *images) a.push_back(x);
    return json::Write(a);
}

Value ReminderValue(const std::optional<model::TaskReminder>& r) {
    if (!r) return nullptr;
    return r->ToText();
}

std::vector<std::pair<std::string, Value>> TodoInsertRow(const model::Zido& t) {
    std::vector<std::pair<std::string, Value>> row;
    // One entry for each column ScanTodo reads except `id`: 24 less 1.
    row.reserve(23);
    row.emplace_back("subtask_order", t.SubtaskOrder);
    row.emplace_back("materials", MaterialsValue(t.Materials));
    row.emplace_back("completion_time_unknown", t.CompletionTimeUnknown);
    row.emplace_back("reminder", ReminderValue(t.Reminder));
    row.emplace_back("focus_date", t.FocusDate);
    row.emplace_back("focus_order", t.FocusOrder);
    row.emplace_back("due_date", t.DueDate);
    row.emplace_back("planned_date", t.PlannedDate);
    row.emplace_back("archived_at", t.ArchivedAt);
    row.emplace_back("project_uuid", t.ProjectUUID);
    row.emplace_back("parent_uuid", t.ParentUUID);
    row.emplace_back("created_at", t.CreatedAt);
    row.emplace_back("updated_at", t.UpdatedAt);
    row.emplace_back("deleted_at", t.DeletedAt);
    row.emplace_back("due", t.Due);
    row.emplace_back("priority", t.Priority);
    row.emplace_back("parent_id", t.ParentID);
    row.emplace_back("content", t.Content);
    row.emplace_back("done_at", t.DoneAt);
    row.emplace_back("uuid", t.UUID);
    row.emplace_back("is_only_local", t.IsOnlyLocal);
    row.emplace_back("username", t.Username);
    row.emplace_back("images", ImagesValue(t.Images));
    return row;
}

// The order has to match the targets in ScanProject, which are filled by position.
const char* const kProjectColumns =
    "projects.id, projects.created_at, projects.updated_at, projects.deleted_at, projects.uuid, projects.name, "
    "projects.goal, projects.sort_order, projects.archived_at, projects.pending";

Result<model::Project> ScanProject(const Row& r) {
    model::Project p;
    KYV_TRY(Scan(r, p.ID, p.CreatedAt, p.UpdatedAt, p.DeletedAt, p.UUID, p.Name, p.Goal, p.SortOrder, p.ArchivedAt,
                 p.Pending));
    return p;
}

}  // namespace kyv::todo::db
