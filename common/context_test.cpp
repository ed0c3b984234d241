#include "common/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace kyv {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
    Context root = Context::WithCancel(Context::Background());
    Context child = Context::WithCancel(root);
    Context grandchild = Context::WithValue(child, "k", 7);
    EXPECT_FALSE(grandchild.done());
    EXPECT_EQ(std::any_cast<int>(*grandchild.value("k")), 7);
    EXPECT_EQ(grandchild.value("missing"), nullptr);
    child.cancel();
    EXPECT_TRUE(grandchild.done());
    EXPECT_EQ(grandchild.err()->message, "context canceled");
    EXPECT_FALSE(root.done());
    EXPECT_FALSE(root.err());
}

TEST(Context, DeadlineWakesWaitersAndCallbacks) {
    Context ctx = Context::WithTimeout(Context::Background(), 30ms);
    std::promise<void> fired;
    auto reg = ctx.on_done([&] { fired.set_value(); });
    EXPECT_TRUE(ctx.wait_for(5s));
    // Callbacks run on the timer thread, right after waiters are released.
    EXPECT_EQ(fired.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(ctx.err()->message, "context deadline exceeded");
    // A child of an expired parent ends at once with the parent's reason.
    Context child = Context::WithCancel(ctx);
    EXPECT_TRUE(child.done());
    EXPECT_EQ(child.err()->message, "context deadline exceeded");
    // A child deadline never extends the parent's.
    Context p = Context::WithTimeout(Context::Background(), 1h);
    Context c = Context::WithTimeout(p, 2h);
    EXPECT_EQ(*c.deadline(), *p.deadline());
}

TEST(Context, RegistrationUnregistersAndConcurrentCancel) {
    Context ctx = Context::WithCancel(Context::Background());
    int calls = 0;
    { auto reg = ctx.on_done([&] { ++calls; }); }
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { ctx.cancel(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(ctx.done());
}

TEST(Context, MoveAssignedRegistrationsKeepTheStateAlive) {
    // Replacing a held registration used to release the state's control block twice; the
    // state then went away under its owners.
    auto owner = std::make_unique<Context>(Context::WithCancel(Context::Background()));
    Context::Registration reg;
    for (int i = 0; i < 100; ++i) reg = owner->on_done([] {});
    reg = Context::Registration();
    int calls = 0;
    auto last = owner->on_done([&] { ++calls; });
    owner->cancel();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(owner->done());
}

}  // namespace
}  // namespace kyv
