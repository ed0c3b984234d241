// The account's server setting, cached with its retry schedule, and the activation of the
// account-managed key.
#include "todo/pro/sync/engine.h"

namespace kyv::todo::pro::sync {

namespace {

constexpr std::chrono::seconds kSettingsFirstRetry{5};
constexpr std::chrono::seconds kSettingsMaxRetry{60};

}  // namespace

// The returned bool is the stored setting, also when the status is an error, so a caller can go on
// with the last known value while offline. A cancelled context is answered before the schedule is
// looked at and does not count as a failed attempt.
std::pair<bool, kyv::Status> Engine::ReadAccountSettings(const Context& ctx) {
    std::lock_guard lk(settingsMu_);
    if (auto e = ctx.err()) return {storedAccountEnabled(), fail(*e)};
    // Until settingsNext_ no request is made; the last outcome is replayed, a failure included.
    if (clock_.Now().Before(settingsNext_)) {
        kyv::Status last = settingsErr_ ? kyv::Status(fail(*settingsErr_)) : ok();
        return {storedAccountEnabled(), last};
    }
    return refreshSettingsLocked(ctx);
}

std::pair<bool, kyv::Status> Engine::RefreshAccountSettings(const Context& ctx) {
    std::lock_guard lk(settingsMu_);
    return refreshSettingsLocked(ctx);
}

// Needs settingsMu_ held by the caller. The outcome cached is that of the request and the local
// writes together, so a failing store is retried on the same schedule as a failing server.
std::pair<bool, kyv::Status> Engine::refreshSettingsLocked(const Context& ctx) {
    auto got = api_->accountSettings(ctx, "GET", false);
    kyv::Status st = got ? applyAccountSettings(*got) : kyv::Status(fail(got.error()));
    cacheAccountSettings(st);
    return {storedAccountEnabled(), st};
}

kyv::Status Engine::SetAccountEnabled(const Context& ctx, bool enabled) {
    std::lock_guard lk(settingsMu_);
    auto got = api_->accountSettings(ctx, "PUT", enabled);
    kyv::Status st = ok();
    // A reply that differs from the value asked for counts as a failure, and nothing is applied to
    // the store.
    if (!got) st = fail(got.error());
    else if (*got != enabled) st = fail(std::string(kSettingNotAccepted));
    else st = applyAccountSettings(enabled);
    cacheAccountSettings(st);
    return st;
}

Time Engine::AccountSettingsRetryAt() {
    std::lock_guard lk(settingsMu_);
    return settingsErr_ ? settingsNext_ : Time();
}

// Both old values are read before the writes, since emit() is wanted only when the setting or the
// resulting sync state really changes.
kyv::Status Engine::applyAccountSettings(bool enabled) {
    auto was_set = store_->ReadState(kStateAccountEnabled);
    KYV_TRY(was_set);
    auto was_active = store_->ReadState(kStateEnabled);
    KYV_TRY(was_active);
    KYV_TRY(store_->SetState(kStateAccountEnabled, enabled ? "1" : "0"));
    // Sync runs only with the setting on and a key present; without the key the setting is still
    // recorded as on.
    const bool active = enabled && HasDEK();
    KYV_TRY(store_->SetEnabled(active));
    if ((*was_set == kEnabledOn) != enabled || (*was_active == kEnabledOn) != active) emit();
    return ok();
}

void Engine::cacheAccountSettings(const kyv::Status& outcome) {
    const bool failed_before = settingsErr_.has_value();
    const Time now = clock_.Now();
    std::chrono::nanoseconds delay = kSettingsFresh;
    if (outcome) {
        settingsErr_.reset();
        settingsFailures_ = 0;
    } else {
        settingsErr_ = outcome.error();
        // The exponent is the number of earlier failures, so the delays run 5, 10, 20, 40 and then
        // 60 seconds. The test for 4 also keeps the shift small however long the failures go on.
        delay = settingsFailures_ >= 4 ? kSettingsMaxRetry
                                       : std::min<std::chrono::seconds>(kSettingsFirstRetry * (int64_t{1} << settingsFailures_),
                                                                        kSettingsMaxRetry);
        ++settingsFailures_;
        const ServerError* server = AsServerError(outcome.error());
        // A rate limit with a retry time still ahead replaces the computed delay and restarts the
        // backoff at 5 seconds.
        if (server && server->Status == 429 && server->RetryAt.After(now)) {
            delay = server->RetryAt.Sub(now);
            settingsFailures_ = 0;
        }
    }
    settingsNext_ = now.Add(delay);
    // Each failure and the first success after one are announced; a success following a success is
    // silent here.
    if (failed_before || !outcome) emit();
}

kyv::Status Engine::ActivateAccount(const Context& ctx, const DEK& key, bool if_still_on) {
    if (!opMu_.Lock(ctx)) return fail(*ctx.err());
    HeldOperation held(opMu_);
    if (auto e = ctx.err()) return fail(*e);
    api_->BindReadGeneration();
    const std::string generation = api_->Generation();
    // A generation that cannot be read must not skip the clearing of another generation's rows.
    auto stored = store_->ReadState(kStateGeneration);
    KYV_TRY(stored);
    if (!stored->empty() && *stored != generation) KYV_TRY(store_->ClearSession());
    KYV_TRY(store_->SetState(kStateGeneration, generation));
    // The setting may have been turned off since the loop saw it on and fetched the key: the key is
    // kept, but sync stays off as the setting now says, not on until its next read.
    std::lock_guard lk(settingsMu_);
    bool off = false;
    if (if_still_on) {
        auto setting = store_->ReadState(kStateAccountEnabled);
        KYV_TRY(setting);
        // Only an explicit "0" counts as off; any other stored value lets the activation go ahead.
        off = *setting == "0";
    }
    // Comes before SetDEK, so a failed write returns with the key in memory unchanged.
    KYV_TRY(store_->SetEnabled(!off));
    SetDEK(key);
    if (off) return ok();
    return store_->SetState(kStateAccountEnabled, "1");
}

}  // namespace kyv::todo::pro::sync
