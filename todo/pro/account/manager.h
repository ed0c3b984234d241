#pragma once
// The one holder of the signed-in account: the browser sign-in flow (open, poll, exchange the
// ticket), the session in the credential store under the storage scope, access tokens refreshed
// shortly before they expire or after the service rejects one, the cached profile, the account
// State every subsystem reads, appearance preferences, the account centre link and support
// tickets.
//
// The session and the cached profile are held in memory: read from the credential store and the
// settings rows once (Load, at start), and written through on every change. Reading the account
// (GetState, Current) never touches the credential store, so a slow or locked keyring cannot
// stall a task write that asks whose task it is. Every change of the account is published once to
// the subscribers.
//
// Locks: refreshMu_ before mu_ before stateMu_, subsMu_ before stateMu_; syncMu_ and flowMu_ are
// never held with another lock of the manager; mu_ is never held across a network request (installationInfo
// aside, which only touches the settings rows); stateMu_ is never held across any input or output;
// subscribers are called with no lock of the manager held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "todo/pro/account/client.h"

namespace kyv::todo::pro::account {

inline constexpr std::string_view kBrowserLoginCancelled = "browser login cancelled";
inline constexpr std::string_view kBrowserLoginCancelledCode = "browser_login_cancelled";
Error ErrBrowserLoginCancelled();
bool IsBrowserLoginCancelled(const Error& e);

inline constexpr std::string_view kSessionEntry = "pro-account-token";
inline constexpr std::string_view kNotLoggedIn = "not logged in";
inline constexpr std::string_view kAccountChanged = "account changed";
inline constexpr std::string_view kSessionExpiredText = "登录已失效，请重新登录";
inline constexpr std::string_view kSessionMovedText = "登录状态已变化，请重试";
// How long before its expiry an access token is refreshed.
inline constexpr std::chrono::seconds kRefreshMargin{60};
// How old the cached profile may grow before EnsureFresh renews it.
inline constexpr std::chrono::seconds kProfileMaxAge{3600};

struct Appearance {
    std::string Theme, Language;
    Json ToJson() const;
    static Result<Appearance> FromJson(const Json& j);
};
struct AppearanceResult {
    std::string Theme, Language;
    bool Online = false;
    Json ToJson() const;
};

// The account as every subsystem and the page see it.
struct State {
    std::string Environment, UserID;
    bool LoggedIn = false;
    std::string Email, AvatarURL, DisplayName, DeviceID;
    Json ToJson() const;
    bool operator==(const State&) const = default;
};

// The account as the manager holds it: its State and the data scope its records belong to ("" when
// nobody is signed in or the user id is not known yet).
struct Account {
    State state;
    std::string scope;
    bool operator==(const Account&) const = default;
};

// Told of the account's changes, on the thread that makes the change. In the program the one
// subscriber is account::Followers, which passes each change on to the subsystems in order.
class Subscriber {
public:
    virtual ~Subscriber() = default;
    // A sign-in is about to start, or a sign-out: work bound to the current account ends here.
    virtual void AccountChanging() {}
    // The account held in memory changed (the start's load, a sign-in, a sign-out, a new profile).
    virtual void AccountChanged(const Account& now) { (void)now; }
};

// The cached profile (JSON in the settings row "account.profile.<storage scope>").
struct cachedProfile {
    Time FetchedAt;
    std::optional<Profile> Prof;
    std::string DeviceID;
    Json ToJson() const;
    static std::optional<cachedProfile> FromRow(std::string_view row);
};

// The stored session (JSON in the credential entry "pro-account-token.<storage scope>").
struct session {
    std::string AccessToken;
    Time AccessExpiresAt;
    std::string RefreshToken, DeviceID, Email;
    Json ToJson() const;
    static std::optional<session> FromStored(std::string_view text);
};

// The credential store operations the manager goes through (the application's keyring by default).
struct SecretOps {
    std::function<Status(std::string_view entry, std::string_view value)> save;
    std::function<Result<std::string>(std::string_view entry)> get;
    std::function<Status(std::string_view entry)> del;
};
SecretOps DefaultSecretOps();

// The sign-in poll's schedule. Tests scale it down and watch it through `trace`.
struct FlowTiming {
    std::chrono::nanoseconds poll = std::chrono::seconds(2);        // between polls, and the first back-off step
    std::chrono::nanoseconds max_backoff = std::chrono::seconds(8);  // the back-off's ceiling
    std::chrono::nanoseconds resume_gap = std::chrono::seconds(1);   // a resumed poll comes this long after the last start
    struct Event {
        enum Kind { Poll, Timer } kind;
        std::chrono::steady_clock::time_point at;        // a poll's start, or when the timer was set
        std::chrono::steady_clock::time_point deadline;  // when the timer fires (Timer only)
    };
    std::function<void(const Event&)> trace;
};

class Manager : public std::enable_shared_from_this<Manager> {
public:
    struct Options {
        std::shared_ptr<KV> kv;                // the settings rows; may come later through SetKV
        SecretOps secrets = DefaultSecretOps();
        Clock* clock = &SystemClock::instance();
        std::string channel;                   // "" = the build's channel
        FlowTiming timing;
    };
    // The manager of `environment` with the account address override (KYV_ACCOUNT_BASE_URL).
    static std::shared_ptr<Manager> NewManagerForEnvironment(std::string_view override_url, std::string_view environment,
                                                             Options opts);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Binds the settings rows when they become available after the manager was made.
    void SetKV(std::shared_ptr<KV> kv);

    // Reads the stored session and cached profile into memory: the one read of the credential
    // store, at start. A store that cannot be read leaves nobody signed in (its error is returned).
    Status Load();
    // The account held in memory.
    Account Current();
    // Subscribers are told of every change from here on. Unsubscribe returns once no call into a
    // subscriber is under way; a subscriber must not call it from within one of its calls.
    void Subscribe(Subscriber* s);
    void Unsubscribe(Subscriber* s);
    // The client; its transport may be replaced before first use (the shared transport).
    Client& client() { return client_; }
    const std::string& scope() const { return scope_; }

    // The sign-in address; `flow` (when given) receives the flow's number for WaitBrowserLogin.
    Result<std::string> StartBrowserLogin(const Context& ctx, std::string_view device_name, uint64_t* flow = nullptr);
    // Polls the current flow; given a flow number, only that flow (a later one counts as cancelling it).
    Result<State> WaitBrowserLogin(const Context& ctx, std::optional<uint64_t> flow = std::nullopt);
    void CancelBrowserLogin();
    void ResumeBrowserLogin();
    Status Logout();
    Status SyncNow(const Context& ctx);
    std::pair<State, Status> RefreshNow(const Context& ctx);
    void EnsureFresh(const Context& ctx);
    State GetState();
    Result<std::string> AccessToken(const Context& ctx);
    Result<std::string> RefreshRejectedAccessToken(const Context& ctx);
    Result<AppearanceResult> AppearancePreference(const Context& ctx, std::string_view device_id,
                                                  const std::optional<Appearance>& update);
    Result<std::string> AccountCenterURL(const Context& ctx, std::string_view destination);
    Result<std::string> CreateSupportTicket(const Context& ctx, const Json& fields);

    // How many callers wait for a running profile refresh (tests watch the sharing with it).
    int profileRefreshWaiters();

    // The settings key of the cached profile of this storage scope.
    std::string profileKey() const { return "account.profile." + scope_; }
    std::string sessionEntry() const { return std::string(kSessionEntry) + "." + scope_; }

private:
    struct browserFlow;
    struct flight;
    Manager(Client client, std::string scope, Options opts);

    bool sameFlow(const std::shared_ptr<browserFlow>& f);
    // The memory's session and profile; publish() tells the subscribers when the account changed.
    std::optional<session> currentSession();
    std::optional<cachedProfile> currentProfile();
    void setSession(std::optional<session> s);
    void setProfile(std::optional<cachedProfile> c);
    // Both at once: no reader sees the session without the profile that came with it.
    void setAccount(session s, cachedProfile c);
    void publish();
    void announceChanging();
    Result<State> finishBrowserLogin(const Context& ctx, const std::shared_ptr<browserFlow>& f, std::string_view ticket);
    Result<State> exchangeFlowTicket(const Context& ctx, const std::shared_ptr<browserFlow>& f, std::string_view ticket);
    Status clearSessionLocked() KYV_REQUIRES(mu_);
    Status saveSession(const session& s);  // the credential store only
    Status persistSession(const session& s);
    Result<std::string> usableToken(const Context& ctx, const std::optional<session>& expected, bool force);
    Result<std::string> refreshAfterUnauthorized(const Context& ctx);
    Status refreshProfile(const Context& ctx, const session& s, uint64_t generation);

    kyv::Mutex mu_ KYV_ACQUIRED_BEFORE(stateMu_);
    kyv::Mutex refreshMu_ KYV_ACQUIRED_BEFORE(mu_);
    kyv::Mutex syncMu_;
    std::condition_variable syncCv_;
    std::shared_ptr<flight> syncFlight_ KYV_GUARDED_BY(syncMu_);
    std::string scope_;
    uint64_t sessionGeneration_ KYV_GUARDED_BY(mu_) = 0;
    Client client_;
    std::shared_ptr<KV> kv_ KYV_GUARDED_BY(mu_);
    Clock* now_;
    kyv::Mutex flowMu_;
    std::condition_variable flowCv_;
    std::shared_ptr<browserFlow> flow_ KYV_GUARDED_BY(flowMu_);
    uint64_t flows_ KYV_GUARDED_BY(flowMu_) = 0;  // flows started so far
    SecretOps secrets_;
    std::string channel_;
    FlowTiming timing_;

    kyv::Mutex stateMu_;  // over the memory below
    std::optional<session> session_ KYV_GUARDED_BY(stateMu_);
    std::optional<cachedProfile> profile_ KYV_GUARDED_BY(stateMu_);
    Account account_ KYV_GUARDED_BY(stateMu_);  // made of the two above

    kyv::Mutex subsMu_ KYV_ACQUIRED_BEFORE(stateMu_);  // over the subscribers and the publishing state
    std::condition_variable subsCv_;
    std::vector<Subscriber*> subscribers_ KYV_GUARDED_BY(subsMu_);
    int calling_ KYV_GUARDED_BY(subsMu_) = 0;  // calls into subscribers under way
    Account published_ KYV_GUARDED_BY(subsMu_);
    bool publishing_ KYV_GUARDED_BY(subsMu_) = false, republish_ KYV_GUARDED_BY(subsMu_) = false;
};

// The data scope of an account: hex SHA-256 of environment, NUL, base URL, NUL, user id; "" when
// the base URL is refused (empty).
std::string dataScopeFor(std::string_view environment, std::string_view base_url, std::string_view user_id);
// The same for this build's environment and account address.
std::string accountDataScope(std::string_view user_id);

// The portal link's fragment: the form encoding of the three keys in alphabetical order.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& sorted_pairs);
// The pairs of a form-encoded query in their order; a pair that does not decode is dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

}  // namespace kyv::todo::pro::account
