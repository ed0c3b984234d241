#pragma once
// ProService: the one service object of the extension, bound to the page (by numeric method id).
// Its shell: readiness, the event emitter to the page, the proxy settings, the one shared HTTP
// transport with its failure reporter and the clients that refuse redirects, and the small bound
// methods Ping, the network settings and CreateTodo. Account, sync, focus timer and assistant
// features add their fields and methods here in their own files.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "platform/desktop/application.h"
#include "platform/desktop/binding.h"
#include "todo/pro/network/network.h"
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

// The failure reporter of the shared transport: one daily-log error line per diagnostic.
void networkReport(const network::Diagnostic& d);

class ProService {
public:
    explicit ProService(std::shared_ptr<TodoStore> todos, network::Transport::Reporter report = networkReport);
    ProService(const ProService&) = delete;
    ProService& operator=(const ProService&) = delete;

    // Start-up hook, not callable from the page: from here on `ready` succeeds.
    void Attach(platform::desktop::Application* app, std::shared_ptr<store::Store> st);

    Status ready() const;
    void emit(std::string_view event, const ChatEventPayload& payload) const;
    // The one shared transport, made on first use; settings from GetNetworkConfig per request.
    std::shared_ptr<network::Transport> networkTransport();
    // A client over the shared transport with that overall limit, refusing every redirect.
    network::Client networkHTTPClient(std::chrono::milliseconds timeout);

    // Bound methods.
    std::string Ping() const { return "pong"; }
    Result<network::Config> GetNetworkConfig() const;
    Status SaveNetworkConfig(network::Config c);
    Result<uint64_t> CreateTodo(std::string_view text);

    // The bound service: the methods above that the page calls, nothing of the lifecycle.
    platform::desktop::BoundService Service();

private:
    std::shared_ptr<store::Store> Store() const;

    std::once_flag networkOnce_;
    network::Transport::Reporter networkReport_;
    std::shared_ptr<network::Transport> egress_;
    mutable std::mutex mu_;  // over app_ and store_
    platform::desktop::Application* app_ = nullptr;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<TodoStore> todos_;
};

}  // namespace kyv::todo::pro::service
