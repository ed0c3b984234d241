// The account side of ProService: the one account manager of the process over the extension's
// store and the shared transport, the sign-in, sign-out, refresh and preference methods of the
// page, the "pro:state:changed" and "pro:login:done" events, the data scope and access tokens.
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "common/crypto.h"
#include "platform/shell/shell.h"
#include "todo/pro/service/service.h"
#include "todo/release/release.h"

namespace kyv::todo::pro::service {

namespace {

// The extension's store as the account manager's settings rows.
class StoreKV final : public account::KV {
public:
    explicit StoreKV(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}
    Result<std::string> GetSetting(std::string_view key) override { return st_->GetSetting(key); }
    Status SetSetting(std::string_view key, std::string_view value) override { return st_->SetSetting(key, value); }

private:
    std::shared_ptr<store::Store> st_;
};

const char* AccountOverride() {
    const char* env = std::getenv("KYV_ACCOUNT_BASE_URL");
    return env ? env : "";
}

// The computer's host name, or "KYV Zido" when it cannot be read.
std::string deviceLabel() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "KYV Zido";
    return name;
}

bool Loopback(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

}  // namespace

std::string initialAccountBaseURL() { return accountBaseURL(); }

std::string accountBaseURL() {
    auto url = account::EnvironmentBaseURL(release::Build().environment, AccountOverride());
    return url ? *url : std::string();
}

std::string dataScopeFor(std::string_view environment, std::string_view base_url, std::string_view key) {
    if (base_url.empty()) return "";
    std::string material(environment);
    material.push_back('\0');
    material += base_url;
    material.push_back('\0');
    material += key;
    return Sha256Hex(material);
}

std::string accountDataScope(std::string_view key) {
    return dataScopeFor(release::Build().environment, accountBaseURL(), key);
}

// The user types a password on that page: plain http only to this machine, and only for tests.
Result<std::string> loginURLWithLanguage(std::string_view address, std::string_view language,
                                         std::string_view environment) {
    if (language != "zh" && language != "en") return fail("unsupported login language");
    auto p = network::ParseURL(address);
    bool secure = p && (p->scheme == "https" || (p->scheme == "http" && environment == "sandbox" && Loopback(p->host)));
    if (!p || p->host.empty() || p->user || !secure) return fail("ACCOUNT_ENDPOINT_INVALID");
    std::string_view rest = address;
    std::string fragment;
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = std::string(rest.substr(hash));
        rest = rest.substr(0, hash);
    }
    std::string query;
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    auto pairs = account::ParseQuery(query);
    std::erase_if(pairs, [](const auto& kv) { return kv.first == "lang"; });
    pairs.emplace_back("lang", std::string(language));
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return std::string(rest) + "?" + account::FormEncode(pairs) + fragment;
}

void ProService::SetAccountHooks(AccountHooks hooks) {
    std::lock_guard lk(accountMu_);
    hooks_ = std::move(hooks);
}

std::shared_ptr<account::Manager> ProService::manager() {
    std::lock_guard lk(accountMu_);
    if (accountManager_) return accountManager_;
    auto opts = hooks_.manager;
    if (auto st = Store()) opts.kv = std::make_shared<StoreKV>(st);
    accountManager_ = account::Manager::NewManagerForEnvironment(AccountOverride(), release::Build().environment, opts);
    accountBase_ = accountBaseURL();
    // The shared transport, with the client's own limit and redirect refusal.
    account::Client& c = accountManager_->client();
    c.HTTP.SetTransport(networkTransport());
    return accountManager_;
}

void ProService::bindAccountStore(const std::shared_ptr<store::Store>& st) {
    std::shared_ptr<account::Manager> m;
    {
        std::lock_guard lk(accountMu_);
        m = accountManager_;
    }
    if (m && st) m->SetKV(std::make_shared<StoreKV>(st));
}

account::State ProService::accountState() {
    std::shared_ptr<account::Manager> m;
    {
        std::lock_guard lk(accountMu_);
        m = accountManager_;
    }
    return m ? m->GetState() : account::State{};
}

void ProService::emitState() {
    if (Store()) (void)reconcileSync();
    emitEvent(kStateChangedEvent, accountState().ToJson());
}

void ProService::StartAccountSync() {
    spawn([this](const Context& life) {
        Context ctx = Context::WithTimeout(life, std::chrono::seconds(30));
        manager()->EnsureFresh(ctx);
        emitState();
    });
}

Status ProService::openInBrowser(std::string_view url) {
    std::function<Status(std::string_view)> open;
    {
        std::lock_guard lk(accountMu_);
        open = hooks_.openBrowser;
    }
    return open ? open(url) : platform::shell::OpenURL(url);
}

Status ProService::BrowserLogin(std::string_view language) {
    if (language != "zh" && language != "en") return fail("unsupported login language");
    std::chrono::nanoseconds limit;
    {
        std::lock_guard lk(accountMu_);
        limit = hooks_.loginOpenLimit;
    }
    Context ctx = Context::WithTimeout(life_, limit);
    closeCoreRuntime();
    auto m = manager();
    uint64_t flow = 0;
    auto address = m->StartBrowserLogin(ctx, deviceLabel(), &flow);
    if (!address) {
        if (auto e = ctx.err(); e && e->message == kDeadlineExceeded) return fail("LOGIN_OPEN_TIMEOUT");
        return fail(address.error());
    }
    auto url = loginURLWithLanguage(*address, language, release::Build().environment);
    if (!url) {
        m->CancelBrowserLogin();
        return fail(url.error());
    }
    bool attached;
    {
        std::lock_guard lk(mu_);
        attached = app_ != nullptr;
    }
    if (attached) {
        if (auto st = openInBrowser(*url); !st) {
            m->CancelBrowserLogin();
            return st;
        }
    }
    spawn([this, flow](const Context&) { waitBrowserLogin(flow); });
    return ok();
}

// Waits for this sign-in's own flow only: a task that starts late never takes up a newer flow,
// nor reports on one that another wait has already finished.
void ProService::waitBrowserLogin(uint64_t flow) {
    std::chrono::nanoseconds limit;
    {
        std::lock_guard lk(accountMu_);
        limit = hooks_.loginWaitLimit;
    }
    auto m = manager();
    account::State before = m->GetState();
    Context ctx = Context::WithTimeout(life_, limit);
    auto got = m->WaitBrowserLogin(ctx, flow);
    if (!got && account::IsBrowserLoginCancelled(got.error())) {
        // A flow replaced after its ticket was exchanged may still have stored a session: the
        // page (and sync) must not go on with the old account unawares.
        if (m->GetState() != before) emitState();
        return;
    }
    Json done{{"ok", got.has_value()}};
    if (!got) done["error"] = got.error().message;
    emitEvent(kLoginDoneEvent, std::move(done));
    emitState();
}

void ProService::ResumeBrowserLogin() {
    manager()->ResumeBrowserLogin();
    emitState();
}

Status ProService::Logout() {
    closeCoreRuntime();
    Status st = manager()->Logout();
    emitState();
    return st;
}

Result<account::State> ProService::RefreshAccount() {
    Context ctx = Context::WithTimeout(life_, std::chrono::seconds(30));
    auto [state, err] = manager()->RefreshNow(ctx);
    emitState();
    if (!err) return fail(err.error());
    return state;
}

Result<account::AppearanceResult> ProService::GetAppearancePreference(std::string_view device_id) {
    Context ctx = Context::WithTimeout(life_, std::chrono::seconds(12));
    return manager()->AppearancePreference(ctx, device_id, std::nullopt);
}

Result<account::AppearanceResult> ProService::SaveAppearancePreference(std::string_view device_id,
                                                                       const account::Appearance& a) {
    Context ctx = Context::WithTimeout(life_, std::chrono::seconds(12));
    return manager()->AppearancePreference(ctx, device_id, a);
}

Status ProService::openAccountDestination(std::string_view destination) {
    Context ctx = Context::WithTimeout(life_, std::chrono::seconds(20));
    auto url = manager()->AccountCenterURL(ctx, destination);
    if (!url) return fail(url.error());
    bool attached;
    {
        std::lock_guard lk(mu_);
        attached = app_ != nullptr;
    }
    if (!attached) return fail("无法打开账户中心");
    return openInBrowser(*url);
}

Status ProService::OpenAccountCenter() { return openAccountDestination("/"); }

Status ProService::OpenAppleAccountDeletion() { return fail("APPLE_STORE_UNAVAILABLE"); }

Result<std::string> ProService::currentAccessToken(const Context& ctx) {
    int64_t attempt = 0;
    if (const std::any* v = ctx.value(std::string(kRefreshKey)))
        if (const int64_t* n = std::any_cast<int64_t>(v)) attempt = *n;
    auto m = manager();
    auto token = attempt < 2 ? m->AccessToken(ctx) : m->RefreshRejectedAccessToken(ctx);
    if (!token && !m->GetState().LoggedIn) emitState();
    return token;
}

void ProService::bindAccount(platform::desktop::BoundService& s) {
    using platform::desktop::Args;
    auto state = [this](const Args&) -> Result<Json> { return accountState().ToJson(); };
    s.methods.push_back({"GetState", state});
    s.methods.push_back({"AccountState", state});
    s.methods.push_back({"BrowserLogin", [this](const Args& a) -> Result<Json> {
                             auto lang = a.String(0);
                             if (!lang) return fail(lang.error());
                             if (auto st = BrowserLogin(*lang); !st) return fail(st.error());
                             return nullptr;
                         }});
    s.methods.push_back({"ResumeBrowserLogin", [this](const Args&) -> Result<Json> {
                             ResumeBrowserLogin();
                             return nullptr;
                         }});
    s.methods.push_back({"Logout", [this](const Args&) -> Result<Json> {
                             if (auto st = Logout(); !st) return fail(st.error());
                             return nullptr;
                         }});
    s.methods.push_back({"RefreshAccount", [this](const Args&) -> Result<Json> {
                             auto st = RefreshAccount();
                             if (!st) return fail(st.error());
                             return st->ToJson();
                         }});
    s.methods.push_back({"StartAccountSync", [this](const Args&) -> Result<Json> {
                             StartAccountSync();
                             return nullptr;
                         }});
    s.methods.push_back({"GetAppearancePreference", [this](const Args& a) -> Result<Json> {
                             auto device = a.String(0);
                             if (!device) return fail(device.error());
                             auto r = GetAppearancePreference(*device);
                             if (!r) return fail(r.error());
                             return r->ToJson();
                         }});
    s.methods.push_back({"SaveAppearancePreference", [this](const Args& a) -> Result<Json> {
                             auto device = a.String(0);
                             if (!device) return fail(device.error());
                             auto v = a.Value(1);
                             if (!v) return fail(v.error());
                             auto ap = account::Appearance::FromJson(v->is_null() ? Json::object() : *v);
                             if (!ap) return fail(wrap("argument 1", ap.error()));
                             auto r = SaveAppearancePreference(*device, *ap);
                             if (!r) return fail(r.error());
                             return r->ToJson();
                         }});
    s.methods.push_back({"OpenAccountCenter", [this](const Args&) -> Result<Json> {
                             if (auto st = OpenAccountCenter(); !st) return fail(st.error());
                             return nullptr;
                         }});
    s.methods.push_back({"OpenAppleAccountDeletion", [this](const Args&) -> Result<Json> {
                             if (auto st = OpenAppleAccountDeletion(); !st) return fail(st.error());
                             return nullptr;
                         }});
}

}  // namespace kyv::todo::pro::service
