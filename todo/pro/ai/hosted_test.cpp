// The hosted model service through the page's calls, against the fake on the account service's
// listener: every status the service answers with, replies it does not keep its word in, and the
// choice of the assistant's model.
#include "todo/pro/ai/hosted.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "todo/pro/ai/testing/rig.h"

namespace kyv::todo::pro::ai {
namespace {

using kyv::testing::Canned;
using kyv::testing::FakeHosted;
using testing::Rig;

class HostedService : public pro::testing::ServiceTest {};

// Sign-in traffic reaches the same listener, so only paths under the managed prefix count; each
// comparison adds 0 or 1.
std::size_t HostedRequests(Rig& r) {
    std::size_t n = 0;
    for (const auto& q : r.acct.svc.Requests()) n += q.path.starts_with("/api/v1/products/managed/");
    return n;
}

// Without an account the calls must fail before anything is sent, which is why the request count
// is checked as well as the errors.
TEST_F(HostedService, SignedOutNothingIsAsked) {
    Rig r(store_);
    for (const char* m : {"GetHostedModels", "GetHostedCredits"}) {
        auto got = r.Call(m, Json::array());
        ASSERT_FALSE(got) << m;
        EXPECT_EQ(got.error().message, "hosted AI service not available yet") << m;
    }
    // The page's calls above are compared with the literal text and this one with the constant, so
    // a changed wording of the constant shows up there.
    EXPECT_EQ(r.hosted.resolveManagedProvider(Context::Background()).error().message, kHostedUnavailable);
    EXPECT_EQ(HostedRequests(r), 0u);
}

TEST_F(HostedService, EveryAnswerOfTheService) {
    Rig r(store_);
    r.SignIn();
    auto credits = r.Call("GetHostedCredits", Json::array());
    ASSERT_TRUE(credits) << credits.error().message;
    // Comparing the written text fixes the member order too, and shows that empty lists are
    // written as [] rather than left out.
    EXPECT_EQ(json::Write(*credits),
              R"({"enabled":true,"summary":{"available_micro":5000000,"total_micro":10000000,"used_micro":5000000,)"
              R"("reserved_micro":0,"debt_micro":0},"next_grants":[],"requests":[]})");
    // The call has returned, so its GET is the last request on record; at-1 is the token the
    // sign-in handed out.
    auto seen = r.acct.svc.Requests().back();
    EXPECT_EQ(seen.Header("Authorization"), "Bearer at-1");
    EXPECT_EQ(seen.target, FakeHosted::kCredits);

    struct Case {
        Canned answer;
        std::string error;
    };
    // The prefix stops inside the bracket; each case adds its status and the closing bracket, so
    // 503 ends in "HTTP 503）".
    const std::string unavailable = "KYV 托管服务暂不可用，请稍后刷新积分与模型（HTTP ";
    const std::string malformed = "KYV 托管服务响应异常，请稍后刷新积分与模型";
    // The two 403 rows differ only in the body: with line breaks around it the testing notice is
    // still recognised, with ", sorry" after it the reply counts as an ordinary refusal. The 500
    // row shows that a body of 100000 bytes stays out of the message. From "not json" on, the
    // status is 200 and the content is at fault: no JSON, or a member of the wrong type, such as
    // 1.5 for a whole number.
    const std::vector<Case> cases = {
        {{401, "{}"}, "登录已失效，请重新登录后刷新积分与模型"},
        {{402, "{}"}, "KYV 积分不足，请补充积分后重试"},
        {{403, "\r\nInternal AI testing only\n", "text/plain"}, "测试站托管模型仅限内部联调，请使用内部测试隧道后刷新积分与模型"},
        {{403, "Internal AI testing only, sorry", "text/plain"}, "当前账号无权使用托管模型，请检查模型授权后重试"},
        {{429, "{}"}, "请求过于频繁，请稍后刷新积分与模型"},
        {{503, "{}"}, unavailable + "503）"},
        {{500, std::string(100000, 'x'), "text/plain"}, unavailable + "500）"},
        {{302, "", "text/plain", {{"Location", "/elsewhere"}}}, "获取 KYV 托管服务信息：网络连接失败，请检查网络后重试"},
        {{200, "not json", "text/plain"}, malformed},
        {{200, "[1]"}, malformed},
        {{200, R"({"data":{"enabled":"yes"}})"}, malformed},
        {{200, R"({"data":{"summary":{"available_micro":1.5}}})"}, malformed},
        {{200, R"({"data":{"requests":[{"id":7}]}})"}, malformed},
        {{200, R"({"data":[]})"}, malformed},
    };
    for (const auto& c : cases) {
        // The canned answer serves a single GET, so a retry would get the fake's normal credits
        // and make the next assertion fail.
        r.acct.svc.ReplyOnce("GET", FakeHosted::kCredits, c.answer);
        auto got = r.Call("GetHostedCredits", Json::array());
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().message, c.error);
    }
    // A redirect is never followed.
    for (const auto& q : r.acct.svc.Requests()) EXPECT_NE(q.path, "/elsewhere");
}

TEST_F(HostedService, UsableModelsAndTheAssistantsChoice) {
    Rig r(store_);
    r.SignIn();
    // Two of the five entries are usable: the second has no id, the third a maximum output of 0,
    // and the fourth is null, which is skipped without failing the list.
    r.hosted_svc.SetModels({FakeHosted::Model("vision-only", 2048, false, true), FakeHosted::Model("", 8192, true, true),
                            FakeHosted::Model("no-output", 0, true, true), nullptr,
                            FakeHosted::Model("tools", 8192, true, false)});
    auto listed = r.Call("GetHostedModels", Json::array());
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(json::Write((*listed)[0]),
              R"({"id":"vision-only","name":"vision-only","max_output_tokens":2048,"supports_tools":false,)"
              R"("supports_images":true,"rates":{"input":1,"output":2,"cache_read":0,"cache_write":0}})");
    EXPECT_EQ((*listed)[1]["id"], "tools");
    EXPECT_EQ(r.acct.svc.Requests().back().target, "/api/v1/products/managed/v1/models?product_key=todo");
    // The image-only model is listed first, yet the choice falls on the second entry, the first
    // one with tools.
    EXPECT_EQ(r.hosted.resolveManagedProvider(Context::Background())->id, "tools");

    // The hosted connection of a call: the tool model for text, capped output; the image model for images.
    auto text = r.connection.resolveCoreProviderFor(Context::Background(), false);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->kind, "managed");
    EXPECT_EQ(text->protocol, "openai_chat");
    EXPECT_EQ(text->origin, r.acct.svc.url());
    EXPECT_EQ(text->basePath, "/api/v1/products/managed/v1");
    EXPECT_EQ(text->model, "tools");
    // The model offers 8192 and the connection caps it at 4096; the image model's 2048 below lies
    // under the cap and passes unchanged.
    EXPECT_EQ(text->maxOutput, 4096);
    EXPECT_EQ(text->principal, "ann@example.com");
    EXPECT_TRUE(text->apiKey.empty());
    auto vision = r.connection.resolveCoreProviderFor(Context::Background(), true);
    ASSERT_TRUE(vision) << vision.error().message;
    EXPECT_EQ(vision->model, "vision-only");
    EXPECT_EQ(vision->maxOutput, 2048);

    // With only an image model left, text has nothing to fall back on and both ways of asking give
    // the same error.
    r.hosted_svc.SetModels({FakeHosted::Model("vision-only", 2048, false, true)});
    EXPECT_EQ(r.hosted.resolveManagedProvider(Context::Background()).error().message, kHostedUnavailable);
    EXPECT_EQ(r.connection.resolveCoreProviderFor(Context::Background(), false).error().message, kHostedUnavailable);
    r.hosted_svc.SetModels({FakeHosted::Model("tools", 8192, true, false)});
    auto none = r.connection.resolveCoreProviderFor(Context::Background(), true);
    ASSERT_FALSE(none);
    // A missing image model has its own error code, which sets it apart from a service without any
    // tool model.
    EXPECT_TRUE(none.error().is("CAPTURE_VISION_UNAVAILABLE"));

    Json wrong = FakeHosted::Model("tools", 8192, true, false);
    // A number sent as a string is not converted, and one such model fails the whole list instead
    // of being dropped from it.
    wrong["max_output_tokens"] = "8192";
    r.hosted_svc.SetModels({wrong});
    EXPECT_EQ(r.Call("GetHostedModels", Json::array()).error().message, "KYV 托管服务响应异常，请稍后刷新积分与模型");
}

}  // namespace
}  // namespace kyv::todo::pro::ai
