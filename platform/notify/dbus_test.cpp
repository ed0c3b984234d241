// The D-Bus notifier against the test notification server, in the private session bus the test
// runs in (dbus-run-session).
#include "platform/notify/dbus.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "testing/notify/notify_fixture.h"

namespace kyv::platform::notify {
namespace {

using testing::NotifyServer;

DBusOptions Options(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    DBusOptions o;
    o.app_name = "KYV Zido";
    o.timeout = timeout;
    return o;
}

// Responses as the notifier's thread delivers them.
struct Responses {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Response> got;

    ResponseHandler Handler() {
        return [this](const Response& r) {
            std::lock_guard lock(mu);
            got.push_back(r);
            cv.notify_all();
        };
    }
    // Waits for the n-th response; the bound only ends a broken run.
    std::vector<Response> WaitFor(std::size_t n) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.size() >= n; });
        return got;
    }
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(DBusNotifier, WithoutABusOrAServerItDoesNotStart) {
    {
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
        ScopedEnv run("XDG_RUNTIME_DIR", "/nonexistent");
        auto n = DBusNotifier::Start(Options());
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().message, "no session bus");
    }
    // A bus on which nobody serves notifications.
    auto n = DBusNotifier::Start(Options());
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().message.starts_with("notification service: ")) << n.error().message;
}

TEST(DBusNotifier, SendsWhatItIsGivenAndReportsClicks) {
    auto server = NotifyServer::Start();
    ASSERT_TRUE(server) << server.error().message;
    auto n = DBusNotifier::Start(Options());
    ASSERT_TRUE(n) << n.error().message;
    Responses responses;
    (*n)->OnResponse(responses.Handler());

    auto authorized = (*n)->CheckAuthorization();
    ASSERT_TRUE(authorized);
    EXPECT_TRUE(*authorized);
    EXPECT_TRUE((*n)->RequestAuthorization().value_or(false));

    Notification a{"todo-reminder-1", "Zido reminder", "Pay \"$HOME\" <b>&amp;\nrent", "todo-task-reminders",
                   Json{{"uuids", {"u1"}}}};
    ASSERT_TRUE((*n)->Send(a));
    ASSERT_TRUE((*n)->Notify("Focus", "Time is up"));
    Notification bad{"todo-reminder-2", "t", std::string("broken \xff utf-8"), "", Json{{"uuids", {"u2"}}}};
    ASSERT_TRUE((*n)->Send(bad));

    auto calls = (*server)->Calls();
    ASSERT_TRUE(calls);
    ASSERT_EQ(calls->size(), 3u);
    const Json& c = (*calls)[0];
    EXPECT_EQ(c["app_name"], "KYV Zido");
    EXPECT_EQ(c["summary"], "Zido reminder");
    EXPECT_EQ(c["body"], "Pay \"$HOME\" <b>&amp;\nrent");  // a server without markup gets it as is
    EXPECT_EQ(c["actions"], Json::array({"default", "Open"}));
    EXPECT_EQ(c["expire_timeout"], -1);
    EXPECT_EQ((*calls)[1]["summary"], "Focus");
    EXPECT_EQ((*calls)[1]["actions"], Json::array());  // nothing to click through to
    EXPECT_EQ((*calls)[2]["body"], "broken \xef\xbf\xbd utf-8");

    // A click on an action button, on a notification that is not ours, then on the notification.
    uint32_t first = (*calls)[0]["id"];
    ASSERT_TRUE((*server)->Click(first, "snooze"));
    ASSERT_TRUE((*server)->Click(9999, "default"));
    uint32_t third = (*calls)[2]["id"];
    ASSERT_TRUE((*server)->Click(third, "default"));
    auto got = responses.WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].notification_id, "todo-reminder-1");
    EXPECT_EQ(got[0].action, "snooze");
    EXPECT_EQ(got[0].data, (Json{{"uuids", {"u1"}}}));
    EXPECT_EQ(got[1].notification_id, "todo-reminder-2");
    EXPECT_EQ(got[1].action, kDefaultAction);
    EXPECT_EQ(got[1].data, (Json{{"uuids", {"u2"}}}));
    EXPECT_FALSE(got[1].error);
}

TEST(DBusNotifier, MarkupServersGetTheBodyEscaped) {
    auto server = NotifyServer::Start({"--markup"});
    ASSERT_TRUE(server) << server.error().message;
    auto n = DBusNotifier::Start(Options());
    ASSERT_TRUE(n) << n.error().message;
    ASSERT_TRUE((*n)->Notify("<i>t</i>", "a < b & \"c\""));
    auto calls = (*server)->Calls();
    ASSERT_TRUE(calls);
    EXPECT_EQ((*calls)[0]["summary"], "<i>t</i>");  // titles are never markup
    EXPECT_EQ((*calls)[0]["body"], "a &lt; b &amp; &quot;c&quot;");
}

TEST(DBusNotifier, FailuresAndSilenceOfTheService) {
    auto server = NotifyServer::Start();
    ASSERT_TRUE(server) << server.error().message;
    auto n = DBusNotifier::Start(Options(std::chrono::milliseconds(300)));
    ASSERT_TRUE(n) << n.error().message;

    ASSERT_TRUE((*server)->SetFailure("no screen to show it on"));
    auto failed = (*n)->Notify("t", "m");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "notification service: no screen to show it on");

    // No answer: the notification may have been shown, which the text says.
    ASSERT_TRUE((*server)->SetFailure(""));
    ASSERT_TRUE((*server)->SetHang(true));
    auto silent = (*n)->Notify("t", "m");
    ASSERT_FALSE(silent);
    EXPECT_NE(silent.error().message.find("timed out"), std::string::npos) << silent.error().message;
    EXPECT_TRUE((*n)->CheckAuthorization());  // the server itself still answers

    // The service went away: nothing can be shown, and the check says so.
    server->reset();
    auto gone = (*n)->CheckAuthorization();
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().message.starts_with("notification service: ")) << gone.error().message;
}

}  // namespace
}  // namespace kyv::platform::notify
