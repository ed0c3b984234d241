// Delivery states a message takes before its turn reaches the core: stopped, replaced or signed
// out of while still queued, and a history that cannot be read when it is accepted.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "todo/pro/ai/testing/rig.h"

namespace kyv::todo::pro::ai {
namespace {

using kyv::testing::FakeHosted;
using testing::Rig;
using namespace std::chrono_literals;

// Holds a turn at a chosen point before it reaches a core, acts on it there, then lets it go on
// and checks that it stays quiet. HeldModels blocks the turn inside its connection step, and the
// rig's before_claim hook blocks it one step later. Seen records the events of one request id, and
// r.starts counts the cores started, so a stopped turn that carries on shows up in one or the
// other. The stop tests then send the same request id again and expect attempt 2 to succeed.
class ChatDeliveryTest : public pro::testing::ServiceTest {};

// The hosted model list, held back until released: a turn waits "queued" while it resolves its
// connection.
struct HeldModels {
    // Guards open and waiting, which the fake service's handler and the test's thread both touch.
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // Goes up with each request and never down, so WaitHeld(n) means that n requests have arrived
    // in total, not that n are blocked now.
    int waiting = 0;
    explicit HeldModels(kyv::testing::FakeService& svc) {
        svc.Handle("GET", FakeHosted::kModels, [this](const kyv::testing::Recorded&, httplib::Response& res) {
            std::unique_lock lk(mu);
            ++waiting;
            cv.notify_all();
            // The limit lets the handler answer even when a failed assertion ends the test before
            // Release. Once open is set it stays set, so later model list requests pass straight
            // through.
            cv.wait_for(lk, 20s, [this] { return open; });
            res.set_content(json::Write(Json{{"data", Json::array({FakeHosted::Model("m-tools", 8192, true, false)})}}),
                            "application/json");
        });
    }
    bool WaitHeld(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 20s, [&] { return waiting >= n; });
    }
    void Release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

// Events of one request id.
struct Seen {
    std::mutex mu;
    std::vector<std::string> names;
    Seen(platform::desktop::Application& app, std::string request_id) {
        app.Subscribe([this, request_id](const platform::desktop::Event& e) {
            if (!e.name.starts_with("pro:chat:") || e.data.value("requestId", "") != request_id) return;
            std::lock_guard lk(mu);
            names.push_back(e.name);
        });
    }
    // Returns a copy made under the lock, since events can still arrive while the test compares
    // the list.
    std::vector<std::string> Get() {
        std::lock_guard lk(mu);
        return names;
    }
};

// Runs one scenario for four ways of losing a queued turn. All four must store the same state,
// error text and attempt number, and none may produce an event.
TEST_F(ChatDeliveryTest, AMessageStoppedWhileQueuedIsNotSentAndCanBeSentAgain) {
    enum class How { kStop, kStopRequest, kReplace, kSignOut };
    const struct {
        const char* name;
        How how;
    } cases[] = {{"StopChat", How::kStop}, {"StopChatRequest", How::kStopRequest},
                 {"a second message", How::kReplace}, {"sign-out", How::kSignOut}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r(store_);
        r.SignIn();
        HeldModels held(r.acct.svc);
        // Each case its own request id: the store is shared.
        const std::string rid = std::string("req-queued-") + c.name;
        Seen seen(r.app, rid);
        auto conv = r.Call("SendChatRequest", Json::array({0, "wait for me", rid}));
        ASSERT_TRUE(conv);
        const uint64_t id = conv->get<uint64_t>();
        // Until the request is seen here, the turn's thread may not have reached its connection
        // step, and the stop would then test an earlier moment.
        ASSERT_TRUE(held.WaitHeld(1));
        EXPECT_EQ(r.chat.GetChatSubmission(rid)->State, "queued");
        switch (c.how) {
            case How::kStop: ASSERT_TRUE(r.Call("StopChat", Json::array({id}))); break;
            case How::kStopRequest: ASSERT_TRUE(r.Call("StopChatRequest", Json::array({id, rid}))); break;
            case How::kReplace: ASSERT_TRUE(r.Call("SendChatRequest", Json::array({id, "instead", "req-instead"}))); break;
            case How::kSignOut: ASSERT_TRUE(r.acct.bridge->Logout()); break;
        }
        // Read from the store by principal, because after the sign-out case no account is signed
        // in for the chat to look under.
        auto stopped = r.store->chat.GetChatSubmission("ann@example.com", r.environment, rid);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->State, "not_sent");
        EXPECT_EQ(stopped->Error, "发送已停止，可重试原消息");
        EXPECT_EQ(stopped->Attempt, 1);

        // The connection resolves after all: the stopped turn goes no further.
        held.Release();
        if (c.how == How::kReplace) {
            for (int i = 0; i < 600 && r.chat.GetChatSubmission("req-instead")->State != "succeeded"; ++i)
                std::this_thread::sleep_for(50ms);
            EXPECT_EQ(r.chat.GetChatSubmission("req-instead")->State, "succeeded");
        }
        // turns() counts registered turns, not threads. A stopped turn can be out of the registry
        // while its thread still runs, so the extra 300 ms gives it time to show a wrong event or
        // state.
        for (int i = 0; i < 100 && r.chat.turns() != 0; ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(seen.Get().empty());
        stopped = r.store->chat.GetChatSubmission("ann@example.com", r.environment, rid);
        EXPECT_EQ(stopped->State, "not_sent");
        EXPECT_EQ(stopped->Error, "发送已停止，可重试原消息");
        // With nobody signed in the message cannot be sent again, so this case ends once no core
        // has been started.
        if (c.how == How::kSignOut) {
            EXPECT_EQ(r.starts.load(), 0);
            continue;
        }
        // The one start in the replacement case belongs to req-instead. The count is taken before
        // the resend below, which starts a core of its own.
        EXPECT_EQ(r.starts.load(), c.how == How::kReplace ? 1 : 0);

        // Sent again, it runs as attempt 2, and only that attempt speaks.
        ASSERT_TRUE(r.Call("SendChatRequest", Json::array({id, "wait for me", rid})));
        for (int i = 0; i < 600 && r.chat.GetChatSubmission(rid)->State != "succeeded"; ++i)
            std::this_thread::sleep_for(50ms);
        auto again = r.chat.GetChatSubmission(rid);
        EXPECT_EQ(again->State, "succeeded");
        EXPECT_EQ(again->Attempt, 2);
        // The stored state can read succeeded before the done event has been recorded, so this
        // allows up to 2 s (100 × 20 ms) for both events.
        for (int i = 0; i < 100 && seen.Get().size() < 2; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(seen.Get(), (std::vector<std::string>{"pro:chat:delta", "pro:chat:done"}));
    }
}

// A stop that lands after the turn's connection resolved and before the turn claims its queued
// submission: the message is not sent, the turn starts no core and tells nothing, and the message
// can be sent again.
TEST_F(ChatDeliveryTest, AStopBetweenTheConnectionAndTheClaimLeavesTheMessageNotSent) {
    Rig r(store_);
    r.SignIn();
    std::mutex mu;
    std::condition_variable cv;
    int reached = 0;
    bool go = false;
    // Runs once per attempt. Because go stays true after the first release, attempt 2 passes
    // without waiting.
    r.before_claim = [&] {
        std::unique_lock lk(mu);
        ++reached;
        cv.notify_all();
        cv.wait(lk, [&] { return go; });
    };
    const std::string rid = "req-before-claim";
    Seen seen(r.app, rid);
    auto conv = r.Call("SendChatRequest", Json::array({0, "stop me", rid}));
    ASSERT_TRUE(conv);
    const uint64_t id = conv->get<uint64_t>();
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return reached == 1; }));
    }
    EXPECT_EQ(r.chat.GetChatSubmission(rid)->State, "queued");
    ASSERT_TRUE(r.Call("StopChat", Json::array({id})));
    auto stopped = r.chat.GetChatSubmission(rid);
    EXPECT_EQ(stopped->State, "not_sent");
    EXPECT_EQ(stopped->Error, "发送已停止，可重试原消息");
    {
        std::lock_guard lk(mu);
        go = true;
    }
    cv.notify_all();

    // Sent again, it runs as attempt 2: the only core started and the only turn that speaks.
    ASSERT_TRUE(r.Call("SendChatRequest", Json::array({id, "stop me", rid})));
    for (int i = 0; i < 600 && r.chat.GetChatSubmission(rid)->State != "succeeded"; ++i) std::this_thread::sleep_for(50ms);
    auto again = r.chat.GetChatSubmission(rid);
    EXPECT_EQ(again->State, "succeeded");
    EXPECT_EQ(again->Attempt, 2);
    EXPECT_EQ(r.starts.load(), 1);
    for (int i = 0; i < 100 && seen.Get().size() < 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(seen.Get(), (std::vector<std::string>{"pro:chat:delta", "pro:chat:done"}));
    std::lock_guard lk(mu);
    EXPECT_EQ(reached, 2);
}

TEST_F(ChatDeliveryTest, AHistoryThatCannotBeReadLeavesTheMessageNotSent) {
    Rig r(store_);
    r.SignIn();
    Seen seen(r.app, "req-history");
    auto conv = r.store->chat.CreateConversation("old");
    ASSERT_TRUE(conv);
    ASSERT_TRUE(r.store->chat.AppendMessage(conv->ID, "user", "earlier", ""));
    // An earlier message whose time no longer reads.
    ASSERT_TRUE(r.store->DB()->WriteTx([&](db::Tx& tx) -> Status {
        KYV_TRY(tx.Exec("UPDATE pro_messages SET created_at = 'not a time' WHERE conversation_id = ?", {conv->ID}));
        return ok();
    }));
    auto sent = r.Call("SendChatRequest", Json::array({conv->ID, "hi", "req-history"}));
    ASSERT_FALSE(sent);
    auto history = r.store->chat.Messages(conv->ID);
    ASSERT_FALSE(history);
    // The caller gets the store's own error text, while the submission keeps a separate message
    // meant for the user.
    EXPECT_EQ(sent.error().message, history.error().message);

    auto sub = r.chat.GetChatSubmission("req-history");
    // The call failed, yet the submission is on record, which shows that it is stored before the
    // history is read. Marking it not_sent keeps it from staying queued with no turn to run it.
    ASSERT_TRUE(sub) << sub.error().message;
    EXPECT_EQ(sub->State, "not_sent");
    EXPECT_EQ(sub->Error, "读取会话失败，请重试");
    EXPECT_EQ(sub->Attempt, 1);
    EXPECT_EQ(r.chat.turns(), 0u);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(seen.Get().empty());
    EXPECT_EQ(r.starts.load(), 0);
    EXPECT_TRUE(r.hosted_svc.Completions().empty());
}

}  // namespace
}  // namespace kyv::todo::pro::ai
