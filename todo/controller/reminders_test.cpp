/*
 * Checks preferences, the due list and the actions on a reminder against a fake clock, comparing
 * the stored reminder text exactly. Tasks are seeded with ready-made reminder JSON and then acted
 * on through a small helper. A successful action changes the task's revision, so the tests fetch a
 * new token before the next action unless a stale one is the point.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "todo/controller/controller.h"
#include "todo/controller/reminders.h"
#include "todo/controller/testing/fixture.h"

namespace kyv::todo::controller {
namespace {

// The fake clock reads 2025-03-01T01:05:07.5Z; the tests run with TZ=UTC.
class RemindersTest : public testing::ControllerTest {
protected:
    // Writes the column directly, so a reminder may already lie in the past. The time is pasted
    // into the JSON as it stands and must need no escaping.
    int64_t WithReminder(const std::string& content, const std::string& at) {
        int64_t id = Seed({.content = content});
        Sql("UPDATE todos SET reminder = ? WHERE id = ?", {R"({"kind":"absolute","at":")" + at + R"("})", id});
        return id;
    }
    // A cleared reminder reads as the text "NULL".
    std::string Reminder(int64_t id) { return One("SELECT reminder FROM todos WHERE id = ?", {id}); }
    Result<model::TodoResponse> Act(int64_t id, const std::string& revision, std::string_view action) {
        return c_->reminders.UpdateDueTaskReminder(std::to_string(id), revision, action);
    }
};

// Switches the time zone of the whole process for one scope; tzset makes the C library read the
// variable again. Code on other threads would see the change too.
class ScopedTZ {
public:
    // The old value is copied into a string because the setenv that follows may invalidate the
    // pointer from getenv.
    explicit ScopedTZ(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTZ() {
        ::setenv("TZ", old_.c_str(), 1);
        ::tzset();
    }

private:
    // Restored as it stands when TZ was not set before, matching the zone the tests run in.
    std::string old_ = "UTC";
};

TEST_F(RemindersTest, Preferences) {
    auto p = c_->reminders.GetReminderPreferences();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ToJson().dump(), R"({"enabled":true,"language":"zh"})");
    EXPECT_EQ(c_->reminders.SetReminderPreferences({false, "EN"}).error().message, "invalid reminder language");
    ASSERT_TRUE(c_->reminders.SetReminderPreferences({false, "en"}));
    EXPECT_EQ(c_->reminders.GetReminderPreferences()->ToJson().dump(), R"({"enabled":false,"language":"en"})");
    // The preferences live in a stored row; without it the read fails and does not fall back to
    // defaults.
    Sql("DELETE FROM task_reminder_device_settings");
    EXPECT_EQ(c_->reminders.GetReminderPreferences().error().message, "record not found");
}

TEST_F(RemindersTest, DueRemindersAreListedWhateverTheDeviceSettings) {
    // Exactly the clock's time, which already counts as due. The next task lies one nanosecond
    // later and must not be listed.
    int64_t due = WithReminder("due", "2025-03-01T01:05:07.5Z");
    WithReminder("later", "2025-03-01T01:05:07.500000001Z");
    // Long past its time but completed, so it must stay off the list.
    int64_t done = WithReminder("done", "2025-03-01T00:00:00Z");
    Sql("UPDATE todos SET done_at = '2025-03-01 00:10:00+00:00' WHERE id = ?", {done});
    ASSERT_TRUE(c_->reminders.SetReminderPreferences({false, "zh"}));
    auto list = c_->reminders.GetDueTaskReminders();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].ID, static_cast<uint64_t>(due));

    // The scope is changed on a running controller and must apply at once. The task still exists
    // and its token is current, yet it is reported as not found.
    c_->core.SetReminderScope(MatchNoTask());
    EXPECT_TRUE(c_->reminders.GetDueTaskReminders()->empty());
    EXPECT_EQ(Act(due, Token(due), "dismiss").error().message, "record not found");
    EXPECT_EQ(c_->reminders.GetReminderTask("u-due").error().message, "record not found");
}

TEST_F(RemindersTest, ActionsOnADueReminder) {
    int64_t t = WithReminder("t", "2025-03-01T01:00:00Z");
    auto snoozed = Act(t, Token(t), "10m");
    ASSERT_TRUE(snoozed) << snoozed.error().message;
    EXPECT_EQ(Reminder(t), R"({"kind":"absolute","at":"2025-03-01T01:15:07.5Z"})");
    ASSERT_TRUE(Act(t, Token(t), "1h"));
    EXPECT_EQ(Reminder(t), R"({"kind":"absolute","at":"2025-03-01T02:05:07.5Z"})");
    ASSERT_TRUE(Act(t, Token(t), "tomorrow"));
    EXPECT_EQ(Reminder(t), R"({"kind":"absolute","at":"2025-03-02T09:00:00Z"})");
    // Action words are matched exactly, case included.
    for (const char* bad : {"1H", "Dismiss", "", "snooze"})
        EXPECT_EQ(Act(t, Token(t), bad).error().message, "invalid reminder action") << bad;
    EXPECT_EQ(Act(t, "", "1h").error().message, "task revision required");
    EXPECT_EQ(Act(999, Token(t), "1h").error().message, "record not found");

    // A revision that moved on: nothing changes, whatever the action.
    std::string old = snoozed->UpdatedAt;
    // The revision kept above comes from the first snooze, and two later actions have moved the
    // task past it.
    std::string kept = Reminder(t);
    for (const char* action : {"10m", "1h", "tomorrow", "dismiss"})
        EXPECT_EQ(Act(t, old, action).error().message, "task changed; generate a new preview") << action;
    // Completing goes through a different task call, hence the shorter message.
    EXPECT_EQ(Act(t, old, "complete").error().message, "task changed");
    EXPECT_EQ(Reminder(t), kept);

    auto done = Act(t, Token(t), "complete");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->IsDone);
    EXPECT_EQ(Reminder(t), kept);  // completing keeps the reminder
    // The token is current here, so the refusal comes from the completed state and not from the
    // revision.
    EXPECT_EQ(Act(t, Token(t), "1h").error().message, "REMINDER_COMPLETED_TASK");
    auto opened = c_->reminders.GetReminderTask("u-t");  // completed tasks too
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->ID, static_cast<uint64_t>(t));

    int64_t d = WithReminder("d", "2025-03-01T01:00:00Z");
    ASSERT_TRUE(Act(d, Token(d), "dismiss"));
    EXPECT_EQ(Reminder(d), "NULL");
}

TEST_F(RemindersTest, TomorrowMorningIsNineOClockLocalTimeOfTheNextCalendarDay) {
    ScopedTZ tz("Asia/Shanghai");
    // 20:00 at +08:00 is 12:00 UTC, so the reminder at 11:00Z is already due. Tomorrow crosses a
    // year end, and 09:00 must carry the local offset: in UTC terms it is 01:00.
    clock_->Set(*Time::ParseRFC3339("2025-12-31T20:00:00+08:00"));
    int64_t t = WithReminder("t", "2025-12-31T11:00:00Z");
    ASSERT_TRUE(Act(t, Token(t), "tomorrow"));
    EXPECT_EQ(Reminder(t), R"({"kind":"absolute","at":"2026-01-01T09:00:00+08:00"})");
}

}  // namespace
}  // namespace kyv::todo::controller
