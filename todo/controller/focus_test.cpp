/*
 * Runs the brief and the daily focus list against seeded rows, with a fixed clock, through the
 * controller `c_`. Rows are seeded, then adjusted by direct SQL to reach states such as a
 * completion one second before midnight, and results are compared with stored values or with
 * hashes computed in the test. Token(id) supplies the revision a caller would hold, so the moment
 * it is read decides whether a call counts as current or stale.
 */
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "todo/controller/controller.h"
#include "todo/controller/focus.h"
#include "todo/controller/testing/fixture.h"

namespace kyv::todo::controller {
namespace {

// The fake clock reads 2025-03-01T01:05:07.5Z; the tests run with TZ=UTC.
constexpr char kToday[] = "2025-03-01";

class FocusTest : public testing::ControllerTest {
protected:
    // Writes the columns directly and leaves updated_at out of the statement, so a focus can be
    // set up without going through the revision check.
    void Focus(int64_t id, const std::string& day, int64_t order) {
        Sql("UPDATE todos SET focus_date = ?, focus_order = ? WHERE id = ?", {day, order, id});
    }
    std::string Order(int64_t id) { return One("SELECT focus_order FROM todos WHERE id = ?", {id}); }
    // Takes the revisions at the moment of the call, so a list has to be built after the last
    // change to its rows.
    Json List(std::initializer_list<int64_t> ids) {
        Json a = Json::array();
        for (int64_t id : ids) a.push_back({{"id", id}, {"updatedAt", Token(id)}});
        return a;
    }
};

TEST_F(FocusTest, TheBriefContextIsTodaysTasksWithTheirSnapshot) {
    EXPECT_EQ(c_->focus.GetDailyBriefContext("2025-02-28").error().message, "BRIEF_DAY_CHANGED");
    EXPECT_EQ(c_->focus.GetDailyBriefContext("2025-03-02").error().message, "BRIEF_DAY_CHANGED");
    auto empty = c_->focus.GetDailyBriefContext(kToday);
    ASSERT_TRUE(empty);
    // No task at all still has a snapshot, the hash of the two characters [].
    EXPECT_EQ(empty->Snapshot, Sha256Hex("[]"));
    // The clock's half second is dropped in asOf: 01:05:07.5 is shown as 01:05:07.
    EXPECT_EQ(empty->ToJson().dump(),
              R"({"day":"2025-03-01","asOf":"2025-03-01T01:05:07Z","snapshot":")" + Sha256Hex("[]") + R"(","tasks":[]})");

    int64_t open = Seed({.content = "open"});
    int64_t today = Seed({.content = "done today", .done = true, .archived = true});
    int64_t yesterday = Seed({.content = "done yesterday", .done = true, .archived = true});
    int64_t unknown = Seed({.content = "unknown time", .archived = true});
    Sql("UPDATE todos SET done_at = '2025-03-01 00:30:00+00:00' WHERE id = ?", {today});
    // One second before today's midnight, the closest completion that must be left out; the row
    // above, half an hour after midnight, stays in.
    Sql("UPDATE todos SET done_at = '2025-02-28 23:59:59+00:00' WHERE id = ?", {yesterday});
    Sql("UPDATE todos SET completion_time_unknown = true WHERE id = ?", {unknown});
    auto ctx = c_->focus.GetDailyBriefContext(kToday);
    ASSERT_TRUE(ctx);
    std::vector<std::string> uuids;
    for (const auto& t : ctx->Tasks) uuids.push_back(t.UUID);
    EXPECT_EQ(uuids, (std::vector<std::string>{"u-done today", "u-open"}));  // by uuid
    Json revisions = Json::array({{{"UUID", "u-done today"}, {"UpdatedAt", Token(today)}},
                                  {{"UUID", "u-open"}, {"UpdatedAt", Token(open)}}});
    // Plain dump is enough here, since these uuids and revisions hold no character that the HTML
    // escaping of the snapshot would change.
    EXPECT_EQ(ctx->Snapshot, Sha256Hex(revisions.dump()));
    // Reading again without a change must give the same snapshot, and the edit below must give
    // another one, because the edit moves the task's revision.
    EXPECT_EQ(c_->focus.GetDailyBriefContext(kToday)->Snapshot, ctx->Snapshot);
    ASSERT_TRUE(c_->tasks.UpdateTodo(std::to_string(open), "open, edited"));
    EXPECT_NE(c_->focus.GetDailyBriefContext(kToday)->Snapshot, ctx->Snapshot);

    // The rows are still there, but the scope now matches none of them, so the brief falls back to
    // the snapshot of an empty list.
    c_->core.SetMaterialScope(MatchNoTask());
    EXPECT_EQ(c_->focus.GetDailyBriefContext(kToday)->Snapshot, Sha256Hex("[]"));
}

TEST_F(FocusTest, TheBriefAsTextIsTheContextsJson) {
    EXPECT_EQ(c_->focus.GetDailyBriefContextText("2025-03-02").error().message, "BRIEF_DAY_CHANGED");
    // Compared once before anything is seeded, which covers the text with an empty tasks array.
    EXPECT_EQ(*c_->focus.GetDailyBriefContextText(kToday), json::Write(c_->focus.GetDailyBriefContext(kToday)->ToJson()));
    // Members written by hand and through the record: lists, a reminder, escapes in the snapshot.
    int64_t a = Seed({.content = "a \"quoted\" <b> & \u2028"});
    Seed({.content = "done today", .done = true, .archived = true});
    Sql("UPDATE todos SET done_at = '2025-03-01 00:30:00+00:00' WHERE content = 'done today'");
    // The uuid holds <, & and >, which the snapshot's escaping writes differently from plain JSON.
    // The other columns fill members that a freshly seeded task may leave empty.
    Sql("UPDATE todos SET uuid = 'u<&>', images = '[\"img_20250301_010203_abcdef12.png\"]', "
        "materials = '[{\"kind\":\"text\",\"text\":\"note\"}]', "
        "reminder = '{\"kind\":\"absolute\",\"at\":\"2025-03-02T10:00:00Z\"}', focus_date = '2025-03-01', "
        "focus_order = 3, due = '2025-03-02 09:00:00+08:00', priority = 2 WHERE id = ?",
        {a});
    auto ctx = c_->focus.GetDailyBriefContext(kToday);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(ctx->Tasks.size(), 2u);
    auto text = c_->focus.GetDailyBriefContextText(kToday);
    ASSERT_TRUE(text);
    // Compares the whole text, so member order, commas, escapes and the digits written over the
    // placeholder all have to agree with ToJson.
    EXPECT_EQ(*text, json::Write(ctx->ToJson()));
    Json revisions = Json::array();
    for (const auto& t : ctx->Tasks) revisions.push_back({{"UUID", t.UUID}, {"UpdatedAt", t.UpdatedAt}});
    EXPECT_EQ(ctx->Snapshot, Sha256Hex(json::Write(revisions, {.escaping = json::Escaping::Html})));
    // Guards the check above: if both escapings gave the same text, it could not tell which one
    // the snapshot uses.
    EXPECT_NE(json::Write(revisions, {.escaping = json::Escaping::Html}), json::Write(revisions));
}

TEST_F(FocusTest, BriefActions) {
    int64_t a = Seed({.content = "a"});
    int64_t b = Seed({.content = "b"});
    int64_t done = Seed({.content = "done", .done = true});
    // Puts b on today's list, so that the action "tomorrow" has a focus to move as well as a plan
    // to set.
    Focus(b, kToday, 3);
    auto focused = c_->focus.UpdateDailyBriefTask("u-a", Token(a), kToday, "focus");
    ASSERT_TRUE(focused) << focused.error().message;
    EXPECT_EQ(focused->FocusDate, kToday);
    // 2025-03-01T01:05:07Z is 1740791107 seconds; times 1000, plus 500 for the half second, gives
    // this rank.
    EXPECT_EQ(focused->FocusOrder, 1740791107500);  // the clock in Unix milliseconds

    auto moved = c_->focus.UpdateDailyBriefTask("u-b", Token(b), kToday, "tomorrow");
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->PlannedDate, "2025-03-02");
    EXPECT_EQ(moved->FocusDate, "2025-03-02");
    // The first action focused a on today. Moving it to an earlier day shows that "tomorrow" then
    // sets the plan and leaves the focus alone.
    Focus(a, "2025-02-27", 1);
    auto planned = c_->focus.UpdateDailyBriefTask("u-a", Token(a), kToday, "tomorrow");
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->PlannedDate, "2025-03-02");
    EXPECT_EQ(planned->FocusDate, "2025-02-27");

    EXPECT_EQ(c_->focus.UpdateDailyBriefTask("u-a", Token(a), kToday, "later").error().message, "invalid brief action");
    // The revision is current here, so the refusal comes from the task being done.
    EXPECT_EQ(c_->focus.UpdateDailyBriefTask("u-done", Token(done), kToday, "focus").error().message, "task changed");
    // This revision was right after the first action, but planning the task for tomorrow has
    // replaced it since.
    EXPECT_EQ(c_->focus.UpdateDailyBriefTask("u-a", focused->UpdatedAt, kToday, "focus").error().message,
              "task changed; generate a new preview");
    EXPECT_EQ(c_->focus.UpdateDailyBriefTask("u-a", "", kToday, "focus").error().message, "task revision required");
    EXPECT_EQ(c_->focus.UpdateDailyBriefTask("u-a", Token(a), "2025-02-28", "focus").error().message,
              "BRIEF_DAY_CHANGED");
}

TEST_F(FocusTest, TheFocusListOfADay) {
    EXPECT_EQ(c_->focus.GetDailyFocusTasks("").error().message, "focus day required");
    // A month and day without leading zeros are refused. The message speaks of plannedDate because
    // both kinds of date share one check.
    EXPECT_EQ(c_->focus.GetDailyFocusTasks("2025-2-1").error().message, "plannedDate must be YYYY-MM-DD or empty");
    int64_t open = Seed({.content = "open"});
    int64_t archived_focused = Seed({.content = "af", .done = true, .archived = true});
    // Archived and without a focus on the day, so it is the one row of the three that must be
    // missing below.
    Seed({.content = "archived elsewhere", .done = true, .archived = true});
    Focus(archived_focused, kToday, 1);
    auto list = c_->focus.GetDailyFocusTasks(kToday);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The open task comes first although only the other has a rank for the day: the list follows
    // creation, not focus_order.
    EXPECT_EQ((*list)[0].ID, static_cast<uint64_t>(open));
    EXPECT_EQ((*list)[1].ID, static_cast<uint64_t>(archived_focused));
}

TEST_F(FocusTest, ReorderingTheOpenFocusTasks) {
    int64_t a = Seed({.content = "a"});
    int64_t b = Seed({.content = "b"});
    int64_t c = Seed({.content = "c"});
    int64_t done = Seed({.content = "done", .done = true});
    // The done task gets the same focus date as the others but does not count as open, so a valid
    // list has three entries, not four.
    for (int64_t id : {a, b, c, done}) Focus(id, kToday, 1740791107500);
    // Must be read before the next statement changes updated_at; afterwards Token(b) gives the new
    // revision.
    std::string stale = Token(b);
    Sql("UPDATE todos SET updated_at = '2025-02-25 08:00:00+08:00' WHERE id = ?", {b});
    const Json refused[] = {
        List({a, b}),                                                                  // one left out
        List({a, b, b}),                                                               // one twice
        Json::array({List({a})[0], {{"id", b}, {"updatedAt", stale}}, List({c})[0]}),  // an old revision
        List({a, b, done}),                                                            // not open
    };
    for (const auto& r : refused)
        EXPECT_EQ(c_->focus.ReorderDailyFocus(kToday, r.dump()).error().message, "task changed; refresh focus") << r;
    // Three of the refused lists name a first with a valid revision, so its rank was already
    // updated when a later entry failed. The old value shows that the transaction took that update
    // back.
    EXPECT_EQ(Order(a), "1740791107500");
    EXPECT_EQ(c_->focus.ReorderDailyFocus(kToday, "{\"id\":1}").error().message,
              "json: cannot unmarshal object into a focus list");
    // The day is checked before the list is parsed or compared with the open tasks.
    EXPECT_EQ(c_->focus.ReorderDailyFocus("", "[]").error().message, "focus day required");

    std::string before = Token(a);
    // The order c, a, b gives c rank 1, a rank 2 and b rank 3, whatever ranks they had before.
    auto r = c_->focus.ReorderDailyFocus(kToday, List({c, a, b}).dump());
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].ID, static_cast<uint64_t>(c));
    EXPECT_EQ((*r)[0].FocusOrder, 1);
    EXPECT_EQ((*r)[1].FocusOrder, 2);
    EXPECT_EQ((*r)[2].FocusOrder, 3);
    EXPECT_EQ(Order(b), "3");
    EXPECT_NE(Token(a), before);
    // The returned revision is the stored one, so a caller can go on from the response without
    // reading the task again.
    EXPECT_EQ((*r)[1].UpdatedAt, Token(a));
}

}  // namespace
}  // namespace kyv::todo::controller
