#pragma once
// Store: the durable state of sync for one account scope, in seven tables of the shared database:
// key/value state, one bookkeeping item per synced record, the outbox of operations waiting to be
// pushed, the images the server holds, the images of each record's row as the server last held it,
// and the conflicts with their resolutions. Every operation reads and writes only the rows of its
// scope (the revision migration aside). The handle is bound to the sync session's context: once
// the session ends, every statement fails with its error.
// The store takes no lock; its transactions are the units of atomicity.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/time.h"
#include "todo/db/db.h"
#include "todo/db/schema.h"
#include "todo/pro/sync/conflicts.h"
#include "todo/pro/sync/row.h"

namespace kyv::todo::pro::sync {

// State keys.
inline constexpr std::string_view kStateEnabled = "sync.enabled";
inline constexpr std::string_view kStateAccountEnabled = "sync.account-enabled";
inline constexpr std::string_view kStateGeneration = "sync.generation";
inline constexpr std::string_view kStateCursor = "sync.cursor";
inline constexpr std::string_view kStateProjectProtocol = "sync.project-protocol-generation";
inline constexpr std::string_view kStateLastSuccess = "sync.lastSuccess";
inline constexpr std::string_view kStateResetAt = "sync.resetAt";
// Followed by a record's uuid: the revision of its row taken back after it went out unanswered.
inline constexpr std::string_view kStateUnanswered = "sync.unanswered:";
inline constexpr std::string_view kEnabledOn = "1";
inline constexpr std::string_view kEnabledPaused = "paused";

inline constexpr std::string_view kDatabaseUnavailable = "sync database unavailable";
inline constexpr std::string_view kStorageNotBound = "sync storage is not bound";
inline constexpr std::string_view kRevisionExhausted = "sync revision exhausted";

// The seven tables, as declared.
const db::Table& StatesTable();
const db::Table& OutboxTable();
const db::Table& AttachmentsTable();
const db::Table& ItemsTable();
const db::Table& ConflictsTable();
const db::Table& ResolutionsTable();
// The images of each record's row as the service last held it here (pushed and applied, or
// pulled), by this device's file names, with the revision of that row; kept when their attachment
// rows are taken back. The item's held_rev says for which revision the set stands (an empty set
// has no rows); a build that keeps no such record moves the record's revision on without it.
const db::Table& HeldImagesTable();

// Bookkeeping of one synced record.
struct SyncItem {
    std::string UUID;
    int64_t Rev = 0;        // the latest local revision, captured or applied
    int64_t ServerRev = 0;  // the latest revision the server is known to hold
    std::string Snapshot;   // empty: capture the record again
    bool Conflict = false;  // its last push was refused as stale
    bool operator==(const SyncItem&) const = default;
};

// One queued operation.
struct SyncOutbox {
    uint64_t ID = 0;  // increasing in insertion order, never reused
    std::string Scope;
    std::string ItemUUID;
    std::string Op;  // "upsert" or "delete"
    int64_t Rev = 0;
    int64_t BaseRev = 0;
    std::string OperationID;
    std::string PlainJSON;
    Time CreatedAt;
    bool Sent = false;  // went out in a push whose answer has not been settled
};

// One operation for Capture: the record, "upsert" or "delete", its snapshot and its row's text.
struct Captured {
    std::string UUID;
    std::string Op;
    std::string Snapshot;
    std::string PlainJSON;
};

// An image whose encrypted object the server holds.
struct SyncAttachment {
    std::string Scope;
    std::string Filename;
    std::string SHA256;
    int64_t Size = 0;
    std::string Mime;
    std::string ItemUUID;  // empty for an image restored from a pull
    Time UploadedAt;
};

// A refused local change: the row of the record as it was pushed.
struct SyncConflict {
    uint64_t ID = 0;
    std::string Scope;
    std::string ItemUUID;
    std::string Op;
    std::string PlainJSON;
    Time CreatedAt;
};

class Store {
public:
    Store(db::BoundDB db, std::string scope, Clock& clock);

    const std::string& Scope() const { return scope_; }
    const db::BoundDB& handle() const { return db_; }

    // Creates or upgrades the seven tables, then fills the revision columns that older databases
    // left NULL. A new table of held images leaves every record's held pictures unknown.
    Status AutoMigrate();

    // A state value; "" when there is none. A read failure is returned.
    Result<std::string> ReadState(std::string_view key);
    // The same for the status, which shows a failed read as an absent value.
    std::string GetState(std::string_view key);
    Status SetState(std::string_view key, std::string_view value);
    Status SetState(db::Tx& tx, std::string_view key, std::string_view value);
    // 0 is stored as "", any other value in decimal; a value that is no decimal 64-bit integer reads as 0.
    Status SetStateInt(std::string_view key, int64_t n);
    Result<int64_t> GetStateInt(std::string_view key);
    // "sync.enabled" is exactly "1".
    Result<bool> Enabled();
    // "1", or "paused" for off.
    Status SetEnabled(bool on);

    // The scope's outbox rows of one record; a read failure is returned.
    Result<int64_t> PendingFor(std::string_view uuid);
    // Row counts of the scope for the status; 0 when they cannot be read.
    int64_t PendingCount();
    int64_t ConflictCount();

    // The scope's attachment row of a file name; a read failure counts as none.
    std::optional<SyncAttachment> AttachmentByFilename(std::string_view filename);
    // The pictures of the record's row at the revision the service holds, by this device's names
    // (none when the service holds no row of it); nullopt while unknown: an earlier build moved
    // the record on without recording them.
    Result<std::optional<std::set<std::string>>> HeldPictures(std::string_view uuid);
    // The pictures that refused edits of the record added: named by a conflict row made on the
    // revision the service holds, and not among `held`, that revision's pictures.
    Result<std::set<std::string>> RefusedAdditions(std::string_view uuid, const std::set<std::string>& held);
    // The records whose held pictures are unknown.
    Result<std::vector<std::string>> UnknownHeldPictures();
    // Records the held pictures of each of these records (uuid, the images its task shows) at its
    // current revision as the image rows tell them, as the build that left them unknown went by
    // them: those with an attachment row or a held row of the record.
    Status RecordHeldPictures(const std::vector<std::pair<std::string, std::vector<std::string>>>& shown);
    Status SaveAttachment(std::string_view filename, std::string_view object_id, int64_t size, std::string_view mime,
                          std::string_view item_uuid);

    // Every item and every attachment row of the scope, by uuid and by file name: what an idle
    // capture pass compares without a read per record.
    Result<std::unordered_map<std::string, SyncItem>> Items();
    Result<std::unordered_map<std::string, SyncAttachment>> Attachments();
    // The item of a uuid, or a zero item when there is none.
    Result<SyncItem> Item(std::string_view uuid);
    // Writes the item {rev, server_rev = rev, snapshot, no conflict} and `held` as the images of
    // the row the service holds; alone, or inside the caller's transaction on this store's database.
    Status Checkpoint(std::string_view uuid, int64_t rev, std::string_view snapshot,
                      const std::vector<AttachmentRef>& held = {});
    Status Checkpoint(db::Tx& tx, std::string_view uuid, int64_t rev, std::string_view snapshot,
                      const std::vector<AttachmentRef>& held = {});
    // Queues one operation with the next revision unless the snapshot is the stored one.
    Status Capture(std::string_view uuid, std::string_view op, std::string_view snapshot, std::string_view plain_json);
    // The same for several records in one transaction, each as Capture would.
    Status CaptureAll(const std::vector<Captured>& ops);
    // The scope's outbox rows in id order, at most `limit`.
    Result<std::vector<SyncOutbox>> ReadPending(int64_t limit);
    // Notes that these rows are going out: should their answer be lost, they are settled before
    // any newer row of their records is pushed.
    Status MarkSent(const std::vector<const SyncOutbox*>& rows);
    // Settles one pushed record: `acked` applied (its later rows rebased on its revision, its images
    // the held ones) or refused as stale (a conflict row; a row that only adds pictures to a conflict
    // row of its record takes that row's place), and the batch's rows of the record deleted.
    Status AcknowledgeBatch(const std::vector<SyncOutbox>& batch, const SyncOutbox& acked, bool stale);
    // The same for several records of one batch in one transaction, each with its stale flag. A
    // stale record named in `alike` (uuid -> the service's revision) was refused while the service
    // held the same row: its rows go with no conflict row. When that revision is this device's
    // own row whose answer was lost, it is settled there as applied; else the record stays at the
    // revision its rows were made on until the service's row is applied over it.
    Status AcknowledgeAll(const std::vector<SyncOutbox>& batch, const std::vector<std::pair<const SyncOutbox*, bool>>& acks,
                          const std::map<std::string, int64_t>& alike = {});
    // A write transaction on the store's database, for work that spans the store and the task
    // source.
    Status Write(const std::function<Status(db::Tx&)>& fn);
    // Takes back operations whose images the server did not accept, so they are captured anew. The
    // held images stay. A row that went out before unanswered stays queued, with its image rows,
    // when `keep_unanswered` (its answer, once it gets one, settles it; the record's newer rows are
    // taken back behind it); else it goes and leaves its revision noted.
    Status InvalidateAttachments(const std::vector<SyncOutbox>& rows, bool keep_unanswered = false);
    // At most 100 of the scope's conflicts, newest first, inside the caller's transaction.
    Result<std::vector<SyncConflict>> ConflictRecords(db::Tx& tx);
    // The scope's conflict of an id, inside the caller's transaction.
    Result<std::optional<SyncConflict>> ConflictRecord(db::Tx& tx, uint64_t id);
    // The action of the conflict's receipt, if it was resolved.
    Result<std::optional<std::string>> ResolutionAction(db::Tx& tx, uint64_t id);
    // Writes the receipt and deletes the conflict; "CONFLICT_NOT_FOUND" unless exactly one went.
    Status FinishResolution(db::Tx& tx, std::string_view action, std::string_view copy_uuid, uint64_t id);
    // Forgets what the scope has synced: outbox, items, attachment rows, held images and the pull
    // cursor.
    Status ClearSession();

private:
    Status Ready() const;
    // Sets the record's held images, those of its row at revision `rev`.
    Status Hold(db::Tx& tx, std::string_view uuid, int64_t rev, const std::vector<std::string>& names);
    Status acknowledge(db::Tx& tx, const std::vector<SyncOutbox>& batch, const SyncOutbox& acked, bool stale,
                       std::optional<int64_t> alike, const Time& now);
    Time Now() { return clock_.Now().UTC(); }

    db::BoundDB db_;
    std::string scope_;
    Clock& clock_;
};

// Fills the revision columns that rows written before they existed hold as NULL, over all scopes.
Status upgradeExpectedRevisions(db::Tx& tx);

}  // namespace kyv::todo::pro::sync
