/*
 * Keeps one sync engine for the account that is signed in, and drives it from a background loop
 * and from the page's methods. reconcileSync compares the account's scope with the session's and
 * replaces the session when they differ; the loop and syncOperation call it before they use the
 * engine. Nothing starts until AttachSync has run, and nothing starts again after stopSync.
 * lifeMu_ orders the starting and stopping of sessions, mu_ guards the session's fields, and where
 * both are held lifeMu_ is taken first. Each session has a gate that stops its events once it has
 * ended.
 */
#include "todo/pro/sync/service.h"

#include <cstdlib>
#include <filesystem>

#include "common/crypto.h"
#include "platform/desktop/bind.h"
#include "platform/paths/paths.h"
#include "todo/release/release.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::sync {

namespace {

using std::chrono::seconds;

// The least time between two pulls of the loop; flushing is not held back by it and is tried on
// each active pass.
constexpr seconds kPullInterval{30};
constexpr seconds kKeyCheckInterval{30};
constexpr seconds kSettingsTimeout{10};
constexpr seconds kKeyTimeout{30};
// Shared by the capture, flush, pull and usage request of one pass, not granted to each.
constexpr seconds kPassTimeout{120};

// Text of whitespace alone gives an empty string. The last position is inclusive, hence the + 1:
// for "  ab " b is 2 and the last is 3, so 2 characters are kept.
std::string Trimmed(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    std::size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The account's tokens while the session is the account's: a session that ended, or an account
// that changed, gets no token and hands none out.
class SessionTokens final : public TokenSource {
public:
    SessionTokens(std::shared_ptr<account::Manager> accounts, Context session, std::string scope)
        : accounts_(std::move(accounts)), session_(std::move(session)), scope_(std::move(scope)) {}
    Result<std::string> AccessToken(const Context& ctx) override {
        return guarded([&] { return accounts_->AccessToken(ctx); });
    }
    Result<std::string> RefreshRejectedAccessToken(const Context& ctx) override {
        return guarded([&] { return accounts_->RefreshRejectedAccessToken(ctx); });
    }

private:
    // The session is checked as well as the scope: after signing out and in again the scope may be
    // the same while this session is over.
    bool current() {
        if (session_.done()) return false;
        account::Account now = accounts_->Current();
        return now.state.LoggedIn && !now.state.UserID.empty() && now.scope == scope_;
    }
    // Checks before and after asking, because the account can change while the request runs. A
    // token obtained across such a change is dropped, so it cannot be sent with the old session's
    // requests.
    template <class F>
    Result<std::string> guarded(F ask) {
        if (!current()) return fail(std::string(kAccountChanged));
        auto token = ask();
        if (!current()) return fail(std::string(kAccountChanged));
        return token;
    }
    std::shared_ptr<account::Manager> accounts_;
    Context session_;
    std::string scope_;
};

}  // namespace

// Events are sent with mu held, so closing the gate waits for one that is on its way, and none
// follows. It is shared with the engine's status listener, which can outlive the session's fields.
struct SyncService::Gate {
    std::mutex mu;
    bool open = true;
};

// The environment counts for "dev" alone: "dev" with "sandbox" is available, "dev" with another
// environment is not. A channel not named here, an empty one included, has no sync.
bool Available(std::string_view channel, std::string_view environment) {
    return channel == "stable" || channel == "beta" || (channel == "dev" && environment == "sandbox");
}

// Tries the environment variable, then the user's config folder, then the temporary folder. With
// the data folder "X" the second gives "X/attachments" under the config folder and the third
// "X-attachments" under the temporary one. A variable that is set but empty is passed over. The
// channel's names are looked up only without the variable, so a bad channel fails only then.
Result<std::string> attachmentCacheDir(std::string_view channel) {
    if (const char* dir = std::getenv("KYV_ATTACHMENT_DIR"); dir && *dir) return std::string(dir);
    auto names = release::NamesFor(channel);
    KYV_TRY(names);
    if (auto config = platform::paths::UserConfigDir(); config && !config->empty())
        return (std::filesystem::path(*config) / names->data_folder / "attachments").string();
    // The overload with an error code does not throw, so a system without a usable temporary
    // folder falls through to the fixed path.
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return (tmp / (names->data_folder + "-attachments")).string();
}

// Empty texts are left out, while flags and counts are always written, so the page can tell "no
// error" by the member's absence.
Json SyncSettings::ToJson() const {
    Json j = Json::object();
    j["settingsUnavailable"] = SettingsUnavailable;
    if (!SettingsErrorKind.empty()) j["settingsErrorKind"] = SettingsErrorKind;
    if (!SettingsRetryAt.empty()) j["settingsRetryAt"] = SettingsRetryAt;
    j["attachmentLimited"] = AttachmentLimited;
    j["enabled"] = Enabled;
    j["syncing"] = Syncing;
    j["unlocked"] = Unlocked;
    j["usedBytes"] = UsedBytes;
    j["quotaBytes"] = QuotaBytes;
    j["objectCount"] = ObjectCount;
    j["pendingOps"] = PendingOps;
    j["conflictCount"] = ConflictCount;
    if (!LastSyncedAt.empty()) j["lastSyncedAt"] = LastSyncedAt;
    if (!LastError.empty()) j["lastError"] = LastError;
    return j;
}

// A server's answer is judged by its status before the network test: 401 and 403 give "session",
// 429 gives "rate_limit", and another such as 503 gives "service". An error that is neither from
// the server nor the network also counts as "service".
std::string syncSettingsErrorKind(const Error& e) {
    if (const ServerError* s = AsServerError(e)) {
        if (s->Status == 401 || s->Status == 403) return "session";
        if (s->Status == 429) return "rate_limit";
        return "service";
    }
    if (network::IsNetwork(e)) return "network";
    return "service";
}

// ---- the session ----

SyncService::SyncService(const Facilities& f, std::shared_ptr<db::DB> db, Options opts)
    : svc_(*f.service), accounts_(f.accounts), db_(std::move(db)), opts_(std::move(opts)) {
    // Each option falls back on its own, so a caller may give the channel and still take the
    // environment from the build.
    if (opts_.channel.empty()) opts_.channel = release::Build().channel;
    if (opts_.environment.empty()) opts_.environment = release::Build().environment;
}

// The loop thread uses this object, so it has to be joined before the members are destroyed.
// Calling stopSync earlier as well does no harm: the thread has been moved out and there is
// nothing left to join.
SyncService::~SyncService() { stopSync(); }

bool SyncService::available() const { return Available(opts_.channel, opts_.environment); }

// Empty stands for "no session wanted". scope_ is empty too while there is no session, so
// reconcileSync finds a signed-out account already settled.
std::string SyncService::wantedScope() {
    account::Account now = accounts_->Current();
    return now.state.LoggedIn && !now.state.UserID.empty() ? now.scope : "";
}

// A build without sync is a success here, though reconcileSync reports it as an error. A second
// call starts no second thread, because started_ stays set.
Status SyncService::AttachSync() {
    if (!available()) return ok();
    if (!db_ || !svc_.ready()) return fail(std::string(kDatabaseNotAvailable));
    // Comes before attached_ is set, since from then on another thread could open a session on the
    // database.
    KYV_TRY(MigrateOwnership(*db_));
    {
        // The lock ends with this block because reconcileSync takes lifeMu_ itself.
        std::lock_guard lk(lifeMu_);
        attached_ = true;
        if (!started_ && !stopped_) {
            started_ = true;
            loopCtx_ = Context::WithCancel(Context::Background());
            loop_ = std::thread([this, loop = *loopCtx_] { runLoop(loop); });
        }
    }
    return reconcileSync();
}

// Does nothing when the scope is unchanged, which makes it cheap enough to call before each
// operation. Otherwise the old session ends first, and the fields are set only once the new one is
// complete. A failure in between leaves no session and an empty scope_, so the next call tries
// again.
Status SyncService::reconcileSync() {
    if (!available()) return fail(std::string(kNotAvailable));
    std::lock_guard life(lifeMu_);
    if (!attached_) return fail(std::string(kNotAttached));
    if (stopped_) return ok();
    const std::string wanted = wantedScope();
    {
        std::lock_guard lk(mu_);
        if (wanted == scope_) return ok();
    }
    stopSyncSession();
    // Signed out is no error here; syncOperation turns the missing engine into the sign-in
    // message.
    if (wanted.empty()) return ok();

    Context session = Context::WithCancel(Context::Background());
    Clock& clock = *opts_.clock;
    auto store = std::make_shared<Store>(db::BoundDB(db_, session), wanted, clock);
    if (auto st = store->AutoMigrate(); !st) {
        session.cancel();
        return st;
    }
    std::string base = accounts_->client().BaseURL;
    while (base.ends_with('/')) base.pop_back();
    // The tokens are tied to this session and scope, so an API object still in use after an
    // account change gets errors instead of the new account's tokens.
    auto api = std::make_shared<API>(base, svc_.networkHTTPClient(seconds(30)),
                                     std::make_shared<SessionTokens>(accounts_, session, wanted), clock);
    auto source = std::make_shared<DatabaseTodoSource>(db::BoundDB(db_, session), wanted, clock);
    auto dir = attachmentCacheDir(opts_.channel);
    if (!dir) {
        session.cancel();
        return fail(dir.error());
    }
    auto made = Engine::New(store, api, source, std::make_shared<FileAttachmentCache>(*dir), clock);
    if (!made) {
        session.cancel();
        return fail(made.error());
    }
    std::shared_ptr<Engine> engine = *made;
    engine->SetDeviceID(accounts_->Current().state.DeviceID);
    auto gate = std::make_shared<Gate>();
    // Holds its own gate and session instead of reading gate_, which by then may belong to the
    // next account. The closed gate also keeps it from touching this service after stopSync.
    engine->SetStatusListener([this, gate, session](const SyncStatus& status) {
        std::lock_guard g(gate->mu);
        if (gate->open && !session.done()) svc_.Emit(kStateEvent, status.ToJson());
    });
    // A missing, unreadable or corrupt entry leaves the engine without a key: the loop asks the
    // service for it.
    if (auto text = opts_.secrets.get(std::string(kDEKEntryPrefix) + wanted); text && !text->empty())
        if (auto key = RestoreDEK(*text)) engine->SetDEK(std::move(*key));

    // Set together under one lock, so a reader cannot pair one session's engine with another's
    // context.
    std::lock_guard lk(mu_);
    engine_ = std::move(engine);
    store_ = std::move(store);
    scope_ = wanted;
    ctx_ = session;
    gate_ = std::move(gate);
    return ok();
}

// Callers hold lifeMu_. The fields are moved out under mu_ and the rest is done without it. The
// gate closes first, so that neither the cancelling nor the loss of the key sends an event. The
// key is cleared last, and explicitly, because a running operation may still share the engine and
// keep it alive.
void SyncService::stopSyncSession() {
    std::shared_ptr<Engine> engine;
    std::optional<Context> ctx;
    std::shared_ptr<Gate> gate;
    {
        std::lock_guard lk(mu_);
        engine = std::move(engine_);
        store_.reset();
        scope_.clear();
        ctx = std::move(ctx_);
        ctx_.reset();
        gate = std::move(gate_);
    }
    if (gate) {
        std::lock_guard g(gate->mu);
        gate->open = false;
    }
    if (ctx) ctx->cancel();
    if (engine) engine->SetDEK(DEK());
}

// The thread is joined after lifeMu_ is released: a pass may be waiting for that lock in
// reconcileSync, and joining with it held would deadlock. Ending the session first cancels the
// contexts of a running pass, so the wait is shorter. Must not be called from the loop thread,
// which cannot join itself.
void SyncService::stopSync() {
    std::thread loop;
    {
        std::lock_guard lk(lifeMu_);
        stopped_ = true;
        if (loopCtx_) loopCtx_->cancel();
        loop = std::move(loop_);
        stopSyncSession();
    }
    if (loop.joinable()) loop.join();
}

// Returns a shared pointer, so the engine stays alive for the caller even if the session ends
// meanwhile; it may then no longer be the current one.
std::shared_ptr<Engine> SyncService::currentSyncEngine() {
    std::lock_guard lk(mu_);
    return engine_;
}

// The operation's context is derived from the session's, so it ends at the timeout or with the
// session, whichever comes first.
Result<std::unique_ptr<SyncService::Operation>> SyncService::syncOperation(std::chrono::nanoseconds timeout) {
    KYV_TRY(reconcileSync());
    std::lock_guard lk(mu_);
    // Reached when signed out, and also when another thread ended the session after the reconcile
    // above.
    if (!engine_ || !ctx_) return fail(std::string(kSignInRequired));
    return std::unique_ptr<Operation>(new Operation{engine_, Context::WithTimeout(*ctx_, timeout)});
}

// An engine that has been replaced sends nothing, so the page does not see a former account's
// status. The status is read before the gate is locked, and the gate can close in between, so it
// is tested again before sending.
void SyncService::emitStatus(Engine& engine) {
    std::shared_ptr<Gate> gate;
    {
        std::lock_guard lk(mu_);
        if (engine_.get() != &engine) return;
        gate = gate_;
    }
    SyncStatus status = engine.Status();
    std::lock_guard g(gate->mu);
    if (gate->open) svc_.Emit(kStateEvent, status.ToJson());
}

void SyncService::emitChanged(Engine& engine) {
    std::shared_ptr<Gate> gate;
    {
        std::lock_guard lk(mu_);
        if (engine_.get() != &engine) return;
        gate = gate_;
    }
    // The page reloads its lists on this: only for rows that changed here, not every pull.
    if (!engine.TakeLocalChanges()) return;
    std::lock_guard g(gate->mu);
    if (gate->open) svc_.Emit(kChangedEvent, nullptr);
}

// The key is saved before the engine gets it, so an engine activated here has a key that
// reconcileSync can restore in a later session.
Status SyncService::activateAccountSync(const Context& ctx, Engine& engine, const DEK& key, bool if_still_on) {
    if (!key.usable()) return fail(std::string(kInvalidDEKLength));
    // The key is kept only in the credential store: without one the engine stays keyless.
    KYV_TRY(opts_.secrets.save(std::string(kDEKEntryPrefix) + engine.Scope(), key.Text()));
    // Saving takes no context, so a session that ended or a timeout that ran out meanwhile is
    // noticed here, before the engine is activated.
    if (auto e = ctx.err()) return fail(*e);
    KYV_TRY(engine.ActivateAccount(ctx, key, if_still_on));
    emitStatus(engine);
    return ok();
}

// ---- the loop ----

void SyncService::runLoop(Context loop) {
    while (!loop.wait_for(opts_.tick)) loopPass(loop);
}

// One pass: settle the session, read the account's switch, fetch a missing key, then sync. Each
// step that fails ends the pass, and the next tick starts afresh. lastPull_ and nextKeyCheck_ are
// used without a lock, which relies on passes not overlapping.
void SyncService::loopPass(const Context& loop) {
    if (loop.done()) return;
    if (!reconcileSync()) return;
    std::shared_ptr<Engine> engine;
    std::optional<Context> session;
    {
        std::lock_guard lk(mu_);
        engine = engine_;
        session = ctx_;
    }
    if (!engine || !session) return;
    Clock& clock = *opts_.clock;
    {
        Context ctx = Context::WithTimeout(*session, kSettingsTimeout);
        auto [on, st] = engine->ReadAccountSettings(ctx);
        ctx.cancel();
        if (!st || !on) return;
    }
    // Asked again after the key request, since a successful activation can change the answer
    // within the same pass.
    auto active = [&] { return engine->Status().Enabled && engine->HasDEK(); };
    if (!active() && !clock.Now().Before(nextKeyCheck_)) {
        // Moved on before the request, so a failed one waits as well: after a failure at second
        // 100 the next request comes at second 130 at the earliest, not at the next tick.
        nextKeyCheck_ = clock.Now().Add(kKeyCheckInterval);
        Context ctx = Context::WithTimeout(*session, kKeyTimeout);
        if (auto key = engine->api().accountKey(ctx, "GET", "")) (void)activateAccountSync(ctx, *engine, *key, true);
        ctx.cancel();
    }
    if (!active()) return;

    Context ctx = Context::WithTimeout(*session, kPassTimeout);
    // The order matters: local edits are captured before the flush so they can go out in the same
    // pass, and a failed flush prevents the pull. With the last pull at second 100, a pass at 129
    // only captures and flushes, and one at 130 pulls too.
    if (engine->CaptureLocal(ctx) && engine->Flush(ctx) &&
        (lastPull_.IsZero() || !clock.Now().Before(lastPull_.Add(kPullInterval))) && engine->Pull(ctx)) {
        // Set only after a pull that succeeded, so a failed one is tried again at the next tick.
        // While it is zero the first pass pulls at once.
        lastPull_ = clock.Now();
        (void)engine->Usage(ctx);
        emitStatus(*engine);
        emitChanged(*engine);
    }
    ctx.cancel();
}

// ---- the page's methods ----

SyncSettings SyncService::SyncSettingsState() {
    (void)reconcileSync();
    std::shared_ptr<Engine> engine;
    std::optional<Context> session;
    {
        std::lock_guard lk(mu_);
        engine = engine_;
        session = ctx_;
    }
    // Without a session the page gets default settings, not an error.
    if (!engine || !session) return {};
    Context ctx = Context::WithTimeout(*session, kSettingsTimeout);
    auto [on, st] = engine->ReadAccountSettings(ctx);
    ctx.cancel();
    // The read can take seconds; if the account changed meanwhile, the answer belongs to the
    // former one and is dropped.
    if (currentSyncEngine() != engine) return {};
    SyncSettings s;
    // A failed read is reported inside the settings, and the local status, key and counts below
    // are still filled in.
    if (!st) {
        s.SettingsUnavailable = true;
        s.SettingsErrorKind = syncSettingsErrorKind(st.error());
    }
    if (Time retry = engine->AccountSettingsRetryAt(); !retry.IsZero()) s.SettingsRetryAt = retry.UTC().RFC3339();
    SyncStatus status = engine->Status();
    s.AttachmentLimited = status.AttachmentLimited;
    s.Enabled = on;
    s.Syncing = status.Syncing;
    s.Unlocked = engine->HasDEK();
    // Taken from the engine's cache, so opening the settings does not wait for a usage request;
    // without one the numbers keep their defaults.
    if (auto usage = engine->CachedUsage()) {
        s.UsedBytes = usage->UsedBytes;
        s.QuotaBytes = usage->QuotaBytes;
        s.ObjectCount = usage->ObjectCount;
    }
    s.PendingOps = status.PendingOps;
    s.ConflictCount = status.ConflictCount;
    s.LastSyncedAt = status.LastSyncedAt;
    s.LastError = status.LastError;
    return s;
}

Result<bool> SyncService::SyncVaultExists() {
    auto op = syncOperation(seconds(30));
    KYV_TRY(op);
    return (*op)->engine->VaultExists((*op)->ctx);
}

// Only stages the new key's envelopes in the engine; the account is switched on by
// CompleteSyncEnable. A rescue code passed in is used as it is, and an empty one is replaced by a
// new code. Either way the code in use is returned, so the page can show it.
Result<Json> SyncService::PrepareSyncEnable(std::string_view passphrase, std::string_view rescue_code) {
    auto op = syncOperation(seconds(30));
    KYV_TRY(op);
    Engine& engine = *(*op)->engine;
    auto exists = engine.VaultExists((*op)->ctx);
    KYV_TRY(exists);
    if (*exists) return fail(std::string(kVaultExistsText));
    // Trimming serves this test alone: a passphrase of spaces is refused, but the spaces around a
    // real one are kept when the key is wrapped.
    if (Trimmed(passphrase).empty()) return fail(std::string(kEmptyPassphraseText));
    std::string rescue(rescue_code);
    if (rescue.empty()) {
        auto made = NewRescueCode();
        KYV_TRY(made);
        rescue = *made;
    }
    auto material = Enable(passphrase, rescue);
    KYV_TRY(material);
    engine.StageEnvelopes(material->Key, material->PassphraseWrap, material->RescueWrap);
    return Json{{"rescueCode", rescue}};
}

// Saves and deletes a trial entry first, so a credential store that cannot keep a key stops the
// setup before the account is switched on. The trial has a name of its own, so it does not
// overwrite a saved key.
Status SyncService::CompleteSyncEnable() {
    auto op = syncOperation(seconds(30));
    KYV_TRY(op);
    Engine& engine = *(*op)->engine;
    const Context& ctx = (*op)->ctx;
    const std::string probe = std::string(kDEKEntryPrefix) + engine.Scope() + std::string(kProbeSuffix);
    KYV_TRY(opts_.secrets.save(probe, kProbeValue));
    KYV_TRY(opts_.secrets.del(probe));
    KYV_TRY(engine.SetAccountEnabled(ctx, true));
    auto key = engine.api().accountKey(ctx, "POST", "");
    KYV_TRY(key);
    return activateAccountSync(ctx, engine, *key);
}

// Takes the current engine without reconciling, as cancelling should not open a session; with none
// there is nothing to cancel.
void SyncService::CancelSyncSetup() {
    if (auto engine = currentSyncEngine()) engine->CancelSetup();
}

Status SyncService::UnlockSync(std::string_view secret) {
    auto op = syncOperation(seconds(30));
    KYV_TRY(op);
    Engine& engine = *(*op)->engine;
    const Context& ctx = (*op)->ctx;
    auto key = engine.Unlock(ctx, secret);
    KYV_TRY(key);
    if (!key->usable()) return fail(std::string(kInvalidDEKLength));
    KYV_TRY(opts_.secrets.save(std::string(kDEKEntryPrefix) + engine.Scope(), key->Text()));
    // The key the service answers with is the one activated, and activation saves it over the
    // entry written above. If the request fails the engine is left without a key.
    auto held = engine.api().accountKey(ctx, "POST", key->Text());
    if (!held) {
        engine.SetDEK(DEK());
        return fail(held.error());
    }
    return activateAccountSync(ctx, engine, *held);
}

// Changes only the account's switch and leaves the session and the saved key alone. The loop goes
// on ticking, but its passes end once they read the switch as off.
Status SyncService::DisableSync() {
    auto op = syncOperation(seconds(30));
    KYV_TRY(op);
    return (*op)->engine->SetAccountEnabled((*op)->ctx, false);
}

Status SyncService::SyncNow() {
    auto op = syncOperation(seconds(120));
    KYV_TRY(op);
    Engine& engine = *(*op)->engine;
    const Context& ctx = (*op)->ctx;
    auto [on, st] = engine.RefreshAccountSettings(ctx);
    KYV_TRY(st);
    // Sync that is off is reported in the form of a server error with its own code, so a caller
    // can handle it like one that came from the service.
    if (!on) {
        ServerError e;
        e.Code = std::string(kSyncDisabledCode);
        e.Message = std::string(kSyncDisabledText);
        return fail(e.ToError());
    }
    if (!engine.HasDEK()) return fail(std::string(kSyncLocked));
    if (auto synced = engine.Sync(ctx); !synced) {
        utils::Warn("sync failed", {{"error", synced.error().message}});
        return synced;
    }
    emitStatus(engine);
    emitChanged(engine);
    return ok();
}

Status SyncService::ResetSync() {
    auto op = syncOperation(seconds(120));
    KYV_TRY(op);
    KYV_TRY((*op)->engine->Reset((*op)->ctx));
    emitStatus(*(*op)->engine);
    return ok();
}

// The name and the hash must both match the store's row, so the page cannot fetch an object by a
// name that now stands for another image. The result is a data URL with the row's type, for
// example "data:image/png;base64," followed by the bytes.
Result<std::string> SyncService::FetchAttachment(std::string_view filename, std::string_view sha256) {
    auto op = syncOperation(seconds(60));
    KYV_TRY(op);
    Engine& engine = *(*op)->engine;
    auto row = engine.store().AttachmentByFilename(filename);
    if (!row || row->SHA256 != sha256) return fail(std::string(kAttachmentNotAssociated));
    auto got = engine.FetchAttachment((*op)->ctx, filename, row->SHA256);
    KYV_TRY(got);
    return "data:" + row->Mime + ";base64," + Base64Encode(got->Bytes);
}

Result<std::vector<ConflictCopy>> SyncService::SyncConflictCopies() {
    auto op = syncOperation(seconds(10));
    KYV_TRY(op);
    return (*op)->engine->ConflictCopies((*op)->ctx);
}

Status SyncService::RestoreSyncConflict(uint64_t id) {
    auto op = syncOperation(seconds(10));
    KYV_TRY(op);
    KYV_TRY((*op)->engine->RestoreConflict((*op)->ctx, id));
    // The page is told to reload only if the engine reports local changes, so a restore that
    // changed no row sends no event.
    emitChanged(*(*op)->engine);
    return ok();
}

Result<ConflictDetail> SyncService::GetSyncConflict(uint64_t id) {
    auto op = syncOperation(seconds(10));
    KYV_TRY(op);
    return (*op)->engine->ConflictDetails((*op)->ctx, id);
}

Status SyncService::IgnoreSyncConflict(uint64_t id, std::string_view fingerprint) {
    auto op = syncOperation(seconds(10));
    KYV_TRY(op);
    KYV_TRY((*op)->engine->IgnoreConflict((*op)->ctx, id, fingerprint));
    emitChanged(*(*op)->engine);
    return ok();
}

// ---- bindings ----

std::vector<platform::desktop::BoundMethod> SyncMethods(SyncService& s) {
    using platform::desktop::Method;
    using ConflictID = platform::desktop::Named<uint64_t, "a conflict id">;
    // The names are those the page calls. The entries refer to s without owning it, so the service
    // must outlive the list. The methods that take a conflict id go through a lambda, which
    // unwraps the number from its named type.
    return {
        Method("SyncSettingsState", s, &SyncService::SyncSettingsState),
        Method("SyncVaultExists", s, &SyncService::SyncVaultExists),
        Method("PrepareSyncEnable", s, &SyncService::PrepareSyncEnable),
        Method("CompleteSyncEnable", s, &SyncService::CompleteSyncEnable),
        Method("CancelSyncSetup", s, &SyncService::CancelSyncSetup),
        Method("UnlockSync", s, &SyncService::UnlockSync),
        Method("DisableSync", s, &SyncService::DisableSync),
        Method("SyncNow", s, &SyncService::SyncNow),
        Method("ResetSync", s, &SyncService::ResetSync),
        Method("FetchAttachment", s, &SyncService::FetchAttachment),
        Method("SyncConflictCopies", s, &SyncService::SyncConflictCopies),
        Method("RestoreSyncConflict", [&s](const ConflictID& id) { return s.RestoreSyncConflict(id.value); }),
        Method("GetSyncConflict", [&s](const ConflictID& id) { return s.GetSyncConflict(id.value); }),
        Method("IgnoreSyncConflict", [&s](const ConflictID& id, std::string_view fingerprint) {
            return s.IgnoreSyncConflict(id.value, fingerprint);
        }),
    };
}

}  // namespace kyv::todo::pro::sync
