// The one-shot completion with the real core: the budget of each mode as the provider receives
// it, the account its work belongs to, and calls the account or the clock overtakes.
#include "todo/pro/ai/oneshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "todo/pro/ai/testing/rig.h"

namespace kyv::todo::pro::ai {
namespace {

using namespace std::chrono_literals;
using testing::Rig;

const std::string kDenied = "corehost: tool dispatch denied by host ownership check";
// A 1x1 PNG.
const corehost::Image kPixel{"image/png",
                             "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="};

class OneShotTest : public pro::testing::ServiceTest {};

// Gives -1 when the body does not parse or has no such member, a value no case expects, so the
// comparison fails instead of the test crashing.
int64_t MaxTokens(const std::string& body) {
    auto j = json::Parse(body);
    EXPECT_TRUE(j) << body;
    const Json* v = j ? json::Member(*j, "max_tokens") : nullptr;
    return v ? v->get<int64_t>() : -1;
}

TEST_F(OneShotTest, EachModeAsksForItsOutput) {
    Rig r(store_);
    r.SignIn();
    // An own key's connection saved without a key is not usable yet.
    ASSERT_TRUE(r.connection.SaveConfig({"custom", "openai_chat", "", r.provider.url() + "/v1", "m-own"}, ""));
    EXPECT_EQ(r.oneshot.actionText("x").error().message, "api key is not configured");
    r.SaveOwnKey();
    struct Case {
        ActionMode mode;
        int64_t max_tokens;
    };
    // Short and Batch are both capped at 1024 and differ only in their other limits. Long reaching
    // its full 4096 shows that this connection's own maximum does not cut it.
    for (const auto& c : std::vector<Case>{{ActionMode::Short, 1024}, {ActionMode::Batch, 1024}, {ActionMode::Long, 4096}}) {
        auto got = r.oneshot.actionInputWithMode(Context::Background(), "Break <it> down", {}, c.mode);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->text, "pong");
        EXPECT_EQ(got->principal, "ann@example.com");
        EXPECT_EQ(got->generation, r.runtime.accountEpoch());
        const auto body = r.provider.Requests().back().body;
        EXPECT_EQ(MaxTokens(body), c.max_tokens) << static_cast<int>(c.mode);
        // The user message holds the call's content, {"now", "task"}.
        auto sent = json::Parse(body);
        ASSERT_TRUE(sent);
        // The content is JSON held in strings of JSON, so it takes three parses: the request, the
        // message's content, then the "content" inside that. Comparing parsed values keeps the
        // escaping of < and > out of the test.
        auto wrapper = json::Parse((*sent)["messages"].back()["content"].get<std::string>());
        ASSERT_TRUE(wrapper) << body;
        auto content = json::Parse((*wrapper)["content"].get<std::string>());
        ASSERT_TRUE(content) << body;
        EXPECT_EQ((*content)["task"], "Break <it> down");
        EXPECT_EQ(content->begin().key(), "now");
        EXPECT_TRUE(Time::ParseRFC3339((*content)["now"].get<std::string>())) << body;
    }

    // Hosted: the tool model's output is capped at 4096, the image model serves images.
    ASSERT_TRUE(r.connection.SaveConfig({"hosted"}, ""));
    struct Hosted {
        ActionMode mode;
        bool images;
        std::string model;
        int64_t max_tokens;
    };
    // Images lift the cap to 4096 in both modes, so the 2048 expected for m-vision comes from that
    // model's own smaller maximum: min(2048, 4096) = 2048. Without images, Batch stays at 1024
    // although m-tools allows more.
    for (const auto& c : std::vector<Hosted>{{ActionMode::Batch, false, "m-tools", 1024},
                                             {ActionMode::Long, false, "m-tools", 4096},
                                             {ActionMode::Long, true, "m-vision", 2048},
                                             {ActionMode::Short, true, "m-vision", 2048}}) {
        std::vector<corehost::Image> images;
        if (c.images) images.push_back(kPixel);
        auto got = r.oneshot.actionInputWithMode(Context::Background(), "What is in the picture?", images, c.mode);
        ASSERT_TRUE(got) << got.error().message;
        const auto body = r.hosted_svc.Completions().back().body;
        EXPECT_EQ(MaxTokens(body), c.max_tokens) << c.model;
        EXPECT_NE(body.find(R"("model":")" + c.model + "\""), std::string::npos);
        // Compares two truths, so it fails both when an image is lost and when one shows up in a
        // call that had none.
        EXPECT_EQ(body.find(kPixel.data) != std::string::npos, c.images);
    }
    // Each call's lease must have released its runtime by the time the call returned, leaving
    // neither a registration nor a running core.
    EXPECT_EQ(r.runtime.registered(), 0u);
    EXPECT_TRUE(r.AllCoresEnded());
}

// The owner is checked after the core has started but before the session is used, so a refusal
// must cost no model request and still end the core.
TEST_F(OneShotTest, WorkOfAnEarlierAccountEpochIsRefusedBeforeTheModel) {
    Rig r(store_);
    r.SignIn();
    r.SaveOwnKey();
    ASSERT_TRUE(r.acct.bridge->Logout());
    r.SignIn();
    const uint64_t epoch = r.runtime.accountEpoch();
    // Two sign-ins and one logout moved the epoch just once, from 0 to 1. The epoch - 1 used below
    // is therefore 0, a real earlier epoch and not an unsigned wraparound.
    ASSERT_EQ(epoch, 1u);
    // Takes any type as the owner, so that a value of the wrong type can be put under the key as
    // well.
    auto as = [&](std::any owner) {
        return r.oneshot.actionInputContext(
            Context::WithValue(Context::Background(), std::string(kMaterialActionPrincipalKey), std::move(owner)),
            "Say pong", {});
    };
    // Each refusal breaks one condition: here the right account with the old epoch 0, next the
    // current epoch with another account, then a bare string where the struct is expected.
    EXPECT_EQ(as(materialActionPrincipal{"ann@example.com", epoch - 1}).error().message, kDenied);
    EXPECT_EQ(as(materialActionPrincipal{"bob@example.com", epoch}).error().message, kDenied);
    EXPECT_EQ(as(std::string("ann@example.com")).error().message, kDenied);
    EXPECT_TRUE(r.provider.Requests().empty());
    EXPECT_TRUE(r.AllCoresEnded());
    // The same account with the current epoch passes, so the refusals above came from the owner
    // given and not from the setup.
    auto got = as(materialActionPrincipal{"ann@example.com", epoch});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->generation, epoch);
}

TEST_F(OneShotTest, NoReplyOnceTheAccountChangedOrTheTimeRanOut) {
    Rig r(store_);
    EXPECT_EQ(r.oneshot.actionText("x").error().message, "not logged in");
    r.SignIn();
    r.SaveOwnKey();
    // The delay keeps the request open long enough for the account to change while the call waits.
    // The loop below holds the logout back until the provider has the request, so the change
    // cannot land before the model call.
    r.provider.Next({.delay = 1500ms, .turn = {.text = "too late"}});
    auto call = std::async(std::launch::async, [&] { return r.oneshot.actionText("Say pong"); });
    while (r.provider.Requests().empty()) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(r.acct.bridge->Logout());
    // Signing in again makes the principal match once more, so only the epoch still tells the old
    // call from the new sign-in.
    r.SignIn();
    auto got = call.get();
    // The message is left open, as the call may end through its cancelled core or at the last
    // account check.
    ASSERT_FALSE(got) << got->text;
    EXPECT_EQ(r.runtime.registered(), 0u);

    r.provider.Next({.delay = 1500ms});
    // The caller's 300ms ends long before the 1500ms reply and the call's own 60s limit, which can
    // shorten a caller's deadline but not extend it.
    auto late = r.oneshot.actionInputContext(Context::WithTimeout(Context::Background(), 300ms), "Say pong", {});
    ASSERT_FALSE(late);
    EXPECT_EQ(r.runtime.registered(), 0u);
    EXPECT_TRUE(r.AllCoresEnded());
}

}  // namespace
}  // namespace kyv::todo::pro::ai
