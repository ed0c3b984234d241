#pragma once
// Mapping between task and project rows and their records; shared by every area of the
// controller package.
#include <string>
#include <utility>
#include <vector>

#include "todo/db/db.h"
#include "todo/model/model.h"

namespace kyv::controller::rows {

// Every column of `todos` in declared order, qualified with "todos.", for SELECT lists.
extern const char* const kTodoColumns;
Result<model::Zido> ScanTodo(const db::Row& r);
// Column values of a new task row (without `id`).
std::vector<std::pair<std::string, db::Value>> TodoInsertRow(const model::Zido& t);
// Stored JSON text of the list columns; NULL when the record holds no list.
db::Value MaterialsValue(const std::optional<std::vector<model::TaskMaterial>>& m);
db::Value ImagesValue(const std::optional<std::vector<std::string>>& images);
db::Value ReminderValue(const std::optional<model::TaskReminder>& r);

// Conditions on `todos`: any owner, or the rows of user "local"; both skip soft-deleted rows.
db::Condition AnyOwner();
db::Condition LocalOwner();
// One task by id within a condition; NotFound when there is none.
Result<model::Zido> LoadTodo(db::Tx& tx, int64_t id, const db::Condition& scope);
// The same for an id given as text: anything but a plain decimal number finds no task.
Result<model::Zido> LoadTodoText(db::Tx& tx, std::string_view id, const db::Condition& scope);

extern const char* const kProjectColumns;
Result<model::Project> ScanProject(const db::Row& r);

}  // namespace kyv::controller::rows
