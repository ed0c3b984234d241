#pragma once
// Engine: the per-account object that ties the client, the store and the local task source
// together. It holds the data key and the device identity, runs at most one capture, push, pull,
// full sync or reset at a time (the operation lock, waited for no longer than the caller's
// context allows), backs off after failures (1, 2, 4, ... 256, then 300 s, or longer while the
// server rate-limits), and reports its status to one listener.
//
// Locks: the operation lock before mu_; mu_ guards the fields below and is held only for short
// reads and writes, never across a request, a transaction or the listener.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "todo/pro/sync/client.h"
#include "todo/pro/sync/keys.h"
#include "todo/pro/sync/source.h"
#include "todo/pro/sync/store.h"

namespace kyv::todo::pro::sync {

inline constexpr std::string_view kVaultReset = "VAULT_RESET";
inline constexpr std::chrono::seconds kMaxBackoff{300};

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

// A lock held for a whole operation; a waiter gives up when its context ends.
class OperationLock {
public:
    kyv::Status Lock(const Context& ctx);
    void Unlock();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
};

class Engine {
public:
    using Listener = std::function<void(const SyncStatus&)>;
    // The work of capture, push and pull, each run inside its guarded operation.
    using Step = std::function<kyv::Status(Engine&, const Context&)>;
    struct Steps {
        Step capture, push, pull;
    };

    // Sets the client's generation to the stored one and reads back the last success time; a
    // failed read of either fails.
    static Result<std::shared_ptr<Engine>> New(std::shared_ptr<Store> store, std::shared_ptr<API> api,
                                               std::shared_ptr<TodoSource> source, Clock& clock, Steps steps = {});
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Replacing the key wipes the one held before.
    void SetDEK(DEK key);
    bool HasDEK() const;
    // A copy of the data key, for work done outside the lock.
    DEK dataKey() const;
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
    kyv::Status Sync(const Context& ctx);
    kyv::Status CaptureLocal(const Context& ctx);
    kyv::Status Flush(const Context& ctx);
    kyv::Status Pull(const Context& ctx);

    // The storage use; cached when it could be read.
    Result<sync::Usage> Usage(const Context& ctx);
    std::optional<sync::Usage> CachedUsage() const;

    // Resets the scope on the server, then forgets what it synced here and pauses sync. The data
    // key and the generation stay.
    kyv::Status Reset(const Context& ctx);

    SyncStatus Status();
    const std::string& Scope() const { return store_->Scope(); }

    Store& store() { return *store_; }
    API& api() { return *api_; }
    TodoSource& source() { return *source_; }

    // ---- bookkeeping of the steps ----
    // Whether a push or pull may be attempted now.
    bool attemptAllowed();
    void recordFailure(const Error& err);
    // After a push that settled a batch and after a complete pull.
    void markSynced();
    void emit();

private:
    Engine(std::shared_ptr<Store> store, std::shared_ptr<API> api, std::shared_ptr<TodoSource> source, Clock& clock,
           Steps steps);
    kyv::Status operation(const Context& ctx, const std::function<kyv::Status()>& step);
    kyv::Status run(const Step& step, const Context& ctx);
    // The status with these fields (copied under mu_) and the store's counts.
    struct Snapshot {
        bool attachmentLimited = false, syncing = false;
        Time lastSyncedAt;
        std::string error;
        std::chrono::nanoseconds delay{0};
    };
    Snapshot snapshotLocked(std::string error, std::chrono::nanoseconds delay) const;
    SyncStatus build(const Snapshot& s);
    void notify(const SyncStatus& status);

    std::shared_ptr<Store> store_;
    std::shared_ptr<API> api_;
    std::shared_ptr<TodoSource> source_;
    Clock& clock_;
    Steps steps_;
    OperationLock opMu_;

    mutable std::mutex mu_;
    DEK dek_;
    std::string deviceID_;
    int64_t failures_ = 0;
    Time nextAttempt_;  // zero: none
    Time lastSyncedAt_;
    std::string lastErrMsg_;
    int active_ = 0;
    bool attachmentLimited_ = false;
    DEK pendingDEK_;
    std::optional<Envelope> pendingPass_, pendingRescue_;
    std::optional<sync::Usage> cachedUsage_;
    Listener onStatus_;
};

}  // namespace kyv::todo::pro::sync
