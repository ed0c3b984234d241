// The account bridge: the process's account manager over the extension's store and the shared
// transport as the page sees it.
#include "todo/pro/account/bridge.h"

#include <unistd.h>

#include <algorithm>
#include <any>
#include <climits>
#include <future>

#include "platform/desktop/bind.h"
#include "platform/shell/shell.h"
#include "todo/release/release.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::account {

namespace {

// The computer's host name, or "KYV Zido" when it cannot be read.
std::string deviceLabel() {
    // The buffer starts zeroed and gethostname is given one byte less, so the name stays
    // terminated even if it is cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "KYV Zido";
    return name;
}

// Compares the exact text, so other 127.x addresses do not count as this machine.
bool Loopback(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

}  // namespace

// The user types a password on that page: plain http only to this machine, and only for tests.
Result<std::string> loginURLWithLanguage(std::string_view address, std::string_view language,
                                         std::string_view environment) {
    if (language != "zh" && language != "en") return fail("unsupported login language");
    auto p = network::ParseURL(address);
    bool secure = p && (p->scheme == "https" || (p->scheme == "http" && environment == "sandbox" && Loopback(p->host)));
    // `!p` comes first because the later tests read the parsed address. A user part in the address
    // is refused with the same code as the other faults.
    if (!p || p->host.empty() || p->user || !secure) return fail(Coded("ACCOUNT_ENDPOINT_INVALID"));
    std::string_view rest = address;
    std::string fragment;
    // The fragment is cut off before the query is looked for, since a '?' after '#' belongs to the
    // fragment.
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = std::string(rest.substr(hash));
        rest = rest.substr(0, hash);
    }
    std::string query;
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    auto pairs = ParseQuery(query);
    // Drops every "lang" already there, so the address ends up with exactly one.
    std::erase_if(pairs, [](const auto& kv) { return kv.first == "lang"; });
    pairs.emplace_back("lang", std::string(language));
    // For "en", ?z=1&lang=zh&a=2#top becomes ?a=2&lang=en&z=1#top. The stable sort keeps repeated
    // keys in their given order, which may matter to the receiver.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return std::string(rest) + "?" + FormEncode(pairs) + fragment;
}

std::shared_ptr<Manager> NewBuildManager(Manager::Options opts, std::shared_ptr<network::Transport> transport) {
    auto m = Manager::NewManagerForEnvironment(AccountOverride(), release::Build().environment, std::move(opts));
    // The shared transport, with the client's own limit and redirect refusal.
    m->client().HTTP.SetTransport(std::move(transport));
    return m;
}

Bridge::Bridge(const Facilities& f, Options opts) : svc_(*f.service), accounts_(f.accounts), opts_(std::move(opts)) {}

// Also runs after an earlier Stop, so StopTasks has to bear a second call.
Bridge::~Bridge() { StopTasks(); }

void Bridge::StopTasks() {
    // Cancels the sign-in before waiting for the tasks, so that one inside WaitBrowserLogin is not
    // left to run to its own long limit.
    accounts_->CancelBrowserLogin();
    tasks_.Stop();
}

void Bridge::Start(std::chrono::nanoseconds wait) {
    // Shared with the task because Start may give up waiting and return before the promise is set;
    // a plain local would be gone by then.
    auto loaded = std::make_shared<std::promise<void>>();
    auto done = loaded->get_future();
    tasks_.Spawn([this, loaded](const Context& life) {
        // A failed load is only logged: the promise is still set and the refresh still runs, so
        // the page gets a state either way.
        if (auto st = accounts_->Load(); !st) utils::Error("account could not be read: ", st.error());
        // Set before the refresh, so `wait` covers the reading of the account only and not the up
        // to 30 seconds after it.
        loaded->set_value();
        refreshAndTell(life);
    });
    (void)done.wait_for(wait);
}

State Bridge::AccountState() { return accounts_->GetState(); }

void Bridge::emitState() { svc_.Emit(kStateChangedEvent, accounts_->GetState().ToJson()); }

void Bridge::refreshAndTell(const Context& life) {
    Context ctx = Context::WithTimeout(life, std::chrono::seconds(30));
    // The outcome is not looked at here; the page is sent whatever state the manager holds
    // afterwards.
    accounts_->EnsureFresh(ctx);
    emitState();
}

void Bridge::StartAccountSync() {
    tasks_.Spawn([this](const Context& life) { refreshAndTell(life); });
}

Status Bridge::openInBrowser(std::string_view url) {
    return opts_.openBrowser ? opts_.openBrowser(url) : platform::shell::OpenURL(url);
}

Status Bridge::BrowserLogin(std::string_view language) {
    // Checked before a flow is started, so a bad language leaves nothing to cancel.
    if (language != "zh" && language != "en") return fail("unsupported login language");
    // This limit covers only the opening of the sign-in; waitBrowserLogin sets its own, longer
    // one.
    Context ctx = Context::WithTimeout(tasks_.life(), opts_.loginOpenLimit);
    uint64_t flow = 0;
    auto address = accounts_->StartBrowserLogin(ctx, deviceLabel(), &flow);
    if (!address) {
        // Running out of the opening limit gets a code of its own; other failures pass through
        // unchanged.
        if (auto e = ctx.err(); e && e->message == kDeadlineExceeded) return fail(Coded("LOGIN_OPEN_TIMEOUT"));
        return fail(address.error());
    }
    auto url = loginURLWithLanguage(*address, language, release::Build().environment);
    if (!url) {
        // A flow exists from StartBrowserLogin on, so each failing exit below must cancel it or it
        // would stay pending with no task waiting.
        accounts_->CancelBrowserLogin();
        return fail(url.error());
    }
    // With no service attached the browser is not opened, but the wait is still started.
    if (svc_.attached()) {
        if (auto st = openInBrowser(*url); !st) {
            accounts_->CancelBrowserLogin();
            return st;
        }
    }
    // Returns to the page at once; the outcome arrives later as kLoginDoneEvent. `flow` is
    // captured by value because this call is over by then.
    tasks_.Spawn([this, flow](const Context&) { waitBrowserLogin(flow); });
    return ok();
}

// Waits for this sign-in's own flow only: a task that starts late never takes up a newer flow,
// nor reports on one that another wait has already finished.
void Bridge::waitBrowserLogin(uint64_t flow) {
    // Taken before the wait, so that a cancelled flow can tell whether the account changed
    // meanwhile.
    State before = accounts_->GetState();
    Context ctx = Context::WithTimeout(tasks_.life(), opts_.loginWaitLimit);
    auto got = accounts_->WaitBrowserLogin(ctx, flow);
    // A cancelled flow sends no login-done event, only a state event if the state differs.
    if (!got && IsBrowserLoginCancelled(got.error())) {
        // A flow replaced after its ticket was exchanged may still have stored a session: the
        // page must not go on with the old account unawares.
        if (accounts_->GetState() != before) emitState();
        return;
    }
    // The page receives {"ok":true}, or {"ok":false,"error":...}; "error" is present only on
    // failure. This event goes out before the new state.
    Json done{{"ok", got.has_value()}};
    if (!got) done["error"] = got.error().message;
    svc_.Emit(kLoginDoneEvent, std::move(done));
    emitState();
}

void Bridge::ResumeBrowserLogin() {
    accounts_->ResumeBrowserLogin();
    emitState();
}

Status Bridge::Logout() {
    Status st = accounts_->Logout();
    // Sent on failure too, so the page shows what the manager really holds after the attempt.
    emitState();
    return st;
}

Result<State> Bridge::RefreshAccount() {
    Context ctx = Context::WithTimeout(tasks_.life(), std::chrono::seconds(30));
    auto [state, err] = accounts_->RefreshNow(ctx);
    emitState();
    // `err` is a status, so `!err` means the refresh failed. The page has already been sent the
    // state; the caller gets the error instead of it.
    if (!err) return fail(err.error());
    return state;
}

Result<AppearanceResult> Bridge::GetAppearancePreference(std::string_view device_id) {
    Context ctx = Context::WithTimeout(tasks_.life(), std::chrono::seconds(12));
    // Reading and saving share one manager call: nullopt passes no new value, while
    // SaveAppearancePreference passes one.
    return accounts_->AppearancePreference(ctx, device_id, std::nullopt);
}

Result<AppearanceResult> Bridge::SaveAppearancePreference(std::string_view device_id, const Appearance& a) {
    Context ctx = Context::WithTimeout(tasks_.life(), std::chrono::seconds(12));
    return accounts_->AppearancePreference(ctx, device_id, a);
}

Status Bridge::openAccountDestination(std::string_view destination) {
    Context ctx = Context::WithTimeout(tasks_.life(), std::chrono::seconds(20));
    auto url = accounts_->AccountCenterURL(ctx, destination);
    if (!url) return fail(url.error());
    // Unlike BrowserLogin, this is an error without an attached service, since opening the address
    // is all there is to do.
    if (!svc_.attached()) return fail("无法打开账户中心");
    return openInBrowser(*url);
}

Status Bridge::OpenAccountCenter() { return openAccountDestination("/"); }

Status Bridge::OpenAppleAccountDeletion() { return fail(Coded("APPLE_STORE_UNAVAILABLE")); }

Result<std::string> Bridge::currentAccessToken(const Context& ctx) {
    int64_t attempt = 0;
    // A missing value, or one not stored as exactly int64_t, leaves the attempt at 0.
    if (const std::any* v = ctx.value(std::string(kRefreshKey)))
        if (const int64_t* n = std::any_cast<int64_t>(v)) attempt = *n;
    // Attempts 0 and 1 use the ordinary token; from 2 on the token counts as rejected and a
    // refresh is asked for.
    auto token = attempt < 2 ? accounts_->AccessToken(ctx) : accounts_->RefreshRejectedAccessToken(ctx);
    // Tells the page only if the failure left the account signed out; a failure while still signed
    // in goes to the caller alone.
    if (!token && !accounts_->GetState().LoggedIn) emitState();
    return token;
}

std::vector<platform::desktop::BoundMethod> AccountMethods(Bridge& b) {
    using platform::desktop::Form;
    using platform::desktop::Method;
    // GetState and AccountState are two names for the same method.
    return {
        Method("GetState", b, &Bridge::AccountState),
        Method("AccountState", b, &Bridge::AccountState),
        Method("BrowserLogin", b, &Bridge::BrowserLogin),
        Method("ResumeBrowserLogin", b, &Bridge::ResumeBrowserLogin),
        Method("Logout", b, &Bridge::Logout),
        Method("RefreshAccount", b, &Bridge::RefreshAccount),
        Method("StartAccountSync", b, &Bridge::StartAccountSync),
        Method("GetAppearancePreference", b, &Bridge::GetAppearancePreference),
        Method("SaveAppearancePreference", [&b](std::string_view device, const Form<Appearance>& a) {
            // The form wrapper is taken off here because the bridge method expects a plain
            // Appearance. `b` is held by reference.
            return b.SaveAppearancePreference(device, a.value);
        }),
        Method("OpenAccountCenter", b, &Bridge::OpenAccountCenter),
        Method("OpenAppleAccountDeletion", b, &Bridge::OpenAppleAccountDeletion),
    };
}

}  // namespace kyv::todo::pro::account
