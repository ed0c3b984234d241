/*
 * Pins the behaviour of task records by feeding literal instants, dates and JSON to the
 * validators, the reminder resolver, the revision clock and the JSON readers and writers, then
 * comparing exact results. Instants enter through T, and outcomes leave through Err as one string,
 * so a success and a failure fit the same expected column. `now` is passed in as a fixed instant
 * wherever expiry or reminders depend on it, so the outcome does not hang on the day of the run.
 * The tests share no state and need no order.
 */
#include "todo/model/model.h"

#include <chrono>

#include <gtest/gtest.h>

#include "common/json.h"

namespace kyv::todo::model {
namespace {

// Dereferences the parse result unchecked, so only literals known to be valid RFC 3339 may be
// passed.
Time T(std::string_view s) { return *Time::ParseRFC3339(s); }

// Success reads as the empty string, so an expected "" means "accepted".
std::string Err(const Status& s) { return s ? "" : s.error().message; }
std::string Err(const Result<Time>& r) { return r ? r->RFC3339Nano() : r.error().message; }

TEST(Revision, NextTaskRevision) {
    // Starts at 1 ns past the second so that the smallest step shows: previous plus 1 ns ends in
    // ...002.
    Time prev = T("2025-03-01T10:00:00.000000001+08:00");
    EXPECT_EQ(NextTaskRevision(prev, T("2025-03-01T10:00:01+08:00")).RFC3339Nano(), "2025-03-01T10:00:01+08:00");
    EXPECT_EQ(NextTaskRevision(prev, prev).RFC3339Nano(), "2025-03-01T10:00:00.000000002+08:00");
    // A candidate an hour behind, as after a clock set back, still moves the revision forward by 1
    // ns.
    EXPECT_EQ(NextTaskRevision(prev, T("2025-03-01T09:00:00+08:00")).RFC3339Nano(),
              "2025-03-01T10:00:00.000000002+08:00");
}

TEST(Dates, PlannedDateAndDeadline) {
    // Empty means no date and passes. 2024 is a leap year and 2023 is not, April has 30 days, and
    // year 0000, one-digit months and stray characters on either side are refused, so nothing is
    // trimmed.
    struct Case {
        std::string_view date;
        bool ok;
    } cases[] = {{"", true},           {"2024-02-29", true},  {"2023-02-29", false}, {"0000-01-01", false},
                 {"2024-1-01", false}, {"2024-04-31", false}, {" 2024-01-01", false}, {"2024-01-01x", false},
                 {"9999-12-31", true}, {"2024-13-01", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(Err(ValidatePlannedDate(c.date)), c.ok ? "" : "plannedDate must be YYYY-MM-DD or empty") << c.date;
        EXPECT_EQ(Err(ValidateDeadline(c.date, std::nullopt)), c.ok ? "" : "dueDate must be YYYY-MM-DD or empty");
    }
    auto due = T("2025-01-01T10:00:00Z");
    EXPECT_EQ(Err(ValidateDeadline("", due)), "");
    EXPECT_EQ(Err(ValidateDeadline("2025-01-01", due)), "choose a date-only or a timed deadline");
    // Both rules are broken here; the format error wins, so the date is checked before the clash
    // with a timed deadline.
    EXPECT_EQ(Err(ValidateDeadline("2025-1-1", due)), "dueDate must be YYYY-MM-DD or empty");
}

TEST(Dates, Expiry) {
    Time late_today = T("2025-03-01T23:59:59.999999999+08:00");
    // This is 16:00 UTC on 1 March, so the date-only deadline counts as past only when the day is
    // read at the +08:00 offset.
    Time next_day = T("2025-03-02T00:00:00+08:00");
    EXPECT_FALSE(DeadlineExpired("2025-03-01", std::nullopt, late_today));
    EXPECT_TRUE(DeadlineExpired("2025-03-01", std::nullopt, next_day));
    EXPECT_FALSE(DeadlineExpired("", next_day, next_day));  // equal to now: not yet
    EXPECT_TRUE(DeadlineExpired("", next_day, next_day.Add(std::chrono::nanoseconds(1))));
    Zido z;
    z.DueDate = "2020-01-01";
    EXPECT_TRUE(z.IsExpired(next_day));
    // A completion without a known time makes IsDone true though DoneAt is absent, and a done task
    // does not expire.
    z.CompletionTimeUnknown = true;
    EXPECT_FALSE(z.IsExpired(next_day));
}

TEST(Reminder, Resolve) {
    auto due = T("2025-03-01T10:00:00+08:00");
    auto deadline = [](int64_t off, std::string clock = "", std::string zone = "") {
        return TaskReminder{"deadline", std::nullopt, off, std::move(clock), std::move(zone)};
    };
    // `want` is the UTC instant or the error text. 10080 minutes is exactly seven days:
    // 10:00+08:00 is 02:00Z, and seven days earlier is 22 February; one minute more is refused.
    // For a date-only deadline, 09:00 in Shanghai is 01:00Z, less 30 minutes 00:30Z. A timed
    // deadline takes no clock, and an absolute reminder no offset.
    struct Case {
        TaskReminder r;
        std::string due_date;
        std::optional<Time> due;
        std::string want;
    } cases[] = {
        {deadline(10080), "", due, "2025-02-22T02:00:00Z"},
        {deadline(10081), "", due, "REMINDER_INVALID"},
        {deadline(-1), "", due, "REMINDER_INVALID"},
        {deadline(0, "09:00"), "", due, "REMINDER_INVALID"},
        {deadline(0), "", std::nullopt, "REMINDER_DEADLINE_REQUIRED"},
        {deadline(30, "09:00", "Asia/Shanghai"), "2025-03-01", std::nullopt, "2025-03-01T00:30:00Z"},
        {deadline(0, "9:00", "Asia/Shanghai"), "2025-03-01", std::nullopt, "REMINDER_INVALID"},
        {deadline(0, "24:00", "UTC"), "2025-03-01", std::nullopt, "REMINDER_INVALID"},
        // 02:30 does not exist in New York on that day.
        {deadline(0, "02:30", "America/New_York"), "2025-03-09", std::nullopt, "REMINDER_INVALID"},
        {deadline(0, "09:00", "Mars/Olympus"), "2025-03-01", std::nullopt, "REMINDER_ZONE_INVALID"},
        {deadline(0, "09:00", "../../etc/passwd"), "2025-03-01", std::nullopt, "REMINDER_ZONE_INVALID"},
        {deadline(0, "09:00", "/etc/localtime"), "2025-03-01", std::nullopt, "REMINDER_ZONE_INVALID"},
        {deadline(0, "09:00", "localtime"), "2025-03-01", std::nullopt, "REMINDER_ZONE_INVALID"},
        {TaskReminder{"absolute", due, 0, "", ""}, "", std::nullopt, "2025-03-01T02:00:00Z"},
        {TaskReminder{"absolute", due, 5, "", ""}, "", std::nullopt, "REMINDER_INVALID"},
        {TaskReminder{"absolute", Time(), 0, "", ""}, "", std::nullopt, "REMINDER_INVALID"},
        {TaskReminder{"later", due, 0, "", ""}, "", std::nullopt, "REMINDER_INVALID"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Err(c.r.Resolve(c.due_date, c.due)), c.want) << json::Write(c.r.ToJson());
    EXPECT_TRUE(Resolve(std::nullopt, "", std::nullopt)->IsZero());
}

TEST(Reminder, JsonOrderAndUnknownMembers) {
    auto r = TaskReminder::FromJson(*json::Parse(
        R"({"zone":"UTC","extra":1,"clock":"09:00","offsetMinutes":15,"kind":"deadline"})"));
    ASSERT_TRUE(r);
    // The input has its keys in another order and one extra; the stored text has a fixed key order
    // whatever came in.
    EXPECT_EQ(r->ToText(), R"({"kind":"deadline","offsetMinutes":15,"clock":"09:00","zone":"UTC"})");
    TaskReminder a{"absolute", T("2025-03-01T10:00:00.5+08:00"), 0, "", ""};
    EXPECT_EQ(a.ToText(), R"({"kind":"absolute","at":"2025-03-01T10:00:00.5+08:00"})");
}

TEST(Reminder, RefreshAfterDeadlineChange) {
    Time now = T("2025-03-01T00:00:00Z");
    Zido z;
    z.DueDate = "2025-03-05";
    z.Reminder = TaskReminder{"deadline", std::nullopt, 60, "09:00", "UTC"};
    // Date-only to timed: clock and zone cleared, reminder kept.
    z.DueDate.clear();
    z.Due = T("2025-03-06T12:00:00Z");
    // The reminder now falls at 11:00Z on 6 March, after `now`, so it stays. Its clock and zone
    // have to go because Resolve refuses a clock beside a timed deadline.
    z.RefreshReminderAfterDeadlineChange(now);
    ASSERT_TRUE(z.Reminder);
    EXPECT_EQ(z.Reminder->ToText(), R"({"kind":"deadline","offsetMinutes":60})");
    // Timed deadline in the past: dropped.
    z.Due = T("2025-02-28T00:00:00Z");
    z.RefreshReminderAfterDeadlineChange(now);
    EXPECT_FALSE(z.Reminder);
    // No deadline at all: dropped; an absolute reminder is never touched.
    z.Reminder = TaskReminder{"deadline", std::nullopt, 0, "", ""};
    z.Due.reset();
    z.RefreshReminderAfterDeadlineChange(now);
    EXPECT_FALSE(z.Reminder);
    z.Reminder = TaskReminder{"absolute", T("2020-01-01T00:00:00Z"), 0, "", ""};
    z.RefreshReminderAfterDeadlineChange(now);
    // The instant is years past, yet a deadline change leaves it alone, since an absolute reminder
    // does not depend on the deadline.
    EXPECT_TRUE(z.Reminder);
    z.ReopenReminder(now);  // in the past: removed on reopening
    EXPECT_FALSE(z.Reminder);
}

TEST(Materials, Validation) {
    auto mat = [](std::string id, std::string text, std::vector<std::string> images = {}) {
        TaskMaterial m{std::move(id), std::move(text), std::nullopt, T("2025-01-01T00:00:00Z")};
        if (!images.empty()) m.Images = std::move(images);
        return m;
    };
    std::vector<TaskMaterial> hundred;
    // The IDs must differ, because a repeated ID is refused; 100 is the largest count accepted.
    for (int i = 0; i < 100; ++i) hundred.push_back(mat("m" + std::to_string(i), "x"));
    EXPECT_EQ(Err(ValidateMaterials(hundred, {})), "");
    auto too_many = hundred;
    too_many.push_back(mat("", ""));  // refused by count before any material is looked at
    EXPECT_EQ(Err(ValidateMaterials(too_many, {})), "MATERIAL_LIMIT");

    std::string han;
    // 2000 characters of three bytes each, 6000 bytes in all: `han` passes and `han + "x"` fails,
    // so the text limit counts code points, not bytes.
    for (int i = 0; i < 2000; ++i) han += "\xE4\xB8\xAD";
    TaskMaterial zero_time = mat("a", "x");
    zero_time.CreatedAt = Time();
    // An ID may have 64 bytes but not 65. An ideographic space counts as blank text. One image can
    // stand in for text, two cannot. With an empty ID and an unknown image the result is
    // MATERIAL_INVALID, so the material's own form is judged before its image is looked up.
    struct Case {
        std::vector<TaskMaterial> list;
        std::string want;
    } cases[] = {
        {{mat(std::string(64, 'a'), "x")}, ""},
        {{mat(std::string(65, 'a'), "x")}, "MATERIAL_INVALID"},
        {{mat("a", "x"), mat("a", "y")}, "MATERIAL_INVALID"},
        {{mat("a", han)}, ""},
        {{mat("a", han + "x")}, "MATERIAL_INVALID"},
        {{mat("a", " \t\u3000")}, "MATERIAL_INVALID"},
        {{mat("a", "", {"img.png"})}, ""},
        {{mat("a", "", {"img.png", "b.png"})}, "MATERIAL_INVALID"},
        {{mat("a", "", {"gone.png"})}, "MATERIAL_IMAGE_MISSING"},
        {{mat("", "", {"gone.png"})}, "MATERIAL_INVALID"},
        {{zero_time}, "MATERIAL_INVALID"},
    };
    // The second argument is the task's own image list; a material may refer only to names in it,
    // which is why gone.png is reported missing.
    for (const auto& c : cases) EXPECT_EQ(Err(ValidateMaterials(c.list, {"img.png", "b.png"})), c.want);
}

TEST(Zido, JsonFormAndDraft) {
    auto z = Zido::FromJson(*json::Parse(
        R"({"content":"a","priority":2,"dueDate":"2025-01-02","images":["x.png"],"parentId":3,"unknown":true,
            "due":null,"reminder":{"kind":"absolute","at":"2030-01-01T00:00:00Z"}})"));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->Content, "a");
    EXPECT_EQ(z->Priority, 2);
    EXPECT_EQ(*z->ParentID, 3u);
    EXPECT_FALSE(z->Due);
    // The draft carried no time stamps, so they are set here to make the written text predictable.
    z->CreatedAt = T("2025-01-01T09:05:07.5+08:00");
    z->UpdatedAt = z->CreatedAt;
    // The leading fields come before ID. Empty focusDate, project and parent UUIDs and a zero
    // focus order are left out, while an empty plannedDate and an absent archivedAt are still
    // written.
    EXPECT_EQ(json::Write(z->ToJson()),
              R"({"subtaskOrder":0,"materials":null,"completionTimeUnknown":false,)"
              R"("reminder":{"kind":"absolute","at":"2030-01-01T00:00:00Z"},"dueDate":"2025-01-02","plannedDate":"",)"
              R"("archivedAt":null,"ID":0,"CreatedAt":"2025-01-01T09:05:07.5+08:00",)"
              R"("UpdatedAt":"2025-01-01T09:05:07.5+08:00","DeletedAt":null,"due":null,"priority":2,"parentId":3,)"
              R"("content":"a","doneAt":null,"uuid":"","isOnlyLocal":false,"username":"","images":["x.png"]})");
    // One member of the wrong type refuses the whole draft: a word for a number, a text that is no
    // instant, a string for a list, a negative value for an unsigned ID, a fraction for an
    // integer.
    for (std::string_view bad : {R"({"priority":"high"})", R"({"due":"tomorrow"})", R"({"images":"x"})",
                                 R"({"parentId":-1})", R"({"priority":1.5})"})
        EXPECT_FALSE(Zido::FromJson(*json::Parse(bad))) << bad;
}

TEST(Zido, ClearForDeletionKeepsIdentity) {
    Zido z;
    z.ID = 7;
    z.UUID = "u";
    z.Username = "local";
    z.IsOnlyLocal = true;
    z.Content = "c";
    z.Images = std::vector<std::string>{"a.png"};
    z.ParentID = 3;
    z.Priority = 2;
    z.DoneAt = Time::Unix(1);
    z.ClearForDeletion();
    EXPECT_EQ(z.ID, 7u);
    EXPECT_EQ(z.UUID, "u");
    EXPECT_EQ(z.Username, "local");
    EXPECT_TRUE(z.IsOnlyLocal);
    EXPECT_TRUE(z.Content.empty());
    // The optional fields must end up absent, not merely empty: an empty image list would still
    // fail here.
    EXPECT_FALSE(z.Images || z.ParentID || z.DoneAt);
    EXPECT_EQ(z.Priority, 0);
}

}  // namespace
}  // namespace kyv::todo::model
