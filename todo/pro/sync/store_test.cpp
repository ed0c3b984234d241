#include "todo/pro/sync/store.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "todo/pro/sync/row.h"
#include "todo/pro/sync/testing/database.h"

namespace kyv::todo::pro::sync {
namespace {

using testing::Database;

const std::string kScope(64, 'a');
const std::string kOther(64, 'b');

struct Fixture {
    Database d;
    FakeClock clock{Time::Unix(1700000000, 0, 8 * 3600)};
    Store store{db::BoundDB(d.db, Context::Background()), kScope, clock};
    Store other{db::BoundDB(d.db, Context::Background()), kOther, clock};
    Fixture() {
        auto st = store.AutoMigrate();
        EXPECT_TRUE(st) << st.error().message;
    }
    std::vector<SyncOutbox> Pending(Store& s) { return s.ReadPending(100).value_or(std::vector<SyncOutbox>{}); }
};

std::string Err(const auto& r) { return r ? "" : r.error().message; }

TEST(SyncStore, TablesKeysAndIndexes) {
    Fixture f;
    EXPECT_EQ(f.d.Column("SELECT name || ':' || pk FROM pragma_table_info('todo_sync_states_v2') ORDER BY cid"),
              (std::vector<std::string>{"scope:1", "key:2", "value:0", "updated_at:0"}));
    EXPECT_EQ(f.d.Column("SELECT name || ':' || pk FROM pragma_table_info('sync_conflict_resolutions') ORDER BY cid"),
              (std::vector<std::string>{"scope:1", "conflict_id:2", "action:0", "copy_uuid:0", "resolved_at:0"}));
    EXPECT_EQ(f.d.Column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'todo_sync_outboxes_v2' "
                         "ORDER BY name"),
              (std::vector<std::string>{"idx_todo_sync_outboxes_v2_created_at", "idx_todo_sync_outboxes_v2_item_uuid",
                                        "idx_todo_sync_outboxes_v2_scope"}));
    // Outbox and conflict ids are never reused.
    for (const char* t : {"todo_sync_outboxes_v2", "sync_conflicts"})
        EXPECT_NE(f.d.One("SELECT sql FROM sqlite_master WHERE name = ?", {t}).find("AUTOINCREMENT"), std::string::npos)
            << t;
    // Migrating again changes nothing.
    ASSERT_TRUE(f.store.AutoMigrate());
}

TEST(SyncStore, StateValues) {
    Fixture f;
    EXPECT_EQ(f.store.GetState(kStateEnabled), "");
    EXPECT_EQ(f.store.Enabled(), false);
    ASSERT_TRUE(f.store.SetEnabled(false));
    EXPECT_EQ(f.store.GetState(kStateEnabled), "paused");
    EXPECT_EQ(f.store.Enabled(), false);
    ASSERT_TRUE(f.store.SetEnabled(true));
    EXPECT_EQ(f.store.Enabled(), true);
    EXPECT_EQ(f.other.Enabled(), false);

    ASSERT_TRUE(f.store.SetStateInt(kStateCursor, 0));
    EXPECT_EQ(f.store.GetState(kStateCursor), "");
    EXPECT_EQ(f.store.GetStateInt(kStateCursor), 0);
    ASSERT_TRUE(f.store.SetStateInt(kStateCursor, std::numeric_limits<int64_t>::max()));
    EXPECT_EQ(f.store.GetStateInt(kStateCursor), std::numeric_limits<int64_t>::max());
    for (std::string v : {"12x", " 12", "9223372036854775808", "-"}) {
        ASSERT_TRUE(f.store.SetState(kStateCursor, v));
        EXPECT_EQ(f.store.GetStateInt(kStateCursor), 0) << v;
    }
    ASSERT_TRUE(f.store.SetStateInt(kStateCursor, -3));
    EXPECT_EQ(f.store.GetStateInt(kStateCursor), -3);
    EXPECT_EQ(f.d.One("SELECT updated_at FROM todo_sync_states_v2 WHERE \"key\" = 'sync.cursor'"),
              "2023-11-14 22:13:20+00:00");
}

TEST(SyncStore, CaptureQueuesOneOperationPerChange) {
    Fixture f;
    ASSERT_TRUE(f.store.Checkpoint("u-1", 4, "s0"));  // applied from the server at revision 4
    ASSERT_TRUE(f.store.Capture("u-1", "upsert", "s1", R"({"UUID":"u-1"})"));
    ASSERT_TRUE(f.store.Capture("u-1", "upsert", "s1", R"({"UUID":"u-1"})"));
    ASSERT_TRUE(f.store.Capture("u-1", "delete", "s2", R"({"UUID":"u-1","Content":""})"));
    auto rows = f.Pending(f.store);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Rev, 5);
    EXPECT_EQ(rows[1].Rev, 6);
    EXPECT_EQ(rows[0].BaseRev, 4);
    EXPECT_EQ(rows[1].BaseRev, 4);
    EXPECT_EQ(rows[1].Op, "delete");
    EXPECT_EQ(rows[1].PlainJSON, R"({"UUID":"u-1","Content":""})");
    EXPECT_EQ(rows[0].OperationID.size(), 36u);
    EXPECT_NE(rows[0].OperationID, rows[1].OperationID);
    EXPECT_LT(rows[0].ID, rows[1].ID);
    EXPECT_EQ(f.store.Item("u-1")->Rev, 6);
    EXPECT_EQ(f.store.Item("u-1")->ServerRev, 4);
    EXPECT_EQ(f.store.Item("u-1")->Snapshot, "s2");
    EXPECT_EQ(f.store.PendingCount(), 2);
    EXPECT_EQ(f.other.PendingCount(), 0);
    EXPECT_EQ(*f.store.Item("missing"), (SyncItem{"missing", 0, 0, "", false}));
    EXPECT_EQ(f.store.ReadPending(1)->size(), 1u);

    // A revision at the top of the range is exhausted; nothing is written.
    f.d.Exec("UPDATE sync_items SET rev = ? WHERE uuid = 'u-1'", {std::numeric_limits<int64_t>::max()});
    EXPECT_EQ(Err(f.store.Capture("u-1", "upsert", "s3", "{}")), "sync revision exhausted");
    EXPECT_EQ(f.store.PendingCount(), 2);
    EXPECT_EQ(f.store.Item("u-1")->Snapshot, "s2");

    Store unbound(db::BoundDB(f.d.db, Context::Background()), "", f.clock);
    EXPECT_EQ(Err(unbound.Item("u-1")), "sync storage is not bound");
    Store none(db::BoundDB(), kScope, f.clock);
    EXPECT_EQ(Err(none.SetState(kStateEnabled, "1")), "sync database unavailable");
    EXPECT_EQ(none.GetState(kStateEnabled), "");
    EXPECT_EQ(none.PendingCount(), 0);
    EXPECT_TRUE(none.AutoMigrate());
}

TEST(SyncStore, AcknowledgingSettlesTheRecordsRows) {
    Fixture f;
    // Three captures of one record in the batch, a fourth after the batch was read, and another record.
    for (const char* snap : {"a", "b", "c"}) ASSERT_TRUE(f.store.Capture("u-1", "upsert", snap, snap));
    ASSERT_TRUE(f.store.Capture("u-2", "upsert", "x", "x"));
    auto batch = f.Pending(f.store);
    ASSERT_TRUE(f.store.Capture("u-1", "upsert", "d", "d"));
    const SyncOutbox newest = batch[2];
    ASSERT_TRUE(f.store.AcknowledgeBatch(batch, newest, false));
    auto left = f.Pending(f.store);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].ItemUUID, "u-2");
    EXPECT_EQ(left[1].PlainJSON, "d");
    EXPECT_EQ(left[1].BaseRev, newest.Rev);  // rebased on the revision just accepted
    EXPECT_EQ(left[0].BaseRev, 0);
    EXPECT_EQ(f.store.Item("u-1")->ServerRev, 3);
    EXPECT_FALSE(f.store.Item("u-1")->Conflict);

    // Refused as stale: a conflict row, the flag, the server revision as it was.
    ASSERT_TRUE(f.store.AcknowledgeBatch({left[0]}, left[0], true));
    EXPECT_EQ(f.store.ConflictCount(), 1);
    EXPECT_EQ(f.d.One("SELECT item_uuid || ' ' || op || ' ' || plain_json FROM sync_conflicts"), "u-2 upsert x");
    EXPECT_TRUE(f.store.Item("u-2")->Conflict);
    EXPECT_EQ(f.store.Item("u-2")->ServerRev, 0);
    EXPECT_EQ(f.store.PendingCount(), 1);

    // A later conflict never takes the id of one removed before it, so an old receipt names no new conflict.
    std::string first = f.d.One("SELECT id FROM sync_conflicts");
    f.d.Exec("INSERT INTO sync_conflict_resolutions (scope, conflict_id, action) VALUES (?, ?, 'ignored')",
             {kScope, int64_t{std::stoll(first)}});
    f.d.Exec("DELETE FROM sync_conflicts");
    ASSERT_TRUE(f.store.Capture("u-2", "upsert", "y", "y"));
    auto again = f.Pending(f.store);
    ASSERT_TRUE(f.store.AcknowledgeBatch(again, again.back(), true));
    std::string second = f.d.One("SELECT id FROM sync_conflicts");
    EXPECT_GT(std::stoll(second), std::stoll(first));
    EXPECT_EQ(f.d.One("SELECT count(*) FROM sync_conflicts c JOIN sync_conflict_resolutions r ON r.conflict_id = c.id"), "0");
    // Likewise outbox ids.
    f.d.Exec("DELETE FROM todo_sync_outboxes_v2");
    ASSERT_TRUE(f.store.Capture("u-3", "upsert", "z", "z"));
    EXPECT_GT(f.Pending(f.store).front().ID, again.back().ID);
}

TEST(SyncStore, InvalidatedAttachmentsAreCapturedAnew) {
    Fixture f;
    ASSERT_TRUE(f.store.SaveAttachment("a.png", "id-a", 40, "image/png", "u-1"));
    ASSERT_TRUE(f.store.SaveAttachment("a.png", "id-a2", 41, "image/webp", "u-1"));  // replaces every column
    ASSERT_TRUE(f.store.SaveAttachment("b.png", "id-b", 50, "image/png", "u-2"));
    ASSERT_TRUE(f.other.SaveAttachment("a.png", "id-o", 60, "image/png", "u-9"));
    auto a = f.store.AttachmentByFilename("a.png");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->SHA256, "id-a2");
    EXPECT_EQ(a->Mime, "image/webp");
    EXPECT_FALSE(f.store.AttachmentByFilename("c.png"));

    RemoteRow row;
    row.UUID = "u-1";
    row.Attachments = {AttachmentRef{"a.png", "id-a2", 41, "image/webp"}};
    ASSERT_TRUE(f.store.Capture("u-1", "upsert", "s1", row.ToText()));
    ASSERT_TRUE(f.store.Capture("u-2", "upsert", "s2", "not json"));
    auto rows = f.Pending(f.store);
    // A row that does not decode undoes the whole call.
    EXPECT_FALSE(f.store.InvalidateAttachments(rows));
    EXPECT_EQ(f.store.PendingCount(), 2);
    EXPECT_TRUE(f.store.AttachmentByFilename("a.png"));

    ASSERT_TRUE(f.store.InvalidateAttachments({rows[0]}));
    EXPECT_FALSE(f.store.AttachmentByFilename("a.png"));
    EXPECT_TRUE(f.store.AttachmentByFilename("b.png"));
    EXPECT_TRUE(f.other.AttachmentByFilename("a.png"));
    EXPECT_EQ(f.store.Item("u-1")->Snapshot, "");
    EXPECT_EQ(f.store.PendingCount(), 1);
}

using Names = std::optional<std::set<std::string>>;

Names HeldOf(Store& s, std::string_view uuid) {
    auto r = s.HeldPictures(uuid);
    EXPECT_TRUE(r) << Err(r);
    return r.value_or(Names());
}

// What a record's row showed at the service outlasts the take-back of the image rows: the held
// pictures are those of the record's last acknowledged or pulled row. A record without pictures
// before and after writes no held row.
TEST(SyncStore, ImagesTheServiceHeldOutlastTheirTakenBackRows) {
    Fixture f;
    const std::string rows = "SELECT count(*) FROM todo_sync_held_images_v1";
    RemoteRow row;
    row.UUID = "u-1";
    ASSERT_TRUE(f.store.Capture("u-1", "upsert", "s0", row.ToText()));
    auto bare = f.Pending(f.store);
    ASSERT_TRUE(f.store.AcknowledgeBatch(bare, bare[0], false));
    ASSERT_TRUE(f.store.Checkpoint("u-3", 2, "p2"));
    EXPECT_EQ(HeldOf(f.store, "u-1"), Names(std::set<std::string>{}));
    EXPECT_EQ(HeldOf(f.store, "u-3"), Names(std::set<std::string>{}));
    EXPECT_EQ(f.d.One(rows), "0");

    ASSERT_TRUE(f.store.SaveAttachment("sent.png", "id-s", 40, "image/png", "u-1"));
    ASSERT_TRUE(f.store.SaveAttachment("new.png", "id-n", 40, "image/png", "u-1"));
    row.Attachments = {AttachmentRef{"sent.png", "id-s", 40, "image/png"}};
    ASSERT_TRUE(f.store.Capture("u-1", "upsert", "s1", row.ToText()));
    auto applied = f.Pending(f.store);
    ASSERT_TRUE(f.store.AcknowledgeBatch(applied, applied[0], false));
    row.Attachments.push_back(AttachmentRef{"new.png", "id-n", 40, "image/png"});
    ASSERT_TRUE(f.store.Capture("u-1", "upsert", "s2", row.ToText()));
    ASSERT_TRUE(f.store.InvalidateAttachments(f.Pending(f.store)));
    EXPECT_FALSE(f.store.AttachmentByFilename("sent.png"));
    EXPECT_EQ(HeldOf(f.store, "u-1"), Names({"sent.png"}));  // new.png: only the taken-back row showed it
    EXPECT_EQ(HeldOf(f.store, "u-2"), Names(std::set<std::string>{}));
    EXPECT_EQ(HeldOf(f.other, "u-1"), Names(std::set<std::string>{}));

    // A refused row changes nothing; a pulled row replaces what the record's row showed.
    ASSERT_TRUE(f.store.Capture("u-1", "upsert", "s3", row.ToText()));
    auto refused = f.Pending(f.store);
    ASSERT_TRUE(f.store.AcknowledgeBatch(refused, refused[0], true));
    EXPECT_EQ(HeldOf(f.store, "u-1"), Names({"sent.png"}));
    ASSERT_TRUE(f.store.Checkpoint("u-1", 5, "s5", {AttachmentRef{"pulled.png", "id-p", 40, "image/png"}}));
    EXPECT_EQ(HeldOf(f.store, "u-1"), Names({"pulled.png"}));
    ASSERT_TRUE(f.store.Checkpoint("u-1", 6, "s6"));
    EXPECT_EQ(HeldOf(f.store, "u-1"), Names(std::set<std::string>{}));
    EXPECT_EQ(f.d.One(rows), "0");
    ASSERT_TRUE(f.store.Checkpoint("u-1", 7, "s7", {AttachmentRef{"pulled.png", "id-p", 40, "image/png"}}));
    ASSERT_TRUE(f.store.ClearSession());
    EXPECT_EQ(HeldOf(f.store, "u-1"), Names(std::set<std::string>{}));
    EXPECT_EQ(f.d.One(rows), "0");
}

// The held pictures are known for the revision they were recorded at: an earlier build that moved
// the record on (or took it in) without recording them, or a database from before the table,
// leaves them unknown until they are recorded again as the image rows tell them, received images
// among them; the recording outlasts a take-back. The marks the build before wrote still count.
TEST(SyncStore, HeldImagesBelongToTheRevisionTheServiceHolds) {
    Fixture f;
    const AttachmentRef sent{"sent.png", "id-s", 40, "image/png"};
    ASSERT_TRUE(f.store.Checkpoint("u-1", 3, "s3", {sent}));
    EXPECT_EQ(HeldOf(f.store, "u-1"), Names({"sent.png"}));
    RemoteRow row;
    row.UUID = "u-1";
    ASSERT_TRUE(f.store.Capture("u-1", "upsert", "s4", row.ToText()));
    EXPECT_EQ(HeldOf(f.store, "u-1"), Names({"sent.png"}));  // captured, not yet at the service
    auto pushed = f.Pending(f.store);
    ASSERT_TRUE(f.store.AcknowledgeBatch(pushed, pushed[0], false));
    EXPECT_EQ(HeldOf(f.store, "u-1"), Names(std::set<std::string>{}));
    ASSERT_TRUE(f.store.Capture("u-2", "upsert", "n1", row.ToText()));
    EXPECT_EQ(HeldOf(f.store, "u-2"), Names(std::set<std::string>{}));  // the service holds no row of it
    EXPECT_EQ(f.store.UnknownHeldPictures().value_or(std::vector<std::string>{"failed"}), std::vector<std::string>{});

    // An earlier build applied a newer row of u-1 with two pictures, one restored from the pull,
    // and took in u-4.
    ASSERT_TRUE(f.store.SaveAttachment("mine.png", "id-m", 40, "image/png", "u-1"));
    ASSERT_TRUE(f.store.SaveAttachment("restored.png", "id-r", 40, "image/png", ""));
    f.d.Exec("UPDATE sync_items SET rev = 6, server_rev = 6 WHERE uuid = 'u-1'");
    f.d.Exec("INSERT INTO sync_items (scope, uuid, rev, server_rev, snapshot, conflict) VALUES (?, 'u-4', 2, 2, 'x', 0)",
             {kScope});
    EXPECT_EQ(HeldOf(f.store, "u-1"), Names());
    EXPECT_EQ(HeldOf(f.store, "u-4"), Names());
    EXPECT_EQ(f.store.UnknownHeldPictures().value_or(std::vector<std::string>{}), (std::vector<std::string>{"u-1", "u-4"}));

    ASSERT_TRUE(f.store.RecordHeldPictures({{"u-1", {"mine.png", "restored.png", "never.png"}}, {"u-4", {}}}));
    EXPECT_EQ(HeldOf(f.store, "u-1"), Names({"mine.png", "restored.png"}));
    EXPECT_EQ(HeldOf(f.store, "u-4"), Names(std::set<std::string>{}));
    EXPECT_EQ(f.store.UnknownHeldPictures().value_or(std::vector<std::string>{"failed"}), std::vector<std::string>{});
    row.Attachments = {AttachmentRef{"mine.png", "id-m", 40, "image/png"}, AttachmentRef{"restored.png", "id-r", 40, "image/png"}};
    ASSERT_TRUE(f.store.Capture("u-1", "upsert", "s7", row.ToText()));
    ASSERT_TRUE(f.store.InvalidateAttachments(f.Pending(f.store)));
    EXPECT_FALSE(f.store.AttachmentByFilename("restored.png"));
    EXPECT_EQ(HeldOf(f.store, "u-1"), Names({"mine.png", "restored.png"}));

    // The build before marked each revision's set with a row of no name, and left held_rev as it was.
    f.d.Exec("UPDATE sync_items SET rev = 8, server_rev = 8 WHERE uuid = 'u-1'");
    f.d.Exec("DELETE FROM todo_sync_held_images_v1 WHERE item_uuid = 'u-1'");
    f.d.Exec("INSERT INTO todo_sync_held_images_v1 (scope, item_uuid, filename, rev) VALUES (?, 'u-1', '', 8), "
             "(?, 'u-1', 'later.png', 8)",
             {kScope, kScope});
    EXPECT_EQ(HeldOf(f.store, "u-1"), Names({"later.png"}));

    // A database from before the table knows no record's held pictures.
    f.d.Exec("DROP TABLE todo_sync_held_images_v1");
    ASSERT_TRUE(f.store.AutoMigrate());
    EXPECT_EQ(f.store.UnknownHeldPictures().value_or(std::vector<std::string>{}), (std::vector<std::string>{"u-1", "u-4"}));
}

// The pictures a refused edit added are those of a conflict row made on the revision the service
// holds that it did not hold; a conflict of an older revision adds none, nor does one an earlier
// build kept, unless it is the record's newest and the record was refused last.
TEST(SyncStore, ARefusedEditAddsOnlyThePicturesItsRevisionLacked) {
    Fixture f;
    auto added = [&](std::string_view uuid, const std::set<std::string>& held) {
        auto r = f.store.RefusedAdditions(uuid, held);
        EXPECT_TRUE(r) << Err(r);
        return r.value_or(std::set<std::string>{"failed"});
    };
    ASSERT_TRUE(f.store.Checkpoint("u-1", 3, "s3", {AttachmentRef{"old.png", "id-o", 40, "image/png"}}));
    RemoteRow row;
    row.UUID = "u-1";
    row.Attachments = {AttachmentRef{"old.png", "id-o", 40, "image/png"}, AttachmentRef{"new.png", "id-n", 40, "image/png"}};
    row.Images = {"old.png", "new.png"};
    ASSERT_TRUE(f.store.Capture("u-1", "upsert", "s4", row.ToText()));
    auto refused = f.Pending(f.store);
    ASSERT_TRUE(f.store.AcknowledgeBatch(refused, refused[0], true));
    EXPECT_EQ(added("u-1", {"old.png"}), std::set<std::string>{"new.png"});
    ASSERT_TRUE(f.store.Checkpoint("u-1", 5, "s5"));
    EXPECT_EQ(added("u-1", {}), std::set<std::string>{});

    // Kept by an earlier build: no revision named.
    ASSERT_TRUE(f.store.Capture("u-1", "upsert", "s6", row.ToText()));
    refused = f.Pending(f.store);
    ASSERT_TRUE(f.store.AcknowledgeBatch(refused, refused[0], true));
    f.d.Exec("UPDATE sync_conflicts SET base_rev = NULL");
    EXPECT_EQ(added("u-1", {}), std::set<std::string>{});
    ASSERT_TRUE(f.store.AutoMigrate());
    EXPECT_EQ(added("u-1", {}), (std::set<std::string>{"new.png", "old.png"}));
    EXPECT_EQ(f.d.One("SELECT count(*) FROM sync_conflicts WHERE base_rev IS NULL"), "1");
}

TEST(SyncStore, ClearingASessionKeepsConflictsAndOtherKeys) {
    Fixture f;
    for (Store* s : {&f.store, &f.other}) {
        ASSERT_TRUE(s->Capture("u-1", "upsert", "s", "{}"));
        ASSERT_TRUE(s->SaveAttachment("a.png", "id", 1, "image/png", "u-1"));
        ASSERT_TRUE(s->SetStateInt(kStateCursor, 9));
        ASSERT_TRUE(s->SetState(kStateGeneration, "g1"));
        ASSERT_TRUE(s->SetEnabled(true));
    }
    auto rows = f.Pending(f.store);
    ASSERT_TRUE(f.store.AcknowledgeBatch(rows, rows[0], true));
    ASSERT_TRUE(f.store.Capture("u-2", "upsert", "s", "{}"));
    ASSERT_TRUE(f.store.ClearSession());
    EXPECT_EQ(f.store.PendingCount(), 0);
    EXPECT_EQ(f.store.Item("u-1")->Rev, 0);
    EXPECT_FALSE(f.store.AttachmentByFilename("a.png"));
    EXPECT_EQ(f.store.GetStateInt(kStateCursor), 0);
    EXPECT_EQ(f.d.One("SELECT count(*) FROM todo_sync_states_v2 WHERE scope = ? AND \"key\" = 'sync.cursor'", {kScope}), "0");
    EXPECT_EQ(f.store.GetState(kStateGeneration), "g1");
    EXPECT_EQ(f.store.Enabled(), true);
    EXPECT_EQ(f.store.ConflictCount(), 1);
    // The other scope is untouched.
    EXPECT_EQ(f.other.PendingCount(), 1);
    EXPECT_EQ(f.other.GetStateInt(kStateCursor), 9);
    EXPECT_TRUE(f.other.AttachmentByFilename("a.png"));
}

TEST(SyncStore, OlderDatabasesGainTheRevisionColumns) {
    Database d;
    // The tables as an older version made them, before server_rev, base_rev and operation_id.
    d.Exec("CREATE TABLE sync_items (scope varchar(64), uuid varchar(64), rev integer, snapshot text, "
           "conflict numeric, PRIMARY KEY (scope, uuid))");
    d.Exec("CREATE TABLE todo_sync_outboxes_v2 (scope varchar(64), id integer PRIMARY KEY AUTOINCREMENT, "
           "item_uuid varchar(64), op varchar(16), rev integer, plain_json text, created_at datetime)");
    d.Exec("INSERT INTO sync_items (scope, uuid, rev, snapshot, conflict) VALUES (?, 'u-9', 9, 's', false), "
           "(?, 'u-4', 4, 's', false), (?, 'u-9', 2, 's', false)",
           {kScope, kScope, kOther});
    d.Exec("INSERT INTO todo_sync_outboxes_v2 (scope, item_uuid, op, rev, plain_json, created_at) VALUES "
           "(?, 'u-9', 'upsert', 8, '{}', '2024-01-01 00:00:00+00:00'), "
           "(?, 'u-9', 'upsert', 9, '{}', '2024-01-01 00:00:00+00:00'), "
           "(?, 'u-new', 'upsert', 1, '{}', '2024-01-01 00:00:00+00:00')",
           {kScope, kScope, kOther});
    FakeClock clock(Time::Unix(1700000000));
    Store store(db::BoundDB(d.db, Context::Background()), kScope, clock);
    ASSERT_TRUE(store.AutoMigrate());
    EXPECT_EQ(store.Item("u-9")->ServerRev, 7);
    EXPECT_EQ(store.Item("u-4")->ServerRev, 4);
    EXPECT_EQ(d.One("SELECT server_rev FROM sync_items WHERE scope = ?", {kOther}), "2");
    auto rows = store.ReadPending(10);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].BaseRev, 7);
    EXPECT_EQ((*rows)[1].BaseRev, 7);
    EXPECT_EQ(d.One("SELECT base_rev FROM todo_sync_outboxes_v2 WHERE scope = ?", {kOther}), "0");
    auto ids = d.Column("SELECT DISTINCT operation_id FROM todo_sync_outboxes_v2 WHERE length(operation_id) = 36");
    EXPECT_EQ(ids.size(), 3u);
    // The upgrade is done once: a second migration leaves the filled values as they are.
    ASSERT_TRUE(store.AutoMigrate());
    EXPECT_EQ(d.Column("SELECT DISTINCT operation_id FROM todo_sync_outboxes_v2 WHERE length(operation_id) = 36"), ids);
}

TEST(SyncStore, AnEndedSessionWritesNothing) {
    Fixture f;
    Context session = Context::WithCancel(Context::Background());
    Store bound(db::BoundDB(f.d.db, session), kScope, f.clock);
    ASSERT_TRUE(bound.SetState(kStateGeneration, "g1"));
    session.cancel();
    EXPECT_EQ(Err(bound.Capture("u-1", "upsert", "s", "{}")), "context canceled");
    EXPECT_EQ(Err(bound.SetState(kStateGeneration, "g2")), "context canceled");
    EXPECT_EQ(Err(bound.ReadState(kStateGeneration)), "context canceled");
    EXPECT_EQ(Err(bound.Item("u-1")), "context canceled");
    EXPECT_EQ(Err(bound.ClearSession()), "context canceled");
    EXPECT_EQ(bound.GetState(kStateGeneration), "");
    EXPECT_EQ(f.store.GetState(kStateGeneration), "g1");
    EXPECT_EQ(f.store.PendingCount(), 0);
}

}  // namespace
}  // namespace kyv::todo::pro::sync
