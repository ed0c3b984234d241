#include "platform/desktop/application.h"

#include <fmt/format.h>

namespace kyv::platform::desktop {

Status Application::Bind(BoundService service) {
    for (const auto& m : service.methods) {
        std::string name = service.qualified_type + "." + m.name;
        if (by_name_.contains(name)) return fail("method bound twice: " + name);
        auto it = by_id_.find(MethodID(name));
        if (it != by_id_.end())
            return fail(fmt::format("method id of {} collides with {}", name, it->second.first));
    }
    services_.push_back(std::move(service));
    const BoundService& s = services_.back();
    for (const auto& m : s.methods) {
        std::string name = s.qualified_type + "." + m.name;
        by_id_.emplace(MethodID(name), std::make_pair(name, &m));
        by_name_.emplace(std::move(name), &m);
    }
    return ok();
}

const BoundMethod* Application::Find(std::string_view qualified_name) const {
    auto it = by_name_.find(std::string(qualified_name));
    return it == by_name_.end() ? nullptr : it->second;
}

const BoundMethod* Application::FindByID(uint32_t id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second.second;
}

void Application::Emit(std::string name, Json data) {
    Event ev{std::move(name), std::move(data)};
    std::vector<std::shared_ptr<Listener>> targets;
    {
        std::lock_guard lk(mu_);
        for (auto& [id, fn] : listeners_) targets.push_back(fn);
    }
    for (auto& fn : targets) (*fn)(ev);
}

uint64_t Application::Subscribe(Listener fn) {
    std::lock_guard lk(mu_);
    uint64_t id = next_id_++;
    listeners_.emplace_back(id, std::make_shared<Listener>(std::move(fn)));
    return id;
}

void Application::Unsubscribe(uint64_t id) {
    std::lock_guard lk(mu_);
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void Application::OnShutdown(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    shutdown_.push_back(std::move(fn));
}

Status Application::Run(Frontend& frontend, const Serve& serve) {
    Context ctx = Context::WithCancel(Context::Background());
    for (const auto& s : services_) {
        if (!s.startup) continue;
        if (auto st = s.startup(ctx); !st) {
            ctx.cancel();
            return fail_wrap(fmt::format("error starting service '{}'", s.qualified_type), st.error());
        }
    }
    auto url = serve();
    Status result = ok();
    if (!url) {
        result = fail(url.error());
    } else {
        bool quit;
        {
            std::lock_guard lk(mu_);
            quit = quit_requested_;
            if (!quit) running_ = &frontend;
        }
        if (!quit) {
            result = frontend.Run(*url);
            std::lock_guard lk(mu_);
            running_ = nullptr;
        }
    }
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lk(mu_);
        hooks.swap(shutdown_);
    }
    for (auto& h : hooks) h();
    ctx.cancel();
    return result;
}

void Application::Quit() {
    std::lock_guard lk(mu_);
    quit_requested_ = true;
    if (running_) running_->Quit();
}

void Application::Present() {
    std::lock_guard lk(mu_);
    if (running_) running_->Present();
}

bool Application::ShowMessage(const std::string& title, const std::string& message) {
    std::lock_guard lk(mu_);
    return running_ != nullptr && running_->ShowMessage(title, message);
}

}  // namespace kyv::platform::desktop
