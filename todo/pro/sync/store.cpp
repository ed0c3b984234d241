/*
 * Keeps the local side of record sync in SQL tables, with each row tied to a scope. An edit enters
 * through CaptureAll, which queues an outbox row and moves the record's item row to the next
 * revision; ReadPending hands the queue out oldest first, MarkSent notes what went out, and
 * AcknowledgeAll turns the answers into an applied revision or a kept conflict. Checkpoint instead
 * sets a record straight to a given service revision. The item row ties these paths together: it
 * holds the newest local revision, the revision the service holds, and the one its recorded
 * pictures stand for. AutoMigrate has to run first, since the other methods expect its tables and
 * columns.
 */
#include "todo/pro/sync/store.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/uuid.h"
#include "todo/pro/sync/row.h"

namespace kyv::todo::pro::sync {

namespace {

using db::Column;
using db::IndexKind;
using db::Row;
using db::Table;
using db::Tx;
using db::Values;

// Columns made here form the table's key, a composite one where a table has several. The ON
// CONFLICT (scope, ...) upserts below need that uniqueness to find the row they replace.
Column Key(std::string name, std::string type) { return Column{std::move(name), std::move(type), false, "", true}; }
Column Col(std::string name, std::string type, IndexKind idx = IndexKind::None) {
    return Column{std::move(name), std::move(type), false, "", false, false, idx};
}
// Outbox and conflict rows are read in the order of this id, so a higher id stands for a later
// row.
Column AutoID() { return Column{"id", "integer", false, "", true, true}; }

// ReadOutbox reads these columns by position, so a column added or moved here must be added or
// moved there too.
constexpr const char* kOutboxCols =
    "id, scope, item_uuid, op, rev, base_rev, operation_id, plain_json, created_at, sent";

Result<SyncOutbox> ReadOutbox(const Row& r) {
    SyncOutbox o;
    o.ID = static_cast<uint64_t>(r.Int(0));
    o.Scope = r.Text(1);
    o.ItemUUID = r.Text(2);
    o.Op = r.Text(3);
    o.Rev = r.Int(4);
    o.BaseRev = r.Int(5);
    o.OperationID = r.Text(6);
    o.PlainJSON = r.Text(7);
    // A stored time that cannot be read fails the whole row, and with it the ReadPending call that
    // asked for it.
    auto t = r.TimeAt(8);
    KYV_TRY(t);
    o.CreatedAt = *t;
    o.Sent = r.Bool(9);
    return o;
}

// A record without an item row is not an error: it comes back with its UUID set and the other
// fields at their defaults. CaptureAll can therefore treat a new record and a known one alike.
Result<SyncItem> ReadItem(Tx& tx, const std::string& scope, std::string_view uuid) {
    SyncItem item;
    item.UUID = std::string(uuid);
    auto st = tx.QueryRow("SELECT rev, server_rev, snapshot, conflict FROM sync_items WHERE scope = ? AND uuid = ?",
                          {scope, uuid}, [&](const Row& r) -> Status {
                              item.Rev = r.Int(0);
                              item.ServerRev = r.Int(1);
                              item.Snapshot = r.Text(2);
                              item.Conflict = r.Bool(3);
                              return ok();
                          });
    if (!st && !db::IsNotFound(st.error())) return fail(st.error());
    return item;
}

// A new item's held pictures stand for its revision: so the first acknowledgement of a record
// without pictures rewrites its row at the same length.
Status WriteItem(Tx& tx, const std::string& scope, const SyncItem& item) {
    // held_rev is given for a new row but is absent from the update part, so a local edit of a
    // known record leaves it as it was. It moves only where the service's pictures are recorded:
    // Checkpoint, acknowledge and RecordHeldPictures.
    auto n = tx.Exec(
        "INSERT INTO sync_items (scope, uuid, rev, server_rev, snapshot, conflict, held_rev) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (scope, uuid) DO UPDATE SET rev = excluded.rev, server_rev = excluded.server_rev, "
        "snapshot = excluded.snapshot, conflict = excluded.conflict",
        {scope, item.UUID, item.Rev, item.ServerRev, item.Snapshot, item.Conflict, item.ServerRev});
    KYV_TRY(n);
    return ok();
}

// The statement must take the scope as its single parameter and return one integer in its first
// column.
Result<int64_t> Count(const db::BoundDB& db, std::string_view sql, const std::string& scope) {
    return db.Read<int64_t>([&](Tx& tx) -> Result<int64_t> {
        int64_t n = 0;
        auto st = tx.QueryRow(sql, {scope}, [&](const Row& r) -> Status {
            n = r.Int(0);
            return ok();
        });
        KYV_TRY(st);
        return n;
    });
}

// Whether the image rows tell a record's image was at the service, as a build that kept no held
// images per revision went by them: it has an attachment row (uploaded from here or restored from a
// pull), or a held row of the record.
Result<bool> ImageRowsHold(Tx& tx, const std::string& scope, std::string_view uuid, std::string_view filename) {
    // The attachment half does not look at the record: a file name uploaded for another record of
    // the scope counts as well. LIMIT 1 applies to the whole union, as one row from either half is
    // enough.
    bool found = false;
    KYV_TRY(tx.Query("SELECT 1 FROM todo_sync_attachments_v2 WHERE scope = ? AND filename = ? UNION ALL "
                     "SELECT 1 FROM todo_sync_held_images_v1 WHERE scope = ? AND item_uuid = ? AND filename = ? "
                     "LIMIT 1",
                     {scope, filename, scope, uuid, filename}, [&](const Row&) -> Status {
                         found = true;
                         return ok();
                     }));
    return found;
}

std::optional<int64_t> Find(const std::map<std::string, int64_t>& m, const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Names(const std::vector<AttachmentRef>& refs) {
    std::vector<std::string> out;
    for (const auto& ref : refs) out.push_back(ref.Filename);
    return out;
}

// Whether `later` is `earlier` with pictures added and nothing else changed: each of earlier's
// pictures is among later's, in its order.
bool AddsPicturesOnly(std::string_view earlier_text, RemoteRow later) {
    auto earlier = RemoteRow::Parse(earlier_text);
    // An earlier text that does not parse matches nothing, and a row with as many pictures or
    // fewer cannot have added one.
    if (!earlier || later.Attachments.size() <= earlier->Attachments.size()) return false;
    auto at = later.Attachments.begin();
    // The search goes on from just after the last match, which checks the order and stops one
    // picture matching twice. With earlier A, C and later A, B, C, A is found first and C third,
    // so it passes; with earlier C, A, the search for A starts after C and finds nothing.
    for (const auto& ref : earlier->Attachments) {
        at = std::find(at, later.Attachments.end(), ref);
        if (at == later.Attachments.end()) return false;
        ++at;
    }
    // With the picture fields made equal, comparing the two texts is left to decide on the rest of
    // the row. `later` is taken by value, so the caller's row keeps its own pictures.
    later.Images = earlier->Images;
    later.Attachments = earlier->Attachments;
    return later.ToText() == earlier->ToText();
}

// Keeps a refused row as its record's conflict. A row that only adds pictures to one kept already
// is that edit sent again once the pictures it had to leave out were uploaded: it takes the earlier
// row's place, so one edit stays one conflict however often it is refused.
Status KeepConflict(Tx& tx, const std::string& scope, const SyncOutbox& refused, const Time& now) {
    std::optional<int64_t> earlier;
    auto row = RemoteRow::Parse(refused.PlainJSON);
    // Only an upsert that parses can take an earlier row's place. A refused row of another kind,
    // or one that does not parse, is added as a new conflict.
    if (refused.Op == "upsert" && row)
        KYV_TRY(tx.Query("SELECT id, plain_json FROM sync_conflicts WHERE scope = ? AND item_uuid = ? AND op = 'upsert' "
                         "ORDER BY id DESC",
                         {scope, refused.ItemUUID}, [&](const Row& r) -> Status {
                             // Rows arrive newest first and the first match is kept, so the newest
                             // fitting conflict is the one replaced.
                             if (!earlier && AddsPicturesOnly(r.Text(1), *row)) earlier = r.Int(0);
                             return ok();
                         }));
    if (earlier) {
        // The conflict keeps its id and creation time. base_rev has to move along with the text,
        // because RefusedAdditions compares it with the revision the service holds.
        KYV_TRY(tx.Exec("UPDATE sync_conflicts SET plain_json = ?, base_rev = ? WHERE scope = ? AND id = ?",
                        {refused.PlainJSON, refused.BaseRev, scope, *earlier}));
    } else {
        KYV_TRY(tx.Exec("INSERT INTO sync_conflicts (scope, item_uuid, op, plain_json, created_at, base_rev) "
                        "VALUES (?, ?, ?, ?, ?, ?)",
                        {scope, refused.ItemUUID, refused.Op, refused.PlainJSON, now, refused.BaseRev}));
    }
    return ok();
}

}  // namespace

// Each of these table functions builds its description on the first call and returns the same
// object afterwards. The statements in this class spell out table and column names by hand, so a
// rename here must be repeated there.
const Table& StatesTable() {
    static const Table t{"todo_sync_states_v2",
                         {Key("scope", "varchar(64)"), Key("key", "varchar(64)"), Col("value", "text"),
                          Col("updated_at", "datetime")}};
    return t;
}

// rev is the revision the edit gives the record, and base_rev is the service's revision it was
// made on. Two edits queued on service revision 3 have revs 4 and 5, both with base_rev 3.
const Table& OutboxTable() {
    static const Table t{"todo_sync_outboxes_v2",
                         {Col("scope", "varchar(64)", IndexKind::Plain), AutoID(),
                          Col("item_uuid", "varchar(64)", IndexKind::Plain), Col("op", "varchar(16)"),
                          Col("rev", "integer"), Col("base_rev", "integer"), Col("operation_id", "text"),
                          Col("plain_json", "text"), Col("created_at", "datetime", IndexKind::Plain),
                          Col("sent", "numeric")}};
    return t;
}

// Keyed by file name within the scope, not by record: records using the same file name share one
// row, and item_uuid names the record it was last saved for.
const Table& AttachmentsTable() {
    static const Table t{"todo_sync_attachments_v2",
                         {Key("scope", "varchar(64)"), Key("filename", "varchar(255)"),
                          Col("sha256", "varchar(64)", IndexKind::Plain), Col("size", "integer"),
                          Col("mime", "varchar(64)"), Col("item_uuid", "varchar(64)", IndexKind::Plain),
                          Col("uploaded_at", "datetime")}};
    return t;
}

// rev is the newest local revision and server_rev the one the service is known to hold, so rev
// runs ahead while edits wait in the outbox. held_rev is the revision whose pictures were
// recorded; NULL there means it vouches for none.
const Table& ItemsTable() {
    static const Table t{"sync_items",
                         {Key("scope", "varchar(64)"), Key("uuid", "varchar(64)"), Col("rev", "integer"),
                          Col("server_rev", "integer"), Col("snapshot", "text"), Col("conflict", "numeric"),
                          Col("held_rev", "integer")}};
    return t;
}

const Table& ConflictsTable() {
    static const Table t{"sync_conflicts",
                         {AutoID(), Col("scope", "varchar(64)", IndexKind::Plain), Col("item_uuid", "text"),
                          Col("op", "text"), Col("plain_json", "text"), Col("created_at", "datetime"),
                          Col("base_rev", "integer")}};
    return t;
}

// A row with an empty file name is a marker for the revision, not a picture, so queries that list
// pictures leave it out.
const Table& HeldImagesTable() {
    static const Table t{"todo_sync_held_images_v1",
                         {Key("scope", "varchar(64)"), Key("item_uuid", "varchar(64)"), Key("filename", "varchar(255)"),
                          Col("rev", "integer")}};
    return t;
}

// Keyed by conflict within the scope, so a conflict can have one resolution at most.
const Table& ResolutionsTable() {
    static const Table t{"sync_conflict_resolutions",
                         {Key("scope", "varchar(64)"), Key("conflict_id", "integer"), Col("action", "text"),
                          Col("copy_uuid", "text"), Col("resolved_at", "datetime")}};
    return t;
}

Store::Store(db::BoundDB db, std::string scope, Clock& clock)
    : db_(std::move(db)), scope_(std::move(scope)), clock_(clock) {}

// The methods that return a Status or Result begin with this check or a stricter one, so a store
// without a database gives them an error. PendingCount, ConflictCount and AttachmentByFilename
// answer zero or nothing instead.
Status Store::Ready() const {
    if (!db_) return fail(std::string(kDatabaseUnavailable));
    return ok();
}

// Without a database there is nothing to migrate, which counts as success here, unlike in Ready.
// Creating the tables and filling in old rows share one transaction, because the later steps read
// columns the earlier ones add.
Status Store::AutoMigrate() {
    if (!db_) return ok();
    return db_.WriteTx([](Tx& tx) -> Status {
        // This has to be asked before the loop below, which creates the table; afterwards the
        // answer would be that it exists.
        bool held_new = true;
        KYV_TRY(tx.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {HeldImagesTable().name},
                         [&](const Row&) -> Status {
                             held_new = false;
                             return ok();
                         }));
        for (const Table* t : {&StatesTable(), &OutboxTable(), &AttachmentsTable(), &ItemsTable(), &ConflictsTable(),
                               &ResolutionsTable(), &HeldImagesTable()})
            KYV_TRY(db::Migrate(tx, *t));
        // A database from before the table knows no record's held images, whatever its items say.
        if (held_new) KYV_TRY(tx.Exec("UPDATE sync_items SET held_rev = NULL"));
        // The newest conflict of a record refused last was made on the revision the service holds.
        // (A conflict an earlier build kept names no revision, and adds no picture that could leave.)
        KYV_TRY(tx.Exec("UPDATE sync_conflicts SET base_rev = (SELECT i.server_rev FROM sync_items i WHERE "
                        "i.scope = sync_conflicts.scope AND i.uuid = sync_conflicts.item_uuid) "
                        "WHERE base_rev IS NULL AND EXISTS (SELECT 1 FROM sync_items i WHERE "
                        "i.scope = sync_conflicts.scope AND i.uuid = sync_conflicts.item_uuid AND i.conflict) "
                        "AND id = (SELECT MAX(c.id) FROM sync_conflicts c WHERE "
                        "c.scope = sync_conflicts.scope AND c.item_uuid = sync_conflicts.item_uuid)"));
        return upgradeExpectedRevisions(tx);
    });
}

// Fills in revisions and operation ids that older rows lack. A record's server_rev becomes one
// less than its oldest queued revision, or its own rev if nothing is queued: with 6 and 7 waiting
// it is 5. Values already set are left alone, so running it at each start changes nothing more.
Status upgradeExpectedRevisions(Tx& tx) {
    KYV_TRY(tx.Exec(
        "UPDATE sync_items SET server_rev = COALESCE((SELECT MIN(o.rev) - 1 FROM todo_sync_outboxes_v2 o "
        "WHERE o.scope = sync_items.scope AND o.item_uuid = sync_items.uuid), rev) WHERE server_rev IS NULL"));
    // This comes second because it copies the server_rev filled in just above. A queued row whose
    // record has no item row gets 0, meaning the service holds nothing of it.
    KYV_TRY(tx.Exec(
        "UPDATE todo_sync_outboxes_v2 SET base_rev = COALESCE((SELECT i.server_rev FROM sync_items i "
        "WHERE i.scope = todo_sync_outboxes_v2.scope AND i.uuid = todo_sync_outboxes_v2.item_uuid), 0) "
        "WHERE base_rev IS NULL"));
    // The ids are gathered first and updated afterwards, so the table is not changed while the
    // query is still walking it. Each row needs an operation id of its own, which is why one
    // UPDATE for the lot would not do.
    std::vector<int64_t> ids;
    KYV_TRY(tx.Query("SELECT id FROM todo_sync_outboxes_v2 WHERE operation_id IS NULL OR operation_id = ''", {},
                     [&](const Row& r) -> Status {
                         ids.push_back(r.Int(0));
                         return ok();
                     }));
    for (int64_t id : ids)
        KYV_TRY(tx.Exec("UPDATE todo_sync_outboxes_v2 SET operation_id = ? WHERE id = ?", {uuid::NewRandom(), id}));
    return ok();
}

// ---- state ----

Result<std::string> Store::ReadState(std::string_view key) {
    KYV_TRY(Ready());
    return db_.Read<std::string>([&](Tx& tx) -> Result<std::string> {
        std::string v;
        auto st = tx.QueryRow("SELECT value FROM todo_sync_states_v2 WHERE scope = ? AND \"key\" = ?", {scope_, key},
                              [&](const Row& r) -> Status {
                                  v = r.Text(0);
                                  return ok();
                              });
        // A key that was never written reads as an empty value, the same as one stored empty.
        // Other errors are passed on.
        if (!st && !db::IsNotFound(st.error())) return fail(st.error());
        return v;
    });
}

// A failed read looks the same as a missing key here; ReadState tells the two apart.
std::string Store::GetState(std::string_view key) { return ReadState(key).value_or(""); }

Status Store::SetState(std::string_view key, std::string_view value) {
    KYV_TRY(Ready());
    return db_.WriteTx([&](Tx& tx) { return SetState(tx, key, value); });
}

// Works inside the caller's transaction, so a state can change together with other rows, as
// InvalidateAttachments does with its note of an unanswered row.
Status Store::SetState(Tx& tx, std::string_view key, std::string_view value) {
    KYV_TRY(tx.Exec("INSERT INTO todo_sync_states_v2 (scope, \"key\", value, updated_at) VALUES (?, ?, ?, ?) "
                    "ON CONFLICT (scope, \"key\") DO UPDATE SET value = excluded.value, "
                    "updated_at = excluded.updated_at",
                    {scope_, key, value, Now()}));
    return ok();
}

// Zero is stored as an empty value, which GetStateInt reads back as 0, just like a key that was
// never set.
Status Store::SetStateInt(std::string_view key, int64_t n) {
    return SetState(key, n == 0 ? std::string() : std::to_string(n));
}

Result<int64_t> Store::GetStateInt(std::string_view key) {
    auto v = ReadState(key);
    KYV_TRY(v);
    int64_t n = 0;
    const char* end = v->data() + v->size();
    auto [p, ec] = std::from_chars(v->data(), end, n);
    // The whole text must be a number that fits: an empty value, "12x" or one too large for 64
    // bits gives 0, not an error. Only a failed read is reported as one.
    if (ec != std::errc() || p != end) return int64_t{0};
    return n;
}

// Sync counts as enabled only when the state holds exactly kEnabledOn; a scope that never set it
// is not enabled.
Result<bool> Store::Enabled() {
    auto v = ReadState(kStateEnabled);
    KYV_TRY(v);
    return *v == kEnabledOn;
}

Status Store::SetEnabled(bool on) { return SetState(kStateEnabled, on ? kEnabledOn : kEnabledPaused); }

// Zero can also mean there is no database or the count failed. PendingFor returns the error
// instead, for callers that must know.
int64_t Store::PendingCount() {
    if (!db_) return 0;
    return Count(db_, "SELECT count(*) FROM todo_sync_outboxes_v2 WHERE scope = ?", scope_).value_or(0);
}

Result<int64_t> Store::PendingFor(std::string_view uuid) {
    KYV_TRY(Ready());
    return db_.Read<int64_t>([&](Tx& tx) -> Result<int64_t> {
        int64_t n = 0;
        KYV_TRY(tx.QueryRow("SELECT count(*) FROM todo_sync_outboxes_v2 WHERE scope = ? AND item_uuid = ?", {scope_, uuid},
                            [&](const Row& r) -> Status {
                                n = r.Int(0);
                                return ok();
                            }));
        return n;
    });
}

// Counts kept rows, not records: a record refused for two different edits counts twice.
int64_t Store::ConflictCount() {
    if (!db_) return 0;
    return Count(db_, "SELECT count(*) FROM sync_conflicts WHERE scope = ?", scope_).value_or(0);
}

// ---- attachments ----

std::optional<SyncAttachment> Store::AttachmentByFilename(std::string_view filename) {
    // No database, no such row and a failed read all give an empty result, so a caller cannot take
    // it as proof that the file was never uploaded.
    if (!db_) return std::nullopt;
    std::optional<SyncAttachment> out;
    auto st = db_.ReadTx([&](Tx& tx) {
        return tx.QueryRow(
            "SELECT sha256, size, mime, item_uuid, uploaded_at FROM todo_sync_attachments_v2 "
            "WHERE scope = ? AND filename = ?",
            {scope_, filename}, [&](const Row& r) -> Status {
                auto t = r.TimeAt(4);
                KYV_TRY(t);
                out = SyncAttachment{scope_, std::string(filename), r.Text(0), r.Int(1), r.Text(2), r.Text(3), *t};
                return ok();
            });
    });
    if (!st) return std::nullopt;
    return out;
}

// Saving a file name again replaces its whole row, including the record it belongs to. The object
// id goes into the sha256 column, and AttachmentByFilename returns it from there.
Status Store::SaveAttachment(std::string_view filename, std::string_view object_id, int64_t size,
                             std::string_view mime, std::string_view item_uuid) {
    KYV_TRY(Ready());
    Time now = Now();
    return db_.WriteTx([&](Tx& tx) -> Status {
        KYV_TRY(tx.Exec(
            "INSERT INTO todo_sync_attachments_v2 (scope, filename, sha256, size, mime, item_uuid, uploaded_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (scope, filename) DO UPDATE SET sha256 = excluded.sha256, "
            "size = excluded.size, mime = excluded.mime, item_uuid = excluded.item_uuid, "
            "uploaded_at = excluded.uploaded_at",
            {scope_, filename, object_id, size, mime, item_uuid, now}));
        return ok();
    });
}

// ---- items and the outbox ----

Result<SyncItem> Store::Item(std::string_view uuid) {
    // Reading items needs a scope as well as a database, so this is stricter than Ready.
    if (!db_ || scope_.empty()) return fail(std::string(kStorageNotBound));
    return db_.Read<SyncItem>([&](Tx& tx) { return ReadItem(tx, scope_, uuid); });
}

Result<std::unordered_map<std::string, SyncItem>> Store::Items() {
    if (!db_ || scope_.empty()) return fail(std::string(kStorageNotBound));
    using Map = std::unordered_map<std::string, SyncItem>;
    return db_.Read<Map>([&](Tx& tx) -> Result<Map> {
        Map out;
        // Read in table order: going through the key's index costs a second lookup per row, and
        // nearly every row is the scope's.
        KYV_TRY(tx.Query("SELECT uuid, rev, server_rev, snapshot, conflict FROM sync_items NOT INDEXED WHERE scope = ?",
                         {scope_},
                         [&](const Row& r) -> Status {
                             SyncItem item{r.Text(0), r.Int(1), r.Int(2), r.Text(3), r.Bool(4)};
                             // emplace takes both arguments by reference and builds the key first,
                             // so the UUID is copied before the item's contents are moved out.
                             out.emplace(item.UUID, std::move(item));
                             return ok();
                         }));
        return out;
    });
}

Result<std::unordered_map<std::string, SyncAttachment>> Store::Attachments() {
    KYV_TRY(Ready());
    using Map = std::unordered_map<std::string, SyncAttachment>;
    return db_.Read<Map>([&](Tx& tx) -> Result<Map> {
        Map out;
        KYV_TRY(tx.Query("SELECT filename, sha256, size, mime, item_uuid FROM todo_sync_attachments_v2 NOT INDEXED "
                         "WHERE scope = ?",
                         {scope_}, [&](const Row& r) -> Status {
                             // The upload time is not queried, so it stays at its default here;
                             // AttachmentByFilename reads it.
                             SyncAttachment a{scope_, r.Text(0), r.Text(1), r.Int(2), r.Text(3), r.Text(4), Time()};
                             out.emplace(a.Filename, std::move(a));
                             return ok();
                         }));
        return out;
    });
}

Status Store::Checkpoint(std::string_view uuid, int64_t rev, std::string_view snapshot,
                         const std::vector<AttachmentRef>& held) {
    KYV_TRY(Ready());
    return db_.WriteTx([&](Tx& tx) { return Checkpoint(tx, uuid, rev, snapshot, held); });
}

// Sets local, service and held revision to the same number and clears the conflict flag, so the
// record stands exactly at the service's row. Edits still queued for the record are not touched.
// Hold must follow with the same rev, because held_rev already claims the picture rows stand for
// it.
Status Store::Checkpoint(Tx& tx, std::string_view uuid, int64_t rev, std::string_view snapshot,
                         const std::vector<AttachmentRef>& held) {
    KYV_TRY(tx.Exec(
        "INSERT INTO sync_items (scope, uuid, rev, server_rev, snapshot, conflict, held_rev) VALUES (?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (scope, uuid) DO UPDATE SET rev = excluded.rev, server_rev = excluded.server_rev, "
        "snapshot = excluded.snapshot, conflict = excluded.conflict, held_rev = excluded.held_rev",
        {scope_, uuid, rev, rev, snapshot, false, rev}));
    return Hold(tx, uuid, rev, Names(held));
}

// Runs fn in one write transaction, for callers whose own writes must land together with the
// store's.
Status Store::Write(const std::function<Status(Tx&)>& fn) {
    KYV_TRY(Ready());
    return db_.WriteTx(fn);
}

Status Store::Capture(std::string_view uuid, std::string_view op, std::string_view snapshot,
                      std::string_view plain_json) {
    return CaptureAll({Captured{std::string(uuid), std::string(op), std::string(snapshot), std::string(plain_json)}});
}

// The whole list is captured in one transaction, and a failure on one entry ends the call with an
// error rather than going on with the next.
Status Store::CaptureAll(const std::vector<Captured>& ops) {
    KYV_TRY(Ready());
    Time now = Now();
    return db_.WriteTx([&](Tx& tx) -> Status {
        for (const Captured& c : ops) {
            // The item is read again for each entry, so two edits of one record in the same list
            // build on each other: from rev 3 they become 4 and 5, while both keep the same
            // base_rev.
            auto item = ReadItem(tx, scope_, c.UUID);
            KYV_TRY(item);
            // The snapshot is what decides whether a record changed; an equal one queues nothing
            // and uses no revision. InvalidateAttachments clears it so that the record is captured
            // again.
            if (item->Snapshot == c.Snapshot) continue;
            // The maximum is tested first because adding one to it would overflow. The second test
            // refuses a negative stored revision, so a queued revision is at least 1.
            if (item->Rev == std::numeric_limits<int64_t>::max() || item->Rev + 1 <= 0)
                return fail(std::string(kRevisionExhausted));
            const int64_t next = item->Rev + 1;
            KYV_TRY(tx.Exec(
                "INSERT INTO todo_sync_outboxes_v2 (scope, item_uuid, op, rev, base_rev, operation_id, plain_json, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {scope_, c.UUID, c.Op, next, item->ServerRev, uuid::NewRandom(), c.PlainJSON, now}));
            // Only the local revision and the snapshot move. ServerRev is written back as read,
            // since the service has not seen the edit yet. A new edit also clears the conflict
            // flag, while the rows in sync_conflicts stay.
            item->Rev = next;
            item->Snapshot = c.Snapshot;
            item->Conflict = false;
            KYV_TRY(WriteItem(tx, scope_, *item));
        }
        return ok();
    });
}

Result<std::vector<SyncOutbox>> Store::ReadPending(int64_t limit) {
    KYV_TRY(Ready());
    return db_.Read<std::vector<SyncOutbox>>([&](Tx& tx) -> Result<std::vector<SyncOutbox>> {
        std::vector<SyncOutbox> rows;
        // The oldest rows come first, so a record's edits go out in the order they were made. Only
        // the fixed column list is formatted into the statement; scope and limit are bound.
        auto st = tx.Query(fmt::format("SELECT {} FROM todo_sync_outboxes_v2 WHERE scope = ? ORDER BY id LIMIT ?",
                                       kOutboxCols),
                           {scope_, limit}, [&](const Row& r) -> Status {
                               auto o = ReadOutbox(r);
                               KYV_TRY(o);
                               rows.push_back(std::move(*o));
                               return ok();
                           });
        KYV_TRY(st);
        return rows;
    });
}

// The mark is what InvalidateAttachments goes by to tell rows the service may already have from
// rows that never left. It is set in the database only: the caller's SyncOutbox objects keep their
// old Sent value.
Status Store::MarkSent(const std::vector<const SyncOutbox*>& rows) {
    KYV_TRY(Ready());
    // Avoids opening a write transaction when there is nothing to mark, which includes an empty
    // list.
    if (std::all_of(rows.begin(), rows.end(), [](const SyncOutbox* row) { return row->Sent; })) return ok();
    return db_.WriteTx([&](Tx& tx) -> Status {
        for (const SyncOutbox* row : rows)
            if (!row->Sent)
                KYV_TRY(tx.Exec("UPDATE todo_sync_outboxes_v2 SET sent = true WHERE scope = ? AND id = ?",
                                {scope_, row->ID}));
        return ok();
    });
}

// No alike revisions are passed, so a stale answer here ends as a kept conflict.
Status Store::AcknowledgeBatch(const std::vector<SyncOutbox>& batch, const SyncOutbox& acked, bool stale) {
    return AcknowledgeAll(batch, {{&acked, stale}});
}

Status Store::AcknowledgeAll(const std::vector<SyncOutbox>& batch,
                             const std::vector<std::pair<const SyncOutbox*, bool>>& acks,
                             const std::map<std::string, int64_t>& alike) {
    KYV_TRY(Ready());
    Time now = Now();
    return db_.WriteTx([&](Tx& tx) -> Status {
        // An alike revision is looked up only for a stale answer; an accepted row stands at its
        // own revision. All answers share one transaction and one timestamp.
        for (const auto& [acked, stale] : acks)
            KYV_TRY(acknowledge(tx, batch, *acked, stale, stale ? Find(alike, acked->ItemUUID) : std::nullopt, now));
        return ok();
    });
}

// Settles one answer in one of three ways: the refused row is kept as a conflict, it is dropped in
// favour of the service's row, or it counts as applied at a revision. In each case the record's
// rows in the batch then leave the outbox.
Status Store::acknowledge(Tx& tx, const std::vector<SyncOutbox>& batch, const SyncOutbox& acked, bool stale,
                          std::optional<int64_t> alike, const Time& now) {
    // A row of this device whose answer was lost before its images were taken back: the service
    // may hold it, and its revision tells.
    const std::string unanswered = fmt::format("{}{}", kStateUnanswered, acked.ItemUUID);
    bool own = false;
    if (alike) {
        auto st = tx.QueryRow("SELECT value FROM todo_sync_states_v2 WHERE scope = ? AND \"key\" = ?", {scope_, unanswered},
                              [&](const Row& r) -> Status {
                                  // InvalidateAttachments noted the revision of the row it took
                                  // back. If that was 7 and the service's matching row is also at
                                  // 7, the service's row is this device's own; at 8 it came from
                                  // elsewhere.
                                  own = r.Text(0) == std::to_string(*alike);
                                  return ok();
                              });
        if (!st && !db::IsNotFound(st.error())) return st;
    }
    // server_rev stays as it was, since the refused row changed nothing at the service. The flag
    // set here is also what AutoMigrate looks for when it fills in an old conflict's base_rev.
    if (stale && !alike) {
        KYV_TRY(KeepConflict(tx, scope_, acked, now));
        KYV_TRY(tx.Exec("UPDATE sync_items SET conflict = true WHERE scope = ? AND uuid = ?", {scope_, acked.ItemUUID}));
    } else if (stale && !own) {
        // Nothing of this device's to keep: the service's row is applied over the record as a pulled
        // one would be, from the revision the refused row was made on.
        KYV_TRY(tx.Exec("UPDATE sync_items SET conflict = false WHERE scope = ? AND uuid = ?", {scope_, acked.ItemUUID}));
    } else {
        // Applied, now or (this device's own row) before.
        const int64_t rev = own ? *alike : acked.Rev;
        // MAX keeps a newer local edit ahead: with rev 5 stored and revision 4 applied, rev stays
        // 5 while server_rev and held_rev become 4.
        KYV_TRY(tx.Exec("UPDATE sync_items SET rev = MAX(rev, ?), server_rev = ?, held_rev = ?, conflict = false "
                        "WHERE scope = ? AND uuid = ?",
                        {rev, rev, rev, scope_, acked.ItemUUID}));
        // Later edits of the record were queued on the same base as this row. With 4 and 5 both
        // made on 3, applying 4 moves the base of 5 to 4; otherwise it would go on naming a
        // revision the service has left. A row with another base is left alone.
        KYV_TRY(tx.Exec("UPDATE todo_sync_outboxes_v2 SET base_rev = ? WHERE scope = ? AND item_uuid = ? "
                        "AND id > ? AND base_rev = ?",
                        {rev, scope_, acked.ItemUUID, acked.ID, acked.BaseRev}));
        // The service holds the row, and so its images, for the record now. (A row that does not
        // decode was never sent.)
        std::vector<std::string> held;
        // For any other operation the list stays empty, and Hold then clears the pictures recorded
        // for the record.
        if (acked.Op == "upsert")
            if (auto row = RemoteRow::Parse(acked.PlainJSON)) held = Names(row->Attachments);
        KYV_TRY(Hold(tx, acked.ItemUUID, rev, held));
    }
    // The note has served its purpose once its revision is matched. A note that did not match
    // stays.
    if (own) KYV_TRY(tx.Exec("DELETE FROM todo_sync_states_v2 WHERE scope = ? AND \"key\" = ?", {scope_, unanswered}));
    // One answer settles the record's whole share of the batch, including its rows other than the
    // acknowledged one. Rows queued after the batch was read are not in it and stay.
    for (const auto& row : batch) {
        if (row.ItemUUID != acked.ItemUUID) continue;
        KYV_TRY(tx.Exec("DELETE FROM todo_sync_outboxes_v2 WHERE scope = ? AND id = ?", {scope_, row.ID}));
    }
    return ok();
}

Status Store::InvalidateAttachments(const std::vector<SyncOutbox>& rows, bool keep_unanswered) {
    KYV_TRY(Ready());
    // A row that went out before without an answer may be the service's now, and only the answer
    // it gets when it goes out again tells: kept, it goes out as it was, its images with it. The
    // record's newer rows are taken back behind it.
    std::map<std::string, const SyncOutbox*> kept;
    // Picks the sent row with the highest id for each record. The pointers refer into `rows`,
    // which outlives their use here.
    if (keep_unanswered)
        for (const auto& row : rows)
            if (row.Sent && (!kept.contains(row.ItemUUID) || kept[row.ItemUUID]->ID < row.ID)) kept[row.ItemUUID] = &row;
    return db_.WriteTx([&](Tx& tx) -> Status {
        for (const auto& row : rows) {
            auto it = kept.find(row.ItemUUID);
            const SyncOutbox* stays = it == kept.end() ? nullptr : it->second;
            // The kept row and those before it stay queued. With ids 10 and 11 sent and 12 not, 11
            // is kept, 10 and 11 stay, and only 12 is taken back.
            if (stays && row.ID <= stays->ID) continue;
            // Pictures the kept row names keep their attachment rows, as that row goes out again
            // with them; only the other pictures of the row taken back are forgotten.
            std::set<std::string> names;
            if (stays) {
                auto held = RemoteRow::Parse(stays->PlainJSON);
                KYV_TRY(held);
                for (const auto& ref : held->Attachments) names.insert(ref.Filename);
            }
            auto plain = RemoteRow::Parse(row.PlainJSON);
            KYV_TRY(plain);
            for (const auto& ref : plain->Attachments)
                if (!names.contains(ref.Filename))
                    KYV_TRY(tx.Exec("DELETE FROM todo_sync_attachments_v2 WHERE scope = ? AND filename = ?",
                                    {scope_, ref.Filename}));
            // Clearing the snapshot makes CaptureAll see the record as changed, so the edit
            // removed from the outbox below is queued anew. Without it, the unchanged record would
            // be passed over and the edit lost.
            KYV_TRY(tx.Exec("UPDATE sync_items SET snapshot = '' WHERE scope = ? AND uuid = ?", {scope_, row.ItemUUID}));
            KYV_TRY(tx.Exec("DELETE FROM todo_sync_outboxes_v2 WHERE scope = ? AND id = ?", {scope_, row.ID}));
            // Reached for a sent row only when keep_unanswered is false, since otherwise no sent
            // row has an id above the kept one. The noted revision lets acknowledge recognise the
            // row if the service turns out to hold it.
            if (row.Sent) KYV_TRY(SetState(tx, fmt::format("{}{}", kStateUnanswered, row.ItemUUID), std::to_string(row.Rev)));
        }
        return ok();
    });
}

// Replaces the record's whole set of held pictures with `names` at `rev`. It does not touch
// held_rev, so each caller sets that to the same revision in the same transaction.
Status Store::Hold(Tx& tx, std::string_view uuid, int64_t rev, const std::vector<std::string>& names) {
    // A record without pictures before and after writes nothing here: its item row says for which
    // revision its (empty) set stands.
    KYV_TRY(tx.Exec("DELETE FROM todo_sync_held_images_v1 WHERE scope = ? AND item_uuid = ?", {scope_, uuid}));
    bool marked = false;
    for (const auto& name : names) {
        // An empty name would collide with the marker row, which uses the empty file name in the
        // same key.
        if (name.empty()) continue;
        // The row without a file name marks the revision for a build that reads no held_rev.
        if (!marked)
            KYV_TRY(tx.Exec("INSERT INTO todo_sync_held_images_v1 (scope, item_uuid, filename, rev) VALUES (?, ?, '', ?)",
                            {scope_, uuid, rev}));
        marked = true;
        // OR IGNORE lets a name listed twice pass: the second insert hits the key and does
        // nothing.
        KYV_TRY(tx.Exec("INSERT OR IGNORE INTO todo_sync_held_images_v1 (scope, item_uuid, filename, rev) "
                        "VALUES (?, ?, ?, ?)",
                        {scope_, uuid, name, rev}));
    }
    return ok();
}

namespace {

// Whether the record's held images are known for the revision the service holds: recorded with
// it here, or marked for it by the build before the item row said so. Unknown when an earlier
// build moved the record on without recording them.
constexpr const char* kHeldKnown =
    "(i.server_rev = 0 OR i.held_rev IS i.server_rev OR EXISTS (SELECT 1 FROM todo_sync_held_images_v1 h "
    "WHERE h.scope = i.scope AND h.item_uuid = i.uuid AND h.filename = '' AND h.rev = i.server_rev))";

}  // namespace

// Has three answers: an empty set when the service holds no row of the record or one without
// pictures, a filled set of the pictures it holds, and no set at all when they are not known.
// Callers must keep the last apart from the empty set.
Result<std::optional<std::set<std::string>>> Store::HeldPictures(std::string_view uuid) {
    KYV_TRY(Ready());
    using Out = std::optional<std::set<std::string>>;
    return db_.Read<Out>([&](Tx& tx) -> Result<Out> {
        std::optional<int64_t> rev;
        bool known = false;
        // The condition names its table as i, so a query that uses it must give sync_items that
        // alias.
        auto st = tx.QueryRow(fmt::format("SELECT i.server_rev, {} FROM sync_items i WHERE i.scope = ? AND i.uuid = ?",
                                          kHeldKnown),
                              {scope_, uuid}, [&](const Row& r) -> Status {
                                  rev = r.Int(0);
                                  known = r.Bool(1);
                                  return ok();
                              });
        if (!st && !db::IsNotFound(st.error())) return fail(st.error());
        std::set<std::string> names;
        if (!rev || *rev == 0) return Out(std::move(names));  // the service holds no row of it
        if (!known) return Out();
        KYV_TRY(tx.Query("SELECT filename FROM todo_sync_held_images_v1 WHERE scope = ? AND item_uuid = ? AND rev = ? "
                         "AND filename <> ''",
                         {scope_, uuid, *rev}, [&](const Row& r) -> Status {
                             names.insert(r.Text(0));
                             return ok();
                         }));
        return Out(std::move(names));
    });
}

// Collects the pictures that refused upserts would have added to what the service holds now. With
// server_rev at 4, a conflict made on 4 counts and one made on 3 does not; one without a base_rev
// matches nothing.
Result<std::set<std::string>> Store::RefusedAdditions(std::string_view uuid, const std::set<std::string>& held) {
    KYV_TRY(Ready());
    return db_.Read<std::set<std::string>>([&](Tx& tx) -> Result<std::set<std::string>> {
        std::set<std::string> names;
        KYV_TRY(tx.Query("SELECT c.plain_json FROM sync_conflicts c JOIN sync_items i ON i.scope = c.scope AND "
                         "i.uuid = c.item_uuid WHERE c.scope = ? AND c.item_uuid = ? AND c.op = 'upsert' AND "
                         "c.base_rev = i.server_rev",
                         {scope_, uuid}, [&](const Row& r) -> Status {
                             // A kept row that does not parse adds no names and does not fail the
                             // call.
                             if (auto row = RemoteRow::Parse(r.Text(0)))
                                 for (const auto& name : row->Images)
                                     if (!held.contains(name)) names.insert(name);
                             return ok();
                         }));
        return names;
    });
}

Result<std::vector<std::string>> Store::UnknownHeldPictures() {
    KYV_TRY(Ready());
    return db_.Read<std::vector<std::string>>([&](Tx& tx) -> Result<std::vector<std::string>> {
        std::vector<std::string> out;
        // Negating the condition works for a NULL held_rev because it compares with IS, which
        // yields false where = would yield NULL. With NULL, NOT would give NULL again and the
        // record would be missing from the list.
        KYV_TRY(tx.Query(fmt::format("SELECT uuid FROM sync_items i WHERE scope = ? AND NOT {}", kHeldKnown), {scope_},
                         [&](const Row& r) -> Status {
                             out.push_back(r.Text(0));
                             return ok();
                         }));
        return out;
    });
}

// Settles records such as those UnknownHeldPictures lists. Of the images given for a record, it
// keeps those that ImageRowsHold finds evidence for, and records them for the revision the service
// holds.
Status Store::RecordHeldPictures(const std::vector<std::pair<std::string, std::vector<std::string>>>& shown) {
    KYV_TRY(Ready());
    return db_.WriteTx([&](Tx& tx) -> Status {
        for (const auto& [uuid, images] : shown) {
            auto item = ReadItem(tx, scope_, uuid);
            KYV_TRY(item);
            // With no service revision there are no held pictures to record, and kHeldKnown
            // already counts such a record as known.
            if (item->ServerRev == 0) continue;
            std::vector<std::string> held;
            for (const auto& name : images) {
                // These lookups must finish before Hold, which deletes the held rows they read.
                auto found = ImageRowsHold(tx, scope_, uuid, name);
                KYV_TRY(found);
                if (*found) held.push_back(name);
            }
            KYV_TRY(Hold(tx, uuid, item->ServerRev, held));
            // Set even when no picture was found, so the record then counts as known to have none
            // and is not listed again.
            KYV_TRY(tx.Exec("UPDATE sync_items SET held_rev = server_rev WHERE scope = ? AND uuid = ?", {scope_, uuid}));
        }
        return ok();
    });
}

// Empties the scope's queue, items, attachments and held pictures, so the next capture of a record
// starts as if it were new. Conflicts and their resolutions stay.
Status Store::ClearSession() {
    KYV_TRY(Ready());
    return db_.WriteTx([&](Tx& tx) -> Status {
        for (const char* sql : {"DELETE FROM todo_sync_outboxes_v2 WHERE scope = ?", "DELETE FROM sync_items WHERE scope = ?",
                                "DELETE FROM todo_sync_attachments_v2 WHERE scope = ?",
                                "DELETE FROM todo_sync_held_images_v1 WHERE scope = ?"})
            KYV_TRY(tx.Exec(sql, {scope_}));
        // Of the states only the cursor goes; others, such as whether sync is enabled, outlive the
        // session.
        KYV_TRY(tx.Exec("DELETE FROM todo_sync_states_v2 WHERE scope = ? AND \"key\" = ?", {scope_, kStateCursor}));
        return ok();
    });
}

}  // namespace kyv::todo::pro::sync
