/*
 * Exercises the task API through the fixture's controller: strict ids, revision stamps, patch and
 * draft rules, deadlines, reminders, archiving, the response form, image clean-up and concurrent
 * writers. A test typically adds a task with Add, calls a method of c_->tasks, then compares the
 * returned record or error text, and often reads the stored column back with One. The clock stands
 * at 2025-03-01T09:05:07.5+08:00 until a test moves it, so timestamps can be compared exactly.
 * Steps inside a test build on the rows left by earlier steps, so their order matters.
 */
#include "todo/controller/controller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/json.h"
#include "todo/controller/testing/fixture.h"

namespace kyv::todo::controller {
namespace {

using testing::ControllerTest;
using model::TodoResponse;

// Dereferences the parse result unchecked, so pass only well-formed RFC 3339 text.
Time T(std::string_view s) { return *Time::ParseRFC3339(s); }

// Gives "" for a success, so comparing with an expected error text also fails when the call
// unexpectedly succeeds.
template <class R>
std::string Err(const R& r) {
    return r ? "" : r.error().message;
}

// The accepted range ends at INT64_MAX. 9223372036854775808 is one more: it still fits an unsigned
// 64-bit value and is refused only by the final signed check, while the 23-digit text is already
// refused by its length.
TEST(TaskIds, StrictParsing) {
    EXPECT_EQ(ParseTaskID("42"), 42);
    EXPECT_EQ(ParseTaskID("9223372036854775807"), INT64_MAX);
    for (std::string_view bad : {"", "-1", "+1", " 1", "1 ", "1e3", "0x10", "9223372036854775808",
                                 "99999999999999999999999", "1; DROP TABLE todos"})
        EXPECT_FALSE(ParseTaskID(bad)) << bad;
}

// A revision is the clock's time or the previous revision plus 1 ns, whichever is later. With the
// clock frozen at .5 s the two patches get .500000001 and .500000002.
TEST_F(ControllerTest, RevisionsStrictlyIncreaseWithFrozenAndSetBackClock) {
    auto t = Add(R"({"content":"a"})");
    EXPECT_EQ(t.UpdatedAt, "2025-03-01T09:05:07.5+08:00");
    auto p1 = c_->tasks.PatchTodo(Id(t), R"({"priority":1})");
    auto p2 = c_->tasks.PatchTodo(Id(t), R"({"priority":2})");
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(p1->UpdatedAt, "2025-03-01T09:05:07.500000001+08:00");
    EXPECT_EQ(p2->UpdatedAt, "2025-03-01T09:05:07.500000002+08:00");
    // The clock now reads 08:05:07.5, an hour before the stored revision, so the next stamp comes
    // from the row (.500000003) and not from the clock.
    clock_->Advance(-std::chrono::hours(1));
    auto p3 = c_->tasks.UpdateTodo(Id(t), "b");
    ASSERT_TRUE(p3);
    EXPECT_EQ(p3->UpdatedAt, "2025-03-01T09:05:07.500000003+08:00");
    // Stored with the offset, read back to the nanosecond.
    EXPECT_EQ(One("SELECT updated_at FROM todos WHERE id = ?", {int64_t(t.ID)}), "2025-03-01 09:05:07.500000003+08:00");
    // One hour back and two forward give 10:05:07.5, which is later than the stored value, so the
    // stamp is the plain clock time again.
    clock_->Advance(std::chrono::hours(2));
    auto p4 = c_->tasks.SetTodoStatus(Id(t), "completed");
    ASSERT_TRUE(p4);
    EXPECT_EQ(p4->UpdatedAt, "2025-03-01T10:05:07.5+08:00");
}

// The token is the UpdatedAt text of the response the caller last saw. An empty token is refused
// as such even with an id that was never added here, so that check does not depend on finding the
// row.
TEST_F(ControllerTest, PatchIfCurrentChecksTheToken) {
    auto t = Add(R"({"content":"a"})");
    EXPECT_EQ(Err(c_->tasks.PatchTodoIfCurrent("999", R"({"priority":1})", "")), "task revision required");
    auto first = c_->tasks.PatchTodoIfCurrent(Id(t), R"({"priority":1})", t.UpdatedAt);
    ASSERT_TRUE(first) << first.error().message;
    // The token from before that change is stale.
    EXPECT_EQ(Err(c_->tasks.PatchTodoIfCurrent(Id(t), R"({"priority":2})", t.UpdatedAt)),
              "task changed; generate a new preview");
    // The same instant in another offset does not match either.
    std::string utc = T(first->UpdatedAt).UTC().RFC3339Nano();
    // The token is matched as text: 01:05:07.500000001Z and 09:05:07.500000001+08:00 are one
    // instant but differ here. Callers must send UpdatedAt back exactly as they received it.
    EXPECT_EQ(Err(c_->tasks.PatchTodoIfCurrent(Id(t), R"({"priority":2})", utc)), "task changed; generate a new preview");
    EXPECT_FALSE(c_->tasks.PatchTodoIfCurrent(Id(t), R"({"priority":2})", "yesterday"));
    // Priority is still 1, so none of the refused patches above wrote anything, and the token from
    // the first change remains good for the next call.
    EXPECT_EQ(One("SELECT priority FROM todos WHERE id = ?", {int64_t(t.ID)}), "1");
    auto second = c_->tasks.PatchTodoIfCurrent(Id(t), R"({"priority":2})", first->UpdatedAt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Priority, 2);
}

// Each row sends one patch to the same task. Accepted rows change it for the rows that follow, so
// moving a row can alter what a later one starts from, for example whether a date-only or a timed
// deadline is set.
TEST_F(ControllerTest, PatchTableRowByRow) {
    auto t = Add(R"({"content":"a"})");
    struct Case {
        std::string patch;
        std::string want_error;  // "" when accepted
        // Only read for accepted rows; rows that expect an error leave both empty. A stored null
        // is written here as the text NULL.
        std::string column, want_value;
    } cases[] = {
        {R"({"content":"  trimmed  "})", "", "content", "trimmed"},
        {R"({"content":"   "})", "content must not be empty"},
        {R"({"content":null})", "content must not be empty"},
        {R"({"content":5})", "json: cannot unmarshal number into field \"content\" of type string"},
        {R"({"priority":2})", "", "priority", "2"},
        {R"({"priority":null})", "priority cannot be null"},
        {R"({"priority":3})", "priority must be 0, 1, or 2"},
        {R"({"priority":-1})", "priority must be 0, 1, or 2"},
        {R"({"priority":1.0})", "priority must be 0, 1, or 2"},
        {R"({"dueDate":"2025-04-01"})", "", "due_date", "2025-04-01"},
        {R"({"dueDate":null})", "dueDate cannot be null"},
        {R"({"dueDate":"2025-4-1"})", "dueDate must be YYYY-MM-DD or empty"},
        {R"({"dueDate":true})", "json: cannot unmarshal bool into field \"dueDate\" of type string"},
        {R"({"due":"2025-04-01T10:00:00+08:00"})", "", "due", "2025-04-01 10:00:00+08:00"},
        {R"({"due":"soon"})", "due must be an RFC3339 timestamp or null"},
        {R"({"due":7})", "due must be an RFC3339 timestamp or null"},
        {R"({"plannedDate":"2025-03-02"})", "", "planned_date", "2025-03-02"},
        {R"({"plannedDate":null})", "plannedDate must be a date string or empty string"},
        {R"({"plannedDate":"03/02/2025"})", "plannedDate must be YYYY-MM-DD or empty"},
        {R"({"focusDate":"2025-03-01"})", "", "focus_date", "2025-03-01"},
        {R"({"focusDate":null})", "focusDate cannot be null"},
        {R"({"focusDate":"x"})", "plannedDate must be YYYY-MM-DD or empty"},
        {R"({"focusOrder":3})", "", "focus_order", "3"},
        {R"({"focusOrder":null})", "focusOrder cannot be null"},
        {R"({"focusOrder":-1})", "invalid focus order"},
        {R"({"focusOrder":"1"})", "invalid focus order"},
        {R"({"reminder":{"kind":"absolute","at":"2026-01-01T00:00:00Z","extra":1}})", "", "reminder",
         R"({"kind":"absolute","at":"2026-01-01T00:00:00Z"})"},
        {R"({"reminder":{"kind":"absolute","at":"later"}})", "REMINDER_INVALID"},
        {R"({"reminder":"soon"})", "REMINDER_INVALID"},
        {R"({"reminder":null})", "", "reminder", "NULL"},
        {R"({"color":"red"})", "unsupported field: color"},
        {R"({})", "no changes supplied"},
        {"null", "no changes supplied"},
        {"[1]", "json: cannot unmarshal array into a patch"},
        {R"({"content":"a","content":"b"})", "duplicate"},
    };
    for (const auto& c : cases) {
        auto r = c_->tasks.PatchTodo(Id(t), c.patch);
        // ASSERT stops the test at once here, because r.error() and the column check below make
        // sense only for the matching outcome.
        if (c.want_error.empty()) {
            ASSERT_TRUE(r) << c.patch << ": " << r.error().message;
            // The column name is joined into the SQL text because a placeholder can stand for a
            // value but not for a name; the names come from the table above.
            EXPECT_EQ(One("SELECT " + c.column + " FROM todos WHERE id = ?", {int64_t(t.ID)}), c.want_value) << c.patch;
        } else {
            ASSERT_FALSE(r) << c.patch;
            // Looks for a part of the message, so a row may give just the stable piece, such as
            // "duplicate", without pinning the rest of the parser's wording.
            EXPECT_NE(r.error().message.find(c.want_error), std::string::npos) << c.patch << ": " << r.error().message;
        }
    }
}

// A task has either a date-only deadline (dueDate) or a timed one (due). Setting one clears the
// other, and a patch that gives values for both is refused.
TEST_F(ControllerTest, DeadlinesFocusAndContent) {
    auto t = Add(R"({"content":"a","due":"2025-04-01T10:00:00+08:00"})");
    auto r = c_->tasks.PatchTodo(Id(t), R"({"dueDate":"2025-04-02"})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Due);
    EXPECT_EQ(r->DueDate, "2025-04-02");
    // The task holds only a date-only deadline at this point, yet a null due removes it: null here
    // means no deadline of either kind.
    r = c_->tasks.PatchTodo(Id(t), R"({"due":null})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Due);
    EXPECT_EQ(r->DueDate, "");
    EXPECT_EQ(Err(c_->tasks.PatchTodo(Id(t), R"({"dueDate":"2025-04-02","due":"2025-04-01T10:00:00Z"})")),
              "choose a date-only or a timed deadline");
    // The order has meaning only within a focus date, so clearing the date resets it to 0 even
    // though the same patch asks for 5.
    r = c_->tasks.PatchTodo(Id(t), R"({"focusDate":"","focusOrder":5})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->FocusOrder, 0);
    // UpdateTodo stores the text as given, whereas a content patch trims it. Both refuse text that
    // is only white space.
    r = c_->tasks.UpdateTodo(Id(t), "  spaced  ");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Content, "  spaced  ");
    EXPECT_EQ(Err(c_->tasks.UpdateTodo(Id(t), " \t")), "content must not be empty");
}

// A reminder of kind "deadline" is tied to the task's deadline and goes when that is cleared; an
// "absolute" one has its own instant and stays. New reminder times must lie ahead of the clock and
// need an open task.
TEST_F(ControllerTest, RemindersFollowTheDeadline) {
    auto t = Add(R"({"content":"a","dueDate":"2025-03-10",
                     "reminder":{"kind":"deadline","offsetMinutes":30,"clock":"09:00","zone":"Asia/Shanghai"}})");
    ASSERT_TRUE(t.Reminder);
    auto r = c_->tasks.PatchTodo(Id(t), R"({"dueDate":""})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Reminder);
    auto abs = Add(R"({"content":"b","dueDate":"2025-03-10","reminder":{"kind":"absolute","at":"2025-03-05T00:00:00Z"}})");
    r = c_->tasks.PatchTodo(Id(abs), R"({"dueDate":""})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Reminder);
    // Date-only to timed keeps a deadline reminder, without clock and zone.
    auto d = Add(R"({"content":"c","dueDate":"2025-03-10",
                     "reminder":{"kind":"deadline","offsetMinutes":30,"clock":"09:00","zone":"UTC"}})");
    // A date-only deadline has no time of day, so its reminder carries clock and zone to supply
    // one. Once the deadline is a full timestamp only the 30-minute offset is needed.
    r = c_->tasks.PatchTodo(Id(d), R"({"due":"2025-03-11T00:00:00Z"})");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->Reminder);
    EXPECT_EQ(r->Reminder->ToText(), R"({"kind":"deadline","offsetMinutes":30})");

    // 01:05:07.5Z is exactly the test clock's current time (09:05:07.5+08:00), so a reminder due
    // at this very instant already counts as past.
    EXPECT_EQ(Err(c_->tasks.PatchTodo(Id(abs), R"({"reminder":{"kind":"absolute","at":"2025-03-01T01:05:07.5Z"}})")),
              "REMINDER_PAST");
    EXPECT_EQ(Err(c_->tasks.AddTodo(R"({"content":"x","reminder":{"kind":"absolute","at":"2020-01-01T00:00:00Z"}})")),
              "REMINDER_PAST");
    ASSERT_TRUE(c_->tasks.SetTodoStatus(Id(abs), "completed"));
    // The instant is well in the future, so the completed state is the sole reason for the
    // refusal.
    EXPECT_EQ(Err(c_->tasks.PatchTodo(Id(abs), R"({"reminder":{"kind":"absolute","at":"2026-01-01T00:00:00Z"}})")),
              "REMINDER_COMPLETED_TASK");
    // This task is completed and also lost its deadline above; the missing deadline is what gets
    // reported.
    EXPECT_EQ(Err(c_->tasks.PatchTodo(Id(abs), R"({"reminder":{"kind":"deadline"}})")), "REMINDER_DEADLINE_REQUIRED");
}

// Follows one task through completing, a repeated completion, reopening, toggling and a narrowed
// scope. The reminder at 02:00Z is about 55 minutes ahead of the clock at the start, which matters
// when the task is reopened later.
TEST_F(ControllerTest, StatusChanges) {
    auto t = Add(R"({"content":"a","reminder":{"kind":"absolute","at":"2025-03-01T02:00:00Z"}})");
    EXPECT_EQ(Err(c_->tasks.SetTodoStatus(Id(t), "done")), "invalid todo status");
    auto done = c_->tasks.SetTodoStatus(Id(t), "completed");
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->IsDone);
    ASSERT_TRUE(done->Reminder);  // completing keeps the reminder
    // Moves the clock so that a needless write would show up as a new UpdatedAt.
    clock_->Advance(std::chrono::seconds(1));
    auto again = c_->tasks.SetTodoStatus(Id(t), "completed");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->UpdatedAt, done->UpdatedAt);  // nothing written
    // The token does not match the row, so the change is refused and the task stays completed for
    // the steps below.
    EXPECT_EQ(Err(c_->tasks.setTodoStatusAtRevision(Id(t), "active", "2025-01-01T00:00:00Z")), "task changed");
    clock_->Advance(std::chrono::hours(2));  // the reminder now lies in the past
    // The repeated completion wrote nothing, so the token from the first one is still current. The
    // clock is now at 03:05:08.5Z, past the 02:00Z reminder, and reopening drops that reminder
    // instead of leaving an overdue one on an open task.
    auto open = c_->tasks.setTodoStatusAtRevision(Id(t), "active", done->UpdatedAt);
    ASSERT_TRUE(open) << open.error().message;
    EXPECT_FALSE(open->IsDone);
    EXPECT_FALSE(open->Reminder);
    EXPECT_EQ(One("SELECT reminder FROM todos WHERE id = ?", {int64_t(t.ID)}), "NULL");
    // MarkDone toggles.
    EXPECT_TRUE(c_->tasks.MarkDone(Id(t))->IsDone);
    EXPECT_FALSE(c_->tasks.MarkDone(Id(t))->IsDone);
    // An unknown-time completion counts as done; reopening clears it.
    Sql("UPDATE todos SET completion_time_unknown = true WHERE id = ?", {int64_t(t.ID)});
    // After the second MarkDone the task was open, so the flag set by the statement above is all
    // that makes it count as completed. Without that this call would find nothing to change.
    auto reopened = c_->tasks.SetTodoStatus(Id(t), "active");
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(reopened->CompletionTimeUnknown);
    // The material scope narrows status changes; a new Controller starts without narrowing.
    Controller fresh(db_, clock_.get());
    // The fresh controller shares the database but has its own filters, so this also shows that an
    // empty scope admits the task.
    EXPECT_TRUE(fresh.tasks.SetTodoStatus(Id(t), "completed"));
    // The filter's condition is "0", which no row meets, so the task looks absent to status
    // changes even though it is still stored.
    fresh.core.SetMaterialScope(MatchNoTask());
    EXPECT_EQ(Err(fresh.tasks.SetTodoStatus(Id(t), "active")), "record not found");
}

// The archive mark is set directly in the table, after which patching, status change, text update
// and deletion all fail. A draft that arrives already archived is refused too. The final count of
// 1 shows that nothing was deleted or added.
TEST_F(ControllerTest, ArchivedTasksAreReadOnly) {
    auto t = Add(R"({"content":"a"})");
    Sql("UPDATE todos SET archived_at = '2025-01-01 00:00:00+00:00' WHERE id = ?", {int64_t(t.ID)});
    EXPECT_EQ(Err(c_->tasks.PatchTodo(Id(t), R"({"priority":1})")), "ARCHIVE_READ_ONLY");
    EXPECT_EQ(Err(c_->tasks.SetTodoStatus(Id(t), "completed")), "ARCHIVE_READ_ONLY");
    EXPECT_EQ(Err(c_->tasks.UpdateTodo(Id(t), "b")), "ARCHIVE_READ_ONLY");
    EXPECT_EQ(Err(c_->tasks.DeleteTodo(Id(t))), "ARCHIVE_READ_ONLY");
    EXPECT_EQ(Err(c_->tasks.AddTodo(R"({"content":"a","archivedAt":"2025-01-01T00:00:00Z"})")), "ARCHIVE_READ_ONLY");
    EXPECT_EQ(One("SELECT count(*) FROM todos"), "1");
}

// A task exists, so "record not found" comes from the id and not from an empty table. Text such as
// "1 OR 1=1" must never reach the SQL as a condition, and 18446744073709551616 is 2^64, which must
// not wrap round to a small id.
TEST_F(ControllerTest, NonNumericIdsFindNoTask) {
    Add(R"({"content":"a"})");
    for (std::string id : {"abc", "1 OR 1=1", "-1", "1.0", "", "18446744073709551616"}) {
        EXPECT_EQ(Err(c_->tasks.PatchTodo(id, R"({"priority":1})")), "record not found") << id;
        EXPECT_EQ(Err(c_->tasks.SetTodoStatus(id, "completed")), "record not found");
        EXPECT_EQ(Err(c_->tasks.MarkDone(id)), "record not found");
        EXPECT_EQ(Err(c_->tasks.UpdateTodo(id, "x")), "record not found");
        EXPECT_EQ(Err(c_->tasks.DeleteTodo(id)), "record not found");
    }
}

// A draft cannot choose its own identity, timestamps, deletion mark or owner: those keys are
// ignored, even UpdatedAt with a number in it, and the task gets fresh values. Image names that
// fail IsAttachmentName are dropped without failing the draft.
TEST_F(ControllerTest, AddTodoDrafts) {
    auto t = Add(R"({"content":"a","uuid":"mine","ID":77,"CreatedAt":"2001-01-01T00:00:00Z","UpdatedAt":-5,
                     "DeletedAt":"2001-01-01T00:00:00Z","username":"someone","images":["ok.png",".hidden","a/b.png"]})");
    EXPECT_NE(t.UUID, "mine");
    // 36 is the length of a UUID in its usual text form, 32 hex digits and 4 hyphens.
    EXPECT_EQ(t.UUID.size(), 36u);
    EXPECT_NE(t.ID, 77u);
    EXPECT_EQ(t.CreatedAt, "2025-03-01 09:05:07");
    EXPECT_EQ(t.Images, std::vector<std::string>{"ok.png"});
    EXPECT_EQ(One("SELECT username || '|' || images || '|' || IFNULL(deleted_at, 'live') FROM todos WHERE id = ?",
                  {int64_t(t.ID)}),
              R"(local|["ok.png"]|live)");
    struct Case {
        std::string draft, want;
    } cases[] = {
        {R"({"content":"a","focusOrder":null})", "focus fields cannot be null"},
        {R"({"content":"a","focusDate":null})", "focus fields cannot be null"},
        {R"({"content":"a","dueDate":null})", "dueDate must be a date string or empty"},
        {R"({"content":"a","plannedDate":null})", "plannedDate must be a date string or empty"},
        {R"({"content":" "})", "content must not be empty"},
        {R"({"content":"a","subtaskOrder":-1})", "invalid subtask order"},
        {R"({"content":"a","completionTimeUnknown":true,"doneAt":"2025-01-01T00:00:00Z"})",
         "completion time must be unknown or timestamped"},
        {R"({"content":"a","focusOrder":-2})", "invalid focus order"},
        {R"({"content":"a","priority":5})", "priority must be 0 (normal), 1 (high), or 2 (urgent)"},
        {R"({"content":"a","parentId":0})", "invalid parent task"},
        {R"({"content":"a","parentId":424242})", "parent task: record not found"},
        {R"({"content":"a","projectUuid":"nope"})", "project: record not found"},
        {R"({"content":"a","materials":[{"id":"m","text":"x","createdAt":"2025-01-01T00:00:00Z","images":["z.png"]}]})",
         "MATERIAL_IMAGE_MISSING"},
        {R"({"content":"a","priority":"high"})", "json: cannot unmarshal string"},
        {"{", "at line 1 column"},
    };
    // Each draft breaks one rule, and the expected text is only a part of the message.
    for (const auto& c : cases) {
        auto r = c_->tasks.AddTodo(c.draft);
        ASSERT_FALSE(r) << c.draft;
        EXPECT_NE(r.error().message.find(c.want), std::string::npos) << c.draft << ": " << r.error().message;
    }
    // Only the task added at the top is there, so a refused draft leaves no row behind.
    EXPECT_EQ(One("SELECT count(*) FROM todos"), "1");
}

// CreateTodoRecord can run inside a transaction that the caller has open. A record refused for its
// missing project must leave neither a partial row nor a broken transaction, so the caller can
// carry on and commit the good record.
TEST_F(ControllerTest, CreateTodoRecordNestsInTheCallersTransaction) {
    auto st = db_->WriteTx([&](db::Tx& tx) -> Status {
        model::Zido good;
        good.Content = "kept";
        good.UUID = "u-good";
        // EXPECT and not ASSERT, because a failing ASSERT does a plain return, which does not
        // compile in a lambda that returns Status.
        EXPECT_TRUE(CreateTodoRecord(tx, good, *clock_));
        model::Zido bad;
        bad.Content = "bad";
        bad.UUID = "u-bad";
        bad.ProjectUUID = "missing";
        EXPECT_EQ(Err(CreateTodoRecord(tx, bad, *clock_)), "project: record not found");
        // Returning ok commits despite the refused record, since its error was handled here and
        // not passed on.
        return ok();
    });
    ASSERT_TRUE(st);
    EXPECT_EQ(One("SELECT group_concat(uuid) FROM todos"), "u-good");
    // The cast gives the null a type, so the overload that takes a database pointer is chosen.
    EXPECT_EQ(Err(CreateTodoRecord(static_cast<db::DB*>(nullptr), model::Zido{}, *clock_)), "database is not initialized");
    model::Zido long_id;
    long_id.Content = "x";
    // One byte over the limit of 64.
    long_id.UUID = std::string(65, 'a');
    EXPECT_EQ(Err(CreateTodoRecord(db_.get(), long_id, *clock_)), "todo identity must contain 1 to 64 bytes");
}

// Pins the JSON that the UI receives. The keys are compared in order, so reordering the output
// fails the test. Unset due, doneAt and reminder still have a key, while the unset dueDate and
// focus fields have none.
TEST_F(ControllerTest, ResponseForm) {
    auto t = Add(R"({"content":"a","plannedDate":"2025-03-02","priority":1})");
    Json j = t.ToJson();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"subtaskOrder", "materials", "completionTimeUnknown", "reminder",
                                              "plannedDate", "archivedAt", "updatedAt", "due", "priority", "parentId",
                                              "doneAt", "id", "content", "isDone", "isExpired", "createdAt", "uuid",
                                              "images"}));
    // A task without images gives an empty array, not null, so a reader can loop over it directly.
    EXPECT_EQ(j["images"], Json::array());
    // The creation time is shown to the second without an offset, while updatedAt below keeps both
    // fraction and offset because it doubles as the revision token.
    EXPECT_EQ(j["createdAt"], "2025-03-01 09:05:07");
    EXPECT_EQ(j["updatedAt"], "2025-03-01T09:05:07.5+08:00");
    // The deadline is the day before the clock's date.
    auto expired = Add(R"({"content":"late","dueDate":"2025-02-28"})");
    EXPECT_TRUE(expired.IsExpired);
    // Stored names that could leave the attachments folder are never handed out.
    Sql(R"(UPDATE todos SET images = '["plain.png",".hidden.png","../up.png","a\\b.png"]' WHERE id = ?)",
        {int64_t(t.ID)});
    auto all = c_->tasks.GetTodos();
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)[0].Images, std::vector<std::string>{"plain.png"});
}

// Deleting a task takes the row out of the table and then the image files that no other row names.
// only.png belongs to the deleted task alone and goes; shared.png is still named by the second
// task and stays.
TEST_F(ControllerTest, DeleteRemovesRowAndUnreferencedImages) {
    auto dir = std::filesystem::path(*c_->core.AttachmentsDir());
    for (const char* f : {"only.png", "shared.png"}) std::ofstream(dir / f) << "x";
    auto t = Add(R"({"content":"a","images":["only.png","shared.png"]})");
    Add(R"({"content":"b","images":["shared.png"]})");
    ASSERT_TRUE(c_->tasks.DeleteTodo(Id(t)));
    EXPECT_EQ(One("SELECT count(*) FROM todos WHERE id = ?", {int64_t(t.ID)}), "0");
    EXPECT_FALSE(std::filesystem::exists(dir / "only.png"));
    EXPECT_TRUE(std::filesystem::exists(dir / "shared.png"));
}

// Both lists hold only unarchived tasks of the user "local", so the archived task and the one
// given to another owner appear in neither. GetTodayTodos also narrows by creation date.
TEST_F(ControllerTest, ReadsOfTodosAndToday) {
    auto a = Add(R"({"content":"a"})");
    clock_->Advance(std::chrono::seconds(1));
    auto b = Add(R"({"content":"b"})");
    auto archived = Add(R"({"content":"c"})");
    Sql("UPDATE todos SET archived_at = '2025-03-01 00:00:00+00:00' WHERE id = ?", {int64_t(archived.ID)});
    Sql("UPDATE todos SET username = 'other' WHERE id = ?", {int64_t(b.ID)});
    auto yesterday = Add(R"({"content":"old"})");
    Sql("UPDATE todos SET created_at = '2025-02-28 23:59:59+00:00' WHERE id = ?", {int64_t(yesterday.ID)});
    auto todos = c_->tasks.GetTodos();
    ASSERT_TRUE(todos);
    ASSERT_EQ(todos->size(), 2u);
    // This task was added after the first one, but its rewritten creation time is earlier, so the
    // list runs from the oldest creation time.
    EXPECT_EQ((*todos)[0].ID, yesterday.ID);
    EXPECT_EQ((*todos)[1].ID, a.ID);
    // The local day is UTC in the tests (TZ=UTC): 2025-03-01T01:05:07.5Z.
    // Rows stored with another offset count by the date of their stored text.
    auto east = Add(R"({"content":"east"})");
    Sql("UPDATE todos SET created_at = '2025-03-01 07:00:00+08:00' WHERE id = ?", {int64_t(east.ID)});
    auto west = Add(R"({"content":"west"})");
    Sql("UPDATE todos SET created_at = '2025-02-28 23:30:00-05:00' WHERE id = ?", {int64_t(west.ID)});
    // The stored date decides, not the instant. The east row is 2025-02-28T23:00Z in UTC but its
    // text says 03-01, so it counts; the west row is 2025-03-01T04:30Z but its text says 02-28, so
    // it does not.
    auto today = c_->tasks.GetTodayTodos();
    ASSERT_TRUE(today);
    std::set<uint64_t> ids;
    for (const auto& t : *today) ids.insert(t.ID);
    EXPECT_EQ(ids, (std::set<uint64_t>{a.ID, east.ID}));
    for (const auto& t : *today) EXPECT_EQ(t.Username, "local");
}

// Two threads patch one shared task and add new ones at the same time. Neither takes a lock around
// its calls, so a write that meets the other thread's transaction has to get through without an
// error reaching the caller.
TEST_F(ControllerTest, ConcurrentWritersAllSucceed) {
    auto t = Add(R"({"content":"shared"})");
    clock_->SetStep(std::chrono::microseconds(1));
    std::atomic<int> failures{0};
    std::string last_error;
    std::mutex mu;
    auto worker = [&](int n) {
        for (int i = 0; i < 100; ++i) {
            Status st = ok();
            if (i % 2 == 0) {
                // Doubled braces print as single ones in fmt, so for n = 1 and i = 0 the patch is
                // {"content":"w1 0"}.
                auto r = c_->tasks.PatchTodo(Id(t), fmt::format(R"({{"content":"w{} {}"}})", n, i));
                if (!r) st = fail(r.error());
            } else {
                auto r = c_->tasks.AddTodo(fmt::format(R"({{"content":"new {} {}"}})", n, i));
                if (!r) st = fail(r.error());
            }
            if (!st) {
                // Guards last_error, a plain string that both threads may assign.
                std::lock_guard lock(mu);
                ++failures;
                last_error = st.error().message;
            }
        }
    };
    std::thread a(worker, 1), b(worker, 2);
    // Both joins must come before the checks: after them no thread writes last_error, so it can be
    // read without the lock.
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0) << last_error;
    // Each thread runs 100 rounds, of which the 50 odd ones add a task, so 2 * 50 new tasks and
    // the shared one make 101.
    EXPECT_EQ(One("SELECT count(*) FROM todos"), "101");
}

}  // namespace
}  // namespace kyv::todo::controller
