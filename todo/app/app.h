#pragma once
// The application start-up of kyv-todo: database, bound services, bridge, single instance and
// window, the crash record, the attachments route and the file drops of the main window.
#include <atomic>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/embed.h"
#include "common/error.h"
#include "platform/desktop/application.h"
#include "platform/desktop/binding.h"
#include "platform/desktop/bridge.h"
#include "platform/notify/notify.h"
#include "todo/controller/files.h"
#include "todo/db/init.h"

namespace kyv::todo::controller {
class Controller;
struct DesktopAreas;
}
namespace kyv::todo::db {
class DB;
}

namespace kyv::todo::app {

class TaskNotifications;

// What an extension is made with: the application, the task API and its database, the clock. All
// of them outlive the extension.
struct Host {
    platform::desktop::Application& application;
    controller::Controller& controller;
    std::shared_ptr<db::DB> db;
    Clock& clock;
};

// The plug-in interface of an extension, made over the Host: the services it binds (asked once,
// before the application runs), its start-up (once the main window exists) and the arguments of
// each later launch that handed over to this instance.
class Extension {
public:
    virtual ~Extension() = default;
    virtual std::vector<platform::desktop::BoundService> Services() = 0;
    virtual Status Startup() = 0;
    virtual void SecondLaunch(const std::vector<std::string>& args) = 0;
};
using ExtensionFactory = std::function<std::unique_ptr<Extension>(const Host& host)>;

// Error code of a start-up failure that was recorded in the crash log.
inline constexpr std::string_view kCrashed = "crashed";

// Runs the application until it quits, with an extension of each factory. `args` are the launch's
// arguments (handed to the running instance on a second launch); `schema`, when given, makes the
// extensions' tables in the database's start-up migration. Fails with "locate channel
// configuration: ..." without a config folder, with code kCrashed after a recorded crash, or with
// the run loop's error.
Status Run(std::vector<ExtensionFactory> extensions, std::span<const embed::File> files, std::vector<std::string> args,
           db::Migration schema = nullptr);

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
    // Stores the application and the task API, and writes the start-up notices.
    void startup(platform::desktop::Application* application, controller::Controller* tasks);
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

    // The folder the user picks, or "" (failures only logged).
    std::string GetFolderPath();
    // The folder's entries, or nullopt after a logged failure.
    std::optional<std::vector<controller::FolderContent>> GetFolderContent(std::string_view path);

private:
    std::atomic<platform::desktop::Application*> app_{nullptr};
    std::unique_ptr<TaskNotifications> taskNotice_;
};

// The services bound to the page, in the order Run binds them: App, the Controller with its
// desktop features, then each extension's. `app`, `controller` and `desktop` must outlive them.
std::vector<platform::desktop::BoundService> BoundServices(App& app, controller::Controller& controller,
                                                 controller::DesktopAreas& desktop,
                                                 const std::vector<Extension*>& extensions);

// "YYYY/MM/DD HH:MM:SS <text>" on standard error.
void Notice(std::string_view text);

}  // namespace kyv::todo::app
