/*
 * Runs sync work one operation at a time and reports its progress, failures and retry delays as a
 * status. An operation takes opMu_ for its whole length, then runs capture, push or pull through
 * operation(), which counts it as active and records a failure. mu_ guards the in-memory state and
 * is held briefly: code copies what it needs into a Snapshot, releases mu_, then reads the store
 * and calls the listener. Failures and the next permitted attempt live in memory, while the last
 * success is also written to the store, where New reads it back.
 */
#include "todo/pro/sync/engine.h"

#include <algorithm>
#include <utility>

namespace kyv::todo::pro::sync {

namespace {

// UTC RFC 3339 text, the form New parses when it restores the last success.
std::string StateInstant(const Time& t) { return t.UTC().RFC3339(); }

}  // namespace

Json SyncStatus::ToJson() const {
    Json j = Json::object();
    j["attachmentLimited"] = AttachmentLimited;
    j["enabled"] = Enabled;
    j["syncing"] = Syncing;
    j["pendingOps"] = PendingOps;
    j["conflictCount"] = ConflictCount;
    if (!LastSyncedAt.empty()) j["lastSyncedAt"] = LastSyncedAt;
    if (!LastError.empty()) j["lastError"] = LastError;
    if (BackoffSecs != 0) j["backoffSecs"] = BackoffSecs;
    return j;
}

// Doubles from one second per earlier failure: 0 gives 1s, 3 gives 8s, 8 gives at most 256s, and
// from 9 on the cap is returned directly.
std::chrono::seconds BackoffDelay(int64_t failures) {
    // 2^9 is past the cap already; larger counts never reach the shift.
    if (failures < 0) failures = 0;
    if (failures >= 9) return kMaxBackoff;
    return std::min(std::chrono::seconds(int64_t{1} << failures), kMaxBackoff);
}

// ---- OperationLock ----

bool OperationLock::Lock(const Context& ctx) {
    std::unique_lock lk(mu_);
    // A free lock is granted without looking at ctx, so a cancelled caller can still get it and
    // has to meet the cancellation in its own calls.
    if (!held_) {
        held_ = true;
        return true;
    }
    // Cancellation does not signal cv_ by itself, so this callback wakes the waiter to re-check
    // ctx. Taking mu_ keeps the wake-up from falling between the waiter's check and its sleep.
    auto wake = ctx.on_done([this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
    });
    cv_.wait(lk, [&] { return !held_ || ctx.done(); });
    // Still held means ctx ended the wait. If the lock came free as well, the caller gets it.
    if (held_) return false;
    held_ = true;
    return true;
}

void OperationLock::Unlock() {
    {
        std::lock_guard lk(mu_);
        held_ = false;
    }
    cv_.notify_all();
}

// ---- Engine ----

Engine::Engine(std::shared_ptr<Store> store, std::shared_ptr<API> api, std::shared_ptr<SyncSource> source,
               std::shared_ptr<AttachmentCache> attachments, Clock& clock, Steps steps)
    : store_(std::move(store)), api_(std::move(api)), source_(std::move(source)), attachments_(std::move(attachments)),
      clock_(clock), steps_(std::move(steps)) {}

Result<std::shared_ptr<Engine>> Engine::New(std::shared_ptr<Store> store, std::shared_ptr<API> api,
                                            std::shared_ptr<SyncSource> source,
                                            std::shared_ptr<AttachmentCache> attachments, Clock& clock, Steps steps) {
    auto generation = store->ReadState(kStateGeneration);
    KYV_TRY(generation);
    auto last = store->ReadState(kStateLastSuccess);
    KYV_TRY(last);
    // Both reads come first, so a store error fails New before the client is changed, and store
    // and api are used before they are moved from.
    api->SetGeneration(*generation);
    std::shared_ptr<Engine> e(new Engine(std::move(store), std::move(api), std::move(source), std::move(attachments),
                                         clock, std::move(steps)));
    // A missing or unparseable time leaves lastSyncedAt_ zero, which the status then omits.
    if (auto t = Time::ParseRFC3339(*last)) {
        std::lock_guard lk(e->mu_);
        e->lastSyncedAt_ = *t;
    }
    return e;
}

void Engine::SetDEK(DEK key) {
    std::lock_guard lk(mu_);
    dek_ = std::move(key);
}

bool Engine::HasDEK() const {
    std::lock_guard lk(mu_);
    return dek_.usable();
}

DEK Engine::dataKey() const {
    std::lock_guard lk(mu_);
    return dek_;
}

void Engine::SetDeviceID(std::string id) {
    std::lock_guard lk(mu_);
    deviceID_ = std::move(id);
}

std::string Engine::DeviceID() const {
    std::lock_guard lk(mu_);
    return deviceID_;
}

void Engine::SetStatusListener(Listener listener) {
    std::lock_guard lk(mu_);
    onStatus_ = std::move(listener);
}

void Engine::StageEnvelopes(DEK key, Envelope passphrase, Envelope rescue) {
    std::lock_guard lk(mu_);
    pendingDEK_ = std::move(key);
    pendingPass_ = std::move(passphrase);
    pendingRescue_ = std::move(rescue);
}

void Engine::CancelSetup() {
    std::lock_guard lk(mu_);
    pendingDEK_ = DEK();
    pendingPass_.reset();
    pendingRescue_.reset();
}

// Returns the key without keeping it; the engine uses it only once SetDEK is called.
Result<DEK> Engine::Unlock(const Context& ctx, std::string_view secret) {
    auto keys = api_->GetKeys(ctx);
    KYV_TRY(keys);
    auto key = sync::Unwrap(secret, &keys->Passphrase);
    // The rescue envelope is tried only when the passphrase envelope reports a wrong secret. Other
    // errors return at once.
    if (!key && IsWrongSecret(key.error())) key = sync::Unwrap(secret, &keys->Rescue);
    return key;
}

Result<bool> Engine::VaultExists(const Context& ctx) {
    auto keys = api_->GetKeys(ctx);
    if (keys) return true;
    // Only a 404 answer means there is no vault. Other failures stay errors, so an outage is not
    // mistaken for an absent vault.
    if (const ServerError* s = AsServerError(keys.error()); s && s->Status == 404) return false;
    return fail(keys.error());
}

// ---- guarded operations ----

kyv::Status Engine::operation(const Context& ctx, const std::function<kyv::Status()>& step) {
    if (!opMu_.Lock(ctx)) return fail(*ctx.err());
    HeldOperation held(opMu_);
    {
        std::lock_guard lk(mu_);
        ++active_;
    }
    emit();
    kyv::Status st = step();
    {
        std::lock_guard lk(mu_);
        // Lowered before reporting, so the final status no longer counts this operation as
        // syncing. Success leaves the failure count alone; markSynced clears it.
        --active_;
    }
    if (!st) {
        recordFailure(st.error());
    } else {
        emit();
    }
    return st;
}

kyv::Status Engine::runCapture(const Context& ctx) {
    // A step supplied in steps_ replaces the engine's own; an empty one falls through to it. Push
    // and pull choose the same way.
    return steps_.capture ? steps_.capture(*this, ctx) : captureLocal(ctx);
}

kyv::Status Engine::runPush(const Context& ctx) { return steps_.push ? steps_.push(*this, ctx) : flush(ctx); }

kyv::Status Engine::runPull(const Context& ctx) { return steps_.pull ? steps_.pull(*this, ctx) : pull(ctx); }

// The steps below run inside operation(), which holds the operation lock while it calls them.

kyv::Status Engine::CaptureLocal(const Context& ctx) {
    return operation(ctx, [&]() KYV_REQUIRES(opMu_) { return runCapture(ctx); });
}

kyv::Status Engine::Flush(const Context& ctx) {
    return operation(ctx, [&]() KYV_REQUIRES(opMu_) { return runPush(ctx); });
}

kyv::Status Engine::Pull(const Context& ctx) {
    return operation(ctx, [&]() KYV_REQUIRES(opMu_) { return runPull(ctx); });
}

kyv::Status Engine::Sync(const Context& ctx) {
    return operation(ctx, [&]() KYV_REQUIRES(opMu_) -> kyv::Status {
        {
            std::lock_guard lk(mu_);
            // Lifts the wait for this run but keeps failures_, so a failure after three earlier
            // ones still backs off 8s. The first failing step ends the run, and a failed push
            // means no pull.
            nextAttempt_ = Time();
        }
        KYV_TRY(runCapture(ctx));
        KYV_TRY(runPush(ctx));
        return runPull(ctx);
    });
}

kyv::Status Engine::Reset(const Context& ctx) {
    if (!opMu_.Lock(ctx)) return fail(*ctx.err());
    HeldOperation held(opMu_);
    return resetLocked(ctx);
}

kyv::Status Engine::resetLocked(const Context& ctx) {
    // The service goes first: if it refuses, the local session and the enabled state stay as they
    // were.
    KYV_TRY(api_->Reset(ctx));
    KYV_TRY(store_->ClearSession());
    (void)store_->SetState(kStateResetAt, StateInstant(clock_.Now()));
    (void)store_->SetEnabled(false);
    emit();
    return ok();
}

Result<sync::Usage> Engine::Usage(const Context& ctx) {
    auto u = api_->Usage(ctx);
    KYV_TRY(u);
    std::lock_guard lk(mu_);
    cachedUsage_ = *u;
    return u;
}

std::optional<sync::Usage> Engine::CachedUsage() const {
    std::lock_guard lk(mu_);
    return cachedUsage_;
}

// ---- bookkeeping ----

bool Engine::attemptAllowed() {
    std::lock_guard lk(mu_);
    // An attempt exactly at nextAttempt_ is allowed.
    return failures_ == 0 || !clock_.Now().Before(nextAttempt_);
}

void Engine::recordFailure(const Error& err) {
    const ServerError* server = AsServerError(err);
    if (server && server->Code == kVaultReset) (void)store_->SetEnabled(false);
    Snapshot snap;
    {
        std::lock_guard lk(mu_);
        Time now = clock_.Now();
        // Uses the count before this failure, so the first one waits 1s. If RetryAt is 60s away,
        // the delay becomes 60s, subject to the cap.
        std::chrono::nanoseconds delay = BackoffDelay(failures_);
        ++failures_;
        // A rate limit may hold longer than the backoff, but never past its longest.
        if (server && !server->RetryAt.IsZero())
            delay = std::max(delay, std::min<std::chrono::nanoseconds>(server->RetryAt.Sub(now), kMaxBackoff));
        nextAttempt_ = now.Add(delay);
        snap = snapshotLocked(err.message, delay);
    }
    notify(build(snap));
}

void Engine::markSynced() {
    Snapshot snap;
    Time now;
    {
        std::lock_guard lk(mu_);
        now = clock_.Now();
        failures_ = 0;
        nextAttempt_ = Time();
        lastSyncedAt_ = now;
        // The empty error reaches lastErrMsg_ through notify, which clears the earlier message.
        snap = snapshotLocked("", std::chrono::nanoseconds(0));
    }
    (void)store_->SetState(kStateLastSuccess, StateInstant(now));
    notify(build(snap));
}

void Engine::emit() {
    Snapshot snap;
    Listener listener;
    {
        std::lock_guard lk(mu_);
        snap = snapshotLocked(lastErrMsg_, std::chrono::nanoseconds(0));
        listener = onStatus_;
    }
    // Called with mu_ released, so the listener may call back into methods that take it.
    if (listener) listener(build(snap));
}

void Engine::noteLocalChange() {
    std::lock_guard lk(mu_);
    localChanged_ = true;
}

bool Engine::TakeLocalChanges() {
    std::lock_guard lk(mu_);
    // Reads and clears in one step, so a change noted afterwards is left for the next call.
    return std::exchange(localChanged_, false);
}

void Engine::notify(const SyncStatus& status) {
    Listener listener;
    {
        std::lock_guard lk(mu_);
        lastErrMsg_ = status.LastError;
        listener = onStatus_;
    }
    if (listener) listener(status);
}

SyncStatus Engine::Status() {
    Snapshot snap;
    {
        std::lock_guard lk(mu_);
        std::chrono::nanoseconds delay{0};
        // Computed afresh from the clock, so the delay shrinks between calls and stops at zero
        // once the time has passed.
        if (!nextAttempt_.IsZero()) delay = std::max(nextAttempt_.Sub(clock_.Now()), std::chrono::nanoseconds(0));
        snap = snapshotLocked(lastErrMsg_, delay);
    }
    return build(snap);
}

Engine::Snapshot Engine::snapshotLocked(std::string error, std::chrono::nanoseconds delay) const {
    return Snapshot{attachmentLimited_, active_ > 0, lastSyncedAt_, std::move(error), delay};
}

// Call without mu_, since it queries the store. The counts are therefore read slightly later than
// the snapshot.
SyncStatus Engine::build(const Snapshot& s) {
    SyncStatus st;
    st.AttachmentLimited = s.attachmentLimited;
    st.Enabled = store_->GetState(kStateEnabled) == kEnabledOn;
    st.Syncing = s.syncing;
    st.PendingOps = store_->PendingCount();
    st.ConflictCount = store_->ConflictCount();
    if (!s.lastSyncedAt.IsZero()) st.LastSyncedAt = StateInstant(s.lastSyncedAt);
    st.LastError = s.error;
    constexpr int64_t kSecond = 1'000'000'000;
    // Rounds up, so 1.2s shows as 2 and a remaining fraction does not show as no wait.
    st.BackoffSecs = s.delay.count() / kSecond + (s.delay.count() % kSecond > 0 ? 1 : 0);
    return st;
}

}  // namespace kyv::todo::pro::sync
