// Overlay, context, images, the history fold and the token estimate.
#include <gtest/gtest.h>

#include <vector>

#include "common/crypto.h"
#include "core/runtime/history.h"
#include "core/runtime/prompt.h"

namespace kyv::core::runtime {
namespace {

TEST(Overlay, ReadsOnlyTheKnownPreferences) {
    using R = PackRejection;
    // The second value is the expected rejection, and an empty one means that the overlay is
    // accepted. The last two rows are about size: 8193 spaces are over the limit, while two braces
    // around 8190 spaces make exactly 8192 bytes.
    const std::vector<std::pair<std::optional<std::string>, std::optional<R>>> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \n\t\u3000", std::nullopt},
        {"{}", std::nullopt},
        {R"({"language":"zh-CN","tone":null})", std::nullopt},
        {" {\"output_format\":\"json\"}\n", std::nullopt},
        {"null", R::kInvalidOverlay},
        {"[]", R::kInvalidOverlay},
        {R"({"Language":"auto"})", R::kInvalidOverlay},
        {R"({"tone":"formal","tone":"formal"})", R::kInvalidOverlay},
        {R"({"tone":"formal"} x)", R::kInvalidOverlay},
        {R"({"tone":"Formal"})", R::kInvalidOverlay},
        {R"({"tone":1})", R::kInvalidOverlay},
        {"\u00a0{}", R::kInvalidOverlay},  // only JSON white space may surround the object
        {std::string(8193, ' '), R::kOverlayTooLarge},
        {"{" + std::string(8190, ' ') + "}", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        auto got = ReadOverlay(text);
        EXPECT_EQ(got ? std::nullopt : std::optional<R>(got.error()), want) << text.value_or("<none>");
    }
    // The members come in another order than they are written, which shows that the output follows
    // the member table.
    auto o = ReadOverlay(R"({"output_format":"markdown","language":"en-US","tone":"concise"})");
    ASSERT_TRUE(o);
    EXPECT_EQ(WriteDisplayPreferences(*o),
              R"(Display preferences: {"language":"en-US","tone":"concise","output_format":"markdown"})");
    EXPECT_EQ(WriteDisplayPreferences(DisplayOverlay{}), std::nullopt);
}

TEST(Context, EscapesAsJsonAndKeepsNonAscii) {
    // The quotes and the line break are escaped, while the check mark keeps its own bytes.
    EXPECT_EQ(WriteContext(SourceKind::kMailData, "a \"q\"\n✓"), "{\"source\":\"mail_data\",\"content\":\"a \\\"q\\\"\\n✓\"}");
    EXPECT_EQ(SourceKindFromName("Task"), std::nullopt);
    EXPECT_EQ(SourceKindFromName("retrieval"), SourceKind::kRetrieval);
}

TEST(Images, MimeSignatureAndBase64) {
    // These 13 bytes are one more than a multiple of three, so the base64 form ends in padding,
    // which one case below cuts off.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "data1";
    const std::string jpeg = "\xff\xd8\xff\xe0rest";
    const std::string png64 = Base64Encode(png);
    struct Case {
        std::string mime, data;
        bool ok;
    };
    // The last row decodes to 4194305 bytes, one over the limit, yet its base64 form has exactly
    // the 5592408 characters allowed, so it is the decoded size that refuses it. The row before it
    // already fails on the length of the text.
    const std::vector<Case> cases = {
        {"image/png", png64, true},
        {"image/jpeg", Base64Encode(jpeg), true},
        {"image/jpeg", png64, false},
        {"image/jpg", Base64Encode(jpeg), false},
        {"image/png", png64.substr(0, png64.find('=')), false},  // padding removed
        {"image/png", png64 + "\n", false},
        {"image/png", Base64Encode(png.substr(0, 7)), false},
        {"image/png", std::string(kMaxImageBase64 + 1, 'A'), false},
        {"image/png", Base64Encode(png + std::string(kMaxImageBytes - png.size() + 1, 'x')), false},
    };
    for (const auto& tc : cases) {
        auto got = DecodeProductImage({tc.mime, tc.data});
        // The data can run to millions of characters, so a failure prints only the first 40.
        EXPECT_EQ(got.has_value(), tc.ok) << tc.mime << " " << tc.data.substr(0, 40);
        if (got) {
            EXPECT_EQ(got->name, "screenshot");
            // The result carries the base64 text as given, not the decoded bytes.
            EXPECT_EQ(got->data, tc.data);
        } else {
            EXPECT_EQ(got.error().Reason(), "invalid product image input");
        }
    }
    // With one filler byte fewer than in the last case, the image is exactly kMaxImageBytes long
    // and passes.
    EXPECT_TRUE(DecodeProductImage({"image/png", Base64Encode(png + std::string(kMaxImageBytes - png.size(), 'x'))}));
}

TEST(Estimate, TextMessagesAndRequest) {
    EXPECT_EQ(EstimateTextTokens(""), 1u);
    EXPECT_EQ(EstimateTextTokens("   "), 1u);
    EXPECT_EQ(EstimateTextTokens("abc"), 2u);
    EXPECT_EQ(EstimateTextTokens("hello world"), 3u);
    EXPECT_EQ(EstimateTextTokens("八个中文字符没有"), 3u);
    // ASCII and other white space alike: 7 characters, 4 words.
    EXPECT_EQ(EstimateTextTokens("a\tb\u00a0c\u3000d"), 5u);
    TokenEstimator e;
    model::ModelRequest r;
    r.messages = {{"user", "", ""}};
    EXPECT_EQ(e.EstimateRequest(r), 7u);
    r.system = "abc";
    r.tools = {{"t", "a long description that is not counted", Json::object()}};
    // The system text "abc" adds the 2 tokens shown for it above to the 7 of the empty message,
    // and the tool adds nothing.
    EXPECT_EQ(e.EstimateRequest(r), 9u);
    // The same messages give 7 again, as the system text belongs to the request and not to them.
    EXPECT_EQ(e.EstimateMessages(r.messages), 7u);
}

TEST(History, FoldsTurnsWithToolCalls) {
    // Text and a tool call from one turn fold into a single assistant message, with the text
    // trimmed.
    auto one = FoldAssistantTurn({std::string("  Let me add it.  "), model::ModelToolCall{"c1", "add", R"({"t":1})"}});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].role, "assistant");
    EXPECT_EQ(one[0].tool_call_id, "");
    // The arguments stay a JSON string inside the JSON content, which is why their quotes are
    // escaped.
    EXPECT_EQ(one[0].content,
              R"({"content":"Let me add it.","tool_calls":[{"function":{"arguments":"{\"t\":1}","name":"add"},"id":"c1","type":"function"}]})");
    // Blank text without a tool call gives no message at all. Text alone, as in the next case,
    // becomes plain trimmed content without the JSON wrapping.
    EXPECT_TRUE(FoldAssistantTurn({std::string(" \n ")}).empty());
    auto text_only = FoldAssistantTurn({std::string(" hi ")});
    ASSERT_EQ(text_only.size(), 1u);
    EXPECT_EQ(text_only[0].content, "hi");
    // Arguments that are not a JSON object, whether they parse or not, are replaced by an empty
    // object. The empty text does not drop the turn here, because it has a tool call to keep.
    for (std::string args : {"[1]", "not json", "\"s\"", "5"}) {
        auto m = FoldAssistantTurn({std::string(""), model::ModelToolCall{"c", "f", args}});
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].content,
                  R"({"content":"","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c","type":"function"}]})")
            << args;
    }
}

}  // namespace
}  // namespace kyv::core::runtime
