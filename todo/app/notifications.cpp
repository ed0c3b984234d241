/*
 * Links the reminder engine to the desktop's notification service and answers the page's
 * permission questions. ServiceStartup makes the notifier, the permission driver and the engine,
 * whose thread hands due reminders to deliverTaskNotice; a click on one comes back through
 * OnResponse as an event for the page. Attach has to come before ServiceStartup, which fails
 * without a task API. The notifier and driver are shared between threads, so methods copy their
 * pointers under mu_ and call them with the lock released.
 */
#include "todo/app/notifications.h"

#include <fmt/format.h>

#include "common/unicode.h"
#include "platform/notify/dbus.h"
#include "platform/process/process.h"
#include "todo/controller/controller.h"
#include "todo/controller/reminders.h"
#include "todo/release/release.h"
#include "todo/utils/logger.h"

namespace kyv::todo::app {
namespace {

constexpr std::size_t kBodyLimit = 180;  // code points of a single task's content
constexpr char kThreadID[] = "todo-task-reminders";

}  // namespace

Json TaskNotificationStatus::ToJson() const {
    Json j = Json::object();
    j["authorization"] = Authorization;
    j["available"] = Available;
    j["authorized"] = Authorized;
    j["error"] = Error;
    return j;
}

// The desktop has no permission to ask for: notifications can be shown while its service answers.
Result<std::string> basicPermissionDriver::Check() {
    // A plain no becomes "not_determined", not "denied", so RequestTaskNotificationAccess goes on
    // to Request. An error is passed on and ends as "unknown" in StatusOf.
    auto yes = native_->CheckAuthorization();
    KYV_TRY(yes);
    return std::string(*yes ? "authorized" : "not_determined");
}

Result<std::string> basicPermissionDriver::Request() {
    auto yes = native_->RequestAuthorization();
    KYV_TRY(yes);
    return std::string(*yes ? "authorized" : "unknown");
}

Status basicPermissionDriver::OpenSettings() { return open_(); }

// The driver is looked at first, so without one the answer is ignored. Available says only that a
// driver exists: a failed or unfamiliar answer still gives true there, with Authorized false.
// "denied" and "not_determined" are proper answers and carry no error text.
TaskNotificationStatus StatusOf(const taskPermissionDriver* driver, const Result<std::string>& answer) {
    if (!driver) return {"unavailable", false, false, kReminderNativeUnavailable};
    if (!answer) return {"unknown", true, false, kReminderPermissionUnavailable};
    const std::string& a = *answer;
    if (a == "authorized" || a == "provisional") return {a, true, true, ""};
    if (a == "denied" || a == "not_determined") return {a, true, false, ""};
    return {"unknown", true, false, kReminderPermissionUnavailable};
}

Status OpenNotificationSettings() {
    // The desktops' settings programs, each on its notifications page.
    const std::vector<std::vector<std::string>> programs = {{"gnome-control-center", "notifications"},
                                                            {"systemsettings", "kcm_notifications"}};
    // The first program found is the one used. If it is found but can't be spawned, its error is
    // returned and the next one is not tried.
    for (const auto& argv : programs) {
        auto path = platform::process::LookPath(argv[0]);
        if (!path) continue;
        platform::process::Options o;
        o.argv = argv;
        o.argv[0] = *path;
        o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
        auto child = platform::process::Child::Spawn(o);
        KYV_TRY(child);
        // It stays open until the user closes it; only its end is waited for.
        std::thread([c = std::move(*child)] { c->Wait(); }).detach();
        // Success means the program was started, not that its page is showing.
        return ok();
    }
    return fail("no notification settings program is installed");
}

// Every language other than "en" gets the Chinese text, here and in ReminderBody.
std::string ReminderTitle(std::string_view language) { return language == "en" ? "Zido reminder" : "待办提醒"; }

std::string ReminderBody(std::string_view language, const std::vector<model::Zido>& tasks) {
    // One task shows its own text, any other number only the count. Content of 180 code points
    // stays whole; 181 are cut to 180 and get "…" added.
    if (tasks.size() == 1) {
        const std::string& content = tasks[0].Content;
        std::string_view head = unicode::TruncateCodePoints(content, kBodyLimit);
        // The head is a prefix of the content, so equal byte lengths mean that nothing was cut.
        if (head.size() == content.size()) return content;
        return std::string(head) + "…";
    }
    if (language == "en") return fmt::format("{} tasks need your attention", tasks.size());
    return fmt::format("你有 {} 项待办需要处理", tasks.size());
}

NotifierFactory DesktopNotifier() {
    // Nothing is started until the factory is called in ServiceStartup, so building Options
    // doesn't touch the bus.
    return []() -> Result<std::unique_ptr<platform::notify::Notifier>> {
        platform::notify::DBusOptions o;
        o.app_name = release::Names().app_name;
        auto n = platform::notify::DBusNotifier::Start(o);
        KYV_TRY(n);
        return std::unique_ptr<platform::notify::Notifier>(std::move(*n));
    };
}

TaskNotifications::~TaskNotifications() { Stop(); }

void TaskNotifications::Stop() {
    // Cancel comes before join, or the join would wait for an engine that nobody told to end. Both
    // checks let Stop run before start-up and more than once. The destructor relies on it, since
    // the thread uses engine_ and this object.
    if (engine_ctx_) engine_ctx_->cancel();
    if (engine_thread_.joinable()) engine_thread_.join();
}

std::shared_ptr<taskPermissionDriver> TaskNotifications::permissionDriver() {
    std::shared_lock lock(mu_);
    return permission_;
}

std::shared_ptr<platform::notify::Notifier> TaskNotifications::nativeNotifier() {
    std::shared_lock lock(mu_);
    return native_;
}

Status TaskNotifications::ServiceStartup(const Context& ctx) {
    controller::Controller* tasks = tasks_.load();
    if (!tasks) return fail("task notifications have no task API");
    db::DB* db = tasks->core.database();
    // The reminder tables must exist before the engine and the preference calls read them.
    KYV_TRY(reminders::Initialize(db));

    auto native = opts_.make_native();
    if (!native) {
        // Only logged: start-up goes on and the engine still runs, but each delivery then fails
        // with kReminderNativeUnavailable.
        utils::Error("task notifications unavailable: ", native.error());
    } else {
        std::shared_ptr<platform::notify::Notifier> service = std::move(*native);
        {
            std::unique_lock lock(mu_);
            native_ = service;
            permission_ = std::make_shared<basicPermissionDriver>(service, opts_.open_settings);
        }
        service->OnResponse([this](const platform::notify::Response& r) { OnResponse(r); });
    }

    // The scope is read at every query: the extension's start-up narrows it later.
    reminders::Filter filter = [tasks] { return tasks->core.ReminderFilter(); };
    engine_ = std::make_unique<reminders::Engine>(
        db, [this](const reminders::Notice& n) { return deliverTaskNotice(n); }, std::move(filter), opts_.clock,
        opts_.engine_interval);
    // A child of the start-up context, so either the end of that context or Stop ends the engine.
    // engine_ is set before the thread starts because the thread reads it.
    engine_ctx_ = Context::WithCancel(ctx);
    engine_thread_ = std::thread([this, ctx = *engine_ctx_] {
        engine_->Run(ctx, [](const Error& e) { utils::Error("task reminder delivery: ", e); });
    });
    return ok();
}

void TaskNotifications::OnResponse(const platform::notify::Response& r) {
    if (r.error) return;
    // Plain notifications sent through Notify share this service; the id prefix tells reminders
    // from them. An empty action counts as a click on the notification itself, while other action
    // buttons are ignored.
    if (!r.notification_id.starts_with(kReminderNoticePrefix)) return;
    if (!r.action.empty() && r.action != platform::notify::kDefaultAction) return;
    // Headless, the page in the browser stands for the main window.
    platform::desktop::Application* app = app_.load();
    if (!app || !tasks_.load()) return;
    app->Present();
    app->Emit(kRemindersOpenEvent, r.data);
}

// The order of the checks decides which error code the engine sees: no service, reminders switched
// off, then no permission. Preferences and permission are read again at each delivery, so a
// changed setting or a vanished service counts at once.
Status TaskNotifications::deliverTaskNotice(const reminders::Notice& notice) {
    auto native = nativeNotifier();
    if (!native) return fail(kReminderNativeUnavailable);
    controller::Controller* tasks = tasks_.load();
    if (!tasks) return fail(kReminderNativeUnavailable);
    auto prefs = reminders::GetPreferences(tasks->core.database());
    KYV_TRY(prefs);
    if (!prefs->Enabled) return fail(kReminderDeviceDisabled);
    TaskNotificationStatus status = GetTaskNotificationStatus();
    if (!status.Authorized)
        return fail(status.Authorization == "denied" ? kReminderPermissionDenied : kReminderPermissionUnavailable);

    platform::notify::Notification n;
    // OnResponse accepts a click only if this id starts with kReminderNoticePrefix.
    n.id = notice.ID;
    n.title = ReminderTitle(prefs->Language);
    n.body = ReminderBody(prefs->Language, notice.Tasks);
    n.thread_id = kThreadID;
    // The uuids travel with the notification and come back in the response, which is how a click
    // knows its tasks.
    Json uuids = Json::array();
    for (const auto& t : notice.Tasks) uuids.push_back(t.UUID);
    n.data = Json::object();
    n.data["uuids"] = std::move(uuids);
    KYV_TRY(native->Send(n));

    // Reached only after a successful Send, so the page hears of no reminder that was refused.
    // Without an application the delivery still succeeds.
    if (platform::desktop::Application* app = app_.load()) {
        Json due = Json::object();
        due["count"] = notice.Tasks.size();
        due["missed"] = notice.Missed;
        app->Emit(kRemindersDueEvent, std::move(due));
    }
    return ok();
}

TaskNotificationStatus TaskNotifications::GetTaskNotificationStatus() {
    auto driver = permissionDriver();
    if (!driver) return StatusOf(nullptr, std::string());
    return StatusOf(driver.get(), driver->Check());
}

// Overlapping calls share one question to the service: the first becomes the leader and asks, the
// others wait for its result in the Flight.
TaskNotificationStatus TaskNotifications::RequestTaskNotificationAccess(std::string_view language) {
    auto driver = permissionDriver();
    if (!driver) return StatusOf(nullptr, std::string());
    // Done before joining a flight, so a waiting caller's language is stored too. Other languages,
    // such as "fr", leave the stored one alone, and a failed write is only logged.
    if (language == "zh" || language == "en") {
        if (controller::Controller* tasks = tasks_.load())
            if (auto st = reminders::SetLanguage(tasks->core.database(), language); !st)
                utils::Error("task reminder language: ", st.error());
    }

    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
        std::lock_guard lock(request_mu_);
        if (!flight_) {
            flight_ = std::make_shared<Flight>();
            leader = true;
        }
        // The local copy keeps the Flight alive for a waiter after the leader has reset flight_.
        flight = flight_;
    }
    if (!leader) {
        if (opts_.on_shared_request) opts_.on_shared_request();
        std::unique_lock lock(flight->mu);
        // The predicate covers both a spurious wake-up and a leader that finished before this wait
        // began.
        flight->cv.wait(lock, [&] { return flight->done; });
        return flight->result;
    }
    Result<std::string> answer = driver->Check();
    if (answer && *answer == "not_determined") answer = driver->Request();
    TaskNotificationStatus status = StatusOf(driver.get(), answer);
    {
        // The flight is taken down before its result is published, so a caller arriving from now
        // on asks anew. Those who joined hold their own pointer and still get this result.
        std::lock_guard lock(request_mu_);
        flight_.reset();
    }
    {
        std::lock_guard lock(flight->mu);
        flight->result = status;
        flight->done = true;
    }
    flight->cv.notify_all();
    return status;
}

// With no service this gives kReminderPermissionUnavailable, although the status itself carries
// kReminderNativeUnavailable.
Status TaskNotifications::RequestTaskNotificationPermission(std::string_view language) {
    TaskNotificationStatus s = RequestTaskNotificationAccess(language);
    if (s.Authorized) return ok();
    return fail(s.Authorization == "denied" ? kReminderPermissionDenied : kReminderPermissionUnavailable);
}

Status TaskNotifications::OpenTaskNotificationSettings() {
    auto driver = permissionDriver();
    if (!driver) return fail(kReminderNativeUnavailable);
    if (auto st = driver->OpenSettings(); !st)
        return fail(std::string(kReminderSettingsUnavailable) + ": " + st.error().message);
    return ok();
}

// Goes straight to the service, without the reminder preferences or the permission check.
Status TaskNotifications::Notify(const std::string& title, const std::string& message) {
    auto native = nativeNotifier();
    if (!native) return fail("desktop notifications are not available");
    return native->Notify(title, message);
}

}  // namespace kyv::todo::app
