#pragma once
// ProService: the shell of the extension's bound service (by numeric method id). It holds the
// readiness of the extension (attached once its store is migrated), the event emitter to the page,
// the proxy settings with the one shared HTTP transport and its failure reporter, and the small
// bound methods Ping, the network settings and CreateTodo. The subsystems are classes of their own
// that the composition root (todo/pro/pro.h) makes over the facilities (facilities.h); each adds
// its own bound methods.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// The failure reporter of the shared transport: one daily-log error line per diagnostic.
void networkReport(const network::Diagnostic& d);

class ProService {
public:
    // Makes a plain task of a text for CreateTodo.
    using CreateFn = std::function<Result<uint64_t>(std::string_view content)>;
    // `create` may be empty: CreateTodo then answers "todo store is not available".
    ProService(std::shared_ptr<store::Store> st, CreateFn create, network::Transport::Reporter report = networkReport);
    ProService(const ProService&) = delete;
    ProService& operator=(const ProService&) = delete;

    // Start-up hook, not callable from the page, once the store is migrated: from here on `ready`
    // succeeds and events reach `app` (none without one).
    void Attach(platform::desktop::Application* app);
    // Shutdown hook: events stop before the application goes away; returns once no event is
    // being sent.
    void Detach();

    Status ready() const;
    // Whether an application is attached: events reach the page and the browser may be opened.
    bool attached() const;
    void Emit(std::string_view event, Json data) const;

    // The one shared transport, made on first use; settings from GetNetworkConfig per request.
    std::shared_ptr<network::Transport> networkTransport();
    // A client over the shared transport with that overall limit, refusing every redirect.
    network::Client networkHTTPClient(std::chrono::milliseconds timeout);

    // Bound methods.
    std::string Ping() const { return "pong"; }
    Result<network::Config> GetNetworkConfig() const;
    Status SaveNetworkConfig(network::Config c);
    Result<uint64_t> CreateTodo(std::string_view text);

private:
    std::shared_ptr<store::Store> store_;
    CreateFn create_;
    std::once_flag networkOnce_;
    network::Transport::Reporter networkReport_;
    std::shared_ptr<network::Transport> egress_;

    mutable std::mutex mu_;  // over the fields below
    mutable std::condition_variable emitted_;
    bool ready_ = false;
    platform::desktop::Application* app_ = nullptr;
    mutable int emitting_ = 0;  // events on their way to app_
};

// The shell's bound methods: Ping, GetNetworkConfig, SaveNetworkConfig, CreateTodo.
std::vector<platform::desktop::BoundMethod> ServiceMethods(ProService& s);

}  // namespace kyv::todo::pro::service
