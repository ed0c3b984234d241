#pragma once
// The account bridge: the page's side of the account. The sign-in, sign-out, refresh and
// preference methods of the page over the account manager, the "pro:state:changed" and
// "pro:login:done" events, the start's reading of the account and the access tokens of model
// requests.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/desktop/binding.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/corehost/keys.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/lifecycle.h"
#include "todo/pro/service/service.h"
#include "todo/pro/service/tasks.h"

namespace kyv::todo::pro::account {

inline constexpr std::string_view kStateChangedEvent = "pro:state:changed";
inline constexpr std::string_view kLoginDoneEvent = "pro:login:done";
using corehost::kRefreshKey;

// The sign-in address with "lang" set (keys re-encoded in alphabetical order). Only https, or
// http to a loopback host in the sandbox environment.
Result<std::string> loginURLWithLanguage(std::string_view address, std::string_view language,
                                         std::string_view environment);
// The extension's settings rows as the account manager's.
class StoreKV final : public KV {
public:
    explicit StoreKV(std::shared_ptr<store::Store> st) : st_(std::move(st)) {}
    Result<std::string> GetSetting(std::string_view key) override { return st_->settings.GetSetting(key); }
    Status SetSetting(std::string_view key, std::string_view value) override { return st_->settings.SetSetting(key, value); }

private:
    std::shared_ptr<store::Store> st_;
};

// The manager of the build environment (KYV_ACCOUNT_BASE_URL applies) over the shared transport.
std::shared_ptr<Manager> NewBuildManager(Manager::Options opts, std::shared_ptr<network::Transport> transport);

// How the bridge reaches the outside; tests replace them.
struct BridgeOptions {
    // Opens an address in the system browser (xdg-open when unset).
    std::function<Status(std::string_view url)> openBrowser;
    std::chrono::nanoseconds loginOpenLimit = std::chrono::seconds(15);
    std::chrono::nanoseconds loginWaitLimit = std::chrono::seconds(660);
    // How long Start waits for the credential store before it goes on signed out.
    std::chrono::nanoseconds loadWait = std::chrono::seconds(3);
};

class Bridge final : public Lifecycle {
public:
    using Options = BridgeOptions;
    // The facilities' service and accounts outlive the bridge.
    explicit Bridge(const Facilities& f, Options opts = {});
    ~Bridge() override;
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Start-up hook: reads the account from the credential store on a task of its own, waiting for
    // it at most `wait` (a slow or locked keyring must not hold up the start), then refreshes the
    // profile and tells the page. Whatever arrives later is published then.
    void Start(std::chrono::nanoseconds wait);
    Status Start() override {
        Start(opts_.loadWait);
        return ok();
    }
    // Shutdown hook: cancels the background tasks and returns once they have ended.
    void StopTasks();
    void Stop() override { StopTasks(); }

    Manager& manager() { return *accounts_; }
    State AccountState();
    // Tells the page the account's state.
    void emitState();
    Result<std::string> currentAccessToken(const Context& ctx);
    // Background refresh of the account (30 s), then the state to the page.
    void StartAccountSync();
    Status BrowserLogin(std::string_view language);
    void ResumeBrowserLogin();
    Status Logout();
    Result<State> RefreshAccount();
    Result<AppearanceResult> GetAppearancePreference(std::string_view device_id);
    Result<AppearanceResult> SaveAppearancePreference(std::string_view device_id, const Appearance& a);
    Status OpenAccountCenter();
    Status OpenAppleAccountDeletion();

private:
    void refreshAndTell(const Context& life);
    void waitBrowserLogin(uint64_t flow);
    Status openAccountDestination(std::string_view destination);
    Status openInBrowser(std::string_view url);

    service::ProService& svc_;
    std::shared_ptr<Manager> accounts_;
    Options opts_;
    service::BackgroundTasks tasks_;  // last: the tasks end before the fields above go
};

// The bridge's bound methods; `b` must outlive them.
std::vector<platform::desktop::BoundMethod> AccountMethods(Bridge& b);

}  // namespace kyv::todo::pro::account
