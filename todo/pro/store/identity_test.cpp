// The one-time identity migration over a real task database with the sync tables.
#include "todo/pro/store/identity.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "todo/pro/testing/fixture.h"

namespace kyv::todo::pro::store {
namespace {

// The letter a is a valid lower-case hex digit, so 64 of them pass as a digest.
const std::string kDigest(64, 'a');
const std::string kOld = "kyv-ai-" + kDigest;

TEST(OperationUUIDTest, OneKeyOneUUIDOnEveryDevice) {
    // The literal pins the whole derivation. Recomputing it with the same functions would not
    // notice a changed prefix or namespace, which would give existing keys new uuids.
    EXPECT_EQ(operationUUID("D1"), "49ef7b26-1c3d-5df3-8cda-e26951b3b060");
    EXPECT_EQ(operationUUID("D1"), taskUUIDFromDispatchDigest(Sha256Hex("todo-dispatch-v1|D1")));
    const std::string other = operationUUID("D2");
    EXPECT_NE(other, operationUUID("D1"));
    // The dashes of the text form sit at 8, 13, 18 and 23, so index 14 opens the third group and
    // index 19 the fourth. In the D1 uuid above these are the 5 of 5df3 and the 8 of 8cda.
    EXPECT_EQ(other[14], '5');  // version 5
    EXPECT_NE(std::string("89ab").find(other[19]), std::string::npos);  // RFC 4122 variant
}

class IdentityMigrationTest : public pro::testing::ServiceTest {
public:
    // ASSERT_TRUE returns from this helper only: a failed statement marks the test as failed, but
    // the test body goes on.
    void Exec(const std::string& sql, db::Values args = {}) {
        auto n = db_->Write<int64_t>([&](db::Tx& tx) { return tx.Exec(sql, args); });
        ASSERT_TRUE(n) << n.error().message << "\n" << sql;
    }
    // Returns the first column of each row as text, which is why queries that need several columns
    // join them with ||. It uses EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    std::vector<std::string> Column(const std::string& sql) {
        std::vector<std::string> out;
        auto st = db_->ReadTx([&](db::Tx& tx) {
            return tx.Query(sql, {}, [&](const db::Row& r) -> Status {
                out.push_back(r.Text(0));
                return ok();
            });
        });
        EXPECT_TRUE(st) << st.error().message;
        return out;
    }
    // The updated_at is fixed, with nanoseconds, so a migration that touched it would show in a
    // comparison.
    void Task(int64_t id, const std::string& uuid, const std::string& parent = "", bool deleted = false) {
        Exec("INSERT INTO todos(id, uuid, parent_uuid, content, username, created_at, updated_at, deleted_at) "
             "VALUES(?, ?, ?, 'c', 'local', '2030-01-01 00:00:00+00:00', '2030-01-02 03:04:05.123456789+00:00', ?)",
             {id, uuid, parent, deleted ? db::Value(std::string("2030-01-03 00:00:00+00:00")) : db::Value(nullptr)});
    }
    // A plain CREATE TABLE would fail on an existing table, so the fixture's database does not
    // have these. A test that skips this call runs the migration without them.
    void SyncTables() {
        Exec("CREATE TABLE sync_items(scope TEXT, uuid TEXT, rev INTEGER, server_rev INTEGER, snapshot TEXT, conflict NUMERIC, "
             "PRIMARY KEY(scope, uuid))");
        Exec("CREATE TABLE todo_sync_attachments_v2(scope TEXT, filename TEXT, item_uuid TEXT)");
        Exec("CREATE TABLE todo_sync_outboxes_v2(scope TEXT, id INTEGER PRIMARY KEY, item_uuid TEXT, plain_json TEXT)");
        Exec("CREATE TABLE sync_conflicts(id INTEGER PRIMARY KEY, scope TEXT, item_uuid TEXT, plain_json TEXT)");
    }
    // Everything the migration may touch, one line per row.
    std::vector<std::string> Snapshot() {
        std::vector<std::string> all = Column("SELECT id || ' ' || uuid || ' ' || parent_uuid || ' ' || updated_at FROM todos ORDER BY id");
        for (const char* sql : {"SELECT key || '=' || value FROM pro_settings ORDER BY key",
                                "SELECT token || ' ' || snapshots FROM todo_move_receipts"})
            for (auto& s : Column(sql)) all.push_back(s);
        return all;
    }
    // Gives an empty string on success, so one comparison checks the outcome and prints the error
    // if there is one.
    std::string Migrated() {
        auto st = MigrateTaskOperationIdentities(db_);
        return st ? "" : st.error().message;
    }
};

TEST_F(IdentityMigrationTest, MovesOldIdentitiesWithTheirReferencesOnce) {
    const std::string now = taskUUIDFromDispatchDigest(kDigest);
    const std::string gone = "kyv-ai-" + std::string(64, 'b');
    Task(1, kOld);
    Task(2, "child", kOld);
    Task(3, gone, "", true);
    // A deleted task of the old form has to move as well.
    Task(4, "kyv-ai-" + std::string(64, 'A'));  // upper case: not the old form
    Task(5, "kyv-ai-" + std::string(63, 'a'));  // 63 digits: neither
    Exec("CREATE TABLE IF NOT EXISTS todo_statistics_owners(uuid TEXT PRIMARY KEY, scope TEXT)");
    Exec("INSERT INTO todo_statistics_owners(uuid, scope) VALUES(?, 'acct')", {kOld});
    Exec("INSERT INTO todo_move_receipts(token, created_at, snapshots) VALUES('t1', '2030-01-01 00:00:00+00:00', ?)",
         {json::Write(Json::array({{{"id", 2}, {"parentUuid", kOld}}}))});
    SyncTables();
    // The 0 is server_rev, which lets the rename through; the refusal test below has 5 in the same
    // place.
    Exec("INSERT INTO sync_items VALUES('acct', ?, 1, 0, '{\"old\":1}', 0)", {kOld});
    Exec("INSERT INTO todo_sync_attachments_v2 VALUES('acct', 'a.png', ?)", {kOld});
    // Here both the column and the JSON name the old identity, so both must change.
    Exec("INSERT INTO todo_sync_outboxes_v2 VALUES('acct', 1, ?, ?)", {kOld, R"({"uuid":")" + kOld + R"(","content":"c"})"});
    // The column stays child and only parentUuid inside the JSON moves, the case in which the item
    // itself has no entry in the map.
    Exec("INSERT INTO todo_sync_outboxes_v2 VALUES('acct', 2, 'child', ?)", {R"({"uuid":"child","parentUuid":")" + kOld + R"("})"});
    // Names no old identity and must come through unchanged.
    Exec("INSERT INTO sync_conflicts VALUES(1, 'acct', 'other', '{\"uuid\":\"other\"}')");

    ASSERT_EQ(Migrated(), "");
    EXPECT_EQ(Column("SELECT uuid FROM todos ORDER BY id"),
              (std::vector<std::string>{now, "child", taskUUIDFromDispatchDigest(std::string(64, 'b')),
                                        "kyv-ai-" + std::string(64, 'A'), "kyv-ai-" + std::string(63, 'a')}));
    EXPECT_EQ(Column("SELECT parent_uuid FROM todos WHERE id = 2"), std::vector<std::string>{now});
    // All five tasks were inserted with the same time, so a single distinct value shows that none
    // was touched.
    EXPECT_EQ(Column("SELECT DISTINCT updated_at FROM todos"), std::vector<std::string>{"2030-01-02 03:04:05.123456789+00:00"});
    EXPECT_EQ(Column("SELECT uuid FROM todo_statistics_owners"), std::vector<std::string>{now});
    EXPECT_EQ(Column("SELECT uuid || '|' || snapshot FROM sync_items"), std::vector<std::string>{now + "|"});
    EXPECT_EQ(Column("SELECT item_uuid FROM todo_sync_attachments_v2"), std::vector<std::string>{now});
    // A rewritten record comes back with sorted keys, so content now stands before uuid.
    EXPECT_EQ(Column("SELECT item_uuid || ' ' || plain_json FROM todo_sync_outboxes_v2 ORDER BY id"),
              (std::vector<std::string>{now + R"( {"content":"c","uuid":")" + now + R"("})",
                                        R"(child {"parentUuid":")" + now + R"(","uuid":"child"})"}));
    EXPECT_EQ(Column("SELECT plain_json FROM sync_conflicts"), std::vector<std::string>{R"({"uuid":"other"})"});
    EXPECT_EQ(Column("SELECT snapshots FROM todo_move_receipts"),
              std::vector<std::string>{R"([{"id":2,"parentUuid":")" + now + R"("}])"});
    EXPECT_EQ(Column("SELECT value FROM pro_settings WHERE key = 'migration.task-operation-identity.v2'"),
              std::vector<std::string>{"complete"});

    // A later start changes nothing, even a task of the old form that appeared since.
    Task(6, "kyv-ai-" + std::string(64, 'c'));
    // Taken after task 6 is added, so the comparison also shows that its old identity stays.
    auto before = Snapshot();
    ASSERT_EQ(Migrated(), "");
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(IdentityMigrationTest, ARefusalRollsEverythingBack) {
    struct Case {
        std::string name, error;
        std::function<void(IdentityMigrationTest&)> setup;
    };
    const std::vector<Case> cases = {
        {"target taken", "task identity migration: target identity already exists",
         [](IdentityMigrationTest& t) { t.Task(9, taskUUIDFromDispatchDigest(kDigest)); }},
        {"cloud revision", "task identity migration: oversized identity has a cloud revision",
         [](IdentityMigrationTest& t) {
             t.SyncTables();
             t.Exec("INSERT INTO sync_items VALUES('acct', ?, 1, 5, '', 0)", {kOld});
         }},
        {"queued record no object", "task identity migration: invalid queued record: ",
         [](IdentityMigrationTest& t) {
             t.SyncTables();
             // The array has to contain the old identity: without it the record would be skipped
             // before parsing and the wrong type would go unnoticed.
             t.Exec("INSERT INTO todo_sync_outboxes_v2 VALUES('acct', 1, 'x', ?)", {"[\"" + kOld + "\"]"});
         }},
        {"orphan queued record", "task identity migration: pending operation has no local task",
         [](IdentityMigrationTest& t) {
             t.SyncTables();
             // No task has this identity, and the empty object mentions none, so the refusal comes
             // from the item_uuid column alone.
             t.Exec("INSERT INTO todo_sync_outboxes_v2 VALUES('acct', 1, ?, '{}')", {"kyv-ai-" + std::string(64, 'e')});
         }},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh database, as the tables and rows of the one before would clash
        // with its own. Tearing down first pairs with the SetUp that the framework ran, and the
        // last SetUp is paired with its final TearDown.
        TearDown();
        SetUp();
        Task(1, kOld);
        Task(2, "child", kOld);
        c.setup(*this);
        auto before = Snapshot();
        std::string err = Migrated();
        // Compares the start only, because the JSON case goes on with a further message. Every
        // string starts with an empty one, hence the second condition.
        EXPECT_TRUE(err.starts_with(c.error) && !c.error.empty()) << c.name << ": " << err;
        // In the two queued record cases the tasks were already renamed when the refusal came, so
        // equality here proves the rollback.
        EXPECT_EQ(Snapshot(), before) << c.name;
    }
}

TEST_F(IdentityMigrationTest, AFreshDatabaseOnlyMarksItDone) {
    ASSERT_EQ(Migrated(), "");
    // Reads the whole settings table, so the marker must be its one row.
    EXPECT_EQ(Column("SELECT value FROM pro_settings"), std::vector<std::string>{"complete"});
    EXPECT_EQ(MigrateTaskOperationIdentities(nullptr).error().message, "task identity migration: database unavailable");
}

}  // namespace
}  // namespace kyv::todo::pro::store
