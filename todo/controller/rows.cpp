/*
 * Looks up single tasks and supplies the conditions that limit which tasks a caller can reach. The
 * lookups share one query that joins the key with the caller's condition, so a task outside the
 * scope looks the same as a missing one. A set of tasks can also be reduced to a hash that changes
 * with their revisions.
 */
#include "todo/controller/rows.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"
#include "todo/controller/core.h"
#include "todo/db/scan.h"
#include "todo/db/schema.h"

namespace kyv::todo::controller::rows {

db::Condition AnyOwner() { return db::Condition{"todos.deleted_at IS NULL", {}}; }
db::Condition LocalOwner() {
    return db::Condition{"todos.username = ? AND todos.deleted_at IS NULL", {std::string(kLocalUser)}};
}

namespace {

// The first task (by id) whose `column` holds `key`, within a condition.
Result<model::Zido> LoadTodoBy(db::Tx& tx, std::string_view column, db::Value key, const db::Condition& scope) {
    // The key goes first because its placeholder stands before those of the condition.
    db::Values args{std::move(key)};
    for (const auto& a : scope.args) args.push_back(a);
    // The parentheses keep an OR inside the condition from bypassing the key test. The column is
    // pasted into the SQL, so it must be a fixed name, never input.
    return db::First<model::Zido>(tx,
                                  fmt::format("SELECT {} FROM todos WHERE todos.{} = ? AND ({}) ORDER BY todos.id LIMIT 1",
                                              TodoColumns(), column, scope.sql),
                                  args, ScanTodo);
}

}  // namespace

Result<model::Zido> LoadTodo(db::Tx& tx, int64_t id, const db::Condition& scope) { return LoadTodoBy(tx, "id", id, scope); }

Result<model::Zido> LoadTodoByUUID(db::Tx& tx, std::string_view uuid, const db::Condition& scope) {
    return LoadTodoBy(tx, "uuid", std::string(uuid), scope);
}

Result<model::Zido> LoadTodoText(db::Tx& tx, std::string_view id, const db::Condition& scope) {
    auto n = ParseTaskID(id);
    // Text that is no valid id is reported as not found, like an id without a row.
    if (!n) return fail(db::NotFound());
    return LoadTodo(tx, *n, scope);
}

// The order of the tasks is part of the hash, so callers must pass them in a stable order to
// compare snapshots. The pointers must not be null.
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

}  // namespace kyv::todo::controller::rows
