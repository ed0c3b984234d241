// The runtime of one call with the real core: execution epochs, starts that the account overtakes,
// starts that do not hold up other calls, and the close step that a sign-in or sign-out runs.
#include "todo/pro/ai/runtime.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "todo/pro/ai/testing/rig.h"

namespace kyv::todo::pro::ai {
namespace {

using namespace std::chrono_literals;
using testing::Rig;

// Has no state of its own. Each test builds its own Rig over the fixture's store_, so core starts
// are numbered from 1 in each.
class RuntimeTest : public pro::testing::ServiceTest {};

// Four calls draw four epochs but leave three rows. With a first epoch of 5, the rows hold 5, 6
// and 8, and 7 belongs to the start that failed.
TEST_F(RuntimeTest, EachCallHasTheNextEpochAndAFailedStartBurnsOne) {
    Rig r(store_);
    r.SignIn();
    r.SaveOwnKey();
    ASSERT_TRUE(r.oneshot.actionText("first"));
    ASSERT_TRUE(r.oneshot.actionText("second"));
    // The number counts starts made through the rig's starter, so 3 is the third call. Signing in
    // and saving the key must start no core there, or another call would fail.
    r.before_start = [](int n) -> Status { return n == 3 ? Status(fail("the core would not start")) : ok(); };
    EXPECT_EQ(r.oneshot.actionText("third").error().message, "the core would not start");
    ASSERT_TRUE(r.oneshot.actionText("fourth"));
    // The rows come newest first, so rows[2] is the first call. The failed start left no row.
    auto rows = r.Rows("ann@example.com");
    ASSERT_EQ(rows.size(), 3u);
    const uint64_t first = rows[2].Epoch;
    EXPECT_EQ(rows[1].Epoch, first + 1);
    EXPECT_EQ(rows[0].Epoch, first + 3);
    for (const auto& row : rows) EXPECT_EQ(row.Resource, "todo-list");
    // The counter holds the last epoch drawn, the burnt one before it.
    EXPECT_EQ(*store_->settings.GetSetting("pro.core.epoch.ann@example.com"), std::to_string(first + 3));
    EXPECT_EQ(r.runtime.registered(), 0u);
    EXPECT_TRUE(r.AllCoresEnded());
}

// The account changes in the gap between a successful launch and the runtime taking the core over.
// The call must then fail before a request reaches the provider, and the core just started must be
// ended too.
TEST_F(RuntimeTest, ASignInWhileACoreStartsLeavesNoCore) {
    Rig r(store_);
    r.SignIn();
    r.SaveOwnKey();
    r.acct.NumberFlows();
    // Runs on the calling thread, inside the start, so the sign-in is complete before the runtime
    // sees the new host. The lambda returns void, which ASSERT_TRUE needs.
    r.after_start = [&](int) { ASSERT_TRUE(r.acct.bridge->BrowserLogin("en")); };
    auto got = r.oneshot.actionText("Say pong");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "corehost: tool dispatch denied by host ownership check");
    EXPECT_TRUE(r.provider.Requests().empty());
    EXPECT_EQ(r.runtime.registered(), 0u);
    EXPECT_TRUE(r.AllCoresEnded());
    {
        std::lock_guard lk(r.acct.mu);
        EXPECT_EQ(r.acct.opened.size(), 1u);  // the sign-in went on
    }
}

// The first start is parked in before_start while a second call runs from start to answer on the
// test's own thread.
TEST_F(RuntimeTest, ASlowStartHoldsUpNoOtherCall) {
    Rig r(store_);
    r.SignIn();
    r.SaveOwnKey();
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    r.before_start = [&](int n) -> Status {
        if (n == 1) {
            std::unique_lock lk(mu);
            // The limit lets the parked start go on even when the test returns early and never
            // sets go.
            cv.wait_for(lk, 20s, [&] { return go; });
        }
        return ok();
    };
    // The future is declared after mu, cv and go, so it is destroyed first. Its destructor waits
    // for the thread, which therefore never uses them after they are gone.
    auto slow = std::async(std::launch::async, [&] { return r.oneshot.actionText("slow"); });
    while (r.starts < 1) std::this_thread::sleep_for(1ms);
    // The rig raises starts before it calls before_start. Once the loop above has seen 1, the slow
    // call holds that number, and this call gets 2 and skips the wait.
    auto quick = r.oneshot.actionText("quick");
    ASSERT_TRUE(quick) << quick.error().message;
    EXPECT_EQ(quick->text, "pong");
    {
        std::lock_guard lk(mu);
        EXPECT_FALSE(go) << "the second call waited for the first start";
        // Set under mu, so the waiter cannot miss the change between testing the predicate and
        // going to sleep.
        go = true;
    }
    cv.notify_all();
    auto first = slow.get();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(r.runtime.registered(), 0u);
}

TEST_F(RuntimeTest, SigningOutInASlowTestEndsItsCore) {
    Rig r(store_);
    r.SignIn();
    // The answer is held back for longer than the 5 s limits below, so a test that ends within
    // them was not ended by the answer.
    r.provider.Next({.delay = 6s});
    auto test = std::async(std::launch::async, [&] {
        return r.connection.TestConnection({"custom", "openai_chat", "", r.provider.url() + "/v1", "m"}, "sk-test-key");
    });
    while (r.provider.Requests().empty()) std::this_thread::sleep_for(5ms);
    // The loop above has seen the request arrive, so the core is up and waiting for its model when
    // the sign-out begins.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.acct.bridge->Logout());
    ASSERT_EQ(test.wait_for(5s), std::future_status::ready) << "the test outlived the sign-out";
    // Counted from before Logout, so time spent inside the sign-out is included, which the wait
    // above leaves out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_FALSE(test.get());
    EXPECT_EQ(r.runtime.registered(), 0u);
    EXPECT_TRUE(r.AllCoresEnded());
}

// Three cores that cannot answer are closed in one step. By the 6 s in the message below, each
// close takes about 2 s, so closing them together stays well under 5 s.
TEST_F(RuntimeTest, TheCloseStepEndsCoresSideBySide) {
    Rig r(store_);
    coreProvider p;
    p.kind = "byok";
    p.protocol = "openai_chat";
    p.origin = r.provider.url();
    p.basePath = "/v1";
    p.model = "m";
    p.apiKey = "sk-test-key";
    p.principal = "local-connection";
    // Holds the runtimes past the close step, so that they can still be validated and released
    // afterwards.
    std::vector<std::shared_ptr<coreRuntime>> rts;
    for (int i = 0; i < 3; ++i) {
        auto rt = r.runtime.coreRTFor(Context::Background(), p, CallMode::ConnectionTest);
        ASSERT_TRUE(rt) << rt.error().message;
        EXPECT_TRUE(r.runtime.validate(**rt, Context::Background()));
        // A stopped core never answers "shutdown": each close takes its whole allowance.
        ::kill((*rt)->host->pid(), SIGSTOP);
        rts.push_back(*rt);
    }
    auto t0 = std::chrono::steady_clock::now();
    r.runtime.closeCoreRuntime();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 5s) << "one after another they take 6 s or more";
    EXPECT_TRUE(r.AllCoresEnded());
    for (const auto& rt : rts) {
        // The close step leaves the runtime objects in place but no longer valid, so a holder that
        // was still working with one is refused.
        EXPECT_EQ(r.runtime.validate(*rt, Context::Background()).error().message,
                  "corehost: tool dispatch denied by host ownership check");
        r.runtime.releaseCoreRuntime(rt);
    }
    EXPECT_EQ(r.runtime.registered(), 0u);
}

// One hand-built runtime without a host is changed step by step, and each check builds on the
// state left by those before it.
TEST_F(RuntimeTest, TheValidityOfARuntime) {
    Rig r(store_);
    coreRuntime rt;
    rt.mode = CallMode::ConnectionTest;
    rt.provider.principal = "local-connection";
    rt.ctx = Context::WithCancel(Context::Background());
    // A connection test without an account stays valid until an account signs in.
    EXPECT_TRUE(r.runtime.validate(rt, Context::Background()));
    // This is the caller's context, not the runtime's own, which stays live. Either one is passed
    // to validate separately.
    Context ended = Context::WithCancel(Context::Background());
    ended.cancel();
    EXPECT_EQ(r.runtime.validate(rt, ended).error().message, "context canceled");
    r.SignIn();
    EXPECT_FALSE(r.runtime.validate(rt, Context::Background()));
    rt.provider.principal = "ann@example.com";
    EXPECT_TRUE(r.runtime.validate(rt, Context::Background()));
    rt.mode = CallMode::OneShot;
    EXPECT_TRUE(r.runtime.validate(rt, Context::Background()));
    rt.revoked = true;
    EXPECT_FALSE(r.runtime.validate(rt, Context::Background()));

    // Work of the account and its epoch is authorised until the account changes.
    const uint64_t epoch = r.runtime.accountEpoch();
    EXPECT_TRUE(r.runtime.previewAuthorized("ann@example.com", epoch));
    EXPECT_FALSE(r.runtime.previewAuthorized("bob@example.com", epoch));
    EXPECT_FALSE(r.runtime.previewAuthorized("ann@example.com", epoch + 1));
    // The same user comes back, yet the epoch has moved on by one. Work begun before the sign-out
    // therefore stays refused although its principal matches again.
    ASSERT_TRUE(r.acct.bridge->Logout());
    r.SignIn();
    EXPECT_EQ(r.runtime.accountEpoch(), epoch + 1);
    EXPECT_FALSE(r.runtime.previewAuthorized("ann@example.com", epoch));
    EXPECT_TRUE(r.runtime.previewAuthorized("ann@example.com", epoch + 1));
}

}  // namespace
}  // namespace kyv::todo::pro::ai
