#pragma once
// Task rows and their records: the columns of `todos` in declared order (the record's field order),
// a row read into a `Zido`, and a `Zido` as the column values of a new row; likewise a project
// row read into a `Project`. Every package that reads or writes these rows shares them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "todo/db/db.h"
#include "todo/model/model.h"

namespace kyv::todo::db {

// Every declared column of `todos` in order, qualified with "todos.", for SELECT lists; ScanTodo
// reads a row of them.
const std::string& TodoColumns();
// The position of a declared column in TodoColumns(); TodoColumnCount() is the first position
// after them.
int TodoColumnIndex(std::string_view column);
int TodoColumnCount();
Result<model::Zido> ScanTodo(const Row& r);
// Column values of a new task row (without `id`).
std::vector<std::pair<std::string, Value>> TodoInsertRow(const model::Zido& t);
// Stored JSON text of the list columns; NULL when the record holds no list.
Value MaterialsValue(const std::optional<std::vector<model::TaskMaterial>>& m);
Value ImagesValue(const std::optional<std::vector<std::string>>& images);
Value ReminderValue(const std::optional<model::TaskReminder>& r);

// The columns of `projects` that ScanProject reads, qualified with "projects.".
extern const char* const kProjectColumns;
Result<model::Project> ScanProject(const Row& r);

}  // namespace kyv::todo::db
