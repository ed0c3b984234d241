#pragma once
// The application start-up of kyv-todo: database, bound services, bridge, single instance and
// window, the crash record, the attachments route and the file drops of the main window.
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/embed.h"
#include "common/error.h"
#include "platform/desktop/application.h"
#include "platform/desktop/binding.h"
#include "platform/desktop/bridge.h"

namespace kyv::todo::controller {
class Controller;
}

namespace kyv::todo::app {

class TaskNotifications;

// The plug-in interface of an extension: the services it binds and its start-up, called with
// the application once the main window exists.
class Extension {
public:
    virtual ~Extension() = default;
    virtual std::vector<platform::desktop::BoundService> Services() = 0;
    virtual Status Startup(platform::desktop::Application& app) = 0;
};

// Error code of a start-up failure that was recorded in the crash log.
inline constexpr std::string_view kCrashed = "crashed";

// Runs the application until it quits. `args` are the launch's arguments (handed to the running
// instance on a second launch). Fails with "locate channel configuration: ..." without a config
// folder, with code kCrashed after a recorded crash, or with the run loop's error.
Status Run(std::vector<Extension*> extensions, std::span<const embed::File> files, std::vector<std::string> args);

// <config>/<data folder>/<name>, or "./<name>" when the config folder cannot be found.
std::string dataDir(std::string_view name);

// Records a failure of the start-up thread: the daily-log "panic: " line and the crash record
// appended to dataDir("log")/crash.log.
void LogCrash(std::string_view failure, std::string_view stack);
// The calling thread's stack, one frame a line.
std::string CurrentStack();

// Whether one of the arguments is the sign-in return link "<url scheme>://login-done".
bool isLoginReturn(const std::vector<std::string>& args);

// Serves task images under "/attachments/" from the folder `attachments_dir` gives (created when
// missing); everything else goes on to the embedded files.
platform::desktop::AssetMiddleware AttachmentsMiddleware(std::function<Result<std::string>()> attachments_dir);

// Reads dropped image files: {"images": [...], "errors": [...]}.
using DroppedImageReader = std::function<Json(const std::vector<std::string>& paths)>;
// Routes files dropped on the element `element_id` to the composer or a task's material input.
void HandleFileDrop(platform::desktop::Application& app, const DroppedImageReader& read, const std::string& element_id,
                    const std::vector<std::string>& paths);

// The desktop shell's service bound to the page ("taskdeck/app.App").
class App {
public:
    static constexpr std::string_view kQualifiedType = "taskdeck/app.App";
    App();
    ~App();
    // Stores the application and writes the start-up notices.
    void startup(platform::desktop::Application* application);
    platform::desktop::BoundService Service();
    // The service's start-up hook: the reminder tables, the desktop's notification service and
    // the reminder engine, which runs until `ctx` ends.
    Status ServiceStartup(const Context& ctx);
    // Stops the reminder engine; called before the application goes away.
    void Shutdown();

    // A message dialog over the window.
    void ShowReminder(const std::string& title, const std::string& message);
    // A desktop notification (the end of a focus timer), the dialog when that fails.
    void NotifySystem(const std::string& title, const std::string& message);

private:
    std::atomic<platform::desktop::Application*> app_{nullptr};
    std::unique_ptr<TaskNotifications> taskNotice_;
};

// The services bound to the page, in the order Run binds them: App, the Controller, then each
// extension's. `app` and `controller` must outlive them.
std::vector<platform::desktop::BoundService> BoundServices(App& app, controller::Controller& controller,
                                                 const std::vector<Extension*>& extensions);

// "YYYY/MM/DD HH:MM:SS <text>" on standard error.
void Notice(std::string_view text);

}  // namespace kyv::todo::app
