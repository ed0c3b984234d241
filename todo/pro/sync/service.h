#pragma once
// The sync subsystem of the extension: one engine for the data scope of the signed-in account
// (the session), built when the account appears and dropped when it goes, the data key restored
// from the credential store, and the loop that captures, pushes and pulls every 3 s and tells the
// page ("pro:sync-state", "todo:sync-changed"). The page's sync methods reach the engine through
// syncOperation, under a context of the session: a session that ends cancels everything its
// engine was doing, and its token operations answer "sync account changed".
//
// Locks: lifeMu_ (starting the loop, building and dropping the session, stopping) before mu_
// (the session's fields, held only for short reads and writes); stopSyncSession takes only mu_.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/desktop/binding.h"
#include "todo/db/db.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/lifecycle.h"
#include "todo/pro/service/service.h"
#include "todo/pro/sync/conflicts.h"
#include "todo/pro/sync/engine.h"

namespace kyv::todo::pro::sync {

inline constexpr std::string_view kNotAvailable = "CLOUD_SYNC_NOT_AVAILABLE";
inline constexpr std::string_view kDatabaseNotAvailable = "database is not available";
inline constexpr std::string_view kNotAttached = "sync database is not attached";
inline constexpr std::string_view kSignInRequired = "sync requires a signed-in account";
inline constexpr std::string_view kAccountChanged = "sync account changed";
inline constexpr std::string_view kInvalidDEKLength = "invalid dek length";
inline constexpr std::string_view kDEKEntryPrefix = "pro-sync-dek-";
inline constexpr std::string_view kProbeSuffix = "-availability";
inline constexpr std::string_view kProbeValue = "sync-keyring-check";
inline constexpr std::string_view kStateEvent = "pro:sync-state";
inline constexpr std::string_view kChangedEvent = "todo:sync-changed";
inline constexpr std::string_view kSyncDisabledCode = "SYNC_DISABLED";
inline constexpr std::string_view kSyncDisabledText = "Cloud sync is disabled for this account";
inline constexpr std::string_view kVaultExistsText = "云端已有同步空间，请使用原同步口令或救援码解锁";
inline constexpr std::string_view kEmptyPassphraseText = "同步口令不能为空";
inline constexpr std::string_view kAttachmentNotAssociated = "attachment is not associated with this sync account";

// Sync runs on the stable and beta channels, and on dev only in the sandbox environment.
bool Available(std::string_view channel, std::string_view environment);
// The image folder of sync: KYV_ATTACHMENT_DIR when set and not empty, else the data folder's
// "attachments", else "<data folder>-attachments" in the temporary folder.
Result<std::string> attachmentCacheDir(std::string_view channel);

// The answer of SyncSettingsState; JSON members in this order.
struct SyncSettings {
    bool SettingsUnavailable = false;
    std::string SettingsErrorKind;  // "session", "rate_limit", "network", "service"; "" without a failure
    std::string SettingsRetryAt;    // RFC 3339 in UTC to the second
    bool AttachmentLimited = false, Enabled = false, Syncing = false, Unlocked = false;
    int64_t UsedBytes = 0, QuotaBytes = 0, ObjectCount = 0, PendingOps = 0, ConflictCount = 0;
    std::string LastSyncedAt, LastError;
    Json ToJson() const;
};
std::string syncSettingsErrorKind(const Error& e);

class SyncService final : public Lifecycle {
public:
    struct Options {
        std::string channel, environment;  // "": the build's
        account::SecretOps secrets = account::DefaultSecretOps();
        std::chrono::nanoseconds tick = std::chrono::seconds(3);  // between loop passes
        Clock* clock = &SystemClock::instance();
    };
    // The facilities' service and accounts and `db` outlive the service; the destructor stops it.
    SyncService(const Facilities& f, std::shared_ptr<db::DB> db, Options opts);
    ~SyncService() override;
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    // Start-up hook: migrates the ownership tables, starts the loop once and reconciles.
    Status AttachSync();
    Status reconcileSync();
    // Drops the session: its context ends and its engine forgets the key. The loop goes on.
    void stopSyncSession();
    // Ends the loop (waiting for it) and drops the session; nothing is built afterwards.
    void stopSync();

    struct Operation {
        std::shared_ptr<Engine> engine;
        Context ctx;
        ~Operation() { ctx.cancel(); }
    };
    Result<std::unique_ptr<Operation>> syncOperation(std::chrono::nanoseconds timeout);
    std::shared_ptr<Engine> currentSyncEngine();
    Status activateAccountSync(const Context& ctx, Engine& engine, const DEK& key, bool if_still_on = false);
    // One pass of the loop (the loop runs it every tick).
    void loopPass(const Context& loop);

    // The page's methods.
    SyncSettings SyncSettingsState();
    Result<bool> SyncVaultExists();
    Result<Json> PrepareSyncEnable(std::string_view passphrase, std::string_view rescue_code);
    Status CompleteSyncEnable();
    void CancelSyncSetup();
    Status UnlockSync(std::string_view secret);
    Status DisableSync();
    Status SyncNow();
    Status ResetSync();
    Result<std::string> FetchAttachment(std::string_view filename, std::string_view sha256);
    Result<std::vector<ConflictCopy>> SyncConflictCopies();
    Status RestoreSyncConflict(uint64_t id);
    Result<ConflictDetail> GetSyncConflict(uint64_t id);
    Status IgnoreSyncConflict(uint64_t id, std::string_view fingerprint);

    // Lifecycle
    Status Start() override { return AttachSync(); }
    void Stop() override { stopSync(); }
    void AccountChanging() override { stopSyncSession(); }
    void AccountChanged() override { (void)reconcileSync(); }

private:
    struct Gate;  // whether the session may still tell the page
    bool available() const;
    std::string wantedScope();
    // The page hears of an engine only while it is the session's.
    void emitStatus(Engine& engine);
    // "todo:sync-changed", when a pull or a conflict resolution of the engine wrote local rows.
    void emitChanged(Engine& engine);
    void runLoop(Context loop);

    service::ProService& svc_;
    std::shared_ptr<account::Manager> accounts_;
    std::shared_ptr<db::DB> db_;
    Options opts_;

    std::mutex lifeMu_;  // over the fields below up to mu_
    bool attached_ = false, started_ = false, stopped_ = false;
    std::optional<Context> loopCtx_;
    std::thread loop_;
    // The loop's own schedule.
    Time nextKeyCheck_, lastPull_;

    std::mutex mu_;  // over the session
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<Store> store_;
    std::string scope_;
    std::optional<Context> ctx_;
    std::shared_ptr<Gate> gate_;
};

// The bound sync methods (AttachSync stays unbound); `s` must outlive them.
std::vector<platform::desktop::BoundMethod> SyncMethods(SyncService& s);

}  // namespace kyv::todo::pro::sync
