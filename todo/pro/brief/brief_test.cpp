// Daily and weekly briefs: the snapshot and reply rules on their own, then saved generation and
// the history through the page's bound methods with the real core and the fake provider.
#include "todo/pro/brief/brief.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "common/uuid.h"
#include "todo/pro/ai/testing/rig.h"

namespace kyv::todo::pro::brief {
namespace {

using ai::testing::Rig;

// ---- weekly statistics ----

const std::string kTodayCounts = R"({"completed":1,"pendingDue":2,"completionRate":33})";

// Builds a statistics snapshot as raw text. The arguments are pasted in as JSON fragments, so a
// case can supply a negative or fractional count, and asOf must bring its own quotes. The keys
// stand in the normalised order with no spaces, which lets tests compare the text directly with
// what ToJson gives.
std::string Stats(std::string today = kTodayCounts,
                  std::string asOf = R"("2026-12-16T09:30:00Z")", std::string trend = "") {
    if (trend.empty()) {
        trend = "[";
        // Seven days, the 10th to the 16th, with one completed task each; a comma goes before each
        // day but the first.
        for (int d = 10; d <= 16; ++d) trend += std::string(d > 10 ? "," : "") + R"({"date":"2026-12-)" + std::to_string(d) + R"(","completed":1})";
        trend += "]";
    }
    return R"({"today":)" + today + R"(,"week":{"completed":3,"pendingDue":1,"completionRate":75},"overdue":2,"trend":)" +
           trend + R"(,"asOf":)" + asOf + "}";
}

// Runs parseBriefStatistics over accepted and refused texts. The whole error message is compared,
// so the cases also fix which check answers first when a text breaks several rules.
TEST(WeeklyStatistics, Checks) {
    struct Case {
        std::string text, want;  // "" accepted
    };
    const std::string seven = Stats();
    // Trailing spaces bring the text to exactly 8192 bytes, which is accepted; the next case adds
    // one more space and is too large.
    std::string padded = seven + std::string(8192 - seven.size(), ' ');
    // The rate is completed out of completed plus pendingDue, rounded with halves going up: 1 of 3
    // is 33, 1 of 8 is 12.5 and must be given as 13, so 12 is inconsistent. With no tasks at all
    // the rate is 0. The case with only overdue and asOf shows that the trend is checked before a
    // negative overdue count.
    std::vector<Case> cases = {
        {seven, ""},
        {padded, ""},
        {padded + " ", "statistics snapshot is too large"},
        {Stats(R"({"completed":1,"pendingDue":1,"completionRate":50})"), ""},
        {Stats(R"({"completed":1,"pendingDue":7,"completionRate":13})"), ""},
        {Stats(R"({"completed":1,"pendingDue":7,"completionRate":12})"), "inconsistent completion rate"},
        {Stats(R"({"completed":0,"pendingDue":0,"completionRate":0})"), ""},
        {Stats(R"({"completed":1,"pendingDue":2,"completionRate":34})"), "inconsistent completion rate"},
        {Stats(R"({"completed":-1,"pendingDue":2,"completionRate":0})"), "invalid statistics counts"},
        {Stats(R"({"completed":10000001,"pendingDue":0,"completionRate":100})"), "invalid statistics counts"},
        {Stats(R"({"completed":1.5,"pendingDue":2,"completionRate":33})"), "invalid statistics snapshot"},
        {Stats(R"({"completed":1,"pendingDue":2,"completionRate":33,"x":1})"), "invalid statistics snapshot"},
        {seven + seven, "expected one statistics snapshot"},
        {seven + "x", "expected one statistics snapshot"},
        {"{\"month\":1}", "invalid statistics snapshot"},
        {"[1]", "invalid statistics snapshot"},
        {"{", "invalid statistics snapshot"},
        {Stats(kTodayCounts, R"("yesterday")"), "invalid statistics timestamp"},
        {R"({"today":{"completed":0,"pendingDue":0,"completionRate":0}})", "invalid statistics timestamp"},
        {Stats(kTodayCounts, R"("2026-12-16T09:30:00Z")", "[]"),
         "invalid statistics trend"},
        {R"({"overdue":-1,"asOf":"2026-12-16T09:30:00Z"})", "invalid statistics trend"},
        {Stats(kTodayCounts, R"("2026-12-16T09:30:00Z")",
               R"([{"date":"2026-02-30","completed":1},{},{},{},{},{},{}])"),
         "invalid trend day"},
        {Stats(kTodayCounts, R"("2026-12-16T09:30:00Z")",
               R"([{"date":"2026-02-28","completed":10000001},{},{},{},{},{},{}])"),
         "invalid trend day"},
    };
    for (const auto& c : cases) {
        auto got = parseBriefStatistics(c.text);
        EXPECT_EQ(got ? "" : got.error().message, c.want) << c.text;
    }
    // The normalised form keeps the field order whatever the order received.
    auto s = parseBriefStatistics(
        R"({"asOf":"2026-12-16T09:30:00Z","trend":[{"completed":1,"date":"2026-12-10"},{},{},{},{},{},{}],"overdue":0})");
    ASSERT_FALSE(s);  // empty trend days are no dates
    EXPECT_EQ(s.error().message, "invalid trend day");
    // The input already has the normalised order, so parsing and writing it must give back the
    // same bytes.
    auto n = parseBriefStatistics(seven);
    ASSERT_TRUE(n);
    EXPECT_EQ(json::Write(n->ToJson()), seven);
}

// The week follows the calendar date as written, without converting to UTC first. 20:00 on Sunday
// the 20th at -05:00 is already Monday in UTC, yet it belongs to the week of the 14th.
TEST(WeeklyStatistics, WeekOfTheSnapshot) {
    struct Case {
        std::string asOf, monday, sunday;
    };
    // The 1969 case lies before the Unix epoch, where day numbers are negative: 31 December 1969
    // was a Wednesday, so its Monday is the 29th and its Sunday falls in 1970.
    for (const auto& c : std::vector<Case>{
             {"2026-12-20T23:00:00+08:00", "2026-12-14", "2026-12-20"},  // a Sunday
             {"2026-12-14T00:00:00+08:00", "2026-12-14", "2026-12-20"},  // a Monday
             {"2026-12-20T23:30:00Z", "2026-12-14", "2026-12-20"},       // Sunday in UTC, Monday east of it
             {"2026-12-20T20:00:00-05:00", "2026-12-14", "2026-12-20"},  // Monday in UTC, Sunday here
             {"1969-12-31T12:00:00Z", "1969-12-29", "1970-01-04"},
         }) {
        auto w = briefWeek(c.asOf);
        ASSERT_TRUE(w) << c.asOf;
        EXPECT_EQ(w->first, c.monday) << c.asOf;
        EXPECT_EQ(w->second, c.sunday) << c.asOf;
    }
}

// ---- daily snapshot and reply ----

model::TodoResponse Task(std::string uuid, std::string title) {
    // An open task with just a uuid and a title; each test sets the fields that matter to it.
    model::TodoResponse t;
    t.UUID = std::move(uuid);
    t.Content = std::move(title);
    return t;
}

// One task per rule goes into a single context, which is then read in both modes; the size limits
// follow with contexts of their own.
TEST(DailySnapshot, SelectsRanksAndBounds) {
    const std::string day = "2026-12-16";
    controller::DailyBriefContext ctx{day, "2026-12-16T18:00:00+08:00", std::string(64, 'a'), {}};
    auto at = [](const char* s) { return *Time::ParseRFC3339(s); };
    auto focus = Task("01", "focus");
    focus.FocusDate = day;
    // Due at 09:00 while the snapshot is taken at 18:00, so it is overdue within the same day and
    // is counted under both dueToday and overdue.
    auto timed = Task("02", "due earlier today");
    timed.Due = at("2026-12-16T09:00:00+08:00");
    auto urgent = Task("03", "urgent");
    urgent.Priority = 2;
    auto planned = Task("04", "planned");
    planned.PlannedDate = day;
    // Nothing ties this task to the day, so it ranks 6 and the morning list leaves it out.
    auto plain = Task("05", "plain");
    auto done = Task("06", "done today");
    done.FocusDate = day;
    done.IsDone = true;
    done.DoneAt = at("2026-12-16T10:00:00+08:00");
    // Done, but with no known time, so it cannot count as completed today even though it is in the
    // day's focus.
    auto unknown = Task("07", "done, time unknown");
    unknown.IsDone = true;
    unknown.CompletionTimeUnknown = true;
    unknown.FocusDate = day;
    // In focus and open, yet its project is passed as inactive, so neither the list nor
    // remainingFocus may include it.
    auto parked = Task("08", "in a pending project");
    parked.ProjectUUID = "p-pending";
    parked.FocusDate = day;
    // Being in an inactive project does not hide finished work: this one still counts as completed
    // today.
    auto parkedDone = Task("09", "done in a pending project");
    parkedDone.ProjectUUID = "p-pending";
    parkedDone.IsDone = true;
    parkedDone.DoneAt = at("2026-12-16T11:00:00+08:00");
    ctx.Tasks = {focus, timed, urgent, planned, plain, done, unknown, parked, parkedDone};
    const Time now = at(ctx.AsOf.c_str());
    EXPECT_EQ(briefRank(day, now, timed), 1);
    EXPECT_EQ(briefRank(day, now, urgent), 3);
    EXPECT_EQ(briefRank(day, now, planned), 4);
    EXPECT_EQ(briefRank(day, now, plain), 6);

    // The expected counts follow from the tasks above: completedToday is 2 for 06 and 09, included
    // is 4 for 01 to 04, and remainingFocus is 1 because 08 is parked.
    auto morning = buildDailySnapshot(ctx, "morning", {"p-pending"});
    ASSERT_TRUE(morning) << morning.error().message;
    EXPECT_EQ(morning->json.substr(0, morning->json.find("\"tasks\"")),
              R"({"asOf":"2026-12-16T18:00:00+08:00","completedToday":2,"day":"2026-12-16","dueToday":1,"included":4,"overdue":1,"remainingFocus":1,)");
    auto j = json::Parse(morning->json);
    ASSERT_TRUE(j);
    std::vector<std::string> order;
    for (const auto& t : (*j)["tasks"]) order.push_back(t["uuid"]);
    // The order is by rank, with 0, 1, 3 and 4 for these tasks.
    EXPECT_EQ(order, (std::vector<std::string>{"01", "02", "03", "04"}));
    EXPECT_EQ(json::Write((*j)["tasks"][1]),
              R"({"uuid":"02","title":"due earlier today","focus":false,"done":false,"due":"2026-12-16T09:00:00+08:00","priority":0})");

    // Evening: open focus first, then what was completed today (the parked one too).
    auto evening = buildDailySnapshot(ctx, "evening", {"p-pending"});
    ASSERT_TRUE(evening);
    j = json::Parse(evening->json);
    order.clear();
    for (const auto& t : (*j)["tasks"]) order.push_back(t["uuid"]);
    EXPECT_EQ(order, (std::vector<std::string>{"01", "06", "09"}));
    // Completed tasks are shown to the model in the evening but may not be recommended, so only
    // the open one is listed.
    EXPECT_EQ(evening->recommendable, std::vector<std::string>{"01"});

    // The bounds: 41 tasks give 40; a long title ends the list even before a shorter one.
    controller::DailyBriefContext many{day, ctx.AsOf, ctx.Snapshot, {}};
    // All 41 are in focus and share a rank, so only the limit on the number of tasks can drop one;
    // total still reports 41.
    for (int i = 0; i < 41; ++i) {
        auto t = Task(fmt::format("{:02}", i), "t");
        t.FocusDate = day;
        many.Tasks.push_back(t);
    }
    auto bounded = buildDailySnapshot(many, "morning", {});
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->included, 40);
    EXPECT_EQ(bounded->total, 41);
    // The first title of 23,999 characters fits, the second does not, and the list stops there, so
    // even the one-letter title after it is left out. The total stays at 3.
    many.Tasks.resize(3);
    many.Tasks[0].Content = std::string(23999, 'x');
    many.Tasks[1].Content = "ab";
    many.Tasks[2].Content = "c";
    bounded = buildDailySnapshot(many, "morning", {});
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->included, 1);
    EXPECT_EQ(bounded->total, 3);
}

// A reply is taken whole or refused whole. The text limit applies after trimming, since 2000
// characters and a trailing space pass while 2001 characters fail; a reason may have 300
// characters but not 301. Unknown keys, a code fence around the JSON and a second value after it
// are refused too.
TEST(DailyReply, StrictCheck) {
    // Four known ids, so the case with four recommendations fails for their number and not for an
    // unknown uuid.
    const std::vector<std::string> ok_ids = {"a", "b", "c", "d"};
    auto rec = [](const std::string& id, const std::string& reason) {
        return json::Write(Json{{"uuid", id}, {"reason", reason}});
    };
    struct Case {
        std::string reply;
        bool ok;
    };
    std::vector<Case> cases = {
        {R"({"text":" Go. ","recommendations":[]})", true},
        {R"({"text":"Go."})", true},
        {R"({"text":")" + std::string(2000, 'x') + R"( "})", true},
        {R"({"text":")" + std::string(2001, 'x') + R"("})", false},
        {R"({"text":"  "})", false},
        {R"({"text":"Go.","recommendations":[)" + rec("a", std::string(300, 'r')) + "]}", true},
        {R"({"text":"Go.","recommendations":[)" + rec("a", std::string(301, 'r')) + "]}", false},
        {R"({"text":"Go.","recommendations":[)" + rec("a", " ") + "]}", false},
        {R"({"text":"Go.","recommendations":[)" + rec("x", "r") + "]}", false},
        {R"({"text":"Go.","recommendations":[)" + rec("a", "r") + "," + rec("a", "s") + "]}", false},
        {R"({"text":"Go.","recommendations":[)" + rec("a", "r") + "," + rec("b", "r") + "," + rec("c", "r") + "," +
             rec("d", "r") + "]}",
         false},
        {R"({"text":"Go.","recommendations":[{"uuid":"a","reason":"r","why":1}]})", false},
        {R"({"text":"Go.","mood":"up"})", false},
        {"```json\n{\"text\":\"Go.\"}\n```", false},
        {R"({"text":"Go."} {})", false},
    };
    // Each refusal gives the same code, whichever rule was broken.
    for (const auto& c : cases) {
        auto got = parseDailyReply(c.reply, ok_ids);
        EXPECT_EQ(got.has_value(), c.ok) << c.reply.substr(0, 80);
        if (!got) {
            EXPECT_EQ(got.error().message, kInvalidResponse);
        }
    }
}

// ---- saved generation and history, as the page calls them ----

class BriefTest : public pro::testing::ServiceTest {
protected:
    // Builds the core on the fixture's store, then the briefs on the core, and binds the methods
    // so that tests call them by name as the page does. A test calls this before it uses rig_ or
    // briefs_.
    void Make() {
        rig_ = std::make_unique<Rig>(store_);
        briefs_ = std::make_unique<Briefs>(
            Briefs::Deps{rig_->acct.facilities(rig_->tasks.get()), &rig_->runtime, &rig_->oneshot});
        ASSERT_TRUE(rig_->app.Bind(pro::testing::Bound({BriefMethods(*briefs_)})));
    }
    // Briefs keeps pointers into the rig, and the rig is built on the fixture's store, so they are
    // taken down in that order, before the base class.
    void TearDown() override {
        briefs_.reset();
        rig_.reset();
        ServiceTest::TearDown();
    }
    // The instruction the provider received last.
    std::string LastPrompt() {
        // The instruction is nested: the request body is JSON, the content of its last message is
        // JSON text, and that holds a "content" which is JSON text again with the "task" inside.
        // At least one request must have been made.
        auto body = json::Parse(rig_->provider.Requests().back().body);
        auto wrapper = json::Parse((*body)["messages"].back()["content"].get<std::string>());
        auto content = json::Parse((*wrapper)["content"].get<std::string>());
        return (*content)["task"].get<std::string>();
    }
    // Queues the provider's next answer, so it is called before the method that asks for it. The
    // delay keeps a generation running while a test does something else.
    void Reply(const std::string& text, std::chrono::milliseconds delay = {}) {
        rig_->provider.Next({.delay = delay, .turn = {.text = text}});
    }
    std::unique_ptr<Rig> rig_;
    std::unique_ptr<Briefs> briefs_;
};

// The local calendar day, worked out once at startup and shared by the tests.
const std::string kToday = Time::FromSystem(std::chrono::system_clock::now()).Local().Date();

// Follows one request id from refused calls to a saved row and its repeats, then a failed run and
// the entry point that picks its own id.
TEST_F(BriefTest, DailySavedOncePerRequest) {
    Make();
    // The same id is used for the refused calls and the later success: they fail before a row is
    // reserved, so nothing is left under it.
    const std::string rid = uuid::NewRandom();
    // Argument checks come first, then the account.
    EXPECT_EQ(rig_->Err("GenerateSavedDailyBrief", {rid, kToday, "Morning", "en"}), "BRIEF_INVALID");
    EXPECT_EQ(rig_->Err("GenerateSavedDailyBrief", {rid, kToday, "morning", "en-US"}), "BRIEF_INVALID");
    EXPECT_EQ(rig_->Err("GenerateSavedDailyBrief", {rid, "2026-02-30", "morning", "en"}), "BRIEF_INVALID");
    // Still signed out here, so this also shows that the form of the request id is checked before
    // the account.
    EXPECT_EQ(rig_->Err("GenerateSavedDailyBrief", {"req-1", kToday, "morning", "en"}), "BRIEF_INVALID_REQUEST");
    EXPECT_EQ(rig_->Err("GenerateSavedDailyBrief", {rid, kToday, "morning", "en"}), "BRIEF_SIGN_IN_REQUIRED");
    EXPECT_EQ(rig_->Err("ListBriefHistory", {Json{{"page", 1}, {"pageSize", 10}}}), "BRIEF_SIGN_IN_REQUIRED");
    rig_->SignIn();
    rig_->SaveOwnKey();

    // The focus on today puts the task in the morning snapshot and lets the model recommend it;
    // the angle brackets are there for the escaping check below.
    auto t = rig_->tasks->tasks.AddTodo(json::Write(Json{{"content", "write <report>"}, {"focusDate", kToday}}));
    ASSERT_TRUE(t) << t.error().message;
    Reply(json::Write(Json{{"text", "  Start with the report. "},
                           {"recommendations", Json::array({Json{{"uuid", t->UUID}, {"reason", "in focus"}}})}}));
    Json row = rig_->Must("GenerateSavedDailyBrief", {rid, kToday, "morning", "en"});
    EXPECT_EQ(row["kind"], "morning");
    EXPECT_EQ(row["text"], "Start with the report.");
    const std::string prompt = LastPrompt();
    EXPECT_TRUE(prompt.starts_with("Write a concise morning task brief in en. Reply ONLY with JSON")) << prompt;
    // Task text reaches the model escaped for HTML.
    EXPECT_NE(prompt.find(R"("title":"write \u003creport\u003e")"), std::string::npos) << prompt;
    auto payload = json::Parse(row["payloadJson"].get<std::string>());
    ASSERT_TRUE(payload) << row;
    EXPECT_EQ((*payload)["recommendations"][0]["uuid"], t->UUID);
    EXPECT_EQ((*payload)["included"], 1);
    // The stored payload has no record id; withRecordID adds it for the entry points that return
    // the payload itself.
    EXPECT_FALSE(payload->contains("recordId"));

    // The same request again: the saved row, no model request.
    const auto asked = rig_->provider.Requests().size();
    EXPECT_EQ(rig_->Must("GenerateSavedDailyBrief", {rid, kToday, "morning", "en"})["id"], row["id"]);
    EXPECT_EQ(rig_->provider.Requests().size(), asked);
    // Mode and language are part of the intent, so the same id with either one changed is refused
    // and the morning row is not returned.
    EXPECT_EQ(rig_->Err("GenerateSavedDailyBrief", {rid, kToday, "evening", "en"}), "BRIEF_REQUEST_CONFLICT");
    EXPECT_EQ(rig_->Err("GenerateSavedDailyBrief", {rid, kToday, "morning", "zh"}), "BRIEF_REQUEST_CONFLICT");

    // A reply that breaks the rules saves nothing, and its request id stays pending.
    const std::string bad = uuid::NewRandom();
    Reply("```json\n{\"text\":\"hi\"}\n```");
    EXPECT_EQ(rig_->Err("GenerateSavedDailyBrief", {bad, kToday, "evening", "en"}), "BRIEF_INVALID_RESPONSE");
    EXPECT_EQ(rig_->Err("GenerateSavedDailyBrief", {bad, kToday, "evening", "en"}), "BRIEF_PENDING");
    // The convenience entry point: a new row each time, its id as recordId.
    Reply(R"({"text":"Calm evening."})");
    Json brief = rig_->Must("GenerateDailyBrief", {kToday, "evening", "en"});
    EXPECT_EQ(brief.begin().key(), "recordId");
    EXPECT_EQ(brief["text"], "Calm evening.");
    EXPECT_EQ(brief["mode"], "evening");
    // The lookup goes by kind, day and language together: the brief was written in "en", so asking
    // for "zh" finds nothing, and that is null and not an error.
    EXPECT_EQ(rig_->Must("GetLatestBrief", {"evening", kToday, "en"})["id"], brief["recordId"]);
    EXPECT_TRUE(rig_->Must("GetLatestBrief", {"evening", kToday, "zh"}).is_null());
    EXPECT_EQ(rig_->Err("GetLatestBrief", {"daily", kToday, "en"}), "BRIEF_INVALID");
}

// Two threads send the same request. The delay of 1.5 seconds keeps whichever comes first inside
// its model call, with the gate released, while the other finds the pending row.
TEST_F(BriefTest, ConcurrentRepeatIsPending) {
    Make();
    rig_->SignIn();
    rig_->SaveOwnKey();
    const std::string rid = uuid::NewRandom();
    Reply(R"({"text":"Slow brief."})", std::chrono::milliseconds(1500));
    auto a = std::async(std::launch::async, [&] { return rig_->Err("GenerateSavedDailyBrief", {rid, kToday, "morning", "en"}); });
    auto b = std::async(std::launch::async, [&] { return rig_->Err("GenerateSavedDailyBrief", {rid, kToday, "morning", "en"}); });
    std::multiset<std::string> got = {a.get(), b.get()};
    EXPECT_EQ(got.count("BRIEF_PENDING"), 1u) << *got.begin() << " / " << *got.rbegin();
    EXPECT_EQ(rig_->provider.Requests().size(), 1u);
    // No further reply is queued, so this answer has to come from the saved row.
    EXPECT_EQ(rig_->Must("GenerateSavedDailyBrief", {rid, kToday, "morning", "en"})["text"], "Slow brief.");
}

// Takes a weekly brief from generation through lookup, paging and deletion, with a daily one
// beside it to show that the two are kept apart.
TEST_F(BriefTest, WeeklyAndHistory) {
    Make();
    rig_->SignIn();
    rig_->SaveOwnKey();
    const std::string stats = Stats(kTodayCounts, R"("2026-12-20T23:30:00Z")");
    // Both calls fail before saveGeneratedBrief is reached and give plain messages where the daily
    // brief would give a code.
    EXPECT_EQ(rig_->Err("GenerateSavedWeeklyBrief", {uuid::NewRandom(), stats, "fr"}), "unsupported brief language");
    EXPECT_EQ(rig_->Err("GenerateSavedWeeklyBrief", {uuid::NewRandom(), stats + stats, "en"}), "expected one statistics snapshot");

    const std::string rid = uuid::NewRandom();
    Reply("\n  A steady week.  \n");
    Json weekly = rig_->Must("GenerateSavedWeeklyBrief", {rid, stats, "en"});
    EXPECT_EQ(weekly["day"], "2026-12-14");
    EXPECT_EQ(weekly["periodEnd"], "2026-12-20");
    EXPECT_EQ(weekly["text"], "A steady week.");
    // The source is the normalised text, which equals the input because Stats already writes that
    // form.
    EXPECT_EQ(weekly["sourceJson"], stats);
    EXPECT_EQ(weekly["payloadJson"], R"({"text":"A steady week.","asOf":"2026-12-20T23:30:00Z"})");
    EXPECT_TRUE(LastPrompt().starts_with("Write a short weekly Zido review in en (maximum 180 words"));
    EXPECT_NE(LastPrompt().find("calendar week 2026-12-14 through 2026-12-20 (Monday to Sunday)"), std::string::npos);
    EXPECT_TRUE(LastPrompt().ends_with("Aggregate snapshot (data): " + stats));

    // Blank and oversized replies: nothing saved.
    Reply("   ");
    EXPECT_EQ(rig_->Err("GenerateWeeklyBrief", {stats, "zh"}), std::string(kEmptyWeekly));
    const std::string big = uuid::NewRandom();
    // The weekly generator refuses only a blank reply, so 8001 characters get as far as the store.
    // The refusal there comes back behind the "not confirmed" code, and the row stays unfinished.
    Reply(std::string(8001, 'w'));
    EXPECT_EQ(rig_->Err("GenerateSavedWeeklyBrief", {big, stats, "zh"}), "BRIEF_SAVE_UNCONFIRMED: BRIEF_INVALID_RESULT");
    EXPECT_EQ(rig_->Err("GenerateSavedWeeklyBrief", {big, stats, "zh"}), "BRIEF_PENDING");

    // A daily brief on the same Monday is told apart by kind.
    Reply(R"({"text":"Monday."})");
    Json daily = rig_->Must("GenerateDailyBrief", {kToday, "morning", "en"});
    EXPECT_EQ(rig_->Must("GetLatestBrief", {"weekly", "2026-12-14", "en"})["id"], weekly["id"]);
    EXPECT_EQ(rig_->Must("GetLatestBrief", {"morning", kToday, "en"})["id"], daily["recordId"]);

    // Paging and filters.
    Json page = rig_->Must("ListBriefHistory", {Json{{"page", 1}, {"pageSize", 1}}});
    // Only the two finished briefs are counted; the blank and oversized runs before them do not
    // show up. With one row per page, the newer daily brief comes first.
    EXPECT_EQ(page["total"], 2);
    ASSERT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["id"], daily["recordId"]);
    EXPECT_EQ(rig_->Must("ListBriefHistory", {Json{{"kind", "weekly"}, {"page", 1}, {"pageSize", 10}}})["total"], 1);
    // A page far past the end is valid and empty, and 100 rows is an accepted page size.
    EXPECT_EQ(rig_->Must("ListBriefHistory", {Json{{"page", 1000000}, {"pageSize", 100}}})["items"].size(), 0u);
    // In turn: pages start at 1, 101 rows are too many, "daily" is no kind, and a range may not
    // end before it starts.
    for (const Json& q : {Json{{"page", 0}, {"pageSize", 10}}, Json{{"page", 1}, {"pageSize", 101}},
                          Json{{"kind", "daily"}, {"page", 1}, {"pageSize", 10}},
                          Json{{"from", "2026-12-20"}, {"to", "2026-12-14"}, {"page", 1}, {"pageSize", 10}}})
        EXPECT_EQ(rig_->Err("ListBriefHistory", {q}), "BRIEF_INVALID") << q;
    EXPECT_EQ(rig_->Must("GetBriefHistory", {weekly["id"]})["text"], "A steady week.");

    // Delete: all or nothing, then the request id answers "deleted".
    const std::string id = weekly["id"];
    // The method takes one argument that is itself a list, so the ids are wrapped in an outer
    // array.
    auto ids = [](std::vector<std::string> list) { return Json::array({Json(list)}); };
    EXPECT_EQ(rig_->Err("DeleteBriefHistory", ids({id, uuid::NewRandom()})), "BRIEF_NOT_FOUND");
    // A repeated id and an empty list are refused as invalid, which is a different answer from an
    // unknown id.
    EXPECT_EQ(rig_->Err("DeleteBriefHistory", ids({id, id})), "BRIEF_INVALID");
    EXPECT_EQ(rig_->Err("DeleteBriefHistory", ids({})), "BRIEF_INVALID");
    rig_->Must("DeleteBriefHistory", ids({id}));
    // Deleting a row that is already deleted succeeds, unlike an id that never existed.
    rig_->Must("DeleteBriefHistory", ids({id}));
    EXPECT_FALSE(rig_->Call("GetBriefHistory", {weekly["id"]}));
    // The request id stays used after deletion, so a late repeat cannot bring the brief back or
    // ask the model again.
    EXPECT_EQ(rig_->Err("GenerateSavedWeeklyBrief", {rid, stats, "en"}), "BRIEF_DELETED");
    EXPECT_EQ(rig_->Must("ListBriefHistory", {Json{{"page", 1}, {"pageSize", 10}}})["total"], 1);

    rig_->Must("ClearBriefHistory", Json::array());
    EXPECT_EQ(rig_->Must("ListBriefHistory", {Json{{"page", 1}, {"pageSize", 10}}})["total"], 0);
}

// Clears the history while a model call is still running and checks that its late result is not
// saved.
TEST_F(BriefTest, ClearDuringGeneration) {
    Make();
    rig_->SignIn();
    rig_->SaveOwnKey();
    const std::string rid = uuid::NewRandom();
    Reply(R"({"text":"Late."})", std::chrono::milliseconds(1500));
    auto first = std::async(std::launch::async, [&] { return rig_->Err("GenerateSavedDailyBrief", {rid, kToday, "morning", "en"}); });
    // Once the first call's row is there, a repeat answers "pending".
    auto pending = [&] {
        // Reads the table directly, because polling through the bound method could arrive first
        // and start the generation itself.
        auto n = store_->DB()->Read<int64_t>([&](db::Tx& tx) -> Result<int64_t> {
            int64_t count = 0;
            KYV_TRY(tx.QueryRow("SELECT COUNT(*) FROM pro_brief_history WHERE request_id = ? AND state = 'pending'", {rid},
                                [&](const db::Row& r) -> Status {
                                    count = r.Int(0);
                                    return ok();
                                }));
            return count;
        });
        return n && *n == 1;
    };
    // Waits up to 500 times 10 ms, about 5 seconds, and ends as soon as the row appears, while the
    // delayed reply is still outstanding.
    for (int i = 0; i < 500 && !pending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(pending());
    EXPECT_EQ(rig_->Err("GenerateSavedDailyBrief", {rid, kToday, "morning", "en"}), "BRIEF_PENDING");
    // The clear can run now because the first call holds no lock while it waits for the model.
    rig_->Must("ClearBriefHistory", Json::array());
    // The first call finds its account unchanged, but completing the row fails. As the message
    // contains "DELETED", it is passed on without the "not confirmed" prefix.
    EXPECT_EQ(first.get(), "BRIEF_DELETED_OR_CHANGED");
    EXPECT_EQ(rig_->Err("GenerateSavedDailyBrief", {rid, kToday, "morning", "en"}), "BRIEF_DELETED");
}

}  // namespace
}  // namespace kyv::todo::pro::brief
