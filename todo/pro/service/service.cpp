/*
 * Gates the bound methods on readiness, passes events to the application and gives all HTTP
 * clients one transport. Attach opens the gate; Detach takes the application away and waits for
 * sends in flight, but leaves the service ready. The transport asks GetNetworkConfig for its
 * settings, so a saved proxy applies without rebuilding it.
 */
#include "todo/pro/service/service.h"

#include "common/error.h"
#include "common/unicode.h"
#include "platform/desktop/bind.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::service {

void networkReport(const network::Diagnostic& d) { utils::Error(network::DiagnosticLine(d)); }

ProService::ProService(std::shared_ptr<store::Store> st, CreateFn create, network::Transport::Reporter report)
    : store_(std::move(st)), create_(std::move(create)), networkReport_(std::move(report)) {}

void ProService::Attach(platform::desktop::Application* app) {
    std::lock_guard lk(mu_);
    ready_ = true;
    app_ = app;
}

void ProService::Detach() {
    std::unique_lock lk(mu_);
    app_ = nullptr;
    // The wait releases mu_, which Emit needs to lower the count. A thread inside Emit must not
    // call this: its own count would never drop.
    emitted_.wait(lk, [this] { return emitting_ == 0; });
}

Status ProService::ready() const {
    std::lock_guard lk(mu_);
    if (!ready_ || !store_) return fail(std::string(kNotInitialized));
    return ok();
}

bool ProService::attached() const {
    std::lock_guard lk(mu_);
    return app_ != nullptr;
}

void ProService::Emit(std::string_view event, Json data) const {
    platform::desktop::Application* app;
    {
        std::lock_guard lk(mu_);
        app = app_;
        if (!app) return;
        // Counted under the same lock that read app_: Detach either clears the pointer first and
        // the event is dropped, or sees the count and waits.
        ++emitting_;
    }
    app->Emit(std::string(event), std::move(data));
    std::lock_guard lk(mu_);
    if (--emitting_ == 0) emitted_.notify_all();
}

std::shared_ptr<network::Transport> ProService::networkTransport() {
    std::call_once(networkOnce_, [this] {
        // The transport keeps `this`, so requests through it must end before the service is
        // destroyed.
        egress_ = std::make_shared<network::Transport>([this] { return GetNetworkConfig(); }, networkReport_);
    });
    return egress_;
}

network::Client ProService::networkHTTPClient(std::chrono::milliseconds timeout) {
    return network::Client(networkTransport(), timeout, network::RefuseRedirects(std::string(kRedirectsRejected)));
}

Result<network::Config> ProService::GetNetworkConfig() const {
    KYV_TRY(ready());
    auto raw = store_->settings.GetSetting(store::kNetworkProxyKey);
    KYV_TRY(raw);
    // Empty text and JSON null both mean default settings; unparsable text is an error, not a
    // silent fallback.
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
    KYV_TRY(ready());
    // Trimmed before validation, so the text checked is the text stored.
    c.ProxyURL = std::string(unicode::TrimSpace(c.ProxyURL));
    KYV_TRY(network::Validate(c));
    return store_->settings.SetSetting(store::kNetworkProxyKey, json::Write(c.ToJson()));
}

Result<uint64_t> ProService::CreateTodo(std::string_view text) {
    KYV_TRY(ready());
    std::string_view content = unicode::TrimSpace(text);
    if (content.empty()) return fail("content must not be empty");
    if (!create_) return fail("todo store is not available");
    return create_(content);
}

std::vector<platform::desktop::BoundMethod> ServiceMethods(ProService& s) {
    using platform::desktop::Form;
    using platform::desktop::Method;
    return {
        Method("Ping", s, &ProService::Ping),
        Method("GetNetworkConfig", s, &ProService::GetNetworkConfig),
        Method("SaveNetworkConfig", [&s](Form<network::Config> c) { return s.SaveNetworkConfig(std::move(c.value)); }),
        Method("CreateTodo", s, &ProService::CreateTodo),
    };
}

}  // namespace kyv::todo::pro::service
