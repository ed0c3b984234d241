/*
 * Keeps a registry of service methods, found by name or numeric id, and runs a front end between
 * the services' start-up and the shutdown hooks. Run publishes the front end in running_ while it
 * is up; window operations, dialogs, Quit and Present reach it through that pointer. mu_ guards
 * running_, the quit flag, the listeners and the hooks, and is released before listeners, hooks or
 * dialogs are called. The registry has no lock, so binding must be finished before other threads
 * look methods up.
 */
#include "platform/desktop/application.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/desktop/bind.h"
#include "platform/shell/shell.h"

namespace kyv::platform::desktop {

namespace {

constexpr int kMaxWindowSide = 16384;
constexpr std::size_t kMaxOpenURL = 8192;

Json StateJson(const WindowState& s) {
    Json j = Json::object();
    j["width"] = s.width;
    j["height"] = s.height;
    j["fullscreen"] = s.fullscreen;
    j["maximised"] = s.maximised;
    j["visible"] = s.visible;
    j["window"] = s.window;
    return j;
}

}  // namespace

// Answers a copy, so the caller holds a consistent snapshot while other threads go on recording.
Result<WindowState> Frontend::State() {
    std::lock_guard lk(record_mu_);
    return recorded_;
}

Status Frontend::SetSize(int width, int height) {
    std::lock_guard lk(record_mu_);
    recorded_.width = width;
    recorded_.height = height;
    return ok();
}

Status Frontend::SetFullscreen(bool on) {
    std::lock_guard lk(record_mu_);
    recorded_.fullscreen = on;
    return ok();
}

Status Frontend::SetVisible(bool visible) {
    std::lock_guard lk(record_mu_);
    recorded_.visible = visible;
    return ok();
}

// Each window method performs its operation and then answers the state read back afterwards, so
// the page sees the effect in the same call; "State" passes an operation that does nothing.
Application::Application() {
    // The front end is looked up per call: it exists only while Run runs, and the bridge that
    // carries these calls stops before the front end goes away.
    auto on_frontend = [this](const std::function<Status(Frontend&)>& op) -> Result<Json> {
        Frontend* fe;
        {
            std::lock_guard lk(mu_);
            fe = running_;
        }
        if (fe == nullptr) return fail("no window is running");
        if (auto st = op(*fe); !st) return fail(st.error());
        auto state = fe->State();
        if (!state) return fail(state.error());
        return StateJson(*state);
    };
    BoundService s;
    s.qualified_type = "kyv/desktop.Window";
    s.methods = {
        Method("State", [on_frontend] { return on_frontend([](Frontend&) { return ok(); }); }),
        Method("SetSize",
               [on_frontend](int64_t w, int64_t h) -> Result<Json> {
                   // Checked while still 64 bits wide: 4294967297 narrowed to int first would
                   // typically become 1 and pass. Both limits are inclusive, so 16384 is accepted.
                   if (w < 1 || h < 1 || w > kMaxWindowSide || h > kMaxWindowSide)
                       return fail(fmt::format("invalid window size {}x{}", w, h));
                   return on_frontend([&](Frontend& fe) { return fe.SetSize(int(w), int(h)); });
               }),
        Method("SetFullscreen",
               [on_frontend](bool on) { return on_frontend([&](Frontend& fe) { return fe.SetFullscreen(on); }); }),
        Method("Hide", [on_frontend] { return on_frontend([](Frontend& fe) { return fe.SetVisible(false); }); }),
        Method("Show", [on_frontend] { return on_frontend([](Frontend& fe) { return fe.SetVisible(true); }); }),
        // A link of the page goes to the user's browser, never into the window: http and https only.
        Method("OpenURL",
               [](const std::string& url) -> Status {
                   auto scheme = url.substr(0, url.find(':'));
                   std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                                  [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                   if ((scheme != "http" && scheme != "https") || url.size() > kMaxOpenURL)
                       return fail("only http and https links can be opened");
                   return shell::OpenURL(url);
               }),
    };
    [[maybe_unused]] auto bound = Bind(std::move(s));
}

// Checks the service's names and ids against the registry before changing anything, so a refused
// service leaves no trace.
Status Application::Bind(BoundService service) {
    for (const auto& m : service.methods) {
        std::string name = service.qualified_type + "." + m.name;
        if (by_name_.contains(name)) return fail("method bound twice: " + name);
        auto it = by_id_.find(MethodID(name));
        if (it != by_id_.end())
            return fail(fmt::format("method id of {} collides with {}", name, it->second.first));
    }
    services_.push_back(std::move(service));
    // The maps point into this stored copy, not the parameter. The deque keeps its elements in
    // place as more are appended, but the methods vector of a bound service must not change.
    const BoundService& s = services_.back();
    for (const auto& m : s.methods) {
        std::string name = s.qualified_type + "." + m.name;
        // Comes before the by_name_ insertion, which moves the name away.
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
    // Shared pointers are copied under the lock and called after it, so a listener may itself
    // subscribe or unsubscribe. It also means a listener can still be called shortly after
    // Unsubscribe returns, if an Emit had already collected it.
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
            // Cancelling is what tells services started earlier that the run is over; this path
            // does not reach the shutdown hooks.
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
            // The flag is read and running_ set under one lock, so a Quit from another thread is
            // either seen here or finds running_ set. In the second case it may reach the front
            // end before its Run has been entered.
            quit = quit_requested_;
            if (!quit) running_ = &frontend;
        }
        if (!quit) {
            result = frontend.Run(*url);
            std::unique_lock lk(mu_);
            // Cleared before the wait so that no new dialog call can begin; the wait then releases
            // mu_ to let those in progress count themselves out.
            running_ = nullptr;
            calls_done_.wait(lk, [this] { return frontend_calls_ == 0; });
        }
    }
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lk(mu_);
        // Taken out under the lock and run without it, so a hook may call back into the
        // application. Hooks also run when serve failed, and the context is cancelled only after
        // them.
        hooks.swap(shutdown_);
    }
    for (auto& h : hooks) h();
    ctx.cancel();
    return result;
}

void Application::Quit() {
    std::lock_guard lk(mu_);
    quit_requested_ = true;
    // Called with mu_ held, which keeps the front end from going away; its Quit must therefore not
    // call back into a method that takes mu_.
    if (running_) running_->Quit();
}

void Application::Present() {
    std::lock_guard lk(mu_);
    if (running_) running_->Present();
}

template <class T>
T Application::WithFrontend(T none, const std::function<T(Frontend&)>& fn) {
    // Counts the call instead of holding mu_ during it, since a dialog can stay open for long and
    // would block Emit and Quit. Run waits for the count to reach zero, so f stays valid until fn
    // returns.
    Frontend* f;
    {
        std::lock_guard lk(mu_);
        if (running_ == nullptr) return none;
        f = running_;
        ++frontend_calls_;
    }
    T out = fn(*f);
    std::lock_guard lk(mu_);
    if (--frontend_calls_ == 0) calls_done_.notify_all();
    return out;
}

bool Application::HasWindow() const {
    std::lock_guard lk(mu_);
    return running_ != nullptr && running_->HasWindow();
}

Result<std::string> Application::ChooseFolder(const FolderDialog& d) {
    return WithFrontend<Result<std::string>>(std::string(), [&](Frontend& f) { return f.ChooseFolder(d); });
}

Result<std::string> Application::ChooseSaveFile(const SaveDialog& d) {
    return WithFrontend<Result<std::string>>(std::string(), [&](Frontend& f) { return f.ChooseSaveFile(d); });
}

bool Application::ShowMessage(const std::string& title, const std::string& message) {
    return WithFrontend<bool>(false, [&](Frontend& f) { return f.ShowMessage(title, message); });
}

}  // namespace kyv::platform::desktop
