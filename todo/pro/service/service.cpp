#include "todo/pro/service/service.h"

#include <cstdlib>
#include <thread>

#include "common/error.h"
#include "common/unicode.h"
#include "todo/controller/controller.h"
#include "todo/pro/account/client.h"
#include "todo/release/release.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::service {

Result<uint64_t> controllerTodoStore::Create(std::string_view text) {
    auto c = controller::SharedController();
    if (!c) return fail("controller is not initialized");
    auto added = c->tasks.AddTodo(json::Write(Json{{"content", text}}));
    KYV_TRY(added);
    return added->ID;
}

Json ChatEventPayload::ToJson() const {
    Json j{{"convId", ConvID}};
    for (auto [key, v] : {std::pair{"requestId", &RequestID}, std::pair{"content", &Content}, std::pair{"phase", &Phase},
                          std::pair{"toolName", &ToolName}, std::pair{"toolArgs", &ToolArgs},
                          std::pair{"toolResult", &ToolResult}, std::pair{"error", &Error},
                          std::pair{"deliveryState", &DeliveryState}})
        if (!v->empty()) j[key] = *v;
    return j;
}

void networkReport(const network::Diagnostic& d) { utils::Error(network::DiagnosticLine(d)); }

ProService::ProService(std::shared_ptr<TodoStore> todos, network::Transport::Reporter report)
    : networkReport_(std::move(report)),
      todos_(std::move(todos)),
      focus_({[this] { return ready(); }, [this] { return accountScope(); }}) {}

Status ProService::initFocus() {
    platform::desktop::Application* app;
    {
        std::lock_guard lk(mu_);
        app = app_;
    }
    return focus_.initFocus(Store()->DB(), app);
}

ProService::~ProService() { StopTasks(); }

void ProService::StopTasks() {
    life_.cancel();
    std::shared_ptr<account::Manager> m;
    {
        std::lock_guard lk(accountMu_);
        m = accountManager_;
    }
    if (m) m->CancelBrowserLogin();
    std::unique_lock lk(tasksMu_);
    tasksCv_.wait(lk, [this] { return tasks_ == 0; });
}

void ProService::spawn(std::function<void(const Context&)> fn) {
    {
        std::lock_guard lk(tasksMu_);
        ++tasks_;
    }
    std::thread([this, fn = std::move(fn)] {
        fn(life_);
        std::lock_guard lk(tasksMu_);
        if (--tasks_ == 0) tasksCv_.notify_all();
    }).detach();
}

void ProService::Attach(platform::desktop::Application* app, std::shared_ptr<store::Store> st) {
    {
        std::lock_guard lk(mu_);
        app_ = app;
        store_ = st;
    }
    bindAccountStore(st);
    startLaunchStatistics();
}

std::shared_ptr<store::Store> ProService::Store() const {
    std::lock_guard lk(mu_);
    return store_;
}

Status ProService::ready() const {
    if (!Store()) return fail(std::string(kNotInitialized));
    return ok();
}

void ProService::emit(std::string_view event, const ChatEventPayload& payload) const {
    emitEvent(event, payload.ToJson());
}

void ProService::emitEvent(std::string_view event, Json data) const {
    platform::desktop::Application* app;
    {
        std::lock_guard lk(mu_);
        app = app_;
        if (!app) return;
        ++emitting_;
    }
    app->Emit(std::string(event), std::move(data));
    std::lock_guard lk(mu_);
    if (--emitting_ == 0) emitted_.notify_all();
}

void ProService::Detach() {
    std::unique_lock lk(mu_);
    app_ = nullptr;
    emitted_.wait(lk, [this] { return emitting_ == 0; });
}

std::shared_ptr<network::Transport> ProService::networkTransport() {
    std::call_once(networkOnce_, [this] {
        egress_ = std::make_shared<network::Transport>([this] { return GetNetworkConfig(); }, networkReport_);
    });
    return egress_;
}

network::Client ProService::networkHTTPClient(std::chrono::milliseconds timeout) {
    return network::Client(networkTransport(), timeout, network::RefuseRedirects(std::string(kRedirectsRejected)));
}

Result<network::Config> ProService::GetNetworkConfig() const {
    KYV_TRY(ready());
    auto raw = Store()->GetSetting(store::kNetworkProxyKey);
    KYV_TRY(raw);
    if (raw->empty()) return network::Config{};
    auto j = json::Parse(*raw);
    if (!j) return fail(std::string(kNetworkConfigUnreadable));
    if (j->is_null()) return network::Config{};
    auto c = network::Config::FromJson(*j);
    if (!c) return fail(std::string(kNetworkConfigUnreadable));
    KYV_TRY(network::Validate(*c));
    return c;
}

Status ProService::SaveNetworkConfig(network::Config c) {
    if (auto st = ready(); !st) return st;
    c.ProxyURL = std::string(unicode::TrimSpace(c.ProxyURL));
    if (auto st = network::Validate(c); !st) return st;
    return Store()->SetSetting(store::kNetworkProxyKey, json::Write(c.ToJson()));
}

Result<uint64_t> ProService::CreateTodo(std::string_view text) {
    KYV_TRY(ready());
    std::string_view content = unicode::TrimSpace(text);
    if (content.empty()) return fail("content must not be empty");
    if (!todos_) return fail("todo store is not available");
    return todos_->Create(content);
}

platform::desktop::BoundService ProService::Service() {
    platform::desktop::BoundService s;
    s.qualified_type = std::string(kQualifiedType);
    using platform::desktop::Args;
    s.methods.push_back({"Ping", [this](const Args&) -> Result<Json> { return Ping(); }});
    bindAccount(s);
    bindStatistics(s);
    bindFeedback(s);
    bindLaunchStatistics(s);
    s.methods.push_back({"GetNetworkConfig", [this](const Args&) -> Result<Json> {
                             auto c = GetNetworkConfig();
                             KYV_TRY(c);
                             return c->ToJson();
                         }});
    s.methods.push_back({"SaveNetworkConfig", [this](const Args& a) -> Result<Json> {
                             auto v = a.Value(0);
                             KYV_TRY(v);
                             auto c = network::Config::FromJson(v->is_null() ? Json::object() : *v);
                             if (!c) return fail(wrap("argument 0", c.error()));
                             KYV_TRY(SaveNetworkConfig(std::move(*c)));
                             return nullptr;
                         }});
    s.methods.push_back({"CreateTodo", [this](const Args& a) -> Result<Json> {
                             auto text = a.String(0);
                             KYV_TRY(text);
                             auto id = CreateTodo(*text);
                             KYV_TRY(id);
                             return *id;
                         }});
    for (auto& m : FocusMethods(focus_)) s.methods.push_back(std::move(m));
    return s;
}

}  // namespace kyv::todo::pro::service
