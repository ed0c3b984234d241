/*
 * Runs the database layer against real SQLite files, from creating and repairing a database to
 * searching, committing, cancelling and writing from two threads. Most tests start a database in a
 * fresh temporary folder with InitializeDBAt, change it through Exec and compare the rows Strings
 * returns with a literal list. Tests about older databases first build the file by hand with
 * DB::Open, close it, and then let InitializeDBAt meet it. A restart is played by closing the
 * handle and calling InitializeDBAt again on the same folder. SyncCounter keeps static state for
 * the whole process, so its count is only ever compared before and after a step.
 */
#include "todo/db/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "common/unicode.h"
#include "todo/db/deferred_sync.h"
#include "todo/db/init.h"
#include "todo/db/schema.h"
#include "todo/db/search.h"
#include "todo/db/watch.h"

namespace kyv::todo::db {
namespace {

namespace fs = std::filesystem;

// A folder of its own for one test, deleted with its contents at the end of the scope. Tests
// declare it before their database handles, because locals are destroyed in reverse order and the
// handles then go before the files under them.
class TempDir {
public:
    TempDir() {
        // The process id keeps test processes running side by side apart, and the counter keeps
        // two folders within one process apart, as in ChannelsAndFolders, which holds two at once.
        path_ = fs::temp_directory_path() / ("kyv-db-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        // Process ids come round again, so a folder left by a run that crashed could otherwise
        // bring its old database into this test.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string str() const { return path_.string(); }
    // Holds for the "stable" channel only; "beta" puts its file under another folder name. Tests
    // that open this path before any InitializeDBAt have to create the parent folder themselves.
    std::string DataFile() const { return (path_ / "kyv-taskdeck" / "todos.db").string(); }

private:
    // A plain int, so folders must not be made from two threads at once.
    static inline int counter_ = 0;
    fs::path path_;
};

// Collects the first column of each row as text, so callers that want several columns pack them
// into one with json_array or ||. SQL NULL comes back as the text "NULL". A failing query marks
// the test as failed and still returns the rows read so far, since an ASSERT cannot be used in a
// function that returns a value.
std::vector<std::string> Strings(DB& db, std::string_view sql, const Values& args = {}) {
    std::vector<std::string> out;
    auto st = db.ReadTx([&](Tx& tx) {
        return tx.Query(sql, args, [&](const Row& r) -> Status {
            out.push_back(r.IsNull(0) ? "NULL" : r.Text(0));
            return ok();
        });
    });
    // The message is the database's own, so a mistake in the SQL shows up here rather than as a
    // puzzling difference in the caller's list.
    EXPECT_TRUE(st) << st.error().message;
    return out;
}

// Runs one statement in a write transaction of its own, so its effect is committed when this
// returns ok. The row count is dropped: a statement that matches nothing also counts as success.
Status Exec(DB& db, std::string_view sql, const Values& args = {}) {
    return db.WriteTx([&](Tx& tx) -> Status {
        auto n = tx.Exec(sql, args);
        KYV_TRY(n);
        return ok();
    });
}

// Every row of todos as text, to see whether a second start changed anything.
std::string DumpTodos(DB& db) {
    std::string all;
    for (auto& s : Strings(db, "SELECT json_array(id, done_at, completion_time_unknown, updated_at, parent_uuid, "
                               "deleted_at) FROM todos ORDER BY id"))
        all += s + "\n";
    return all;
}

TEST(InitializeDB, FreshFolderGetsEveryTableAndIndex) {
    TempDir dir;
    auto db = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_TRUE(fs::exists(dir.DataFile()));
    auto tables = Strings(**db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    EXPECT_EQ(tables, (std::vector<std::string>{"desktop_notes", "folder_explorer_preferences", "projects",
                                                "shortcut_commands", "task_reminder_deliveries",
                                                "task_reminder_device_settings", "todo_content_search",
                                                "todo_content_search_config", "todo_content_search_content",
                                                "todo_content_search_data", "todo_content_search_idx",
                                                "todo_move_receipts", "todos"}));
    // Gives one text per column, such as "content text 1", where the last digit is the NOT NULL
    // flag. The word notnull is quoted because it is also an SQLite operator.
    auto cols = Strings(**db, "SELECT name || ' ' || lower(type) || ' ' || \"notnull\" FROM pragma_table_info('todos')");
    EXPECT_EQ(cols, (std::vector<std::string>{
                        "subtask_order integer 0", "materials text 0", "completion_time_unknown numeric 1",
                        "reminder text 0", "focus_date text 0", "focus_order integer 0", "due_date text 0",
                        "planned_date text 0", "archived_at datetime 0", "project_uuid text 0", "parent_uuid text 0",
                        "id integer 0", "created_at datetime 0", "updated_at datetime 0", "deleted_at datetime 0",
                        "due datetime 0", "priority integer 0", "parent_id integer 0", "content text 1",
                        "done_at datetime 0", "uuid varchar(36) 1", "is_only_local numeric 0",
                        "username varchar(255) 1", "images text 0"}));
    // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE constraints have no SQL text, so
    // this condition leaves them out.
    auto indexes = Strings(**db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
    // Checked by membership, so a further index does not fail the test but a missing one does, and
    // is named in the message.
    std::set<std::string> got(indexes.begin(), indexes.end());
    for (const char* name :
         {"idx_todos_focus_date", "idx_todos_due_date", "idx_todos_planned_date", "idx_todos_archived_at",
          "idx_todos_project_uuid", "idx_todos_parent_uuid", "idx_todos_deleted_at", "idx_todos_parent_id",
          "idx_todos_uuid", "idx_projects_uuid", "idx_projects_deleted_at", "idx_shortcut_commands_deleted_at",
          "idx_todos_user_created", "idx_task_reminder_deliveries_uuid"})
        EXPECT_TRUE(got.contains(name)) << name;
    // Having the name is not enough for this one: its column order and its WHERE clause decide
    // which queries can use it, so the stored SQL is searched for both.
    auto partial = Strings(**db, "SELECT sql FROM sqlite_master WHERE name = 'idx_todos_user_created'");
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_NE(partial[0].find("(username, archived_at, created_at, id) WHERE deleted_at IS NULL"), std::string::npos);
    // rfind with position 0 looks only at the start of the text, so a result of 0 means "begins
    // with". The error checks further down use the same form.
    EXPECT_EQ(Strings(**db, "SELECT sql FROM sqlite_master WHERE name = 'idx_projects_uuid'")[0].rfind("CREATE UNIQUE", 0),
              0u);
    // A fresh database already holds one settings row: id 1, enabled, language "zh".
    EXPECT_EQ(Strings(**db, "SELECT json_array(id, enabled, language) FROM task_reminder_device_settings"),
              std::vector<std::string>{R"([1,1,"zh"])"});
    // WAL mode is stored in the database file, while foreign_keys and busy_timeout belong to a
    // connection. The next two checks therefore speak for the connection that serves the read.
    EXPECT_EQ(Strings(**db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(Strings(**db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
    EXPECT_EQ(Strings(**db, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
}

// The database is made in one transaction, another part's tables included: a failing part leaves
// nothing behind, and the next start makes all of it.
TEST(InitializeDB, MadeInOneTransactionWithAnotherPartsTables) {
    TempDir dir;
    // The table is made first and the failure comes after it, so there is something to undo.
    // SQLite rolls back CREATE TABLE like any other write.
    auto failed = InitializeDBAt(dir.str(), "stable", [](Tx& tx) -> Status {
        KYV_TRY(tx.Exec("CREATE TABLE extension_records (id integer PRIMARY KEY)"));
        return fail("extension migration failed");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "extension migration failed");
    {
        // Opened without InitializeDBAt, which would create the tables and hide what the failed
        // start left behind. The block closes this handle before the next start.
        auto raw = DB::Open(dir.DataFile());
        ASSERT_TRUE(raw);
        EXPECT_EQ(Strings(**raw, "SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"0"});
    }
    auto db = InitializeDBAt(dir.str(), "stable", [](Tx& tx) -> Status {
        KYV_TRY(tx.Exec("CREATE TABLE IF NOT EXISTS extension_records (id integer PRIMARY KEY)"));
        return ok();
    });
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(Strings(**db, "SELECT name FROM sqlite_master WHERE name IN ('todos', 'extension_records', "
                            "'task_reminder_device_settings') ORDER BY name"),
              (std::vector<std::string>{"extension_records", "task_reminder_device_settings", "todos"}));
}

TEST(InitializeDB, ChannelsAndFolders) {
    TempDir dir;
    auto beta = InitializeDBAt(dir.str(), "beta");
    ASSERT_TRUE(beta);
    EXPECT_TRUE(fs::exists(fs::path(dir.str()) / "kyv-taskdeck-beta" / "todos.db"));
    // The data folder is private whatever the umask, also under a configuration folder it made.
    mode_t old_mask = ::umask(0);
    // With a mask of 0 the system takes no permission bits away, so a folder made with default
    // rights would be open to everyone and fail the check below. The mask belongs to the whole
    // process, so it is put back before any ASSERT can leave the test.
    auto nested = InitializeDBAt(dir.str() + "/new-config", "stable");
    ::umask(old_mask);
    ASSERT_TRUE(nested);
    // Masking with perms::all drops the set-id and sticky bits and leaves the nine access bits,
    // which must be exactly 0700.
    EXPECT_EQ(fs::status(dir.str() + "/new-config/kyv-taskdeck").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir.str() + "/kyv-taskdeck-beta").permissions() & fs::perms::all, fs::perms::owner_all);
    // An unknown channel is an error that names it, with no fallback to "stable".
    auto bad = InitializeDBAt(dir.str(), "nightly");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "unsupported release channel: nightly");
    // A file where the data folder should be.
    TempDir blocked;
    { std::ofstream(fs::path(blocked.str()) / "kyv-taskdeck") << "x"; }
    // A regular file already has the folder's name, so the folder cannot be made; the error must
    // say which step failed before giving the system's reason.
    auto r = InitializeDBAt(blocked.str(), "stable");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("failed to create data dir: ", 0), 0u) << r.error().message;
}

TEST(InitializeDB, OldDatabaseGainsColumnsAndRepairsRun) {
    TempDir dir;
    // SQLite creates a missing database file but not a missing folder, so the folder has to be
    // there before DB::Open.
    fs::create_directories(fs::path(dir.str()) / "kyv-taskdeck");
    {
        auto raw = DB::Open(dir.DataFile());
        ASSERT_TRUE(raw);
        // Has parent_id but neither parent_uuid nor completion_time_unknown, so the start has to
        // add those columns before it can fill them from the old ones.
        ASSERT_TRUE(Exec(**raw,
                         "CREATE TABLE todos (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, updated_at "
                         "datetime, deleted_at datetime, content text NOT NULL, done_at datetime, uuid varchar(36) NOT "
                         "NULL, username varchar(255) NOT NULL, parent_id integer)"));
        ASSERT_TRUE(Exec(**raw, "CREATE TABLE task_reminder_device_settings (id integer PRIMARY KEY, enabled numeric, language text)"));
        ASSERT_TRUE(Exec(**raw, "INSERT INTO task_reminder_device_settings VALUES (1, false, 'en')"));
        const char* ins = "INSERT INTO todos (id, created_at, updated_at, deleted_at, content, done_at, uuid, username, "
                          "parent_id) VALUES (?, '2024-01-01 10:00:00+08:00', '2024-01-02 10:00:00.5+08:00', ?, ?, ?, ?, "
                          "'local', ?)";
        std::string zero = "0001-01-01 00:00:00+00:00";
        // The five rows cover one case each: a zero completion time, the same on a deleted row, a
        // child of row 1, a child of row 99, which does not exist, and an ordinary completion
        // time.
        ASSERT_TRUE(Exec(**raw, ins, {1, nullptr, "zero done", zero, "u1", nullptr}));
        ASSERT_TRUE(Exec(**raw, ins, {2, "2024-02-01 00:00:00+00:00", "deleted zero", zero, "u2", nullptr}));
        ASSERT_TRUE(Exec(**raw, ins, {3, nullptr, "child", nullptr, "u3", 1}));
        ASSERT_TRUE(Exec(**raw, ins, {4, nullptr, "orphan", nullptr, "u4", 99}));
        ASSERT_TRUE(Exec(**raw, ins, {5, nullptr, "done", "2024-01-03 00:00:00+00:00", "u5", nullptr}));
    }
    auto db = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(db) << db.error().message;
    auto rows = Strings(**db, "SELECT json_array(id, done_at, completion_time_unknown, updated_at, parent_uuid, "
                              "focus_order, materials) FROM todos ORDER BY id");
    // Row 1 loses its zero time and gets the unknown flag, while deleted row 2 is left alone. Row
    // 3 finds the uuid of parent 1, and row 4 gets an empty text because its parent is missing.
    // Rows without a parent_id keep NULL. updated_at stays the same throughout, so a repair does
    // not look like an edit.
    EXPECT_EQ(rows, (std::vector<std::string>{
                        R"([1,null,1,"2024-01-02 10:00:00.5+08:00",null,null,null])",
                        R"([2,"0001-01-01 00:00:00+00:00",0,"2024-01-02 10:00:00.5+08:00",null,null,null])",
                        R"([3,null,0,"2024-01-02 10:00:00.5+08:00","u1",null,null])",
                        R"([4,null,0,"2024-01-02 10:00:00.5+08:00","",null,null])",
                        R"([5,"2024-01-03 00:00:00+00:00",0,"2024-01-02 10:00:00.5+08:00",null,null,null])"}));
    // The existing preferences row keeps its values.
    EXPECT_EQ(Strings(**db, "SELECT json_array(enabled, language) FROM task_reminder_device_settings"),
              std::vector<std::string>{R"([0,"en"])"});
    // Taken after the first repair; the second start must leave the same text, which shows that
    // the repairs do not work on their own results.
    std::string before = DumpTodos(**db);
    ASSERT_TRUE((*db)->Close());
    auto again = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(again);
    EXPECT_EQ(DumpTodos(**again), before);

    // Rows that arrive in the old shapes later are repaired at the next start too.
    ASSERT_TRUE(Exec(**again, "UPDATE todos SET done_at = '0000-12-31 19:00:00-05:00' WHERE id = 5"));
    // NULL puts both rows back into the state the first start met, so row 3 has to find "u1" again
    // and row 4 has to end with the empty text again.
    ASSERT_TRUE(Exec(**again, "UPDATE todos SET parent_uuid = NULL WHERE id IN (3, 4)"));
    ASSERT_TRUE((*again)->Close());
    auto third = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(third);
    // Row 5 was given the zero time in another offset: 19:00 on the last day of year 0 at -05:00
    // is 00:00 UTC on 1 January of year 1. The repair has to recognise that moment too, not just
    // the spelling with +00:00.
    EXPECT_EQ(Strings(**third, "SELECT json_array(id, done_at, completion_time_unknown, parent_uuid) FROM todos "
                               "WHERE id IN (3, 4, 5) ORDER BY id"),
              (std::vector<std::string>{R"([3,null,0,"u1"])", R"([4,null,0,""])", R"([5,null,1,null])"}));
}

// Measures the work of a start in virtual machine steps instead of time, so the result does not
// depend on how fast or busy the machine is.
TEST(InitializeDB, ALaterStartDoesNotReadEveryTask) {
    TempDir dir;
    // The start's work, in SQLite's virtual machine steps, over a database of `tasks` rows.
    auto start = [&] {
        auto db = InitializeDBAt(dir.str(), "stable");
        EXPECT_TRUE(db) << db.error().message;
        // Read before Close, while the handle is still there to ask.
        int64_t steps = (*db)->VmSteps();
        EXPECT_TRUE((*db)->Close());
        return steps;
    };
    auto add = [&](int tasks) {
        auto db = InitializeDBAt(dir.str(), "stable");
        ASSERT_TRUE(db);
        // Done, open, with reminders and with parent links, in the shapes the repairs leave alone.
        ASSERT_TRUE(Exec(**db,
                         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
                         "INSERT INTO todos (content, uuid, username, created_at, updated_at, done_at, parent_id, "
                         "parent_uuid, reminder) SELECT 't', 'u' || i, 'local', '2025-01-01 00:00:00+00:00', "
                         "'2025-01-01 00:00:00+00:00', CASE WHEN i % 2 = 0 THEN '2025-01-02 00:00:00+00:00' END, "
                         "CASE WHEN i % 3 = 0 THEN 1 END, CASE WHEN i % 3 = 0 THEN 'p' ELSE '' END, "
                         "CASE WHEN i % 5 = 0 THEN '{\"kind\":\"absolute\",\"at\":\"2025-01-01T00:00:00Z\"}' END FROM n",
                         {tasks}));
        ASSERT_TRUE((*db)->Close());
    };
    add(100);
    (void)start();
    // The start just before this one absorbs any one-time work the new rows cause, so this is the
    // cost of an ordinary restart.
    int64_t small = start();
    add(20000);
    (void)start();  // the first start after an upgrade may build what later ones read
    int64_t large = start();
    // The two measurements are 20,000 rows apart, and visiting a row takes at least one step. A
    // start that read the whole table would therefore exceed the limit of 200 about a hundredfold,
    // while small differences still pass.
    EXPECT_LT(large - small, 200) << small << " steps at 100 tasks, " << large << " at 20,100";
}

TEST(InitializeDB, FailedMigrationClosesAndReturnsNoHandle) {
    TempDir dir;
    fs::create_directories(fs::path(dir.str()) / "kyv-taskdeck");
    {
        auto raw = DB::Open(dir.DataFile());
        ASSERT_TRUE(raw);
        // Two projects with one uuid: the unique index cannot be made.
        ASSERT_TRUE(Exec(**raw, "CREATE TABLE projects (id integer PRIMARY KEY AUTOINCREMENT, uuid text, name text)"));
        ASSERT_TRUE(Exec(**raw, "INSERT INTO projects (uuid, name) VALUES ('same', 'a'), ('same', 'b')"));
    }
    auto db = InitializeDBAt(dir.str(), "stable");
    ASSERT_FALSE(db);
    // The prefix names the step that failed and SQLite's own reason follows it, so the duplicate
    // uuid can be seen from the message alone.
    EXPECT_EQ(db.error().message.rfind("failed to auto migrate: UNIQUE constraint failed", 0), 0u) << db.error().message;
}

// The content index as rows (rowid|content), beside the same of `todos`.
std::vector<std::string> IndexedContent(DB& db) {
    return Strings(db, "SELECT rowid || '|' || content FROM todo_content_search ORDER BY rowid");
}
// Has the same "id|content" form and order as IndexedContent, so the two lists are equal only if
// the index has no row missing, left over or out of date.
std::vector<std::string> TableContent(DB& db) {
    return Strings(db, "SELECT id || '|' || content FROM todos ORDER BY id");
}

TEST(ContentSearch, TheIndexFollowsEveryWriteAndOldDatabasesGetItOnce) {
    TempDir dir;
    fs::create_directories(fs::path(dir.str()) / "kyv-taskdeck");
    {
        // A database from before the index.
        auto raw = DB::Open(dir.DataFile());
        ASSERT_TRUE(raw);
        ASSERT_TRUE(Exec(**raw, "CREATE TABLE todos (id integer PRIMARY KEY AUTOINCREMENT, content text NOT NULL, "
                                "uuid varchar(36) NOT NULL, username varchar(255) NOT NULL)"));
        ASSERT_TRUE(Exec(**raw, "INSERT INTO todos (content, uuid, username) VALUES ('old one', 'u1', 'local'), "
                                "('Old Two', 'u2', 'local')"));
    }
    auto db = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(db) << db.error().message;
    // Rows from before the index are filled in by the start, with their original capitals;
    // lowering is a matter for the search.
    EXPECT_EQ(IndexedContent(**db), (std::vector<std::string>{"1|old one", "2|Old Two"}));
    // Run in order, each on the result of the one before. Ids start at 1 and 2, the first insert
    // adds 3 and the copies add 4 and 5. Setting deleted_at keeps the row, so it stays indexed
    // too. The two OR REPLACE writes remove a row without a DELETE statement, and SQLite runs
    // delete triggers for such rows only when recursive_triggers is on.
    const char* writes[] = {
        "INSERT INTO todos (content, uuid, username) VALUES ('third', 'u3', 'local')",
        ("INSERT INTO todos (content, uuid, username) SELECT 'copy of ' || content, uuid || 'c', username FROM todos "
         "WHERE id < 3"),
        "UPDATE todos SET content = 'renamed' WHERE id = 1",
        "UPDATE todos SET uuid = 'moved' WHERE id = 2",
        "UPDATE todos SET id = 40 WHERE id = 3",
        "UPDATE todos SET deleted_at = '2025-01-01 00:00:00+00:00' WHERE id = 4",
        "DELETE FROM todos WHERE id = 5",
        "INSERT OR REPLACE INTO todos (id, content, uuid, username) VALUES (2, 'replaced', 'u2', 'local')",
        "UPDATE OR REPLACE todos SET id = 2 WHERE id = 40",
        "INSERT INTO todos (content, uuid, username) VALUES ('ON CONFLICT', 'u2', 'local') ON CONFLICT DO NOTHING",
    };
    // Comparing after each statement, not once at the end, names the write that broke the index
    // and keeps a later one from covering it up.
    for (const char* sql : writes) {
        ASSERT_TRUE(Exec(**db, sql)) << sql;
        EXPECT_EQ(IndexedContent(**db), TableContent(**db)) << sql;
    }
    // FTS5 takes commands as inserts into the column named after the table. This one fails if the
    // index entries do not agree with the text stored beside them, which comparing the content
    // alone would not show.
    ASSERT_TRUE(Exec(**db, "INSERT INTO todo_content_search (todo_content_search) VALUES ('integrity-check')"));
    // A later start neither builds it again nor loses it.
    ASSERT_TRUE((*db)->Close());
    auto again = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(again);
    EXPECT_EQ(IndexedContent(**again), TableContent(**again));
    // A migration that rebuilds the table loses the triggers: the next start fills the index again.
    ASSERT_TRUE(Exec(**again, "CREATE TABLE todos_new AS SELECT * FROM todos"));
    // Dropping a table drops its triggers as well, and CREATE TABLE AS copied only columns and
    // rows, so nothing keeps the index up to date from here on.
    ASSERT_TRUE(Exec(**again, "DROP TABLE todos"));
    ASSERT_TRUE(Exec(**again, "ALTER TABLE todos_new RENAME TO todos"));
    // Changes the ids and the texts while no trigger is there, so each index entry is now wrong.
    // Making the triggers again would not be enough for the next comparison; the old entries have
    // to go and the new rows have to be read.
    ASSERT_TRUE(Exec(**again, "UPDATE todos SET id = id + 100, content = content || ' moved'"));
    ASSERT_TRUE((*again)->Close());
    auto rebuilt = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_EQ(IndexedContent(**rebuilt), TableContent(**rebuilt));
    // Shows that the start also put the triggers back: this delete has to reach the index without
    // another start.
    ASSERT_TRUE(Exec(**rebuilt, "DELETE FROM todos WHERE id = (SELECT MIN(id) FROM todos)"));
    EXPECT_EQ(IndexedContent(**rebuilt), TableContent(**rebuilt));
}

// Holds the index to the answer of the plain scan. For each needle the index can serve, both ways
// must find the same ids, across odd case mappings, search operators, damaged UTF-8 and an
// embedded nul.
TEST(ContentSearch, TheIndexFindsWhatTodoContainsFinds) {
    TempDir dir;
    auto db = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(db);
    // The text with a nul inside is given its length, as a string built from the literal alone
    // would stop at the nul.
    const std::vector<std::string> contents = {
        "Buy milk",
        "BUY MILK tomorrow",
        "\u0130stanbul trip",  // capital I with dot above lowers to a plain i
        "istanbul, again",
        "Temperature in \u212Aelvin",  // the Kelvin sign lowers to k
        "\u13A0\u13A1\u13A2 Cherokee capitals",
        "\uAB70\uAB71\uAB72 cherokee small",
        "\u03A3\u039F\u03A6\u0399\u0391 \u03C3\u03BF\u03C6\u03AF\u03B1 \u03C2",
        "Stra\u00DFe STRASSE \u1E9E",
        "\u4E2D\u6587\u6D4B\u8BD5\u5185\u5BB9\uFF0C\u6807\u70B9\uFF01",
        "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8",
        "emoji \U0001F600 party \U0001F389 \U00010400\U00010428",
        "quotes \"double\" and 'single'",
        "AND OR NOT NEAR * ^ ( ) : - {col}",
        "tab\tand\nnewline",
        "\u01C5 title case \u01C8, \uFF21\uFF42\uFF43 wide",
        std::string("bad \xC3( bytes \xE4\xB8 abc \xF0\x9F end"),
        std::string("nul\0inside text", 16),
        "aaaaaaaaaaaaaaaaaaaaaaaa",
        "",
    };
    for (const auto& c : contents)
        ASSERT_TRUE(Exec(**db, "INSERT INTO todos (content, uuid, username) VALUES (?, 'u', 'local')", {c}));
    // Needles: every run of 1 to 7 code points of every content, lowered as the lists lower a search,
    // and some that are in none.
    std::set<std::string> needles = {"istanbul", "kelvin", "stra\u00DFe", "strasse", "\"double\"", "\" or \"",
                                     "near * ^", "and or not", "milk tomorrow", "zzz", "\u4E2D\u6587\u6D4B\u8BD5x",
                                     "aaaaaaaaaaaaaaaaaaaaaaaaa", "b\u00FCy"};
    for (const auto& c : contents) {
        std::vector<std::size_t> at;  // code point starts
        // Steps by decoded width so that needles begin and end between code points. It relies on
        // DecodeAt giving at least 1 for damaged bytes too, or the loop would not end.
        for (std::size_t i = 0; i < c.size(); i += unicode::DecodeAt(c, i).width) at.push_back(i);
        // The end of the text closes the list, so at[a + len] is valid for a run that reaches the
        // last code point. An empty content leaves just this one entry plus none before it, and
        // yields no needles.
        at.push_back(c.size());
        for (std::size_t a = 0; a + 1 < at.size(); ++a)
            for (std::size_t len = 1; len <= 7 && a + len < at.size(); ++len)
                needles.insert(LowerSimple(std::string_view(c).substr(at[a], at[a + len] - at[a])));
    }
    int served = 0;
    for (const auto& needle : needles) {
        auto scan = Strings(**db, "SELECT id FROM todos WHERE todo_contains(content, ?) ORDER BY id", {needle});
        // No match expression means that the index cannot serve this needle and a search has to
        // scan, so there is nothing to compare.
        auto match = ContentSearchMatch(needle);
        if (!match) continue;
        ++served;
        auto found = Strings(**db,
                             "SELECT todos.id FROM todo_content_search CROSS JOIN todos ON todos.id = "
                             "todo_content_search.rowid WHERE todo_content_search MATCH ? AND "
                             "todo_contains(todos.content, ?) ORDER BY todos.id",
                             {*match, needle});
        EXPECT_EQ(found, scan) << needle << "\n" << *match;
    }
    // Without a lower limit the test would also pass if ContentSearchMatch turned down each needle
    // and the loop compared nothing.
    EXPECT_GT(served, 500);
    // Too short, or not what a lowered search can be: the scan decides.
    for (const char* needle : {"", "a", "ab", "\xC3(x", "A\u0130B"}) EXPECT_FALSE(ContentSearchMatch(needle)) << needle;
}

// The function lowers the text but takes the needle as it is, so callers have to lower the needle
// first: "LOWER" is not found in "lower only".
TEST(TodoContains, LowersTextNotNeedle) {
    TempDir dir;
    auto db = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(db);
    // NULL behaves like an empty text here: it contains the empty needle and nothing else, and the
    // answer is 0 or 1 rather than NULL. A number is not turned into text, so 42 does not contain
    // "42".
    struct Case {
        Value text;
        std::string needle;
        std::string want;
    } cases[] = {
        {"Hello WORLD", "world", "1"},       {"ПРИВЕТ мир", "привет", "1"}, {"ΣΟΦΙΑ", "σοφια", "1"},
        {"lower only", "LOWER", "0"},        {nullptr, "", "1"},            {nullptr, "a", "0"},
        {int64_t{42}, "42", "0"},            {"Straße", "straße", "1"},     {"abc", "", "1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Strings(**db, "SELECT todo_contains(?, ?)", {c.text, c.needle}), std::vector<std::string>{c.want})
            << c.needle;
}

TEST(Transactions, SavepointRollsBackOnlyItsPart) {
    TempDir dir;
    auto db = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(db);
    auto st = (*db)->WriteTx([](Tx& tx) -> Status {
        KYV_TRY(tx.Exec("INSERT INTO desktop_notes (uuid, x) VALUES ('a', 1)"));
        // The inner function fails after its insert, so the savepoint undoes row 'b' and hands the
        // error back. The outer function decides what to do with it; returning ok commits row 'a'.
        auto inner = tx.Savepoint([](Tx& tx) -> Status {
            (void)tx.Exec("INSERT INTO desktop_notes (uuid, x) VALUES ('b', 2)");
            return fail("inner failed");
        });
        EXPECT_EQ(inner.error().message, "inner failed");
        return ok();
    });
    ASSERT_TRUE(st);
    EXPECT_EQ(Strings(**db, "SELECT uuid FROM desktop_notes"), std::vector<std::string>{"a"});
    // A failing transaction leaves nothing.
    st = (*db)->WriteTx([](Tx& tx) -> Status {
        (void)tx.Exec("INSERT INTO desktop_notes (uuid, x) VALUES ('c', 3)");
        return fail("boom");
    });
    EXPECT_FALSE(st);
    EXPECT_EQ(Strings(**db, "SELECT uuid FROM desktop_notes"), std::vector<std::string>{"a"});
    // The row function would return ok, so the error can only come from there being no row.
    // Callers can tell this case from a real failure with IsNotFound instead of comparing texts.
    auto missing = (*db)->ReadTx([](Tx& tx) {
        return tx.QueryRow("SELECT uuid FROM desktop_notes WHERE uuid = 'zz'", {}, [](const Row&) { return ok(); });
    });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "record not found");
    EXPECT_TRUE(IsNotFound(missing.error()));
}

// The default file system with its syncs counted, for databases opened as
// "file:PATH?vfs=kyv-count-syncs". Each kind of file (database, log) has its own methods; each
// gets a copy whose sync counts.
struct SyncCounter {
    // Grows with each sync on any file opened through this file system and is not reset, so a test
    // has to look at the difference.
    static inline std::atomic<int> syncs{0};
    // Set by the first call of Uri, before any database can name this file system, so Open and
    // Sync can use it without a check.
    static inline sqlite3_vfs* real = nullptr;
    // SQLite keeps the pointer it is given at registration, so this has to live as long as the
    // process may open files.
    static inline sqlite3_vfs vfs{};
    static inline std::mutex mu;
    // Pairs the default file system's method table with its counting copy. Open files point at the
    // copies, so each is held by unique_ptr and keeps its address when the vector grows; entries
    // stay until the process ends.
    static inline std::vector<std::pair<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>>> kinds;

    // Gets only the file, so it finds the real methods by looking up which copy the file points
    // at. A file reaches this function through one of those copies, so the lookup finds an entry.
    static int Sync(sqlite3_file* f, int flags) {
        syncs.fetch_add(1);
        const sqlite3_io_methods* real_io = nullptr;
        {
            std::lock_guard lock(mu);
            for (const auto& [from, counted] : kinds)
                if (counted.get() == f->pMethods) real_io = from;
        }
        // Called after the lock is released, so a slow disk does not hold up opens or syncs of
        // other files.
        return real_io->xSync(f, flags);
    }
    // Lets the default file system open the file, then swaps the method table. The file object
    // stays the default's own, which is why its other methods go on working through the copy.
    static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
        int rc = real->xOpen(real, name, f, flags, out);
        // A file that did not open may have no method table to copy, so the result goes back
        // unchanged.
        if (rc != SQLITE_OK || f->pMethods == nullptr) return rc;
        std::lock_guard lock(mu);
        auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == f->pMethods; });
        // Copies once per table, not once per file: a later file of the same kind shares the copy
        // made for the first.
        if (it == kinds.end()) {
            auto counted = std::make_unique<sqlite3_io_methods>(*f->pMethods);
            counted->xSync = Sync;
            it = kinds.insert(kinds.end(), {f->pMethods, std::move(counted)});
        }
        f->pMethods = it->second.get();
        return rc;
    }
    // Registers the file system on first use and returns a URI that selects it. The path is put in
    // as it is, so it must not contain characters that have a meaning in a URI, such as ? or #.
    static std::string Uri(const std::string& path) {
        static const bool registered = [] {
            real = sqlite3_vfs_find(nullptr);
            // Starting from a full copy also takes over szOsFile, the room SQLite sets aside for a
            // file object, which must be enough for the default's own.
            vfs = *real;
            vfs.zName = "kyv-count-syncs";
            vfs.xOpen = Open;
            // The 0 keeps it from becoming the default, so databases opened by a plain path are
            // not counted.
            return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
        }();
        EXPECT_TRUE(registered);
        return "file:" + path + "?vfs=kyv-count-syncs";
    }
};

// A commit in a DeferredSync scope goes into the log without a sync, and the next commit outside
// one syncs the log with it; the scope is the thread's own.
TEST(Transactions, DeferredCommitsAreSyncedWithTheNextCommit) {
    TempDir dir;
    const std::string path = dir.str() + "/sync.db";
    auto opened = DB::Open(SyncCounter::Uri(path));
    ASSERT_TRUE(opened) << opened.error().message;
    DB& db = **opened;
    ASSERT_TRUE(Exec(db, "CREATE TABLE t (v integer)"));
    auto insert = [&](int v) { return Exec(db, "INSERT INTO t (v) VALUES (?)", {v}); };
    struct Case {
        std::string what;
        std::function<Status()> act;
        bool syncs;
    };
    // Run in order on one database, since the case after the scopes depends on commits left
    // unsynced by the earlier ones. The inserted numbers 1 to 6 let the end of the test see that
    // none was lost.
    const std::vector<Case> cases = {
        {"a commit", [&] { return insert(1); }, true},
        {"commits in a scope",
         [&]() -> Status {
             DeferredSync deferred;
             KYV_TRY(insert(2));
             return insert(3);
         },
         false},
        {"a commit in a scope after an inner one ended",
         [&]() -> Status {
             DeferredSync deferred;
             { DeferredSync inner; }
             // The inner scope has ended but the outer one has not, so this commit must still go
             // without a sync. Ending a scope may not simply switch syncing back on.
             return insert(4);
         },
         false},
        {"a commit after a scope", [&] { return insert(5); }, true},
        {"a commit while another thread is in a scope",
         [&] {
             // Two signals fix the order: the insert waits until the other thread is inside its
             // scope, and that thread stays there until the insert is done. Without them the scope
             // could be over before the commit and the case would prove nothing.
             std::promise<void> entered, leave;
             std::thread other([&] {
                 DeferredSync deferred;
                 entered.set_value();
                 leave.get_future().wait();
             });
             entered.get_future().wait();
             // Kept instead of returned at once, because the other thread has to be released and
             // joined even if the insert fails; destroying a running std::thread ends the program.
             Status st = insert(6);
             leave.set_value();
             other.join();
             return st;
         },
         true},
    };
    for (const Case& c : cases) {
        const int before = SyncCounter::syncs.load();
        ASSERT_TRUE(c.act()) << c.what;
        // Asks only whether there was a sync, not how many, since one commit may sync more than
        // one file.
        EXPECT_EQ(SyncCounter::syncs.load() > before, c.syncs) << c.what;
    }
    // Every commit is there for another handle.
    auto other = DB::Open(path);
    ASSERT_TRUE(other);
    EXPECT_EQ(Strings(**other, "SELECT group_concat(v) FROM t"), std::vector<std::string>{"1,2,3,4,5,6"});
}

TEST(ChangeWatch, MovesOnEveryCommitWhoeverMadeIt) {
    TempDir dir;
    auto db = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(db);
    // A second handle on the same file, to stand for a writer outside the pool.
    auto other = DB::Open((*db)->path());
    ASSERT_TRUE(other);
    ChangeWatch watch((*db)->path());
    auto version = watch.Version();
    ASSERT_TRUE(version) << version.error().message;
    struct Case {
        std::string what;
        std::function<Status()> act;
        bool moves;
    };
    const std::vector<Case> cases = {
        {"a read",
         [&] {
             return (*db)->ReadTx([](Tx& tx) -> Status {
                 KYV_TRY(tx.Exec("SELECT count(*) FROM todos"));
                 return ok();
             });
         },
         false},
        {"a write transaction that changes nothing",
         [&] { return Exec(**db, "DELETE FROM desktop_notes WHERE uuid = 'none'"); }, false},
        {"a commit on the pool", [&] { return Exec(**db, "INSERT INTO desktop_notes (uuid, x) VALUES ('a', 1)"); }, true},
        {"a commit on another handle", [&] { return Exec(**other, "UPDATE desktop_notes SET x = x + 1"); }, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.act()) << c.what;
        auto now = watch.Version();
        ASSERT_TRUE(now) << c.what;
        // Only a difference counts; nothing here relies on the version growing.
        EXPECT_EQ(*now != *version, c.moves) << c.what;
        // Makes each case the starting point of the next, so a move is put down to the step that
        // caused it.
        version = now;
    }
    (void)(*other)->Close();
}

TEST(Schema, KeyOfSeveralColumns) {
    TempDir dir;
    auto opened = DB::Open(dir.str() + "/keys.db");
    ASSERT_TRUE(opened);
    DB& db = **opened;
    // The last true puts scope and name into the key; v leaves it out and stays an ordinary
    // column.
    Table t{"pairs", {{"scope", "varchar(64)", false, "", true}, {"name", "text", false, "", true}, {"v", "text"}}};
    ASSERT_TRUE(db.WriteTx([&](Tx& tx) { return Migrate(tx, t); }));
    // The name 'x' occurs twice with different scopes, which is allowed because the two columns
    // are unique only as a pair.
    ASSERT_TRUE(Exec(db, "INSERT INTO pairs (scope, name, v) VALUES ('a', 'x', '1'), ('b', 'x', '2')"));
    EXPECT_EQ(Exec(db, "INSERT INTO pairs (scope, name) VALUES ('a', 'x')").error().message,
              "UNIQUE constraint failed: pairs.scope, pairs.name");
    // A later column joins the keyed table.
    t.columns.push_back({"w", "integer"});
    // The same call as for the new table, now with rows in it: Migrate compares the description
    // with what exists and adds the missing column.
    ASSERT_TRUE(db.WriteTx([&](Tx& tx) { return Migrate(tx, t); }));
    // pk is the column's place in the key counted from 1, or 0 outside it, so the order scope,
    // name is checked as well as the membership.
    EXPECT_EQ(Strings(db, "SELECT name || ':' || pk FROM pragma_table_info('pairs') ORDER BY cid"),
              (std::vector<std::string>{"scope:1", "name:2", "v:0", "w:0"}));
}

TEST(StatisticsOwners, HookWritesOwnerRowInTheInsertTransaction) {
    TempDir dir;
    auto opened = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(opened);
    DB& db = **opened;
    ASSERT_TRUE(MigrateStatisticsOwners(db));
    std::string account = "acct";
    RegisterStatisticsOwnerHook(db, [&] { return account; });
    RegisterStatisticsOwnerHook(db, [] { return std::string("second"); });  // once only
    // Inserts one task, with or without a scope set on the transaction. The setting comes before
    // the Insert because the hook that looks at it runs for that insert.
    auto insert = [&](std::string uuid, std::optional<Value> setting) {
        return db.WriteTx([&](Tx& tx) -> Status {
            if (setting) tx.Set(std::string(kStatisticsScopeSetting), *setting);
            auto id = tx.Insert("todos", {{"content", "c"}, {"uuid", uuid}, {"username", "local"}});
            KYV_TRY(id);
            return ok();
        });
    };
    ASSERT_TRUE(insert("t1", std::nullopt));
    ASSERT_TRUE(insert("t2", Value("sync-scope")));
    ASSERT_TRUE(insert("t3", Value(int64_t{5})));
    // An empty uuid gives the owner row nothing to refer to, so the hook's error has to fail the
    // whole transaction.
    auto st = insert("", std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "task has no statistics identity");
    // Without a setting t1 gets the account of the first hook, and "second" shows up nowhere. The
    // text setting of t2 wins over the account. The number set for t3 is not a text, so its scope
    // is empty rather than "5" or the account.
    EXPECT_EQ(Strings(db, "SELECT uuid || '=' || scope FROM todo_statistics_owners ORDER BY uuid"),
              (std::vector<std::string>{"t1=acct", "t2=sync-scope", "t3="}));
    // Three and not four: the task with the empty uuid was rolled back along with its missing
    // owner row.
    EXPECT_EQ(Strings(db, "SELECT count(*) FROM todos"), std::vector<std::string>{"3"});
    // An insert reported without its record offers no uuid to write an owner for, so it is refused
    // instead of passing unnoticed.
    st = db.WriteTx([](Tx& tx) { return tx.NotifyRecordlessInsert("todos"); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "unsupported task insertion for statistics ownership");
}

TEST(BoundDB, TheContextEndsStatementsWaitsAndCommits) {
    using std::chrono::milliseconds;
    using Steady = std::chrono::steady_clock;
    TempDir dir;
    auto opened = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(opened);
    std::shared_ptr<DB> db = *opened;

    // A statement that would run for minutes stops soon after the cancel.
    Context running = Context::WithCancel(Context::Background());
    BoundDB bound(db, running);
    // Cancels from another thread because this one is busy inside the query.
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(50));
        running.cancel();
    });
    auto t0 = Steady::now();
    // count(*) produces its single row at the very end, so the cancel cannot wait for a row to be
    // handed over; it has to interrupt SQLite while it is computing.
    auto st = bound.ReadTx([](Tx& tx) {
        return tx.Query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000000) "
                        "SELECT count(*) FROM c",
                        {}, [](const Row&) { return ok(); });
    });
    // Joined before the first ASSERT, which could otherwise return from the test with the thread
    // still attached and end the program.
    canceller.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "context canceled");
    EXPECT_LT(Steady::now() - t0, std::chrono::seconds(3));
    // And nothing more starts on it.
    EXPECT_EQ(bound.WriteTx([](Tx&) { return ok(); }).error().message, "context canceled");

    // Writes made before the end are not committed, whatever the transaction's own answer.
    Context session = Context::WithCancel(Context::Background());
    // The context ends between the two inserts. The second is refused, and although the function
    // itself returns ok, the transaction must report the cancel and drop the first insert too.
    st = BoundDB(db, session).WriteTx([&](Tx& tx) -> Status {
        KYV_TRY(tx.Exec("INSERT INTO desktop_notes (uuid, x) VALUES ('kept-out', 1)"));
        session.cancel();
        EXPECT_EQ(tx.Exec("INSERT INTO desktop_notes (uuid, x) VALUES ('later', 2)").error().message,
                  "context canceled");
        return ok();
    });
    EXPECT_EQ(st.error().message, "context canceled");
    EXPECT_TRUE(Strings(*db, "SELECT uuid FROM desktop_notes").empty());

    // A wait for another writer ends with the deadline, well before the 5 s busy timeout.
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, release = false;
    std::thread writer([&] {
        (void)db->WriteTx([&](Tx& tx) -> Status {
            // The insert comes before the flag, so once `holding` is seen this transaction surely
            // has SQLite's write lock.
            KYV_TRY(tx.Exec("INSERT INTO desktop_notes (uuid, x) VALUES ('held', 1)"));
            std::unique_lock lk(mu);
            holding = true;
            cv.notify_all();
            // Waiting gives up the mutex but not the transaction, so the database stays locked for
            // other writers until `release` is set.
            cv.wait(lk, [&] { return release; });
            return ok();
        });
    });
    {
        std::unique_lock lk(mu);
        // The condition is tested before sleeping, so it does not matter if the writer signalled
        // before this thread got here.
        cv.wait(lk, [&] { return holding; });
    }
    t0 = Steady::now();
    st = BoundDB(db, Context::WithTimeout(Context::Background(), milliseconds(100))).WriteTx([](Tx& tx) -> Status {
        KYV_TRY(tx.Exec("INSERT INTO desktop_notes (uuid, x) VALUES ('waiting', 1)"));
        return ok();
    });
    auto waited = Steady::now() - t0;
    {
        std::lock_guard lk(mu);
        // Set under the mutex, so the writer cannot miss it between testing the condition and
        // going to sleep.
        release = true;
    }
    cv.notify_all();
    writer.join();
    EXPECT_EQ(st.error().message, "context deadline exceeded");
    // The lower limit shows that the call really waited for the lock and did not fail at once. The
    // upper one is far below the 5 s busy timeout, so it was the deadline that ended the wait.
    EXPECT_GE(waited, milliseconds(90));
    EXPECT_LT(waited, milliseconds(2000));

    // The pooled connections serve plain transactions as before.
    ASSERT_TRUE(Exec(*db, "INSERT INTO desktop_notes (uuid, x) VALUES ('after', 1)"));
    // 'held' was committed once the writer was released, while 'waiting' must not appear although
    // the lock became free shortly after its deadline.
    EXPECT_EQ(Strings(*db, "SELECT uuid FROM desktop_notes ORDER BY uuid"), (std::vector<std::string>{"after", "held"}));
}

// Two threads raise one counter 200 times each, through a read and a later write in one
// transaction. Both a refused lock and a lost update would show.
TEST(Concurrency, TwoWritersNeverSeeLocked) {
    TempDir dir;
    auto opened = InitializeDBAt(dir.str(), "stable");
    ASSERT_TRUE(opened);
    DB& db = **opened;
    ASSERT_TRUE(Exec(db, "INSERT INTO desktop_notes (uuid, x) VALUES ('n', 0)"));
    std::atomic<int> failures{0};
    std::string first_error;
    std::mutex mu;
    auto worker = [&](int id) {
        for (int i = 0; i < 200; ++i) {
            // Read, then write in the same transaction: the pattern that deadlocks without
            // BEGIN IMMEDIATE.
            auto st = db.WriteTx([&](Tx& tx) -> Status {
                int64_t x = 0;
                if (auto s = tx.QueryRow("SELECT x FROM desktop_notes WHERE uuid = 'n'", {},
                                         [&](const Row& r) { x = r.Int(0); return ok(); });
                    !s)
                    return s;
                // The new value is computed here, not in SQL, so it is right only if nobody wrote
                // since the read. If both threads read 7, both would write 8 and one step would be
                // lost.
                if (auto n = tx.Exec("UPDATE desktop_notes SET x = ? WHERE uuid = 'n'", {x + 1}); !n)
                    return fail(n.error());
                // A write to a second table makes the transaction longer, which gives the other
                // thread more chance to run into it.
                if (auto n = tx.Exec("INSERT INTO folder_explorer_preferences (path) VALUES (?)",
                                     {std::to_string(id)});
                    !n)
                    return fail(n.error());
                return ok();
            });
            if (!st) {
                // Both threads may fail at the same moment, and a std::string must not be assigned
                // from two threads at once.
                std::lock_guard lock(mu);
                ++failures;
                first_error = st.error().message;
            }
        }
    };
    std::thread a(worker, 1), b(worker, 2);
    // Both threads have to be finished before first_error is read below without the mutex.
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0) << first_error;
    // 2 threads times 200 rounds from a start of 0; a smaller number would mean that one
    // transaction overwrote another's result.
    EXPECT_EQ(Strings(db, "SELECT x FROM desktop_notes"), std::vector<std::string>{"400"});
}

}  // namespace
}  // namespace kyv::todo::db
