#pragma once
// Task notifications: due reminders become desktop notifications. At the services' start the
// reminder tables are made, the desktop's notification service is started (a failure leaves
// notifications unavailable for the run) and the reminder engine runs on a thread of its own
// until the start-up context ends. The permission questions of the page are answered from what
// the desktop offers: no notification service is "unavailable", never "authorized".
#include <condition_variable>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/desktop/application.h"
#include "platform/notify/notify.h"
#include "todo/reminders/reminders.h"

namespace kyv::todo::controller {
class Controller;
}

namespace kyv::todo::app {

inline constexpr char kReminderNativeUnavailable[] = "REMINDER_NATIVE_UNAVAILABLE";
inline constexpr char kReminderDeviceDisabled[] = "REMINDER_DEVICE_DISABLED";
inline constexpr char kReminderPermissionDenied[] = "REMINDER_PERMISSION_DENIED";
inline constexpr char kReminderPermissionUnavailable[] = "REMINDER_PERMISSION_UNAVAILABLE";
inline constexpr char kReminderSettingsUnavailable[] = "REMINDER_SETTINGS_UNAVAILABLE";

inline constexpr char kRemindersDueEvent[] = "todo:reminders-due";
inline constexpr char kRemindersOpenEvent[] = "todo:reminders-open";
inline constexpr char kReminderNoticePrefix[] = "todo-reminder-";

struct TaskNotificationStatus {
    std::string Authorization;
    bool Available = false;
    bool Authorized = false;
    std::string Error;
    Json ToJson() const;
    bool operator==(const TaskNotificationStatus&) const = default;
};

// The permission questions, answered as authorization texts.
class taskPermissionDriver {
public:
    virtual ~taskPermissionDriver() = default;
    virtual Result<std::string> Check() = 0;
    virtual Status OpenSettings() = 0;
    virtual Result<std::string> Request() = 0;
};

class basicPermissionDriver final : public taskPermissionDriver {
public:
    basicPermissionDriver(std::shared_ptr<platform::notify::Notifier> native, std::function<Status()> open)
        : native_(std::move(native)), open_(std::move(open)) {}
    Result<std::string> Check() override;
    Status OpenSettings() override;
    Result<std::string> Request() override;

private:
    std::shared_ptr<platform::notify::Notifier> native_;
    std::function<Status()> open_;
};

// The status table: no driver, or the driver's answer (text or error).
TaskNotificationStatus StatusOf(const taskPermissionDriver* driver, const Result<std::string>& answer);

// Starts the desktop settings program on its notifications page, when one is installed.
Status OpenNotificationSettings();

// The reminder notification's title and body in the preferences' language.
std::string ReminderTitle(std::string_view language);
std::string ReminderBody(std::string_view language, const std::vector<model::Zido>& tasks);

using NotifierFactory = std::function<Result<std::unique_ptr<platform::notify::Notifier>>()>;
// The desktop's notification service over D-Bus, under the application's name.
NotifierFactory DesktopNotifier();

// The `taskNotice` state of App. Its Sender form shows a plain notification through the same
// service (the focus timer's end).
class TaskNotifications final : public platform::notify::Sender {
public:
    struct Options {
        NotifierFactory make_native = DesktopNotifier();
        std::function<Status()> open_settings = OpenNotificationSettings;
        Clock* clock = &SystemClock::instance();
        std::chrono::nanoseconds engine_interval = std::chrono::seconds(10);
        // Tests only: a permission request joined one already running.
        std::function<void()> on_shared_request;
    };
    TaskNotifications() : TaskNotifications(Options{}) {}
    explicit TaskNotifications(Options o) : opts_(std::move(o)) {}
    ~TaskNotifications() override;  // stops the engine
    TaskNotifications(const TaskNotifications&) = delete;
    TaskNotifications& operator=(const TaskNotifications&) = delete;

    // The application to notify and the task API whose reminders are due; both outlive this.
    void Attach(platform::desktop::Application* app, controller::Controller* tasks) {
        app_ = app;
        tasks_ = tasks;
    }

    // The App service's start-up hook; the engine runs until `ctx` ends (or Stop, or this object
    // goes).
    Status ServiceStartup(const Context& ctx);
    // Ends the engine and waits for its thread.
    void Stop();

    TaskNotificationStatus GetTaskNotificationStatus();
    TaskNotificationStatus RequestTaskNotificationAccess(std::string_view language);
    Status RequestTaskNotificationPermission(std::string_view language);
    Status OpenTaskNotificationSettings();
    Status Notify(const std::string& title, const std::string& message) override;

    // The engine's sender.
    Status deliverTaskNotice(const reminders::Notice& notice);

private:
    struct Flight {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        TaskNotificationStatus result;
    };
    std::shared_ptr<taskPermissionDriver> permissionDriver();
    std::shared_ptr<platform::notify::Notifier> nativeNotifier();
    void OnResponse(const platform::notify::Response& r);

    Options opts_;
    std::atomic<platform::desktop::Application*> app_{nullptr};
    std::atomic<controller::Controller*> tasks_{nullptr};

    std::shared_mutex mu_;  // over permission_ and native_
    std::shared_ptr<taskPermissionDriver> permission_;
    std::shared_ptr<platform::notify::Notifier> native_;

    std::mutex request_mu_;  // over flight_
    std::shared_ptr<Flight> flight_;

    std::optional<Context> engine_ctx_;
    std::unique_ptr<reminders::Engine> engine_;
    std::thread engine_thread_;
};

}  // namespace kyv::todo::app
