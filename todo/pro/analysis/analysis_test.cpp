// Project analysis: fragments, batches and merge passes over a scripted completion, then the jobs
// through the page's bound methods with the real core and the fake provider.
#include "todo/pro/analysis/analysis.h"

#include <gtest/gtest.h>

#include <thread>

#include "todo/pro/ai/testing/rig.h"

namespace kyv::todo::pro::analysis {
namespace {

using namespace std::chrono_literals;
using ai::testing::Rig;

// 2,500 ASCII bytes give pieces of 1,000, 1,000 and 500, numbered from 1.
TEST(ProjectFragments, CutOnCharacterBoundaries) {
    auto f = projectFragments(7, std::string(2500, 'a'));
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].Data.size(), 1000u);
    EXPECT_EQ(f[2].Data.size(), 500u);
    EXPECT_EQ(f[2].Part, 3);
    EXPECT_EQ(f[2].Parts, 3);
    EXPECT_EQ(f[2].TaskID, 7u);
    // A three-byte character across byte 1000 moves the cut back to its start.
    std::string text = std::string(999, 'a') + "\xe4\xbd\xa0" + "b";
    // The text is 1,003 bytes and the byte at index 1000 is the character's second, so the first
    // piece ends at 999 and the second holds the remaining four bytes.
    f = projectFragments(1, text);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].Data, std::string(999, 'a'));
    // The literal is split in two because a hex escape would otherwise run on into the b, itself a
    // hex digit.
    EXPECT_EQ(f[1].Data, "\xe4\xbd\xa0" "b");
    EXPECT_TRUE(projectFragments(1, "").empty());
}

// Task IDs start at 1, since 0 marks the project record in fragments. With one plain byte per
// character, title_bytes sets the size of each task's JSON directly.
controller::ProjectSnapshot Snapshot(int tasks, std::size_t title_bytes) {
    controller::ProjectSnapshot s;
    s.Project.UUID = "p-1";
    s.Project.Name = "Launch";
    for (int i = 1; i <= tasks; ++i) {
        model::TodoResponse t;
        t.ID = static_cast<uint64_t>(i);
        t.UUID = "t-" + std::to_string(i);
        t.Content = std::string(title_bytes, 'x');
        s.Tasks.push_back(t);
    }
    return s;
}

TEST(ProjectPlan, BatchesStayBounded) {
    // At 700 bytes of content each record fits one fragment, so the 40 tasks and the project make
    // the 41 fragments expected below, spread over more than one batch.
    auto batches = planProjectAnalysis(Snapshot(40, 700));
    ASSERT_TRUE(batches);
    ASSERT_GT(batches->size(), 1u);
    std::size_t fragments = 0;
    for (const auto& b : *batches) {
        EXPECT_LE(b.json.size(), 6000u);
        // Parsing the text back checks that the hand-built frame and commas form valid JSON
        // holding the same fragments as the struct.
        auto j = json::Parse(b.json);
        ASSERT_TRUE(j);
        EXPECT_EQ((*j)["fragments"].size(), b.Fragments.size());
        fragments += b.Fragments.size();
    }
    EXPECT_EQ((*batches)[0].Fragments[0].TaskID, 0u);
    EXPECT_EQ(fragments, 41u);
    // Escaping counts: "<" becomes six bytes in the batch.
    auto escaped = planProjectAnalysis(Snapshot(1, 900));
    // The same 900 characters as the plain task above, but 5,400 bytes after the first escaping,
    // so the record is cut into several fragments.
    auto angled = Snapshot(1, 0);
    angled.Tasks[0].Content = std::string(900, '<');
    auto more = planProjectAnalysis(angled);
    ASSERT_TRUE(escaped && more);
    EXPECT_EQ(escaped->size(), 1u);
    // The escaped task may spill into a second batch, so the sizes of both are added before
    // comparing.
    EXPECT_GT(more->at(0).json.size() + (more->size() > 1 ? more->at(1).json.size() : 0), 5000u);
}

TEST(ProjectAnalyze, MapThenMerge) {
    const Context bg = Context::Background();
    struct Case {
        std::string name;
        int tasks;
        std::size_t title;
        std::function<std::string(const std::string& prompt)> reply;
        std::string want;  // the report, or "error: ..."
        int merges;        // calls after one per batch
    };
    // Gives the same reply to every prompt, batch or merge. The cases that need to tell the two
    // apart look for "Merge ALL", so that wording in the merge prompt matters here.
    auto fixed = [](std::string s) { return [s](const std::string&) { return s; }; };
    // The lengths sit on the limits. 7,000 bytes pass with one batch because a lone reply is never
    // merged; 6,001 is one byte over the merge input limit; two replies of 2,999 need 6,005 bytes
    // quoted together, so no group ever holds two.
    std::vector<Case> cases = {
        {"one batch, no merge", 2, 10, fixed("all fine #1"), "all fine #1", 0},
        {"one long reply is a report", 2, 10, fixed(std::string(7000, 'r')), std::string(7000, 'r'), 0},
        {"batches merged once", 20, 900,
         [](const std::string& p) { return p.find("Merge ALL") != std::string::npos ? "merged" : "part"; }, "merged", 1},
        {"long summaries with two batches", 20, 900, fixed(std::string(6001, 'r')),
         "error: project analysis summary exceeds the bounded input", 0},
        {"summaries that do not shrink", 20, 900, fixed(std::string(2999, 'r')),
         "error: project analysis summaries did not shrink", 0},
        {"a blank batch reply", 2, 10, fixed("  \n"), "error: empty project analysis response", 0},
        {"a blank merge reply", 20, 900,
         [](const std::string& p) { return p.find("Merge ALL") != std::string::npos ? " " : "part"; },
         "error: empty project analysis summary", 1},
    };
    for (const auto& c : cases) {
        int calls = 0;
        std::vector<std::pair<int64_t, int64_t>> progress;
        auto snap = Snapshot(c.tasks, c.title);
        auto got = analyzeProjectSnapshot(
            bg, "en: how far along?",
            [&](const Context&, const std::string& prompt) -> Result<std::string> {
                ++calls;
                return c.reply(prompt);
            },
            [&](int64_t covered, int64_t batches) { progress.emplace_back(covered, batches); }, snap);
        EXPECT_EQ(got ? *got : "error: " + got.error().message, c.want) << c.name;
        // Holds for the failing cases too: size and shrink errors come after all batch calls but
        // before any merge call, and the blank batch reply comes from a plan of one batch.
        EXPECT_EQ(calls, static_cast<int>(planProjectAnalysis(snap)->size()) + c.merges) << c.name;
        // Empty only when the first batch reply is refused, since progress is reported after a
        // reply is accepted. Otherwise the last report covers every task, even when merging then
        // fails.
        if (!progress.empty()) {
            EXPECT_EQ(progress.back().first, c.tasks) << c.name;
        }
    }
    // The batch prompt names the batch and carries the data.
    std::string first;
    auto got = analyzeProjectSnapshot(
        bg, "en: status?",
        [&](const Context&, const std::string& prompt) -> Result<std::string> {
            // Keeps only the first prompt, the one for batch 1.
            if (first.empty()) first = prompt;
            return std::string("ok");
        },
        [](int64_t, int64_t) {}, Snapshot(1, 5));
    ASSERT_TRUE(got);
    // The data opens with taskId 0, so the project record leads the first batch.
    EXPECT_NE(first.find("\nProject: Launch. Batch 1/1. User request: en: status?\nData: {\"fragments\":[{\"taskId\":0,"),
              std::string::npos)
        << first;
    // An ended context stops before the next call.
    Context ended = Context::WithCancel(bg);
    // Cancelled before the call, so the check at the top of the batch loop returns the context's
    // error and the completion's "x" is never used.
    ended.cancel();
    auto cancelled = analyzeProjectSnapshot(
        ended, "q", [](const Context&, const std::string&) -> Result<std::string> { return std::string("x"); },
        [](int64_t, int64_t) {}, Snapshot(1, 5));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, kContextCanceled);
}

class AnalysisTest : public pro::testing::ServiceTest {
protected:
    // The clock and the timeout can be replaced so that a test decides when jobs age and when a
    // deadline passes; by default both are real.
    void Make(Clock* clock = &SystemClock::instance(),
              std::function<Context(const Context&, std::chrono::nanoseconds)> timeout = &Context::WithTimeout) {
        rig_ = std::make_unique<Rig>(store_);
        analyses_ = std::make_unique<Analyses>(Analyses::Deps{.f = rig_->acct.facilities(rig_->tasks.get(), clock),
                                                              .runtime = &rig_->runtime,
                                                              .oneShot = &rig_->oneshot,
                                                              .timeout = std::move(timeout)});
        rig_->follow.Set({analyses_.get(), &rig_->runtime});
        ASSERT_TRUE(rig_->app.Bind(pro::testing::Bound({AnalysisMethods(*analyses_)})));
    }
    void TearDown() override {
        // The analyses go first: their destructor waits for job threads, which use the runtime and
        // one-shot through raw pointers into rig_.
        analyses_.reset();
        rig_.reset();
        ServiceTest::TearDown();
    }
    // A project with `n` tasks; its uuid.
    std::string Project(int n) {
        auto p = rig_->tasks->projects.CreateProject("Launch", "ship it");
        EXPECT_TRUE(p) << p.error().message;
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(rig_->tasks->tasks.AddTodo(json::Write(Json{{"content", "step " + std::to_string(i)}, {"projectUuid", p->UUID}})));
        return p->UUID;
    }
    // Polls for up to 600 x 50 ms, about 30 seconds, then returns the last view even if it is
    // still running, so callers check the state themselves.
    Json WaitEnded(const std::string& id) {
        Json v;
        for (int i = 0; i < 600; ++i) {
            v = rig_->Must("GetProjectAnalysis", {id});
            if (v["state"] != "running") break;
            std::this_thread::sleep_for(50ms);
        }
        return v;
    }
    std::unique_ptr<Rig> rig_;
    std::unique_ptr<Analyses> analyses_;
};

TEST_F(AnalysisTest, RunsToCompleteThenStale) {
    Make();
    // Login is checked before the project is looked up, so the made-up uuid plays no part in this
    // error.
    EXPECT_EQ(rig_->Err("StartProjectAnalysis", {"p", "q"}), "not logged in");
    rig_->SignIn();
    rig_->SaveOwnKey();
    const std::string project = Project(2);
    std::string question;
    // 1,001 characters in 3,003 bytes, one character over the limit.
    for (int i = 0; i < 1001; ++i) question += "\xe4\xbd\xa0";
    EXPECT_EQ(rig_->Err("StartProjectAnalysis", {project, question}),
              "project question exceeds 1000 characters");
    auto empty = rig_->tasks->projects.CreateProject("Empty", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(rig_->Err("StartProjectAnalysis", {empty->UUID, "q"}), "project has no tasks");

    question.resize(3000);  // 1,000 characters, 3,000 bytes
    rig_->provider.Next({.turn = {.text = "Two steps left: #1 and #2."}});
    Json started = rig_->Must("StartProjectAnalysis", {project, question});
    EXPECT_EQ(started["state"], "running");
    EXPECT_EQ(started["total"], 2);
    EXPECT_EQ(started["batches"], 1);
    Json done = WaitEnded(started["id"]);
    EXPECT_EQ(done["state"], "complete") << done;
    EXPECT_EQ(done["report"], "Two steps left: #1 and #2.");
    EXPECT_EQ(done["covered"], 2);
    EXPECT_EQ(done["stale"], false);
    // Two small tasks and the project fit one batch, and a single summary needs no merge, so one
    // request is the whole job.
    EXPECT_EQ(rig_->provider.Requests().size(), 1u);

    // Any edit after the start makes it stale.
    auto first = rig_->tasks->tasks.AddTodo(json::Write(Json{{"content", "one more"}, {"projectUuid", project}}));
    ASSERT_TRUE(first);
    // The finished report stays readable; only the snapshot hash, compared again on this read,
    // differs.
    EXPECT_EQ(rig_->Must("GetProjectAnalysis", {started["id"]})["stale"], true);
    EXPECT_EQ(rig_->Err("GetProjectAnalysis", {"nope"}), "project report not found");
    EXPECT_EQ(rig_->Err("CancelProjectAnalysis", {"nope"}), "project report not found");
}

TEST_F(AnalysisTest, CancelAndTheJobTable) {
    Make();
    rig_->SignIn();
    rig_->SaveOwnKey();
    const std::string project = Project(1);
    // Eight slow jobs fill the table; a ninth is refused.
    for (int i = 0; i < 9; ++i) rig_->provider.Next({.delay = 2s, .turn = {.text = "slow"}});
    std::vector<std::string> ids;
    // The 2-second replies keep all eight jobs running, so the ninth start finds nothing it may
    // remove.
    for (int i = 0; i < 8; ++i) ids.push_back(rig_->Must("StartProjectAnalysis", {project, "q"})["id"]);
    EXPECT_EQ(rig_->Err("StartProjectAnalysis", {project, "q"}), std::string(kTooMany));
    // Cancelling answers at once; the job turns cancelled.
    const auto before = std::chrono::steady_clock::now();
    rig_->Must("CancelProjectAnalysis", {ids[0]});
    // One second is less than the scripted delay, so a cancel that waited for the model's reply
    // could fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    Json cancelled = WaitEnded(ids[0]);
    EXPECT_EQ(cancelled["state"], "cancelled");
    EXPECT_EQ(cancelled["error"], "analysis_cancelled");
    // A finished job makes room for the ninth.
    Json ninth = rig_->Must("StartProjectAnalysis", {project, "q"});
    EXPECT_EQ(ninth["state"], "running");
    EXPECT_EQ(rig_->Err("GetProjectAnalysis", {ids[0]}), "project report not found");

    // Signing out cancels the rest; reading them then is refused.
    ASSERT_TRUE(rig_->acct.bridge->Logout());
    // Allows up to 10 seconds for the runtime's registered count to reach zero.
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(50ms);
        if (rig_->runtime.registered() == 0) break;
    }
    // The entry is still in the table, so the refusal comes from the account check and not from
    // the lookup.
    EXPECT_EQ(rig_->Err("GetProjectAnalysis", {ids[1]}), "account changed");
}

// A job ends at its 15-minute deadline; a finished job is kept until 30 minutes after its start.
// The deadline's timer and the clock are the test's.
TEST_F(AnalysisTest, TheDeadlineEndsAJobAndFinishedJobsGoAfterHalfAnHour) {
    FakeClock clock(Time::FromCivil({2025, 3, 5, 9, 0, 0, 0}, 0));
    std::vector<std::pair<std::chrono::nanoseconds, Context>> timers;  // the test thread's only
    // The returned context is a child of parent, so cancelling the job still ends it. The lambda
    // refers to the local timers, which is sound because only StartProjectAnalysis calls it,
    // within the test body.
    Make(&clock, [&](const Context& parent, std::chrono::nanoseconds d) {
        Context c = Context::WithCancel(parent);
        timers.emplace_back(d, c);
        return c;
    });
    rig_->SignIn();
    rig_->SaveOwnKey();
    const std::string project = Project(1);
    rig_->provider.Next({.delay = 5s, .turn = {.text = "too slow"}});
    const std::string slow = rig_->Must("StartProjectAnalysis", {project, "q"})["id"];
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, std::chrono::nanoseconds(15min));
    EXPECT_EQ(rig_->Must("GetProjectAnalysis", {slow})["state"], "running");
    // Ends the job's own context but not its parent. The 5-second reply is still pending, so the
    // job is caught while running.
    timers[0].second.cancel();  // the deadline passes
    Json ended = WaitEnded(slow);
    EXPECT_EQ(ended["state"], "cancelled");
    EXPECT_EQ(ended["error"], "analysis_cancelled");

    // Thirty minutes after its start the ended job is still there; a moment later a new start
    // clears it out, and only it.
    clock.Advance(30min);
    rig_->provider.Next({.turn = {.text = "fine"}});
    const std::string next = rig_->Must("StartProjectAnalysis", {project, "q"})["id"];
    EXPECT_EQ(rig_->Must("GetProjectAnalysis", {slow})["state"], "cancelled");
    EXPECT_EQ(WaitEnded(next)["state"], "complete");
    // Now the slow job is 30 minutes and 1 second old and the next one only 1 second, so a start
    // removes just the first.
    clock.Advance(1s);
    rig_->provider.Next({.turn = {.text = "fine"}});
    // Nothing waits for this job; TearDown cancels it if it is still running and joins in its end
    // through the destructor.
    rig_->Must("StartProjectAnalysis", {project, "q"});
    EXPECT_EQ(rig_->Err("GetProjectAnalysis", {slow}), "project report not found");
    EXPECT_EQ(rig_->Must("GetProjectAnalysis", {next})["state"], "complete");
    // One timer for each of the three starts, none for reads.
    EXPECT_EQ(timers.size(), 3u);
}

}  // namespace
}  // namespace kyv::todo::pro::analysis
