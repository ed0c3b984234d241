#pragma once
// The desktop application: bound services with their method registry, the event bus to the page,
// shutdown hooks and the run loop around a front end (a window, or headless).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/desktop/binding.h"

namespace kyv::platform::desktop {

struct Event {
    std::string name;
    Json data;  // null when the event carries no data
};

// A dialog that picks one folder; the user may create folders in it.
struct FolderDialog {
    std::string title;
};

// A dialog that picks the path of a file to write, with the name filled in and one filter.
struct SaveDialog {
    std::string title;
    std::string suggested_name;
    std::string filter_label;    // e.g. "PNG Images (*.png)"
    std::string filter_pattern;  // e.g. "*.png"
};

// The main window as the page sees it. `window` is false when there is none (headless).
struct WindowState {
    int width = 1024;
    int height = 768;
    bool fullscreen = false;
    bool maximised = false;
    bool visible = true;
    bool window = false;
};

// What shows the page: a window, or nothing but the start URL. Run blocks until Quit (or the
// window closes); Present brings the window forward. Every method may be called from any thread.
class Frontend {
public:
    virtual ~Frontend() = default;
    virtual Status Run(const std::string& start_url) = 0;
    virtual void Quit() = 0;
    virtual void Present() = 0;

    // Dialogs attached to the window, callable from any thread while Run runs; they answer the
    // chosen path, or the empty text when the user chose nothing. Without a window nothing can be
    // chosen.
    virtual bool HasWindow() const { return false; }
    virtual Result<std::string> ChooseFolder(const FolderDialog&) { return std::string(); }
    virtual Result<std::string> ChooseSaveFile(const SaveDialog&) { return std::string(); }
    // Shows an information message without waiting for it to be read; false when none can show.
    virtual bool ShowMessage(const std::string& title, const std::string& message) {
        (void)title;
        (void)message;
        return false;
    }

    // The page's window operations. Without a window they are only recorded, so the page behaves
    // the same in a browser.
    virtual Result<WindowState> State();
    virtual Status SetSize(int width, int height);
    virtual Status SetFullscreen(bool on);
    virtual Status SetVisible(bool visible);

private:
    std::mutex record_mu_;
    WindowState recorded_;
};

class Application {
public:
    // Binds the window operations ("kyv/desktop.Window"), which act on the running front end.
    Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Registers a service's methods under "<qualified type>.<method>" and their ids. Fails on a
    // name already bound or an id that collides with another name.
    Status Bind(BoundService service);
    const BoundMethod* Find(std::string_view qualified_name) const;
    const BoundMethod* FindByID(uint32_t id) const;
    const std::deque<BoundService>& services() const { return services_; }

    // Event bus: every subscriber sees every event, on the emitting thread.
    void Emit(std::string name, Json data = nullptr);
    using Listener = std::function<void(const Event&)>;
    uint64_t Subscribe(Listener fn);
    void Unsubscribe(uint64_t id);

    // Hooks run in registration order once the run loop has ended.
    void OnShutdown(std::function<void()> fn);

    // Starts each service's start-up hook in bound order, then runs the front end on the start
    // URL that `serve` returns, until it quits; then runs the shutdown hooks and ends the context
    // given to the hooks. A failing hook ends the run with an error naming the service.
    using Serve = std::function<Result<std::string>()>;
    Status Run(Frontend& frontend, const Serve& serve);
    // Ends Run from any thread (also before the front end has started).
    void Quit();
    // Brings the window forward, when there is one running.
    void Present();

    // The running front end's window and dialogs; without one running there is no window and
    // nothing is chosen. Run returns only after every dialog call has.
    bool HasWindow() const;
    Result<std::string> ChooseFolder(const FolderDialog& d);
    Result<std::string> ChooseSaveFile(const SaveDialog& d);
    bool ShowMessage(const std::string& title, const std::string& message);

private:
    std::deque<BoundService> services_;  // stable addresses for the registry
    std::unordered_map<std::string, const BoundMethod*> by_name_;
    std::unordered_map<uint32_t, std::pair<std::string, const BoundMethod*>> by_id_;

    mutable std::mutex mu_;
    std::vector<std::pair<uint64_t, std::shared_ptr<Listener>>> listeners_;
    uint64_t next_id_ = 1;
    std::vector<std::function<void()>> shutdown_;
    Frontend* running_ = nullptr;
    bool quit_requested_ = false;
    int frontend_calls_ = 0;  // calls into running_ in progress
    std::condition_variable calls_done_;

    // Runs fn on the running front end, keeping it from going away meanwhile.
    template <class T>
    T WithFrontend(T none, const std::function<T(Frontend&)>& fn);
};

}  // namespace kyv::platform::desktop
