/*
 * Brings the application up, runs it and takes it down. Run wraps Start, which opens the database,
 * claims the single instance, binds the services, picks a window or a headless front end and then
 * blocks in the run loop. App is the service the page calls: it passes reminder work to
 * TaskNotifications and turns folder and dialog failures into log lines. SIGINT and SIGTERM go
 * through a pipe to a watcher thread that asks the application to quit. Much of Start depends on
 * order, both of its steps and of its local variables, which are destroyed in reverse.
 */
#include "todo/app/app.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/desktop/bind.h"
#include "platform/desktop/headless.h"
#include "todo/app/notifications.h"
#include "platform/desktop/window.h"
#include "platform/instance/instance.h"
#include "platform/paths/paths.h"
#include "platform/shell/shell.h"
#include "todo/controller/controller.h"
#include "todo/controller/controller_bindings.h"
#include "todo/controller/desktop_bindings.h"
#include "todo/db/init.h"
#include "todo/release/release.h"
#include "todo/utils/logger.h"


namespace kyv::todo::app {

App::App() : taskNotice_(std::make_unique<TaskNotifications>()) {}
App::~App() = default;

// Until this runs app_ is null, and ShowReminder only logs that the app is not ready.
void App::startup(platform::desktop::Application* application, controller::Controller* tasks) {
    Notice("App starting");
    app_ = application;
    taskNotice_->Attach(application, tasks);
    Notice("Global shortcuts temporarily disabled for stability");
}

Status App::ServiceStartup(const Context& ctx) { return taskNotice_->ServiceStartup(ctx); }

void App::Shutdown() { taskNotice_->Stop(); }

void App::ShowReminder(const std::string& title, const std::string& message) {
    // Loaded once, so the null test and the call use the same pointer.
    platform::desktop::Application* app = app_.load();
    if (!app || !app->ShowMessage(title, message)) {
        utils::Error("ShowReminder skipped: app not ready");
        return;
    }
    utils::Info("Timer finished, reminder dialog shown");
}

std::string App::GetFolderPath() {
    auto path = controller::GetFolderPath(app_.load());
    if (!path) {
        utils::Error("Failed to get folder path: ", path.error());
        return {};
    }
    return *path;
}

// The optional keeps two cases apart for the page: an empty list is an empty folder, null is a
// folder that could not be read.
std::optional<std::vector<controller::FolderContent>> App::GetFolderContent(std::string_view path) {
    auto list = controller::GetFolderContent(path);
    if (!list) {
        utils::Error("Failed to get folder content for ", path, ": ", list.error());
        return std::nullopt;
    }
    return std::move(*list);
}

// The caller learns of no failure here: a failed notification is logged and tried as a dialog, and
// a failed dialog is logged too.
void App::NotifySystem(const std::string& title, const std::string& message) {
    if (auto st = taskNotice_->Notify(title, message); !st) {
        utils::Error("system notification failed, fallback to dialog: ", st.error());
        ShowReminder(title, message);
        return;
    }
    utils::Info("Timer finished, system notification sent");
}

platform::desktop::BoundService App::Service() {
    using platform::desktop::Method;
    platform::desktop::BoundService s;
    s.qualified_type = std::string(kQualifiedType);
    s.startup = [this](const Context& ctx) { return ServiceStartup(ctx); };
    // taskNotice_ is filled in the constructor and not replaced afterwards, so this reference is
    // good for as long as the App lives.
    TaskNotifications& n = *taskNotice_;
    s.methods = {
        Method("OpenFullScreenWindow",
               [this] {
                   if (app_.load() != nullptr) Notice("Opening fullscreen window");
               }),
        Method("GetFolderPath", *this, &App::GetFolderPath),
        Method("GetFolderContent", *this, &App::GetFolderContent),  // null when the folder cannot be read
        Method("OpenPath", &controller::OpenPath),
        Method("PreviewFile", &controller::PreviewFile),
        Method("GetTaskNotificationStatus", n, &TaskNotifications::GetTaskNotificationStatus),
        Method("RequestTaskNotificationAccess", n, &TaskNotifications::RequestTaskNotificationAccess),
        Method("RequestTaskNotificationPermission", n, &TaskNotifications::RequestTaskNotificationPermission),
        Method("OpenTaskNotificationSettings", n, &TaskNotifications::OpenTaskNotificationSettings),
        Method("ShowReminder", *this, &App::ShowReminder),
        Method("NotifySystem", *this, &App::NotifySystem),
    };
    return s;
}

std::vector<platform::desktop::BoundService> BoundServices(App& app, controller::Controller& controller,
                                                 controller::DesktopAreas& desktop,
                                                 const std::vector<Extension*>& extensions) {
    std::vector<platform::desktop::BoundService> services;
    services.push_back(app.Service());
    services.push_back(controller::ControllerService(controller));
    services.push_back(controller::DesktopService(desktop));
    for (Extension* e : extensions)
        for (auto& s : e->Services()) services.push_back(std::move(s));
    return services;
}

namespace {

// SIGINT and SIGTERM end the run loop the way closing the window does. Libraries may have started
// threads before us, so the signal may land on any thread: the handler only writes to a pipe.
int quit_pipe[2] = {-1, -1};

// Only write is called, because it is one of the few functions allowed in a signal handler. The
// pipe does not block, so when it is full the byte is dropped instead of hanging the interrupted
// thread; the bytes already in it wake the watcher anyway.
extern "C" void OnQuitSignal(int) {
    if (quit_pipe[1] >= 0) {
        [[maybe_unused]] auto n = write(quit_pipe[1], "q", 1);
    }
}

// Holds the signal handlers for the length of a scope. The pipe is a global shared with the
// handler, so only one of these may exist at a time.
class QuitOnSignal {
public:
    explicit QuitOnSignal(platform::desktop::Application& app) {
        // Non-blocking matters at both ends: the handler must not wait to write, and the drain
        // loop below must stop once the pipe is empty. If no pipe can be made, the old handlers
        // stay and no thread starts, which the destructor recognises by the thread not being
        // joinable.
        if (pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        struct sigaction sa{};
        sa.sa_handler = OnQuitSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
        // Woken by a signal or by the destructor, never by a timer: a quit does not wait for one.
        thread_ = std::thread([this, &app] {
            for (;;) {
                pollfd p{quit_pipe[0], POLLIN, 0};
                if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
                char c;
                // Empties the pipe, so three signals in quick succession, read in one go as "qqq",
                // lead to one Quit and not three.
                while (read(quit_pipe[0], &c, 1) == 1) {
                }
                // Tested before Quit, so the destructor's own wake-up byte ends the thread without
                // asking the application to quit again.
                if (stop_) return;
                if (p.revents & POLLIN) app.Quit();
            }
        });
    }
    ~QuitOnSignal() {
        if (!thread_.joinable()) return;
        // The old handlers come back first, so a later signal no longer goes to a pipe that is
        // about to close. The flag is set before the byte is written, so the woken thread sees it,
        // and the descriptors close only after the join, when the thread no longer polls them.
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        stop_ = true;
        [[maybe_unused]] auto n = write(quit_pipe[1], "s", 1);
        thread_.join();
        close(quit_pipe[0]);
        close(quit_pipe[1]);
        quit_pipe[0] = quit_pipe[1] = -1;
    }

private:
    struct sigaction old_int_{}, old_term_{};
    // Atomic because the destructor's thread writes it while the watcher reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Gives an empty string when the current folder cannot be determined, for example because it was
// deleted; the launch goes on regardless.
std::string WorkingDir() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

// Carries the stack taken where the failure happened. By the time Run catches an exception the
// frames below it are gone, so other exceptions are recorded with the stack of the catch block
// instead.
struct Crashed {
    std::string failure;
    std::string stack;
};

// Leaves in one of three ways: an error status for an expected failure, Crashed for a database
// failure that belongs in the crash log, or the run loop's result. A launch that hands over
// returns success.
Status Start(const std::vector<ExtensionFactory>& factories, std::span<const embed::File> files,
             std::vector<std::string>& args, const db::Migration& schema) {
    auto cfg = platform::paths::UserConfigDir();
    if (!cfg) return fail_wrap("locate channel configuration", cfg.error());
    std::string webview = release::WebviewDataPath(*cfg);

    // Runs before the instance check, so a launch that only hands over to a running instance goes
    // through it as well.
    auto db = db::InitializeDBAt(*cfg, schema);
    if (!db) {
        utils::Error("failed to initialize database:", db.error());
        throw Crashed{db.error().message, CurrentStack()};
    }
    auto ctrl = std::make_shared<controller::Controller>(*db);
    // The lambda holds its own share of the controller, so the controller lives at least as long
    // as any copy of this function, including the one given to the attachments route.
    std::function<Result<std::string>()> attachments_dir = [ctrl] { return ctrl->core.AttachmentsDir(); };
    auto the_app = std::make_shared<App>();
    controller::DesktopAreas desktop_areas(*ctrl);

    // Declared before the instance guard, so the guard's thread, which hands later launches to
    // the application and the extensions, has ended before they go away.
    platform::desktop::Application application;
    std::vector<std::unique_ptr<Extension>> extensions;

    // One instance per user and channel; a later launch hands over and ends here.
    auto runtime = platform::paths::RuntimeDir();
    if (!runtime) return fail_wrap("single instance", runtime.error());
    auto inst = platform::instance::Acquire(*runtime, release::Names().bundle_id, {args, WorkingDir()});
    if (!inst) return fail_wrap("single instance", inst.error());
    std::string url_file = *runtime + "/" + release::Names().app_key + "-ui-url";
    if (inst->handed_over) {
        // Headless, the address is all a user has to reach the running instance: show it again.
        if (!platform::desktop::DisplayAvailable()) platform::desktop::PrintRunningURL(url_file);
        return ok();
    }

    Host host{application, *ctrl, *db, SystemClock::instance()};
    std::vector<Extension*> plugged;
    // The raw pointers in plugged stay valid while extensions grows, because growth moves the
    // unique_ptrs and not the objects they own.
    for (const auto& make : factories) plugged.push_back(extensions.emplace_back(make(host)).get());
    for (auto& s : BoundServices(*the_app, *ctrl, desktop_areas, plugged))
        if (auto st = application.Bind(std::move(s)); !st) return st;

    // Never bound for the page: it reads whatever paths it is given.
    DroppedImageReader read_images = [](const std::vector<std::string>& paths) {
        return controller::ReadDroppedTodoImages(paths).ToJson();
    };
    std::unique_ptr<platform::desktop::Frontend> frontend;
    if (platform::desktop::DisplayAvailable()) {
        platform::desktop::WindowOptions wo;
        wo.title = release::Names().app_name;
        wo.data_dir = webview;
        wo.icon_png = release::AppIconPng();
        // Captured by reference: both objects are declared before frontend, so they are destroyed
        // after it.
        wo.on_files_dropped = [&application, &read_images](const std::string& id, const std::vector<std::string>& p) {
            HandleFileDrop(application, read_images, id, p);
        };
        wo.open_external = [](const std::string& url) {
            if (auto s = platform::shell::OpenURL(url); !s) utils::Error("open link: ", s.error());
        };
        auto w = platform::desktop::Window::Create(std::move(wo));
        if (!w) return fail_wrap("create window", w.error());
        frontend = std::move(*w);
    } else {
        frontend = std::make_unique<platform::desktop::HeadlessFrontend>(url_file);
    }

    // Done before the bridge starts, so app_ is already set when the page makes its first call.
    the_app->startup(&application, ctrl.get());
    desktop_areas.app = &application;
    // A failed extension start-up is logged and the launch continues, whereas a failed Bind above
    // ends it.
    for (Extension* e : plugged)
        if (auto st = e->Startup(); !st) utils::Error("pro extension startup failed: ", st.error());

    // Begins after the extensions' start-up, so SecondLaunch does not reach an extension before
    // its Startup was called.
    inst->guard->Serve([&application, &plugged](const platform::instance::Launch& l) {
        utils::Info("second launch handed over");
        if (isLoginReturn(l.args)) application.Emit("todo:login-return");
        for (Extension* e : plugged) e->SecondLaunch(l.args);
        application.Present();
    });

    auto port = platform::desktop::DefaultPort(release::Build().channel);
    KYV_TRY(port);
    platform::desktop::BridgeOptions bo;
    bo.port = *port;
    bo.files = files;
    bo.middleware = AttachmentsMiddleware(attachments_dir);
    if (!platform::desktop::DisplayAvailable()) bo.address_file = url_file;  // written headless only
    platform::desktop::Bridge bridge(application, std::move(bo));
    // Declared last, so its destructor ends the watcher thread while the application it calls
    // still exists.
    QuitOnSignal signals(application);
    // Building the bridge does not start it; the application does that through this callback, and
    // the call returns when the loop ends.
    Status result = application.Run(*frontend, [&bridge] { return bridge.Start(); });
    the_app->Shutdown();  // the engine's thread may still emit on the application
    bridge.Stop();
    return result;
}

}  // namespace

// Exceptions stop here: they are recorded and become one error with code kCrashed. An error status
// returned by Start passes through unchanged and leaves no crash record.
Status Run(std::vector<ExtensionFactory> extensions, std::span<const embed::File> files, std::vector<std::string> args,
           db::Migration schema) {
    try {
        return Start(extensions, files, args, schema);
    } catch (const Crashed& c) {
        LogCrash(c.failure, c.stack);
    } catch (const std::exception& e) {
        LogCrash(e.what(), CurrentStack());
    }
    return fail(Error("start-up crashed", std::string(kCrashed)));
}

}  // namespace kyv::todo::app
