#pragma once
// Opening and migrating the one database file of the program, and the start-up repairs.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "todo/db/db.h"

namespace kyv::todo::db {

inline constexpr std::string_view kDatabaseFile = "todos.db";

// Schema changes of another part of the program, run in the start-up migration's transaction.
using Migration = std::function<Status(Tx&)>;

// Finds the user configuration folder and opens the database in its data folder.
Result<std::shared_ptr<DB>> InitializeDB();
// Opens, migrates and repairs <config_dir>/<data folder of the channel>/todos.db, in one
// transaction that ends with `extra` when given.
Result<std::shared_ptr<DB>> InitializeDBAt(const std::string& config_dir);
Result<std::shared_ptr<DB>> InitializeDBAt(const std::string& config_dir, const Migration& extra);
Result<std::shared_ptr<DB>> InitializeDBAt(const std::string& config_dir, std::string_view channel,
                                           const Migration& extra = nullptr);

// The reminder tables with the default preferences row {1, true, "zh"}; an existing row keeps
// its values. Safe to repeat.
Status InitializeReminderTables(DB* db);

// Owner rows of tasks (todo_statistics_owners): the insert hook named "todo:statistics-owner"
// writes one row per inserted task in the insert's transaction. The scope is the transaction's
// "todo:statistics-scope" setting when present (a non-text value gives the empty scope), else
// what `account_scope` answers at that moment.
inline constexpr std::string_view kStatisticsOwnerHook = "todo:statistics-owner";
inline constexpr std::string_view kStatisticsScopeSetting = "todo:statistics-scope";
Status MigrateStatisticsOwners(DB& db);
Status MigrateStatisticsOwners(Tx& tx);
// Gives the tasks that have no owner row one, owned by `owner_sql` (an SQL expression over the
// task's columns; `owner_args` fill its parameters). Reads only the tasks added since its last run
// and those that came back from deletion or changed uuid since then, whatever the list's size.
Status BackfillStatisticsOwners(Tx& tx, const std::string& owner_sql, const Values& owner_args);
// Registers the hook once; a repeated call changes nothing.
void RegisterStatisticsOwnerHook(DB& db, std::function<std::string()> account_scope);

}  // namespace kyv::todo::db
