#include "todo/db/init.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/paths/paths.h"
#include "todo/db/schema.h"
#include "todo/db/search.h"
#include "todo/release/release.h"

namespace kyv::todo::db {
namespace {

// A failure after the pool was opened: the pool is closed and its close error joined.
Result<std::shared_ptr<DB>> CloseWith(const std::shared_ptr<DB>& db, Error e) {
    if (auto st = db->Close(); !st) e.message += "\n" + st.error().message;
    return fail(std::move(e));
}

// The start-up repairs read only the rows they may change, through partial indexes that hold
// just those rows: nothing once the data is repaired, whatever its size, and still every row that
// arrives in an old shape later (a sync, an import).

Status RepairCompletionTimes(Tx& tx) {
    // Every text of the zero instant, in any offset, sorts before "0001-01-02".
    std::vector<int64_t> zero_ids;
    auto st = tx.Query("SELECT id, done_at FROM todos INDEXED BY idx_todos_zero_done WHERE deleted_at IS NULL AND "
                       "done_at < '0001-01-02'",
                       {}, [&](const Row& r) -> Status {
                           auto t = r.TimeAt(1);
                           KYV_TRY(t);
                           if (t->IsZero()) zero_ids.push_back(r.Int(0));
                           return ok();
                       });
    if (!st) return st;
    for (int64_t id : zero_ids) {
        auto n = tx.Exec("UPDATE todos SET done_at = NULL, completion_time_unknown = true WHERE id = ?", {id});
        KYV_TRY(n);
    }
    return ok();
}

Status RepairParentLinks(Tx& tx) {
    // A row whose parent is gone keeps its empty link and is not written again.
    auto n = tx.Exec(
        "UPDATE todos INDEXED BY idx_todos_unlinked_parent SET parent_uuid = COALESCE((SELECT p.uuid FROM todos p "
        "WHERE p.id = todos.parent_id), '') WHERE parent_id IS NOT NULL AND (parent_uuid IS NULL OR parent_uuid = "
        "'') AND (parent_uuid IS NULL OR COALESCE((SELECT p.uuid FROM todos p WHERE p.id = todos.parent_id), '') "
        "<> '')");
    KYV_TRY(n);
    return ok();
}

Status IndexTodoLists(Tx& tx) {
    auto n = tx.Exec(
        "CREATE INDEX IF NOT EXISTS idx_todos_user_created ON todos(username, archived_at, created_at, id) "
        "WHERE deleted_at IS NULL");
    KYV_TRY(n);
    // The reminder engine's candidates, which it reads every few seconds: small beside the
    // table, so a step never reads the other tasks.
    n = tx.Exec(
        "CREATE INDEX IF NOT EXISTS idx_todos_reminder_candidates ON todos(username, id) WHERE reminder IS NOT "
        "NULL AND deleted_at IS NULL AND archived_at IS NULL AND done_at IS NULL AND completion_time_unknown = "
        "false");
    KYV_TRY(n);
    // The user's live done rows by project: a completed list searched through the content
    // index counts all of them from this alone.
    n = tx.Exec(
        "CREATE INDEX IF NOT EXISTS idx_todos_user_done ON todos(username, project_uuid) WHERE deleted_at IS "
        "NULL AND archived_at IS NULL AND (done_at IS NOT NULL OR completion_time_unknown = 1)");
    KYV_TRY(n);
    // The rows the start-up repairs change (see RepairCompletionTimes, RepairParentLinks).
    n = tx.Exec(
        "CREATE INDEX IF NOT EXISTS idx_todos_zero_done ON todos(id) WHERE deleted_at IS NULL AND done_at < "
        "'0001-01-02'");
    KYV_TRY(n);
    n = tx.Exec(
        "CREATE INDEX IF NOT EXISTS idx_todos_unlinked_parent ON todos(id) WHERE parent_id IS NOT NULL AND "
        "(parent_uuid IS NULL OR parent_uuid = '')");
    KYV_TRY(n);
    return ok();
}

Status MigrateReminderTables(Tx& tx) {
    if (auto st = Migrate(tx, ReminderPreferencesTable()); !st) return st;
    if (auto st = Migrate(tx, ReminderDeliveriesTable()); !st) return st;
    auto n = tx.Exec(
        "INSERT INTO task_reminder_device_settings (id, enabled, language) VALUES (1, true, 'zh') "
        "ON CONFLICT (id) DO NOTHING");
    KYV_TRY(n);
    return ok();
}

// The tables and their indexes, the content index and the repairs. Each step fails with its own
// words; `extra` runs last.
Status MigrateAll(Tx& tx, const Migration& extra) {
    for (const Table* t : {&TodosTable(), &ProjectsTable(), &TodoMoveReceiptsTable(), &ShortcutCommandsTable(),
                           &FolderExplorerPreferencesTable(), &DesktopNotesTable()})
        if (auto s = Migrate(tx, *t); !s) return fail(wrap("failed to auto migrate", s.error()));
    if (auto s = IndexTodoLists(tx); !s) return fail(wrap("failed to index todo lists", s.error()));
    if (auto s = MigrateContentSearch(tx); !s) return fail(wrap("failed to index task content", s.error()));
    KYV_TRY(RepairCompletionTimes(tx));
    KYV_TRY(MigrateReminderTables(tx));
    KYV_TRY(RepairParentLinks(tx));
    if (extra) KYV_TRY(extra(tx));
    return ok();
}

}  // namespace

Status InitializeReminderTables(DB* db) {
    if (!db) return fail("database unavailable");
    return db->WriteTx(MigrateReminderTables);
}

Result<std::shared_ptr<DB>> InitializeDB() {
    auto dir = platform::paths::UserConfigDir();
    if (!dir) return fail_wrap("failed to locate user config dir", dir.error());
    return InitializeDBAt(*dir);
}

Result<std::shared_ptr<DB>> InitializeDBAt(const std::string& config_dir) {
    return InitializeDBAt(config_dir, release::Build().channel);
}

Result<std::shared_ptr<DB>> InitializeDBAt(const std::string& config_dir, const Migration& extra) {
    return InitializeDBAt(config_dir, release::Build().channel, extra);
}

Result<std::shared_ptr<DB>> InitializeDBAt(const std::string& config_dir, std::string_view channel,
                                           const Migration& extra) {
    auto names = release::NamesFor(channel);
    KYV_TRY(names);
    std::filesystem::path data_dir = std::filesystem::path(config_dir) / names->data_folder;
    // The folder holds the database and the logs: private to the user from the start.
    if (auto st = platform::paths::MkdirAll(data_dir.string(), 0700); !st)
        return fail_wrap("failed to create data dir", st.error());

    // The path goes into a URI: characters with a meaning there are escaped.
    std::string path = (data_dir / kDatabaseFile).string();
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20) uri += fmt::format("%{:02X}", c);
        else uri.push_back(static_cast<char>(c));
    }
    uri += "?mode=rwc";
    auto opened = DB::Open(uri);
    if (!opened) return fail_wrap("failed to connect to database", opened.error());
    std::shared_ptr<DB> db = *opened;

    // One transaction, so a new database costs one sync of the log, not one per step.
    if (Status st = db->WriteTx([&extra](Tx& tx) { return MigrateAll(tx, extra); }); !st)
        return CloseWith(db, st.error());
    return db;
}

Status MigrateStatisticsOwners(DB& db) {
    return db.WriteTx([](Tx& tx) -> Status { return MigrateStatisticsOwners(tx); });
}

Status MigrateStatisticsOwners(Tx& tx) {
    KYV_TRY(Migrate(tx, StatisticsOwnersTable()));
    // The backfill's progress: the highest task id it has read (ids are never reused), and the
    // older tasks it must read again because they came back from deletion or changed uuid.
    KYV_TRY(tx.Exec("CREATE TABLE IF NOT EXISTS todo_statistics_backfill (id integer PRIMARY KEY CHECK (id = 1), "
                    "through integer NOT NULL)"));
    KYV_TRY(tx.Exec("CREATE TABLE IF NOT EXISTS todo_statistics_recheck (id integer PRIMARY KEY)"));
    KYV_TRY(tx.Exec("CREATE TRIGGER IF NOT EXISTS todo_statistics_recheck_revived AFTER UPDATE OF deleted_at, uuid "
                    "ON todos WHEN NEW.deleted_at IS NULL AND (OLD.deleted_at IS NOT NULL OR OLD.uuid IS NOT NEW.uuid) "
                    "BEGIN INSERT OR IGNORE INTO todo_statistics_recheck (id) VALUES (NEW.id); END"));
    return ok();
}

Status BackfillStatisticsOwners(Tx& tx, const std::string& owner_sql, const Values& owner_args) {
    // Each statement runs only when it has rows to change: a start with nothing new commits an
    // empty transaction, which costs no disk flush.
    std::optional<int64_t> through;
    KYV_TRY(tx.Query("SELECT through FROM todo_statistics_backfill WHERE id = 1", {}, [&](const Row& r) -> Status {
        through = r.Int(0);
        return ok();
    }));
    int64_t last = 0;
    bool recheck = false;
    KYV_TRY(tx.QueryRow(
        "SELECT COALESCE((SELECT MAX(id) FROM todos), 0), EXISTS (SELECT 1 FROM todo_statistics_recheck)", {},
        [&](const Row& r) -> Status {
            last = r.Int(0);
            recheck = r.Bool(1);
            return ok();
        }));
    const std::string insert = "INSERT INTO todo_statistics_owners (uuid, scope) SELECT uuid, " + owner_sql +
                               " FROM todos WHERE deleted_at IS NULL AND ";
    if (last > through.value_or(0)) {
        Values args = owner_args;
        args.emplace_back(through.value_or(0));
        KYV_TRY(tx.Exec(insert + "id > ? ON CONFLICT (uuid) DO NOTHING", args));
    }
    if (recheck) {
        KYV_TRY(tx.Exec(insert + "id IN (SELECT id FROM todo_statistics_recheck) ON CONFLICT (uuid) DO NOTHING",
                        owner_args));
        KYV_TRY(tx.Exec("DELETE FROM todo_statistics_recheck"));
    }
    if (through != last)
        KYV_TRY(tx.Exec("INSERT INTO todo_statistics_backfill (id, through) VALUES (1, ?) ON CONFLICT (id) DO UPDATE "
                        "SET through = excluded.through",
                        {last}));
    return ok();
}

void RegisterStatisticsOwnerHook(DB& db, std::function<std::string()> account_scope) {
    if (db.HasInsertHook(kStatisticsOwnerHook)) return;
    db.RegisterInsertHook(
        std::string(kStatisticsOwnerHook), "todos", [account_scope](Tx& tx, const InsertEvent& ev) -> Status {
            std::string scope;
            if (const Value* v = tx.Get(kStatisticsScopeSetting)) {
                if (const std::string* s = v->as_text()) scope = *s;
            } else if (account_scope) {
                scope = account_scope();
            }
            if (!ev.records || !ev.row) return fail("unsupported task insertion for statistics ownership");
            std::string uuid;
            for (const auto& [col, val] : *ev.row)
                if (col == "uuid" && val.as_text()) uuid = *val.as_text();
            if (uuid.empty()) return fail("task has no statistics identity");
            auto n = tx.Exec("INSERT INTO todo_statistics_owners (uuid, scope) VALUES (?, ?) ON CONFLICT (uuid) DO NOTHING",
                             {uuid, scope});
            KYV_TRY(n);
            return ok();
        });
}

}  // namespace kyv::todo::db
