// Task notifications against the test notification server in the private D-Bus session the test
// runs in (dbus-run-session).
#include "todo/app/notifications.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <unistd.h>

#include <gtest/gtest.h>

#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/db/todo_rows.h"
#include "testing/notify/notify_fixture.h"

namespace kyv::todo::app {
namespace {

namespace fs = std::filesystem;
using kyv::testing::NotifyServer;

// Events of the application, as the page would receive them.
struct Events {
    // Guards seen, since events can be emitted on the engine's thread while the test waits on its
    // own.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<platform::desktop::Event> seen;

    void Listen(platform::desktop::Application& app) {
        app.Subscribe([this](const platform::desktop::Event& e) {
            std::lock_guard lock(mu);
            seen.push_back(e);
            cv.notify_all();
        });
    }
    // The events so far once there are `n`; the bound only ends a broken run.
    std::vector<platform::desktop::Event> WaitFor(std::size_t n) {
        // After the time limit it returns what has come so far, so callers check the size before
        // they index.
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= n; });
        return seen;
    }
};

// Runs TaskNotifications against a real database, controller and application, with a clock that
// the test owns. The notifications are not made in SetUp: each test calls Start, after it has
// chosen whether a notification server is running.
class NotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kyv-notify-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id and test name may have left.
        fs::remove_all(dir_);
        ::setenv("HOME", dir_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        // HOME and XDG_CONFIG_HOME already point into the test's folder, so nothing here opens the
        // user's own data.
        auto db = db::InitializeDBAt((dir_ / "config").string(), "stable");
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
        clock_ = std::make_unique<FakeClock>(*Time::ParseRFC3339("2025-03-01T10:00:00Z"));
        controller_ = std::make_unique<controller::Controller>(db_, clock_.get());
        // Subscribed before any notifications start, so no event is missed.
        events_.Listen(app_);
    }
    void TearDown() override {
        // The notifications go first: their destructor joins the engine thread, which uses the
        // controller and the database. The database is closed before its folder is removed.
        notices_.reset();
        controller_.reset();
        (void)db_->Close();
        fs::remove_all(dir_);
    }

    // Starts the notifications as the App service's start-up does.
    TaskNotifications& Start(TaskNotifications::Options o = {}) {
        // Set over whatever the caller's options hold, so the engine and the controller share one
        // clock.
        o.clock = clock_.get();
        notices_ = std::make_unique<TaskNotifications>(std::move(o));
        // ServiceStartup fails without a task API, so Attach comes first.
        notices_->Attach(&app_, controller_.get());
        EXPECT_TRUE(notices_->ServiceStartup(ctx_));
        return *notices_;
    }
    // Builds a task in memory only. deliverTaskNotice takes its tasks from the notice, so the
    // tests that call it directly need no Insert.
    model::Zido Task(const std::string& uuid, const std::string& content) {
        model::Zido t;
        t.UUID = uuid;
        t.Content = content;
        t.Username = "local";
        t.CreatedAt = t.UpdatedAt = clock_->Now();
        return t;
    }
    void Insert(model::Zido t) {
        auto id = db_->Write<int64_t>([&](db::Tx& tx) { return tx.Insert("todos", db::TodoInsertRow(t)); });
        ASSERT_TRUE(id) << id.error().message;
    }
    // Read from the database each time, so it shows what a request really stored.
    std::string Language() { return reminders::GetPreferences(db_.get())->Language; }

    fs::path dir_;
    std::shared_ptr<db::DB> db_;
    std::unique_ptr<FakeClock> clock_;
    std::unique_ptr<controller::Controller> controller_;
    platform::desktop::Application app_;
    Events events_;
    Context ctx_ = Context::WithCancel(Context::Background());
    std::unique_ptr<TaskNotifications> notices_;
};

TEST_F(NotificationsTest, WithoutANotificationServiceEverythingSaysUnavailable) {
    auto& n = Start();  // nobody owns org.freedesktop.Notifications on this bus
    TaskNotificationStatus unavailable{"unavailable", false, false, "REMINDER_NATIVE_UNAVAILABLE"};
    // Start itself succeeded: a missing service is no start-up error and shows only in the
    // answers.
    EXPECT_EQ(n.GetTaskNotificationStatus(), unavailable);
    EXPECT_EQ(n.GetTaskNotificationStatus().ToJson().dump(),
              R"({"authorization":"unavailable","available":false,"authorized":false,"error":"REMINDER_NATIVE_UNAVAILABLE"})");
    EXPECT_EQ(n.RequestTaskNotificationAccess("en"), unavailable);
    EXPECT_EQ(Language(), "zh");  // not stored
    // Only "denied" has a code of its own in this call; the "unavailable" status falls to the
    // general one.
    EXPECT_EQ(n.RequestTaskNotificationPermission("en").error().message, "REMINDER_PERMISSION_UNAVAILABLE");
    EXPECT_EQ(n.OpenTaskNotificationSettings().error().message, "REMINDER_NATIVE_UNAVAILABLE");
    EXPECT_EQ(n.deliverTaskNotice({"todo-reminder-x", {Task("u1", "a")}, false}).error().message,
              "REMINDER_NATIVE_UNAVAILABLE");
    EXPECT_EQ(n.Notify("Focus", "done").error().message, "desktop notifications are not available");
}

TEST_F(NotificationsTest, PermissionAnswersFollowTheService) {
    auto server = NotifyServer::Start();
    ASSERT_TRUE(server) << server.error().message;
    auto& n = Start({.open_settings = [] { return Status(fail("no settings here")); }});
    TaskNotificationStatus authorized{"authorized", true, true, ""};
    EXPECT_EQ(n.GetTaskNotificationStatus(), authorized);
    // "fr" is not a language the reminders know, so the request is answered but the stored "zh"
    // stays.
    EXPECT_EQ(n.RequestTaskNotificationAccess("fr"), authorized);
    EXPECT_EQ(Language(), "zh");
    EXPECT_EQ(n.RequestTaskNotificationAccess("en"), authorized);
    EXPECT_EQ(Language(), "en");
    EXPECT_TRUE(n.RequestTaskNotificationPermission("zh"));
    EXPECT_EQ(n.OpenTaskNotificationSettings().error().message, "REMINDER_SETTINGS_UNAVAILABLE: no settings here");

    server->reset();  // the service went away
    // The notifier and driver made at start-up still exist, so Available stays true; it is the
    // question to the service that now fails.
    TaskNotificationStatus unknown{"unknown", true, false, "REMINDER_PERMISSION_UNAVAILABLE"};
    EXPECT_EQ(n.GetTaskNotificationStatus(), unknown);
    // The delivery stops at the permission check and doesn't get as far as Send.
    EXPECT_EQ(n.deliverTaskNotice({"todo-reminder-x", {Task("u1", "a")}, false}).error().message,
              "REMINDER_PERMISSION_UNAVAILABLE");
}

TEST_F(NotificationsTest, OverlappingRequestsAskTheServiceOnce) {
    auto server = NotifyServer::Start();
    ASSERT_TRUE(server) << server.error().message;
    std::promise<void> joined;
    // The hook runs in the second request once it has found the flight and before it waits. Just
    // one request joins here, as a promise can be set only once.
    auto& n = Start({.on_shared_request = [&] { joined.set_value(); }});
    // The count so far is the base, since start-up may have asked the service already.
    auto before = (*server)->InfoCalls();
    ASSERT_TRUE(before);
    // Holding the answer keeps the first request inside Check, and so its flight open for the
    // second to join.
    ASSERT_TRUE((*server)->HoldInfo(true));
    auto first = std::async(std::launch::async, [&] { return n.RequestTaskNotificationAccess("en"); });
    // The first request is waiting for the service's answer ...
    while ((*server)->InfoCalls().value_or(0) == *before) std::this_thread::yield();
    // ... when the second joins it.
    auto second = std::async(std::launch::async, [&] { return n.RequestTaskNotificationAccess("en"); });
    joined.get_future().wait();
    // Lets the held answer go; the next line ends the holding for later questions.
    ASSERT_TRUE((*server)->ReleaseInfo());
    ASSERT_TRUE((*server)->HoldInfo(false));
    EXPECT_EQ(first.get(), (TaskNotificationStatus{"authorized", true, true, ""}));
    EXPECT_EQ(second.get(), (TaskNotificationStatus{"authorized", true, true, ""}));
    // One question for two callers: the second took the leader's result, and as Check already said
    // "authorized", no Request followed.
    EXPECT_EQ((*server)->InfoCalls().value_or(0), *before + 1);
}

TEST_F(NotificationsTest, ReminderTextsAndTheDueEvent) {
    auto server = NotifyServer::Start();
    ASSERT_TRUE(server) << server.error().message;
    auto& n = Start();
    std::string long_text;
    // Alternates one-byte and three-byte characters: 181 code points, but 361 bytes in UTF-8. A
    // limit counted in bytes would cut at another place, perhaps inside a character.
    for (int i = 0; i < 181; ++i) long_text += i % 2 ? "字" : "a";
    ASSERT_TRUE(n.deliverTaskNotice({"todo-reminder-1", {Task("u1", long_text)}, false}));
    // The language is read at each delivery, so the first notification is Chinese and the later
    // ones English without a restart.
    ASSERT_TRUE(reminders::SetLanguage(db_.get(), "en"));
    ASSERT_TRUE(n.deliverTaskNotice({"todo-reminder-2", {Task("u1", "a"), Task("u2", "b"), Task("u3", "c")}, true}));
    // Quotes, a dollar sign and a line break must reach the server unchanged.
    ASSERT_TRUE(n.deliverTaskNotice({"todo-reminder-3", {Task("u4", "Pay \"$HOME\" rent\nnow")}, false}));
    // The false switches reminders off on this device, so the fourth delivery is refused before it
    // is sent.
    ASSERT_TRUE(reminders::SetPreferences(db_.get(), {1, false, "en"}));
    EXPECT_EQ(n.deliverTaskNotice({"todo-reminder-4", {Task("u5", "x")}, false}).error().message,
              "REMINDER_DEVICE_DISABLED");

    auto calls = (*server)->Calls();
    ASSERT_TRUE(calls);
    // Three of the four deliveries reached the server.
    ASSERT_EQ(calls->size(), 3u);
    std::string cut;
    // The first 180 code points of long_text, built by the same rule.
    for (int i = 0; i < 180; ++i) cut += i % 2 ? "字" : "a";
    EXPECT_EQ((*calls)[0]["summary"], "待办提醒");
    EXPECT_EQ((*calls)[0]["body"], cut + "…");
    EXPECT_EQ((*calls)[0]["app_name"], "KYV Zido");
    EXPECT_EQ((*calls)[1]["summary"], "Zido reminder");
    EXPECT_EQ((*calls)[1]["body"], "3 tasks need your attention");
    EXPECT_EQ((*calls)[2]["body"], "Pay \"$HOME\" rent\nnow");
    EXPECT_EQ(ReminderBody("zh", {Task("a", "a"), Task("b", "b")}), "你有 2 项待办需要处理");

    auto seen = events_.WaitFor(3);
    ASSERT_EQ(seen.size(), 3u);  // none for the refused delivery
    EXPECT_EQ(seen[0].name, "todo:reminders-due");
    // The event carries the number of tasks in the notice and its missed flag, not the tasks
    // themselves.
    EXPECT_EQ(seen[0].data.dump(), R"({"count":1,"missed":false})");
    EXPECT_EQ(seen[1].data.dump(), R"({"count":3,"missed":true})");
}

TEST_F(NotificationsTest, AClickOnAReminderOpensItsTasks) {
    auto server = NotifyServer::Start();
    ASSERT_TRUE(server) << server.error().message;
    auto& n = Start();
    ASSERT_TRUE(n.deliverTaskNotice({"todo-reminder-1", {Task("u0", "z")}, false}));
    ASSERT_TRUE(n.deliverTaskNotice({"todo-reminder-2", {Task("u1", "a"), Task("u2", "b")}, false}));
    ASSERT_TRUE(n.Notify("Focus", "Time is up"));  // the focus timer's: nothing to open
    auto calls = (*server)->Calls();
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), 3u);
    // A click closes the notification, as desktops do: each is clicked once.
    ASSERT_TRUE((*server)->Click((*calls)[0]["id"], "snooze"));  // an action button
    // The plain notification has no reminder id, so even the default action opens nothing.
    ASSERT_TRUE((*server)->Click((*calls)[2]["id"], "default"));
    // Clicked last on purpose: an event from either earlier click would come third and fail the
    // checks below.
    ASSERT_TRUE((*server)->Click((*calls)[1]["id"], "default"));
    auto seen = events_.WaitFor(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "todo:reminders-due");
    EXPECT_EQ(seen[1].name, "todo:reminders-due");
    EXPECT_EQ(seen[2].name, "todo:reminders-open");
    // The uuids are those of the clicked notification, without the "u0" of the other reminder.
    EXPECT_EQ(seen[2].data.dump(), R"({"uuids":["u1","u2"]})");
}

TEST_F(NotificationsTest, TheEngineDeliversADueReminderOnce) {
    auto server = NotifyServer::Start();
    ASSERT_TRUE(server) << server.error().message;
    model::Zido t = Task("due-1", "Call the bank");
    // Set to the fixed clock's present time, so the reminder is due at once and not missed.
    t.Reminder = model::TaskReminder{"absolute", clock_->Now(), 0, "", ""};
    Insert(t);
    // Replaces the default interval of ten seconds, which would slow the test.
    Start({.engine_interval = std::chrono::milliseconds(1)});
    auto seen = events_.WaitFor(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data.dump(), R"({"count":1,"missed":false})");
    auto calls = (*server)->Calls();
    ASSERT_TRUE(calls);
    // The engine is still running here, so only a lower bound is checked; the exact count follows
    // once its thread has been joined.
    ASSERT_GE(calls->size(), 1u);
    EXPECT_EQ((*calls)[0]["body"], "Call the bank");
    notices_.reset();  // the engine stops with its owner
    EXPECT_EQ((*server)->Calls()->size(), 1u);
    std::string state;
    ASSERT_TRUE(db_->ReadTx([&](db::Tx& tx) {
        // Reads the engine's own record of the delivery, which is written apart from the
        // notification itself.
        return tx.QueryRow("SELECT state FROM task_reminder_deliveries", {}, [&](const db::Row& r) -> Status {
            state = r.Text(0);
            return ok();
        });
    }));
    EXPECT_EQ(state, "sent");
}

TEST(OpenNotificationSettings, WithoutASettingsProgram) {
    // Copied into a string because the setenv below may overwrite what getenv points to.
    std::string path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    auto st = OpenNotificationSettings();
    ::setenv("PATH", path.c_str(), 1);
    // Checked only once PATH is back: a failed ASSERT returns at once and would leave the broken
    // PATH to the tests after it.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "no notification settings program is installed");
}

}  // namespace
}  // namespace kyv::todo::app
