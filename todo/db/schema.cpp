/*
 * Builds the SQL of declared tables and runs it, and writes single rows by id. Each table function
 * makes its declaration once, in a local static, and hands out a reference; Migrate compares that
 * declaration with the columns SQLite reports, creates the table or adds what is missing, and then
 * makes the indexes. Everything runs in the caller's transaction, so undoing a half-finished
 * migration is the caller's part.
 */
#include "todo/db/schema.h"

#include <cstdint>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kyv::todo::db {

// Migrate recognises an existing index by this name alone, so another pattern would build a second
// set beside the old one in existing databases.
std::string IndexName(std::string_view table, std::string_view column) {
    return fmt::format("idx_{}_{}", table, column);
}

namespace {

// `inline_key`: the column is the table's whole primary key (a key of several columns is a
// constraint of the table instead).
std::string ColumnSql(const Column& c, bool adding, bool inline_key) {
    std::string s = fmt::format("\"{}\" {}", c.name, c.type);
    if (c.primary_key && inline_key) {
        s += " PRIMARY KEY";
        // SQLite accepts AUTOINCREMENT only right after an inline integer PRIMARY KEY, so the flag
        // has no effect in a key of several columns.
        if (c.autoincrement) s += " AUTOINCREMENT";
    }
    if (c.not_null) s += " NOT NULL";
    std::string def = c.default_sql;
    // SQLite refuses to add a NOT NULL column without a default to a table that has rows.
    if (adding && c.not_null && def.empty()) def = (c.type == "integer" || c.type == "numeric") ? "0" : "''";
    // The default is pasted as raw SQL, so a text default needs its own quotes. A NOT NULL text
    // column without one gets DEFAULT '' when added to an existing table but no default in a new
    // table.
    if (!def.empty()) s += " DEFAULT " + def;
    return s;
}

}  // namespace

// Columns are matched by name only: a changed type, default or key of an existing column is not
// applied.
Status Migrate(Tx& tx, const Table& table) {
    std::set<std::string> have;
    auto st = tx.Query("SELECT name FROM pragma_table_info(?)", {table.name}, [&](const Row& r) -> Status {
        have.insert(r.Text(0));
        return ok();
    });
    if (!st) return st;
    std::vector<std::string> key;
    for (const auto& c : table.columns)
        if (c.primary_key) key.push_back(fmt::format("\"{}\"", c.name));
    const bool inline_key = key.size() == 1;
    if (have.empty()) {
        std::string sql = fmt::format("CREATE TABLE \"{}\" (", table.name);
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            if (i) sql += ",";
            sql += ColumnSql(table.columns[i], false, inline_key);
        }
        if (key.size() > 1) sql += fmt::format(",PRIMARY KEY ({})", fmt::join(key, ","));
        sql += ")";
        KYV_TRY(tx.Exec(sql));
    } else {
        for (const auto& c : table.columns) {
            if (have.contains(c.name)) continue;
            // SQLite cannot add a PRIMARY KEY column this way, so a single-column key has to be
            // declared from the table's first creation.
            auto r = tx.Exec(fmt::format("ALTER TABLE \"{}\" ADD COLUMN {}", table.name, ColumnSql(c, true, inline_key)));
            KYV_TRY(r);
        }
    }
    // Indexes come last because they may name a column added just above. A unique one fails to
    // build if rows already repeat a value, as two rows sharing a filled-in '' would.
    for (const auto& c : table.columns) {
        if (c.index == IndexKind::None) continue;
        auto r = tx.Exec(fmt::format("CREATE {}INDEX IF NOT EXISTS \"{}\" ON \"{}\"(\"{}\")",
                                     c.index == IndexKind::Unique ? "UNIQUE " : "", IndexName(table.name, c.name),
                                     table.name, c.name));
        KYV_TRY(r);
    }
    return ok();
}

Result<int64_t> UpdateByID(Tx& tx, std::string_view table, int64_t id, const Columns& cols, const Time& updated_at,
                           const std::optional<std::string>& expect_updated_at) {
    std::string sql = fmt::format("UPDATE \"{}\" SET ", table);
    Values args;
    for (const auto& [col, val] : cols) {
        sql += fmt::format("\"{}\" = ?, ", col);
        args.push_back(val);
    }
    // Every assignment above ends in a comma, so this one closes the list and keeps the statement
    // valid when `cols` is empty. The arguments must follow the placeholders: columns, updated_at,
    // id, then the expected text.
    sql += "updated_at = ? WHERE id = ?";
    args.push_back(updated_at);
    args.push_back(id);
    // With this condition, zero changed rows means that the id is absent or that its updated_at
    // differs.
    if (expect_updated_at) {
        sql += " AND updated_at = ?";
        args.push_back(*expect_updated_at);
    }
    return tx.Exec(sql, args);
}

// A row already deleted keeps its first deletion time and counts as zero changed rows; updated_at
// is left alone.
Result<int64_t> SoftDelete(Tx& tx, std::string_view table, int64_t id, const Time& at) {
    return tx.Exec(fmt::format("UPDATE \"{}\" SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL", table),
                   {at, id});
}

namespace {

// AUTOINCREMENT keeps SQLite from reusing the id of a removed row. BackfillStatisticsOwners relies
// on that, as it reads new tasks only above the highest id it has seen.
Column Id() { return Column{"id", "integer", false, "", true, true, IndexKind::None}; }
Column Col(std::string name, std::string type, IndexKind idx = IndexKind::None) {
    return Column{std::move(name), std::move(type), false, "", false, false, idx};
}
Column NotNull(std::string name, std::string type, std::string def = "", IndexKind idx = IndexKind::None) {
    return Column{std::move(name), std::move(type), true, std::move(def), false, false, idx};
}
Column Key(std::string name, std::string type) { return Column{std::move(name), std::move(type), false, "", true}; }

// UpdateByID needs the id and updated_at columns, SoftDelete id and deleted_at.
void AddCommon(std::vector<Column>& c) {
    c.push_back(Id());
    c.push_back(Col("created_at", "datetime"));
    c.push_back(Col("updated_at", "datetime"));
    c.push_back(Col("deleted_at", "datetime", IndexKind::Plain));
}

}  // namespace

// Columns added to an older database land at the end of its table, so the order here holds only
// for new ones and queries should name their columns.
const Table& TodosTable() {
    static const Table t = [] {
        Table t{"todos", {}};
        auto& c = t.columns;
        c.push_back(Col("subtask_order", "integer"));
        c.push_back(Col("materials", "text"));
        // A task counts as done when done_at is set or this flag is true; RepairCompletionTimes
        // sets it while clearing a zero done_at.
        c.push_back(NotNull("completion_time_unknown", "numeric", "false"));
        c.push_back(Col("reminder", "text"));
        c.push_back(Col("focus_date", "text", IndexKind::Plain));
        c.push_back(Col("focus_order", "integer"));
        c.push_back(Col("due_date", "text", IndexKind::Plain));
        c.push_back(Col("planned_date", "text", IndexKind::Plain));
        c.push_back(Col("archived_at", "datetime", IndexKind::Plain));
        c.push_back(Col("project_uuid", "text", IndexKind::Plain));
        c.push_back(Col("parent_uuid", "text", IndexKind::Plain));
        AddCommon(c);
        c.push_back(Col("due", "datetime"));
        c.push_back(Col("priority", "integer"));
        c.push_back(Col("parent_id", "integer", IndexKind::Plain));
        c.push_back(NotNull("content", "text"));
        c.push_back(Col("done_at", "datetime"));
        c.push_back(NotNull("uuid", "varchar(36)", "", IndexKind::Plain));
        c.push_back(Col("is_only_local", "numeric"));
        c.push_back(NotNull("username", "varchar(255)"));
        c.push_back(Col("images", "text"));
        return t;
    }();
    return t;
}

const Table& ProjectsTable() {
    static const Table t = [] {
        Table t{"projects", {}};
        AddCommon(t.columns);
        // The unique index also covers soft-deleted rows, so a deleted project still holds its
        // uuid.
        t.columns.push_back(NotNull("uuid", "text", "", IndexKind::Unique));
        t.columns.push_back(NotNull("name", "text"));
        t.columns.push_back(Col("goal", "text"));
        t.columns.push_back(Col("sort_order", "integer"));
        t.columns.push_back(Col("archived_at", "datetime"));
        t.columns.push_back(Col("pending", "numeric"));
        return t;
    }();
    return t;
}

const Table& TodoMoveReceiptsTable() {
    static const Table t{"todo_move_receipts",
                         {Key("token", "text"), Col("created_at", "datetime"), Col("undone_at", "datetime"),
                          Col("snapshots", "text")}};
    return t;
}

const Table& ShortcutCommandsTable() {
    static const Table t = [] {
        Table t{"shortcut_commands", {}};
        AddCommon(t.columns);
        t.columns.push_back(NotNull("name", "varchar(100)"));
        t.columns.push_back(NotNull("command", "text"));
        return t;
    }();
    return t;
}

const Table& FolderExplorerPreferencesTable() {
    static const Table t{"folder_explorer_preferences", {Id(), Col("path", "text")}};
    return t;
}

const Table& DesktopNotesTable() {
    static const Table t{"desktop_notes",
                         {Key("uuid", "text"), Col("x", "integer"), Col("y", "integer"), Col("width", "integer"),
                          Col("height", "integer")}};
    return t;
}

const Table& ReminderPreferencesTable() {
    static const Table t{"task_reminder_device_settings",
                         {Key("id", "integer"), Col("enabled", "numeric"), Col("language", "text")}};
    return t;
}

const Table& ReminderDeliveriesTable() {
    static const Table t{"task_reminder_deliveries",
                         {Key("key", "text"), Col("uuid", "text", IndexKind::Plain), Col("at", "datetime"),
                          Col("state", "text"), Col("attempts", "integer"), Col("retry_at", "datetime"),
                          Col("updated_at", "datetime")}};
    return t;
}

const Table& StatisticsOwnersTable() {
    // The key on uuid is what ON CONFLICT (uuid) DO NOTHING relies on in the insert hook and the
    // backfill: the first scope recorded for a task stays.
    static const Table t{"todo_statistics_owners", {Key("uuid", "text"), Col("scope", "text", IndexKind::Plain)}};
    return t;
}

}  // namespace kyv::todo::db
