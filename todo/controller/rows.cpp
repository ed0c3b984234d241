#include "todo/controller/rows.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"
#include "todo/controller/core.h"
#include "todo/db/schema.h"

namespace kyv::todo::controller::rows {

db::Condition AnyOwner() { return db::Condition{"todos.deleted_at IS NULL", {}}; }
db::Condition LocalOwner() {
    return db::Condition{"todos.username = ? AND todos.deleted_at IS NULL", {std::string(kLocalUser)}};
}

Result<model::Zido> LoadTodo(db::Tx& tx, int64_t id, const db::Condition& scope) {
    db::Values args{id};
    for (const auto& a : scope.args) args.push_back(a);
    std::optional<model::Zido> out;
    auto st = tx.QueryRow(fmt::format("SELECT {} FROM todos WHERE todos.id = ? AND ({}) LIMIT 1", TodoColumns(), scope.sql),
                          args, [&](const db::Row& r) -> Status {
                              auto t = ScanTodo(r);
                              KYV_TRY(t);
                              out = std::move(*t);
                              return ok();
                          });
    KYV_TRY(st);
    return std::move(*out);
}

Result<model::Zido> LoadTodoText(db::Tx& tx, std::string_view id, const db::Condition& scope) {
    auto n = ParseTaskID(id);
    if (!n) return fail(db::NotFound());
    return LoadTodo(tx, *n, scope);
}

Result<model::Zido> LoadTodoByUUID(db::Tx& tx, std::string_view uuid, const db::Condition& scope) {
    db::Values args{std::string(uuid)};
    for (const auto& a : scope.args) args.push_back(a);
    std::optional<model::Zido> out;
    auto st = tx.QueryRow(fmt::format("SELECT {} FROM todos WHERE todos.uuid = ? AND ({}) ORDER BY todos.id LIMIT 1",
                                      TodoColumns(), scope.sql),
                          args, [&](const db::Row& r) -> Status {
                              auto t = ScanTodo(r);
                              KYV_TRY(t);
                              out = std::move(*t);
                              return ok();
                          });
    KYV_TRY(st);
    return std::move(*out);
}

std::string RevisionSnapshot(const std::vector<const model::Zido*>& tasks) {
    Json list = Json::array();
    for (const model::Zido* t : tasks) {
        Json e = Json::object();
        e["UUID"] = t->UUID;
        e["UpdatedAt"] = t->UpdatedAt.RFC3339Nano();
        list.push_back(std::move(e));
    }
    return Sha256Hex(json::Write(list, {.escaping = json::Escaping::Html}));
}

const char* const kProjectColumns =
    "projects.id, projects.created_at, projects.updated_at, projects.deleted_at, projects.uuid, projects.name, "
    "projects.goal, projects.sort_order, projects.archived_at, projects.pending";

Result<model::Project> ScanProject(const db::Row& r) {
    model::Project p;
    p.ID = static_cast<uint64_t>(r.Int(0));
    auto created = r.TimeAt(1);
    KYV_TRY(created);
    p.CreatedAt = *created;
    auto updated = r.TimeAt(2);
    KYV_TRY(updated);
    p.UpdatedAt = *updated;
    auto deleted = r.OptTime(3);
    KYV_TRY(deleted);
    p.DeletedAt = *deleted;
    p.UUID = r.Text(4);
    p.Name = r.Text(5);
    p.Goal = r.Text(6);
    p.SortOrder = r.Int(7);
    auto archived = r.OptTime(8);
    KYV_TRY(archived);
    p.ArchivedAt = *archived;
    p.Pending = r.Bool(9);
    return p;
}

}  // namespace kyv::todo::controller::rows
