#pragma once
// Declared tables and their migration: missing tables are created, missing columns (with their
// defaults) and missing indexes added; nothing is dropped. A single-column index is named
// "idx_<table>_<column>".
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "todo/db/db.h"

namespace kyv::todo::db {

enum class IndexKind { None, Plain, Unique };

struct Column {
    std::string name;
    std::string type;  // "integer", "numeric", "text", "datetime", "varchar(36)", ...
    bool not_null = false;
    std::string default_sql;  // e.g. "false"; empty when none
    bool primary_key = false;  // several such columns make one key of the table, in declared order
    bool autoincrement = false;
    IndexKind index = IndexKind::None;
};

struct Table {
    std::string name;
    std::vector<Column> columns;
};

std::string IndexName(std::string_view table, std::string_view column);

// Brings one table in line with its declaration, inside the caller's transaction.
Status Migrate(Tx& tx, const Table& table);

using Columns = std::vector<std::pair<std::string, Value>>;

// Updates the named columns and `updated_at` of the row with this id; when `expect_updated_at` is
// given the row must still carry that stored text. The number of rows changed. Column names are
// the caller's fixed names, never outside input.
Result<int64_t> UpdateByID(Tx& tx, std::string_view table, int64_t id, const Columns& cols, const Time& updated_at,
                           const std::optional<std::string>& expect_updated_at = std::nullopt);

// Soft deletion: marks the row deleted; queries skip rows with deleted_at set.
Result<int64_t> SoftDelete(Tx& tx, std::string_view table, int64_t id, const Time& at);

// The declared tables of the task manager and its neighbours.
const Table& TodosTable();
const Table& ProjectsTable();
const Table& TodoMoveReceiptsTable();
const Table& ShortcutCommandsTable();
const Table& FolderExplorerPreferencesTable();
const Table& DesktopNotesTable();
const Table& ReminderPreferencesTable();  // task_reminder_device_settings
const Table& ReminderDeliveriesTable();   // task_reminder_deliveries
const Table& StatisticsOwnersTable();     // todo_statistics_owners

}  // namespace kyv::todo::db
