#pragma once
// Engine: the per-account object that ties the client, the store, the local task source and the
// image folder together. It holds the data key and the device identity, runs at most one capture,
// push, pull, full sync or reset at a time (the operation lock, waited for no longer than the
// caller's context allows), backs off after failures (1, 2, 4, ... 256, then 300 s; a rate limit
// may hold it up to 300 s at once), and reports its status to one listener.
//
// Capture finds local edits by comparing each listed record's snapshot with the one stored at its
// last capture or application and queues the differences, uploading images the service lacks; a
// record synced before whose row is gone for good is queued as a deletion. While the database's
// data version stays where it was before the last whole pass, a pass looks again only at what
// that pass could not settle from the database.
// Push sends the newest queued row of each record as a conditional write and settles the answers;
// a row whose answer was lost is settled first.
// Pull applies other devices' changes page by page where the local record is unchanged.
//
// Pictures: a picture leaves a task here only when the user removed it here, or when a row from
// the service is applied that lacks it while the row this device last knew the service to hold
// (the revision its own edits are made on) held it: the row was made after someone removed it.
// A picture that only a refused edit of this device added (named by a conflict row made on that
// revision, not held in it) goes with that conflict row. Every other picture the applied row lacks
// is one only this device has (never uploaded, or left out of its rows for the quota, its size,
// its type or an object the service lost): it stays, and follows once the service takes it. A push
// refused while the service holds the same row is settled by applying the service's row, so a
// picture the row left out that the revision before held leaves there too; when that row is this
// device's own whose answer was lost (its revision noted when the row was taken back), it is
// settled there as applied instead. A row whose answer was lost is settled by the answer it gets
// when it goes out again as it was, so the revision recorded as the service's is the same whether
// its answer came at once or later: a refusal for the quota or a full storage leaves it queued
// (with its image rows), and only the record's newer rows are taken back behind it. A refusal for
// an object the service lacks takes it back too, as it cannot go out again as it was; that leaves
// its revision noted for the settle above.
// The held pictures of that revision are recorded with its revision on every push acknowledged and
// every row applied: rows of the held table for the pictures, and the item row's held_rev for the
// revision, written with the item anyway. So a record without pictures before and after costs no
// held row, and no held row means "none" only where held_rev is the item's server revision. An
// earlier build moves records on (or takes them in) without setting held_rev: such a record's held
// pictures are unknown, never "none". Before anything is taken back in a run, and wherever one is
// read, they are recorded from what that build went by (those its task shows that have an image
// row); the marks the build before held_rev wrote count as they are.
//
// Locks: the operation lock before mu_; mu_ guards the fields below and is held only for short
// reads and writes, never across a request, a transaction or the listener. The steps of an
// operation are private and require the operation lock; the calls that take it exclude it, so a
// step cannot start another operation. Tests reach the steps through EngineTestPeer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/time.h"
#include "todo/db/watch.h"
#include "todo/pro/sync/attachments.h"
#include "todo/pro/sync/client.h"
#include "todo/pro/sync/keys.h"
#include "todo/pro/sync/operation_lock.h"
#include "todo/pro/sync/source.h"
#include "todo/pro/sync/store.h"

namespace kyv::todo::pro::sync {

inline constexpr std::string_view kVaultReset = "VAULT_RESET";
inline constexpr std::string_view kSyncLocked = "sync is locked";
inline constexpr std::string_view kCacheUnavailable = "attachment cache unavailable";
inline constexpr std::string_view kLocalNoUUID = "local task has no UUID";
inline constexpr std::string_view kPendingEdits = "local task has pending edits; retry sync";
inline constexpr std::string_view kChangedDuringUpload = "local task changed during upload; retry sync";
inline constexpr std::string_view kCursorStuck = "sync cursor did not advance";
inline constexpr std::string_view kNoProjectRecords = "sync server does not support project records";
inline constexpr std::string_view kKeyMismatch = "SYNC_KEY_MISMATCH";
inline constexpr std::string_view kUnacknowledged = "sync push did not acknowledge every operation";
inline constexpr std::string_view kTooManyAttachments = "task has too many sync attachments";
inline constexpr int64_t kPushBatch = 200;
inline constexpr std::size_t kMaxConfirmations = 500;
inline constexpr int64_t kPullPage = 500;
inline constexpr std::size_t kCaptureChunk = 500;
inline constexpr std::chrono::seconds kQuotaPause{30};
// Also the longest a rate limit holds the engine.
inline constexpr std::chrono::seconds kMaxBackoff = kLongestRetry;
inline constexpr std::string_view kSettingNotAccepted = "account sync setting was not accepted";
// A read of the server setting is answered from the store for this long after a success.
inline constexpr std::chrono::seconds kSettingsFresh{30};

// The payload of "pro:sync-state". JSON members in this order; the last three left out when empty.
struct SyncStatus {
    bool AttachmentLimited = false;
    bool Enabled = false;
    bool Syncing = false;
    int64_t PendingOps = 0;
    int64_t ConflictCount = 0;
    std::string LastSyncedAt;  // RFC 3339 in UTC to the second
    std::string LastError;
    int64_t BackoffSecs = 0;
    Json ToJson() const;
    bool operator==(const SyncStatus&) const = default;
};

// The delay after the (failures + 1)-th consecutive failure: 2^failures seconds, at most 300 s.
std::chrono::seconds BackoffDelay(int64_t failures);

// The snapshot of a record: the lower-case hexadecimal SHA-256 of {"Task": the record, "Refs": its
// image references or null}, written compactly with the escaping every device uses.
std::string taskSnapshot(const std::vector<AttachmentRef>& refs, const LocalTodo& record);
// The synced row of a local record, carrying `refs` as its images.
RemoteRow remoteFromLocal(const std::vector<AttachmentRef>& refs, const LocalTodo& record);
// The local record a synced row describes.
LocalTodo localFromRemote(const RemoteRow& row);
// "sync record <uuid>: <cause>": a record that cannot be read or applied, named in the status.
Error RecordError(std::string_view uuid, const Error& cause);

// An image as FetchAttachment answers it: its bytes and the type they were found to be.
struct FetchedAttachment {
    std::string Bytes;
    std::string Mime;
};

// The scope's attachment rows by object. The rows a pull adds are missing from the one it reads:
// those are received files, found by their names.
struct ObjectFiles {
    bool read = false;
    std::unordered_multimap<std::string, SyncAttachment> rows;
};
// Keeps `files` for as long as it lives.
struct ObjectFilesKept {
    explicit ObjectFilesKept(std::optional<ObjectFiles>& files) : files(files) { files.emplace(); }
    ~ObjectFilesKept() { files.reset(); }
    ObjectFilesKept(const ObjectFilesKept&) = delete;
    ObjectFilesKept& operator=(const ObjectFilesKept&) = delete;
    std::optional<ObjectFiles>& files;
};

class EngineTestPeer;

class Engine {
public:
    using Listener = std::function<void(const SyncStatus&)>;
    // The work of capture, push and pull, each run inside its guarded operation; a step left
    // empty is the engine's own. A test's step reaches the engine's bookkeeping through
    // EngineTestPeer.
    using Step = std::function<kyv::Status(Engine&, const Context&)>;
    struct Steps {
        Step capture, push, pull;
    };

    // Sets the client's generation to the stored one and reads back the last success time; a
    // failed read of either fails. `attachments` may be null (then no image can be synced).
    static Result<std::shared_ptr<Engine>> New(std::shared_ptr<Store> store, std::shared_ptr<API> api,
                                               std::shared_ptr<SyncSource> source,
                                               std::shared_ptr<AttachmentCache> attachments, Clock& clock,
                                               Steps steps = {});
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Replacing the key wipes the one held before.
    void SetDEK(DEK key);
    bool HasDEK() const;
    void SetDeviceID(std::string id);
    std::string DeviceID() const;
    void SetStatusListener(Listener listener);
    // Key material prepared by the passphrase set-up, held in memory only.
    void StageEnvelopes(DEK key, Envelope passphrase, Envelope rescue);
    void CancelSetup();

    // The data key wrapped by the passphrase, or else by the rescue code, on the server.
    Result<DEK> Unlock(const Context& ctx, std::string_view secret);
    // Whether the server holds passphrase envelopes (a 404 answer: no).
    Result<bool> VaultExists(const Context& ctx);

    // Capture, push and pull in one guarded operation, at once even during a backoff.
    kyv::Status Sync(const Context& ctx) KYV_EXCLUDES(opMu_);
    kyv::Status CaptureLocal(const Context& ctx) KYV_EXCLUDES(opMu_);
    kyv::Status Flush(const Context& ctx) KYV_EXCLUDES(opMu_);
    kyv::Status Pull(const Context& ctx) KYV_EXCLUDES(opMu_);

    // The storage use; cached when it could be read.
    Result<sync::Usage> Usage(const Context& ctx);
    std::optional<sync::Usage> CachedUsage() const;

    // Resets the scope on the server, then forgets what it synced here and pauses sync. The data
    // key and the generation stay.
    kyv::Status Reset(const Context& ctx) KYV_EXCLUDES(opMu_);

    // One image up: encrypted, presigned, put and recorded. False, without an error, when the
    // service refused it for quota.
    Result<bool> UploadAttachment(const Context& ctx, std::string_view item_uuid, std::string_view filename,
                                  std::string_view image, std::string_view mime);
    // One image down: from the folder when there, else fetched, checked against its object id,
    // decrypted, checked to be the type its name says, and written to the folder.
    Result<FetchedAttachment> FetchAttachment(const Context& ctx, std::string_view filename,
                                              std::string_view object_id);

    // ---- the account's server setting and its managed key ----
    // The server setting, read from the service at most every 30 s after a success and on a
    // growing schedule after failures (5, 10, 20, 40, then 60 s, or as a 429 says); in between
    // the stored value and the last error are answered.
    std::pair<bool, kyv::Status> ReadAccountSettings(const Context& ctx);
    // The same, always asking the service.
    std::pair<bool, kyv::Status> RefreshAccountSettings(const Context& ctx);
    kyv::Status SetAccountEnabled(const Context& ctx, bool enabled);
    // When the setting is read again while the last read failed; the zero instant otherwise.
    Time AccountSettingsRetryAt();
    // Takes the key of the client's read generation; local rows of another generation are
    // forgotten (conflicts stay), so the next capture queues every record again. `if_still_on`: the
    // caller saw the setting on before it asked for the key, and a setting turned off since stays off.
    kyv::Status ActivateAccount(const Context& ctx, const DEK& key, bool if_still_on = false) KYV_EXCLUDES(opMu_);

    // ---- conflicts ----
    // At most 100 conflicts, newest first; a row that does not decode fails the list.
    Result<std::vector<ConflictCopy>> ConflictCopies(const Context& ctx);
    // A conflict beside the current record, with the fingerprint of both.
    Result<ConflictDetail> ConflictDetails(const Context& ctx, uint64_t id) KYV_EXCLUDES(opMu_);
    // Restores the refused change as a new record under the conflict's copy uuid. Its pictures
    // come from this device's files where it holds them; one neither it nor the service holds is
    // left out of the copy, and the status names it (RestoredWithout).
    kyv::Status RestoreConflict(const Context& ctx, uint64_t id) KYV_EXCLUDES(opMu_);
    // Drops the conflict, unless it changed since the page read `fingerprint`.
    kyv::Status IgnoreConflict(const Context& ctx, uint64_t id, std::string_view fingerprint)
        KYV_EXCLUDES(opMu_);

    SyncStatus Status();
    const std::string& Scope() const { return store_->Scope(); }

    // For the session's account key and attachment rows.
    Store& store() { return *store_; }
    API& api() { return *api_; }

    // Whether a pull or a conflict resolution wrote local rows since the last call.
    bool TakeLocalChanges();

private:
    friend class EngineTestPeer;

    Engine(std::shared_ptr<Store> store, std::shared_ptr<API> api, std::shared_ptr<SyncSource> source,
           std::shared_ptr<AttachmentCache> attachments, Clock& clock, Steps steps);
    // A copy of the data key, for work done outside mu_.
    DEK dataKey() const;
    // Runs `step` holding the operation lock, counted as syncing; a failure is recorded.
    kyv::Status operation(const Context& ctx, const std::function<kyv::Status()>& step) KYV_EXCLUDES(opMu_);
    kyv::Status runCapture(const Context& ctx) KYV_REQUIRES(opMu_);
    kyv::Status runPush(const Context& ctx) KYV_REQUIRES(opMu_);
    kyv::Status runPull(const Context& ctx) KYV_REQUIRES(opMu_);
    kyv::Status resetLocked(const Context& ctx) KYV_REQUIRES(opMu_);

    // ---- the steps, run under the operation lock (CaptureLocal, Flush, Pull and Sync take it) ----
    kyv::Status captureLocal(const Context& ctx) KYV_REQUIRES(opMu_);
    kyv::Status flush(const Context& ctx) KYV_REQUIRES(opMu_);
    kyv::Status pull(const Context& ctx) KYV_REQUIRES(opMu_);
    // A record's references, uploading the images the service lacks; images that cannot be
    // synced are left out (and named once in the daily log), as are new ones during a quota pause.
    Result<std::vector<AttachmentRef>> captureAttachments(const Context& ctx, const LocalTodo& record)
        KYV_REQUIRES(opMu_);
    // The name an image received here is kept under: "sync_", a tag of the account, the object id
    // and the extension of the name the reference gives, so two accounts never share a file.
    std::string receivedName(const AttachmentRef& ref) const;
    // The reference of a file in the folder that this device uploaded or restored as the
    // reference's object; none when it has no such file.
    Result<std::optional<AttachmentRef>> fileOfObject(const AttachmentRef& ref) KYV_REQUIRES(opMu_);
    // Makes a conflict's pictures ready for its copy, each from a file of this device where it
    // holds one, else from the service. A picture the service lost and this device has no file of
    // is taken out of the row (and out of its materials, a material left empty with it); their
    // names are answered.
    Result<std::vector<std::string>> gatherCopyImages(const Context& ctx, RemoteRow& row) KYV_REQUIRES(opMu_);
    // A pulled row's references under this device's names. An object this device holds a file of
    // (uploaded or restored as it) is not fetched: the reference names that file. Any other is
    // fetched into the folder under its received name.
    Result<std::vector<AttachmentRef>> restoreAttachments(const Context& ctx, const std::vector<AttachmentRef>& refs)
        KYV_REQUIRES(opMu_);
    // A pulled or restored row's images under this device's names, in its image list and in its
    // materials alike. A material image the row brings no object for (its writer left it out) is
    // dropped from the material, and a material left without text goes with it: the status and
    // the daily log name the image once. `local`, when given, is the captured record the row is
    // applied over: the pictures only it has stay in it.
    kyv::Status restoreRowImages(const Context& ctx, RemoteRow& row, const LocalTodo* local = nullptr)
        KYV_REQUIRES(opMu_);
    // Of a record's pictures, in its order, those only this device has: not held in the record's
    // row at the revision the service holds, and not added by a refused edit made on it.
    Result<std::vector<std::string>> picturesOnlyHere(const LocalTodo& record) KYV_REQUIRES(opMu_);
    // The pictures of the record's row at the revision the service holds, recorded first when an
    // earlier build left them unknown.
    Result<std::set<std::string>> heldPictures(const LocalTodo& record) KYV_REQUIRES(opMu_);
    // Records the held pictures an earlier build left unknown, once per run, before any image row
    // is taken back; `records` is the listing when the caller has one.
    kyv::Status recordUnknownHeld(const std::vector<LocalTodo>* records) KYV_REQUIRES(opMu_);
    // Applies the service's rows of records whose push was refused while it held the same row.
    kyv::Status applyAlike(const Context& ctx, const DEK& key, const std::vector<RemoteChange>& changes,
                           const std::vector<RemoteTombstone>& tombstones) KYV_REQUIRES(opMu_);
    // Pauses image uploads for 30 s.
    void limitAttachments() KYV_REQUIRES(opMu_);
    kyv::Status ensureProjectProtocol(const Context& ctx) KYV_REQUIRES(opMu_);
    Result<std::string> recoverProjectGeneration(const Context& ctx) KYV_REQUIRES(opMu_);
    // Refuses to overwrite a record edited since its last sync.
    kyv::Status guardUncapturedEdit(const LocalTodo* local, const SyncItem& item) KYV_REQUIRES(opMu_);

    // ---- bookkeeping of the steps ----
    // Whether a push or pull may be attempted now.
    bool attemptAllowed() KYV_REQUIRES(opMu_);
    void recordFailure(const Error& err) KYV_REQUIRES(opMu_);
    // After a push that settled a batch and after a complete pull.
    void markSynced() KYV_REQUIRES(opMu_);
    // Sends the status to the listener.
    void emit();

    Result<ConflictVersion> conflictVersion(const Context& ctx, db::Tx& tx, const LocalTodo& t) KYV_REQUIRES(opMu_);
    Result<ConflictDetail> conflictDetail(const Context& ctx, db::Tx& tx, const SyncConflict& c) KYV_REQUIRES(opMu_);
    std::pair<bool, kyv::Status> refreshSettingsLocked(const Context& ctx) KYV_REQUIRES(settingsMu_);
    kyv::Status applyAccountSettings(bool enabled);
    void cacheAccountSettings(const kyv::Status& outcome) KYV_REQUIRES(settingsMu_);
    bool storedAccountEnabled() { return store_->GetState(kStateAccountEnabled) == kEnabledOn; }
    kyv::Status putObject(const Context& ctx, const std::string& address,
                          const std::vector<std::pair<std::string, std::string>>& headers, std::string_view object);
    Result<std::string> getObject(const Context& ctx, const std::string& address);
    // Queues what changed among `records`; those whose outcome hangs on more than the database
    // (image files, the quota pause, the service) are added to `unsettled` when given.
    kyv::Status captureRecords(const Context& ctx, const std::vector<LocalTodo>& records,
                               const std::unordered_map<std::string, SyncItem>& items,
                               const std::unordered_map<std::string, SyncAttachment>& rows,
                               std::vector<Captured>& queued, const std::function<kyv::Status()>& write,
                               std::vector<const LocalTodo*>* unsettled) KYV_REQUIRES(opMu_);
    // Queues a deletion for each record synced before whose row is gone for good.
    kyv::Status captureVanished(const std::vector<LocalTodo>& records,
                                const std::unordered_map<std::string, SyncItem>& items, std::vector<Captured>& queued)
        KYV_REQUIRES(opMu_);
    // The shared database's data version, when the task source and the store share one.
    std::optional<int64_t> dataVersion() KYV_REQUIRES(opMu_);
    // The references of those of a record's images that have attachment rows.
    std::vector<AttachmentRef> storedRefs(const LocalTodo& record) KYV_REQUIRES(opMu_);
    // Leaves an image out of this pass: the status shows it, the daily log names it once.
    void leaveOut(std::string_view name, std::string_view reason, const FileStamp& stamp) KYV_REQUIRES(opMu_);
    // A pulled entry, read and checked, waiting to be written with its page.
    struct Incoming {
        std::string uuid;
        int64_t rev = 0;
        bool deleted = false;
        std::optional<RemoteRow> row;  // none: only the item is written (a local-only record)
        std::string snapshot;
        const LocalTodo* local = nullptr;  // the listing's record
    };
    using ItemMap = std::unordered_map<std::string, SyncItem>;
    kyv::Status prepareChange(const Context& ctx, const DEK& key, const RemoteChange& change, const LocalTodo* local,
                              ItemMap& items, std::vector<Incoming>& ready) KYV_REQUIRES(opMu_);
    kyv::Status prepareTombstone(const Context& ctx, const RemoteTombstone& tombstone, const LocalTodo* local,
                                 ItemMap& items, std::vector<Incoming>& ready) KYV_REQUIRES(opMu_);
    // Writes the page's entries and, when the page was read whole, the next cursor. A refused
    // entry ends the writing and becomes `failure`.
    kyv::Status writePage(const Context& ctx, const std::vector<Incoming>& ready, std::optional<int64_t> cursor,
                          std::optional<Error>& failure) KYV_REQUIRES(opMu_);
    void noteLocalChange();
    // The status with these fields (copied under mu_) and the store's counts.
    struct Snapshot {
        bool attachmentLimited = false, syncing = false;
        Time lastSyncedAt;
        std::string error;
        std::chrono::nanoseconds delay{0};
    };
    Snapshot snapshotLocked(std::string error, std::chrono::nanoseconds delay) const KYV_REQUIRES(mu_);
    SyncStatus build(const Snapshot& s);
    void notify(const SyncStatus& status);

    std::shared_ptr<Store> store_;
    std::shared_ptr<API> api_;
    std::shared_ptr<SyncSource> source_;
    std::shared_ptr<AttachmentCache> attachments_;
    Clock& clock_;
    Steps steps_;
    OperationLock opMu_;

    mutable kyv::Mutex mu_;
    DEK dek_ KYV_GUARDED_BY(mu_);
    std::string deviceID_ KYV_GUARDED_BY(mu_);
    int64_t failures_ KYV_GUARDED_BY(mu_) = 0;
    Time nextAttempt_ KYV_GUARDED_BY(mu_);  // zero: none
    Time lastSyncedAt_ KYV_GUARDED_BY(mu_);
    std::string lastErrMsg_ KYV_GUARDED_BY(mu_);
    int active_ KYV_GUARDED_BY(mu_) = 0;
    bool attachmentLimited_ KYV_GUARDED_BY(mu_) = false;
    bool localChanged_ KYV_GUARDED_BY(mu_) = false;
    Time quotaRetryAt_ KYV_GUARDED_BY(mu_);
    // Images left out, by name, with the file as it was then: an unchanged file is not read again
    // and not named again.
    std::map<std::string, FileStamp, std::less<>> leftOut_ KYV_GUARDED_BY(mu_);
    DEK pendingDEK_ KYV_GUARDED_BY(mu_);
    std::optional<Envelope> pendingPass_ KYV_GUARDED_BY(mu_), pendingRescue_ KYV_GUARDED_BY(mu_);
    std::optional<sync::Usage> cachedUsage_ KYV_GUARDED_BY(mu_);
    Listener onStatus_ KYV_GUARDED_BY(mu_);

    // What the last whole capture pass left to look at again, kept while the database stays as it
    // was before that pass read it.
    struct CaptureMemo {
        int64_t version = 0;
        std::vector<LocalTodo> records;  // the unsettled ones
        std::unordered_map<std::string, SyncItem> items;
        std::unordered_map<std::string, SyncAttachment> rows;
    };
    std::optional<CaptureMemo> memo_ KYV_GUARDED_BY(opMu_);
    // Pictures whose objects the service lost and the capture could not upload again: left out of
    // their records' rows while their attachment rows stay.
    std::set<std::string, std::less<>> lost_ KYV_GUARDED_BY(opMu_);
    // Whether this run recorded the held pictures an earlier build left unknown.
    bool heldKnown_ KYV_GUARDED_BY(opMu_) = false;
    // Opened by the first pass, over the shared database.
    std::unique_ptr<db::ChangeWatch> watch_ KYV_GUARDED_BY(opMu_);
    // Read at the first need of a pull or a restore and kept until it ends, so that a page's images
    // are looked up without a read each.
    std::optional<ObjectFiles> objectFiles_ KYV_GUARDED_BY(opMu_);

    kyv::Mutex settingsMu_;                        // over the fields below and every settings request
    Time settingsNext_ KYV_GUARDED_BY(settingsMu_);  // before it, the stored setting is answered
    std::optional<Error> settingsErr_ KYV_GUARDED_BY(settingsMu_);
    int64_t settingsFailures_ KYV_GUARDED_BY(settingsMu_) = 0;
};

}  // namespace kyv::todo::pro::sync
