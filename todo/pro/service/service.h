#pragma once
// ProService: the one service object of the extension, bound to the page (by numeric method id).
// Its shell: readiness, the event emitter to the page, the proxy settings, the one shared HTTP
// transport with its failure reporter and the clients that refuse redirects, and the small bound
// methods Ping, the network settings and CreateTodo. Account, sync, focus timer and assistant
// features add their fields and methods here in their own files.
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

#include "common/error.h"
#include "common/json.h"
#include "platform/desktop/application.h"
#include "platform/desktop/binding.h"
#include "todo/controller/controller.h"
#include "todo/db/db.h"
#include "todo/model/model.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/corehost/keys.h"
#include "todo/pro/network/network.h"
#include "todo/pro/service/focus.h"
#include "todo/pro/store/store.h"

namespace kyv::todo::pro::service {

inline constexpr std::string_view kQualifiedType = "taskdeck-pro/pro/service.ProService";
inline constexpr std::string_view kNotInitialized = "pro service is not initialized";
inline constexpr std::string_view kRedirectsRejected = "KYV service redirects are rejected";
inline constexpr std::string_view kNetworkConfigUnreadable = "网络配置读取失败，请重新保存网络设置";

// Package start-up values used by the launch statistic and the task identity migration.
inline constexpr std::string_view kReleaseVersionPattern =
    R"(^(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})\.(0|[1-9][0-9]{0,3})(-(beta|dev|rc)(\.(0|[1-9][0-9]{0,7})){0,2})?$)";
inline constexpr std::string_view kLegacyTaskIdentityPattern = R"(^kyv-ai-([0-9a-f]{64})$)";
// The account service's base URL of the build environment with KYV_ACCOUNT_BASE_URL, "" when refused.
std::string initialAccountBaseURL();
std::string accountBaseURL();
// The per-account data scope: hex SHA-256 of environment, NUL, base URL, NUL, key; "" when the
// base URL is refused. Callers pass the signed-in account's user id.
std::string accountDataScope(std::string_view key);
std::string dataScopeFor(std::string_view environment, std::string_view base_url, std::string_view key);
// The sign-in address with "lang" set (keys re-encoded in alphabetical order). Only https, or
// http to a loopback host in the sandbox environment.
Result<std::string> loginURLWithLanguage(std::string_view address, std::string_view language,
                                         std::string_view environment);

// The context key under which the assistant host puts a model request's attempt number (int64_t).
using corehost::kRefreshKey;

inline constexpr std::string_view kStateChangedEvent = "pro:state:changed";
inline constexpr std::string_view kLoginDoneEvent = "pro:login:done";

// The assistant's stateless task store.
class TodoStore {
public:
    virtual ~TodoStore() = default;
    virtual Result<uint64_t> Create(std::string_view text) = 0;
};
// Over the process's Controller: adds a task {"content": text}.
class controllerTodoStore final : public TodoStore {
public:
    Result<uint64_t> Create(std::string_view text) override;
};

// The data item of the "pro:chat:*" events.
struct ChatEventPayload {
    uint64_t ConvID = 0;
    std::string RequestID, Content, Phase, ToolName, ToolArgs, ToolResult, Error, DeliveryState;
    Json ToJson() const;
};

// The start-up's one-time migration of older assistant task identities (the assistant's own).
Status MigrateTaskOperationIdentities(db::DB* db);

// AccountStatisticsTodo, the statistics page's task, is in focus.h: the timer's task choices use it.
// The statistics page's action on one task: "complete" or "reschedule".
struct StatisticsTaskChange {
    std::string DueDate, UUID, UpdatedAt, Action;
    std::optional<Time> Due;
    static Result<StatisticsTaskChange> FromJson(const Json& j);
};
// An owned task row with its stored revision text.
struct OwnedStatisticsTask {
    model::Zido task;
    std::string stored_updated_at;
};

// Feedback from the page: the submission, its ticket, and an attachment upload with its address.
struct FeedbackSubmission {
    std::string Category, Message, Contact;
    std::vector<std::string> Attachments;
    static Result<FeedbackSubmission> FromJson(const Json& j);
};
struct FeedbackResult {
    std::string TicketID;
    Json ToJson() const { return Json{{"ticketId", TicketID}}; }
};
struct FeedbackAttachmentUpload {
    std::string Filename, ContentType, Data;  // Data: standard padded Base64
    static Result<FeedbackAttachmentUpload> FromJson(const Json& j);
};
struct FeedbackAttachmentResult {
    std::string URL;
    Json ToJson() const { return Json{{"url", URL}}; }
};
// The largest decoded size of an attachment of that media type (exact match); nullopt refuses it.
std::optional<std::size_t> feedbackAttachmentLimit(std::string_view media_type);
// A bare e-mail address written exactly as it parses: a dot-atom, "@", and a dot-atom or an IP
// address in brackets; no display name, angle brackets, quotes, comments or spaces.
bool feedbackBareEmail(std::string_view contact);

// The settings row of the first-launch statistic and its values.
inline constexpr std::string_view kLaunchStatisticKey = "anonymous_first_launch_v1";
inline constexpr std::string_view kLaunchEnabled = "enabled";
inline constexpr std::string_view kLaunchEnabledAttempted = "enabled_attempted";
inline constexpr std::string_view kLaunchDisabledAttempted = "disabled_attempted";
// The build version without its build metadata when the statistic may carry it, else nullopt.
std::optional<std::string> launchVersion(std::string_view build_version);

// The failure reporter of the shared transport: one daily-log error line per diagnostic.
void networkReport(const network::Diagnostic& d);

class ProService {
public:
    explicit ProService(std::shared_ptr<TodoStore> todos, network::Transport::Reporter report = networkReport);
    ~ProService();
    ProService(const ProService&) = delete;
    ProService& operator=(const ProService&) = delete;

    // How the account side reaches the outside; tests replace them before the first use.
    struct AccountHooks {
        account::Manager::Options manager;  // its kv is always the extension's store
        // Opens an address in the system browser.
        std::function<Status(std::string_view url)> openBrowser;
        std::chrono::nanoseconds loginOpenLimit = std::chrono::seconds(15);
        std::chrono::nanoseconds loginWaitLimit = std::chrono::seconds(660);
    };
    void SetAccountHooks(AccountHooks hooks);

    // Start-up hook, not callable from the page: from here on `ready` succeeds and the
    // first-launch statistic has started.
    void Attach(platform::desktop::Application* app, std::shared_ptr<store::Store> st);
    // Shutdown hook: events stop before the application goes away (background tasks may outlive
    // it); returns once no event is being sent.
    void Detach();
    // Shutdown hook: cancels the background tasks and returns once they have ended, so none of
    // them is still running while the process exits and its statics go away.
    void StopTasks();

    Status ready() const;
    void emit(std::string_view event, const ChatEventPayload& payload) const;
    // The one shared transport, made on first use; settings from GetNetworkConfig per request.
    std::shared_ptr<network::Transport> networkTransport();
    // A client over the shared transport with that overall limit, refusing every redirect.
    network::Client networkHTTPClient(std::chrono::milliseconds timeout);

    // ---- account (account.cpp) ----
    // The process's one account manager, made on first use.
    std::shared_ptr<account::Manager> manager();
    // The account state; signed out while no manager exists.
    account::State accountState();
    // Brings sync in line with the account, then tells the page.
    void emitState();
    Result<std::string> currentAccessToken(const Context& ctx);
    // Background refresh of the account (30 s), then the state to the page.
    void StartAccountSync();
    Status BrowserLogin(std::string_view language);
    void ResumeBrowserLogin();
    Status Logout();
    Result<account::State> RefreshAccount();
    account::State AccountState() { return accountState(); }
    Result<account::AppearanceResult> GetAppearancePreference(std::string_view device_id);
    Result<account::AppearanceResult> SaveAppearancePreference(std::string_view device_id, const account::Appearance& a);
    Status OpenAccountCenter();
    Status OpenAppleAccountDeletion();

    // ---- task ownership and statistics (statistics.cpp) ----
    // Start-up hook: owner table, the Controller's real filters, backfill, insert hook.
    Status AttachStatistics();
    // The signed-in account's owner scope ("" signed out or before the user id is known).
    std::string accountScope();
    // The owner filter: the account's tasks and unowned ones.
    controller::QueryFilter reminderQuery();
    Result<std::vector<AccountStatisticsTodo>> GetAccountStatisticsTodos();
    Result<model::TodoResponse> GetStatisticsTodo(std::string_view uuid);
    Status UpdateStatisticsTodo(const StatisticsTaskChange& change);

    // ---- feedback (feedback.cpp) ----
    // To the public endpoints of the build environment's default address; signed in, the
    // submission becomes a support ticket of the account.
    Result<FeedbackResult> SubmitFeedback(const FeedbackSubmission& f);
    Result<FeedbackAttachmentResult> UploadFeedbackAttachment(const FeedbackAttachmentUpload& u);
    Result<FeedbackResult> submitFeedback(const Context& ctx, std::string_view base_url, FeedbackSubmission f);
    Result<FeedbackAttachmentResult> uploadFeedbackAttachment(const Context& ctx, std::string_view base_url,
                                                              std::string_view filename, std::string_view media_type,
                                                              std::string_view data);

    // ---- first-launch statistic (launch.cpp) ----
    Result<bool> LaunchStatisticsEnabled();
    Status SetLaunchStatistics(bool on);
    // The build version the statistic reports; tests give other versions before Attach.
    void SetLaunchBuildVersion(std::string version);

    // ---- seams of subsystems still to come (seams.cpp) ----
    // Ends the assistant's work of the current account before the account changes.
    void closeCoreRuntime();
    // Brings the sync session in line with the account.
    Status reconcileSync();
    // Start-up hook of sync.
    Status AttachSync();
    // The first-launch statistic's start-up hook, run by Attach.
    void startLaunchStatistics();

    // Bound methods.
    std::string Ping() const { return "pong"; }
    Result<network::Config> GetNetworkConfig() const;
    Status SaveNetworkConfig(network::Config c);
    Result<uint64_t> CreateTodo(std::string_view text);

    // The focus timer (focus.h), set up by the ownership step of the start-up (AttachStatistics) on
    // the store's database; its sessions belong to the signed-in account's scope, and its bound
    // methods are this service's.
    Status initFocus();
    FocusTimer& focus() { return focus_; }

    // The bound service: the methods above that the page calls, nothing of the lifecycle.
    platform::desktop::BoundService Service();

private:
    std::shared_ptr<store::Store> Store() const;
    void emitEvent(std::string_view event, Json data) const;
    // Runs fn on a task of its own; the destructor ends the tasks' context and waits for them.
    void spawn(std::function<void(const Context&)> fn);
    void waitBrowserLogin(uint64_t flow);
    Status openAccountDestination(std::string_view destination);
    Status openInBrowser(std::string_view url);
    void bindAccount(platform::desktop::BoundService& s);
    void bindStatistics(platform::desktop::BoundService& s);
    void bindFeedback(platform::desktop::BoundService& s);
    void bindLaunchStatistics(platform::desktop::BoundService& s);
    void observeLaunchLocked(std::string_view value);
    bool claimLaunchStatistic(const Context& ctx, std::string_view base_url);
    void sendLaunchStatistic(const Context& ctx, std::string_view base_url, std::string_view event,
                             std::string_view product, std::string_view platform, std::string_view channel,
                             std::string_view version);
    Result<OwnedStatisticsTask> statisticsTask(std::string_view scope, std::string_view uuid);
    std::string statisticsProjectName(db::Tx& tx, std::string_view scope, std::string_view project_uuid);
    // Gives a manager made before the store was attached its settings rows.
    void bindAccountStore(const std::shared_ptr<store::Store>& st);

    std::once_flag networkOnce_;
    network::Transport::Reporter networkReport_;
    std::shared_ptr<network::Transport> egress_;
    mutable std::mutex mu_;  // over app_, store_ and emitting_
    mutable std::condition_variable emitted_;
    mutable int emitting_ = 0;  // events on their way to app_
    platform::desktop::Application* app_ = nullptr;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<TodoStore> todos_;

    // Account.
    std::mutex accountMu_;  // over accountManager_, accountBase_ and hooks_
    std::shared_ptr<account::Manager> accountManager_;
    std::string accountBase_;
    AccountHooks hooks_;

    // Background tasks.
    Context life_ = Context::WithCancel(Context::Background());
    std::mutex tasksMu_;
    std::condition_variable tasksCv_;
    int tasks_ = 0;

    // First-launch statistic.
    std::mutex launchMu_;  // over the row's read-modify-write, launchCancel_ and launchBuildVersion_
    // The running or finished statistic task's context in this process; cancelling it is the
    // task's cancel operation.
    std::optional<Context> launchCancel_;
    std::string launchBuildVersion_;

    // Last, so it goes first: its tick asks the service above.
    FocusTimer focus_;
};

}  // namespace kyv::todo::pro::service
