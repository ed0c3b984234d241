// Records, request builders and whole-answer parsers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/model/formats.h"
#include "core/model/model.h"

namespace kyv::core::model {
namespace {

// Checks the text that three request builders produce and the turns that three whole-answer
// parsers return, with no network involved. One shared conversation goes through each builder, and
// write_body turns the result into sorted, compact text that is compared byte for byte with a
// literal. Smaller tables then cover single rules: tool history, images, think blocks, system text
// and refused input. Parser answers are flattened to a one-line summary, so that a table row can
// hold either an error or a turn. The tests share no mutable state, so their order does not
// matter.
constexpr const char* kToolResult =
    R"({"tool":"list_todos","request_id":"c1","status":"ok","output":"[]","truncated":false})";

// One conversation that exercises every kind of message, images and tools.
ModelRequest Conversation() {
    ModelRequest r;
    r.system = "Be brief.";
    // The list holds a system message besides r.system, two user messages, a think block and a
    // complete tool round. That lets the golden bodies show where formats differ: which system
    // text is merged, which user message carries images, and whether the think block survives.
    r.messages = {
        {"system", "extra", ""},
        {"user", "hi", ""},
        {"assistant", "<think>plan</think>Sure", ""},
        {"assistant",
         R"({"content":"Let me check","tool_calls":[{"id":"c1","type":"function","function":{"name":"list_todos","arguments":"{\"limit\":2}"}}]})",
         ""},
        {"tool", kToolResult, "c1"},
        {"user", "and this?", ""},
    };
    // The first image has no media type, so the expected bodies show the image/png default. The
    // second is a PDF, which chat writes as a file part, messages as a document, and responses as
    // an input_image like any other.
    r.images = {{"shot.png", "AAAA", ""}, {"a.pdf", "JVBE", "application/pdf"}};
    // The limits 0.5 and 10.0 pin number formatting: 10.0 must come out as 10.0 and not as 10. The
    // noop tool has neither description nor parameters, which each format fills in or omits
    // differently.
    r.tools = {
        {"list_todos", "List tasks",
         Json::parse(R"({"type":"object","properties":{"limit":{"type":"integer","minimum":0.5,"maximum":10.0}}})")},
        {"noop", "", nullptr},
    };
    return r;
}

// Gives the JSON string form of s, including the surrounding quotes. The golden texts splice it in
// directly after a colon, so they must not add quotes of their own.
std::string Escaped(std::string_view s) {
    std::string out;
    json::AppendString(out, s);
    return out;
}

// In chat form r.system becomes a message of its own ahead of the system message from the list.
// The think block is cut from the plain assistant text, and both images join the last user message
// only, turning its content from a string into an array.
TEST(Builders, ChatGoldenBody) {
    auto body = build_chat_request(Conversation(), ChatConnection{"gpt-x"});
    ASSERT_TRUE(body) << body.error().text;
    // Adjacent literals are joined before any + is applied, so each + here has the std::string
    // from Escaped on one side. Members are in byte order of their names because write_body sorts
    // them; an unsorted literal would fail even with equal content.
    std::string want =
        R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"extra","role":"system"},)"
        R"({"content":"hi","role":"user"},{"content":"Sure","role":"assistant"},)"
        R"({"content":"Let me check","role":"assistant","tool_calls":[{"function":{"arguments":"{\"limit\":2}","name":"list_todos"},"id":"c1","type":"function"}]},)"
        R"({"content":)" + Escaped(kToolResult) + R"(,"role":"tool","tool_call_id":"c1"},)"
        R"({"content":[{"text":"and this?","type":"text"},{"image_url":{"url":"data:image/png;base64,AAAA"},"type":"image_url"},)"
        R"({"file":{"file_data":"data:application/pdf;base64,JVBE","filename":"a.pdf"},"type":"file"}],"role":"user"}],)"
        R"("model":"gpt-x","tool_choice":"auto","tools":[)"
        R"({"function":{"description":"List tasks","name":"list_todos","parameters":{"properties":{"limit":{"maximum":10.0,"minimum":0.5,"type":"integer"}},"type":"object"}},"type":"function"},)"
        R"({"function":{"name":"noop"},"type":"function"}]})";
    EXPECT_EQ(write_body(*body), want);
}

// Here r.system moves to the instructions member while the listed system message stays in input.
// The assistant's tool round splits into a message item, a function_call item and a
// function_call_output item. The think block is kept, unlike in chat.
TEST(Builders, ResponsesGoldenBody) {
    auto body = build_responses_request(Conversation(), ResponsesConnection{"gpt-x"});
    ASSERT_TRUE(body) << body.error().text;
    // Both user messages must carry the same two image parts in this format, so the text is built
    // once and spliced in twice.
    std::string images =
        R"({"image_url":"data:image/png;base64,AAAA","type":"input_image"},{"image_url":"data:application/pdf;base64,JVBE","type":"input_image"})";
    // The noop tool has null parameters, yet an object schema with empty properties is expected.
    // Its missing description is left out rather than written as an empty string.
    std::string want =
        R"({"input":[{"content":[{"text":"extra","type":"input_text"}],"role":"system","type":"message"},)"
        R"({"content":[{"text":"hi","type":"input_text"},)" + images + R"(],"role":"user","type":"message"},)"
        R"({"content":[{"text":"<think>plan</think>Sure","type":"output_text"}],"role":"assistant","type":"message"},)"
        R"({"content":[{"text":"Let me check","type":"output_text"}],"role":"assistant","type":"message"},)"
        R"({"arguments":"{\"limit\":2}","call_id":"c1","name":"list_todos","type":"function_call"},)"
        R"({"call_id":"c1","output":)" + Escaped(kToolResult) + R"(,"type":"function_call_output"},)"
        R"({"content":[{"text":"and this?","type":"input_text"},)" + images + R"(],"role":"user","type":"message"}],)"
        R"("instructions":"Be brief.","model":"gpt-x","store":false,"tools":[)"
        R"({"description":"List tasks","name":"list_todos","parameters":{"properties":{"limit":{"maximum":10.0,"minimum":0.5,"type":"integer"}},"type":"object"},"strict":false,"type":"function"},)"
        R"({"name":"noop","parameters":{"properties":{},"type":"object"},"strict":false,"type":"function"}]})";
    EXPECT_EQ(write_body(*body), want);
}

// This format has a single system member, so r.system and the system message are joined by a blank
// line and no system message remains in the list. The tool arguments change from JSON text to a
// real object, and the tool result travels as a user message.
TEST(Builders, MessagesGoldenBody) {
    auto body = build_messages_request(Conversation(), MessagesConnection{"claude-x", 1024});
    ASSERT_TRUE(body) << body.error().text;
    // The tool result has status ok, so no is_error member is expected. The noop tool still gets
    // an input_schema, here just the object type without the properties member that the responses
    // format adds.
    std::string want =
        R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"},)"
        R"({"content":"<think>plan</think>Sure","role":"assistant"},)"
        R"({"content":[{"text":"Let me check","type":"text"},{"id":"c1","input":{"limit":2},"name":"list_todos","type":"tool_use"}],"role":"assistant"},)"
        R"({"content":[{"content":)" + Escaped(kToolResult) + R"(,"tool_use_id":"c1","type":"tool_result"}],"role":"user"},)"
        R"({"content":[{"text":"and this?","type":"text"},{"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"},)"
        R"({"source":{"data":"JVBE","media_type":"application/pdf","type":"base64"},"type":"document"}],"role":"user"}],)"
        R"("model":"claude-x","system":"Be brief.\n\nextra","tools":[)"
        R"({"description":"List tasks","input_schema":{"properties":{"limit":{"maximum":10.0,"minimum":0.5,"type":"integer"}},"type":"object"},"name":"list_todos"},)"
        R"({"input_schema":{"type":"object"},"name":"noop"}]})";
    EXPECT_EQ(write_body(*body), want);
}

// Covers how a caller adds members after building. The builder wrote max_tokens 5; assigning 99
// replaces that value instead of adding a second member.
TEST(Builders, CallerMembersReplaceAndSort) {
    auto body = build_messages_request(Conversation(), MessagesConnection{"m", 5});
    ASSERT_TRUE(body);
    (*body)["stream"] = true;
    (*body)["max_tokens"] = 99;
    auto text = write_body(*body);
    EXPECT_TRUE(text.starts_with(R"({"max_tokens":99,"messages":)")) << text;
    // stream was added last but is expected between model and system, which shows that the order
    // comes from sorting in write_body and not from insertion.
    EXPECT_TRUE(text.ends_with(R"("stream":true,"system":"Be brief.\n\nextra","tools":[{"description":"List tasks","input_schema":{"properties":{"limit":{"maximum":10.0,"minimum":0.5,"type":"integer"}},"type":"object"},"name":"list_todos"},{"input_schema":{"type":"object"},"name":"noop"}]})"))
        << text;
}

// The least a request can hold: one user message with empty content and an empty model name.
// Neither is refused, and with no tools the tools and tool_choice members are absent altogether.
TEST(Builders, SmallRequestsPerFormat) {
    ModelRequest r;
    r.messages = {{"user", "", ""}};
    EXPECT_EQ(write_body(*build_chat_request(r, {""})), R"({"messages":[{"content":"","role":"user"}],"model":""})");
    EXPECT_EQ(write_body(*build_responses_request(r, {""})),
              R"({"input":[{"content":[{"text":"","type":"input_text"}],"role":"user","type":"message"}],"model":"","store":false})");
    EXPECT_EQ(write_body(*build_messages_request(r, {"", 1})),
              R"({"max_tokens":1,"messages":[{"content":"","role":"user"}],"model":""})");

    // Empty system text is still written; images without a user message go last.
    r.system = "";
    // With only an assistant message there is no user message for the images to join. Chat and
    // messages then append a new user message holding just the image parts, with no empty text
    // part in front.
    r.messages = {{"assistant", "ok", ""}};
    r.images = {{"", "AA", ""}, {"", "BB", "image/jpeg"}};
    EXPECT_EQ(write_body(*build_chat_request(r, {"m"})),
              R"({"messages":[{"content":"","role":"system"},{"content":"ok","role":"assistant"},)"
              R"({"content":[{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"},{"image_url":{"url":"data:image/jpeg;base64,BB"},"type":"image_url"}],"role":"user"}],"model":"m"})");
    // This format attaches images only to existing user messages, so here the expected body
    // contains none of them. The empty system text still yields an instructions member.
    EXPECT_EQ(write_body(*build_responses_request(r, {"m"})),
              R"({"input":[{"content":[{"text":"ok","type":"output_text"}],"role":"assistant","type":"message"}],"instructions":"","model":"m","store":false})");
    EXPECT_EQ(write_body(*build_messages_request(r, {"m", 3})),
              R"({"max_tokens":3,"messages":[{"content":"ok","role":"assistant"},)"
              R"({"content":[{"source":{"data":"AA","media_type":"image/png","type":"base64"},"type":"image"},{"source":{"data":"BB","media_type":"image/jpeg","type":"base64"},"type":"image"}],"role":"user"}],"model":"m","system":""})");
}

TEST(Records, ValidateRequestEveryBuilder) {
    // System text alone does not count as a message, so this request is refused like a wholly
    // empty one.
    ModelRequest empty;
    empty.system = "s";
    ModelRequest blank_role;
    // The second role is blank so that the reported index shows counting from zero: the error must
    // name message[1].
    blank_role.messages = {{"user", "a", ""}, {"", "b", ""}};
    ModelRequest spaces;
    // A role of one space passes, because the check looks for an empty string and does not trim.
    spaces.messages = {{" ", "a", ""}};
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // three lambdas would have three unrelated types, and the braced list could not be deduced as
    // one array to loop over.
    for (auto* build : {+[](const ModelRequest& r) { return build_chat_request(r, {"m"}); },
                        +[](const ModelRequest& r) { return build_responses_request(r, {"m"}); },
                        +[](const ModelRequest& r) { return build_messages_request(r, {"m", 1}); }}) {
        EXPECT_EQ(build(empty).error(), (ModelError{ModelErrorKind::InvalidRequest, "messages must not be empty"}));
        EXPECT_EQ(build(blank_role).error(),
                  (ModelError{ModelErrorKind::InvalidRequest, "message[1] role must not be empty"}));
        EXPECT_TRUE(build(spaces).has_value());
    }
}

// Content counts as tool-call history only if the whole text is one JSON object whose tool_calls
// is a non-empty array. An empty array, an object in its place, an outer array or text after the
// closing brace all give no result, and callers then treat the content as ordinary text.
TEST(Records, ReadToolCallContent) {
    EXPECT_FALSE(read_tool_call_content(R"({"content":"x","tool_calls":[]})"));
    EXPECT_FALSE(read_tool_call_content(R"({"content":"x"})"));
    EXPECT_FALSE(read_tool_call_content(R"({"tool_calls":{}})"));
    EXPECT_FALSE(read_tool_call_content(R"([{"tool_calls":[1]}])"));
    EXPECT_FALSE(read_tool_call_content(R"( {"content":"","tool_calls":[{"id":1}]} x)"));
    EXPECT_FALSE(read_tool_call_content("plain text"));

    // JSON whitespace around the object is allowed. Empty content is reported as null, so that a
    // builder need not tell an empty text from a missing one.
    auto c = read_tool_call_content(" \t\r\n{\"content\":\"\",\"tool_calls\":[{\"id\":1,\"z\":[true]}]}\n ");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->text.is_null());
    ASSERT_EQ(c->tool_calls.size(), 1u);
    EXPECT_EQ(c->tool_calls[0], Json::parse(R"({"id":1,"z":[true]})"));

    // Elements of tool_calls are not checked here; even a bare string is accepted. Each builder
    // has to cope with malformed elements itself.
    auto t = read_tool_call_content(R"({"content":"hi","tool_calls":["anything"]})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, "hi");
    // Content of another type, here the number 5, does not fail the read but becomes null.
    EXPECT_EQ(read_tool_call_content(R"({"content":5,"tool_calls":[1]})")->text, nullptr);

    // Nesting: 128 levels read, 129 do not.
    auto nested = [](int depth) {
        // The outer object and the tool_calls array make up two levels, so depth - 2 inner arrays
        // give the requested total. For 128 that is 126 inner arrays.
        return R"({"tool_calls":[)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "]}";
    };
    EXPECT_TRUE(read_tool_call_content(nested(128)));
    EXPECT_FALSE(read_tool_call_content(nested(129)));
}

// Nested blocks are balanced, so the third case leaves only d and not the rest after the first
// closing tag. A stray closing tag stays, and an unclosed opening tag drops everything after it.
// Upper-case tags match when a lower-case one is also present, but a text with only upper-case
// tags is untouched. Trimming covers Unicode spaces such as U+00A0 and U+3000, yet text without
// tags keeps its outer spaces.
TEST(Chat, StripThinkBlocks) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"<think>plan</think>Answer", "Answer"},
        {"Answer <THINK>x</THINK>", "Answer <THINK>x</THINK>"},
        {"<think>a<think>b</think>c</think> d", "d"},
        {"</think>x <think>y", "</think>x"},
        {"  kept as is  ", "  kept as is  "},
        {"<think>x</THINK>\u00a0é après\u3000", "é après"},
        {"a<Think>b</think>c<think>", "ac"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_think_blocks(c.in), c.want) << c.in;

    // Stripping applies to plain assistant text only. When the content is tool-call history, its
    // inner text is passed on with the think block intact.
    ModelRequest r;
    r.messages = {{"assistant", R"({"content":"<think>x</think>y","tool_calls":[{"id":"a"}]})", ""}};
    auto body = build_chat_request(r, {"m"});
    EXPECT_EQ((*body)["messages"][0]["content"], "<think>x</think>y");
}

// The choice between an image part and a file part rests on a case-sensitive image/ prefix:
// IMAGE/PNG becomes a file, while the bare prefix is enough for an image. An empty name leaves out
// filename.
TEST(Chat, ContentParts) {
    EXPECT_EQ(write_body(chat_content_part({"a.pdf", "QQ", "application/pdf"})),
              R"({"file":{"file_data":"data:application/pdf;base64,QQ","filename":"a.pdf"},"type":"file"})");
    EXPECT_EQ(write_body(chat_content_part({"", "QQ", "IMAGE/PNG"})),
              R"({"file":{"file_data":"data:IMAGE/PNG;base64,QQ"},"type":"file"})");
    EXPECT_EQ(write_body(chat_content_part({"x", "QQ", "image/"})),
              R"({"image_url":{"url":"data:image/;base64,QQ"},"type":"image_url"})");

    // Chat writes a tool message even when its call id is empty; the messages format refuses the
    // same input.
    ModelRequest r;
    r.messages = {{"tool", "plain", ""}};
    EXPECT_EQ(write_body((*build_chat_request(r, {"m"}))["messages"][0]),
              R"({"content":"plain","role":"tool","tool_call_id":""})");
}

// For tool messages call_id comes from request_id inside the content, not from the message's own
// tool_call_id, which is why that field holds misleading values here. If request_id is missing or
// not a string, call_id is empty. The output is the original text, spaces included, not a
// rewritten form of the parsed JSON.
TEST(Responses, ToolHistoryItems) {
    struct Case {
        ModelMessage msg;
        // In the assistant rows, arguments given as an object are written as JSON text, while an
        // empty string stays empty. The element 3 is not an object and still yields a call with
        // empty id and name and arguments {}. Empty content produces no message item.
        std::string want;  // the items, as written
    } cases[] = {
        {{"tool", R"({"request_id": "call_1", "output": 5})", "ignored"},
         R"([{"call_id":"call_1","output":"{\"request_id\": \"call_1\", \"output\": 5}","type":"function_call_output"}])"},
        {{"tool", "not json", "x"}, R"([{"call_id":"","output":"not json","type":"function_call_output"}])"},
        {{"tool", R"({"request_id":7})", "x"}, R"([{"call_id":"","output":"{\"request_id\":7}","type":"function_call_output"}])"},
        {{"assistant", R"({"content":"","tool_calls":[{"id":"a","function":{"name":"f","arguments":"x"}}]})", ""},
         R"([{"arguments":"x","call_id":"a","name":"f","type":"function_call"}])"},
        {{"assistant", R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":""}}]})", ""},
         R"([{"arguments":"","call_id":"a","name":"f","type":"function_call"}])"},
        {{"assistant", R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":{}}}, 3]})", ""},
         R"([{"arguments":"{}","call_id":"a","name":"f","type":"function_call"},{"arguments":"{}","call_id":"","name":"","type":"function_call"}])"},
        {{"assistant", R"({"content":"x"})", ""},
         R"([{"content":[{"text":"{\"content\":\"x\"}","type":"output_text"}],"role":"assistant","type":"message"}])"},
        {{"critic", "hm", ""}, R"([{"content":[{"text":"hm","type":"input_text"}],"role":"critic","type":"message"}])"},
    };
    // Each row gets a request of its own, so the input array holds just the items made from that
    // one message.
    for (const auto& c : cases) {
        ModelRequest r;
        r.messages = {c.msg};
        auto body = build_responses_request(r, {"m"});
        ASSERT_TRUE(body);
        EXPECT_EQ(write_body((*body)["input"]), c.want) << c.msg.content;
    }

    // Images ride on every user message, and on nothing else.
    ModelRequest r;
    // The data is attached once to the request but repeated in each user message. Index 1 of
    // content is the image, because the text part at index 0 comes first.
    r.images = {{"n", "AA", ""}};
    r.messages = {{"system", "s", ""}, {"assistant", "a", ""}};
    EXPECT_EQ(write_body(*build_responses_request(r, {"m"})).find("input_image"), std::string::npos);
    r.messages = {{"user", "1", ""}, {"user", "2", ""}};
    auto body = build_responses_request(r, {"m"});
    EXPECT_EQ((*body)["input"][0]["content"][1]["image_url"], "data:image/png;base64,AA");
    EXPECT_EQ((*body)["input"][1]["content"][1]["image_url"], "data:image/png;base64,AA");
}

TEST(Messages, BuilderRules) {
    // Wraps request construction so that a row states only what it varies. max_tokens is fixed at
    // 8, which is why that number appears in the expected bodies.
    auto build = [](std::vector<ModelMessage> msgs, std::optional<std::string> system = std::nullopt,
                    std::vector<ModelImage> images = {}) {
        ModelRequest r;
        r.messages = std::move(msgs);
        r.system = std::move(system);
        r.images = std::move(images);
        return build_messages_request(r, {"m", 8});
    };
    // Folds success and failure into one string, so that a single comparison covers both and a
    // failed check prints the error text.
    auto text = [](const ModelResult<Json>& b) { return b ? write_body(*b) : "error: " + b.error().text; };

    EXPECT_EQ(text(build({{"system", "a", ""}, {"system", "b", ""}, {"user", "u", ""}})),
              R"({"max_tokens":8,"messages":[{"content":"u","role":"user"}],"model":"m","system":"a\n\nb"})");
    // Empty system text is present, not absent, so it still takes part in the join: an empty
    // string, a blank line and a give two newlines followed by a.
    EXPECT_EQ((*build({{"system", "a", ""}, {"user", "u", ""}}, ""))["system"], "\n\na");
    // Once system messages are lifted out, nothing is left to send, which this format refuses.
    EXPECT_EQ(text(build({{"system", "a", ""}})), "error: Claude requires at least one non-system message");
    // The same messages pass when there is an image, because the image creates a user message of
    // its own.
    EXPECT_EQ(text(build({{"system", "a", ""}}, std::nullopt, {{"", "AA", ""}})),
              R"({"max_tokens":8,"messages":[{"content":[{"source":{"data":"AA","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}],"model":"m","system":"a"})");
    // Images go to the last user message even when tool results (user messages here) follow it.
    auto b = build({{"user", "u", ""}, {"tool", "r", "c1"}}, std::nullopt, {{"", "AA", "text/plain"}});
    // The part is added to the message whose role in the request was user, not to the later tool
    // result that merely becomes a user message. Media types outside images are written as
    // document parts.
    EXPECT_EQ(write_body((*b)["messages"]),
              R"([{"content":[{"text":"u","type":"text"},{"source":{"data":"AA","media_type":"text/plain","type":"base64"},"type":"document"}],"role":"user"},)"
              R"({"content":[{"content":"r","tool_use_id":"c1","type":"tool_result"}],"role":"user"}])");

    // The tool rows show that is_error appears only for status error, that an empty or missing
    // request_id is ignored, and that a different one is an error. Unreadable content passes
    // through as plain text. In the assistant rows id and name must be non-empty strings, and
    // arguments must be text that parses to a JSON object, since input is sent as an object.
    struct Case {
        ModelMessage msg;
        std::string want;  // the last message, or the error
    } cases[] = {
        {{"tool", R"({"status":"error"})", "c"},
         R"({"content":[{"content":"{\"status\":\"error\"}","is_error":true,"tool_use_id":"c","type":"tool_result"}],"role":"user"})"},
        {{"tool", R"({"status":"ok"})", "c"},
         R"({"content":[{"content":"{\"status\":\"ok\"}","tool_use_id":"c","type":"tool_result"}],"role":"user"})"},
        {{"tool", R"({"request_id":"","status":"error"})", "c"},
         R"({"content":[{"content":"{\"request_id\":\"\",\"status\":\"error\"}","is_error":true,"tool_use_id":"c","type":"tool_result"}],"role":"user"})"},
        {{"tool", R"({"request_id":"c"})", "c"},
         R"({"content":[{"content":"{\"request_id\":\"c\"}","tool_use_id":"c","type":"tool_result"}],"role":"user"})"},
        {{"tool", "{broken", "c"}, R"({"content":[{"content":"{broken","tool_use_id":"c","type":"tool_result"}],"role":"user"})"},
        {{"tool", R"({"request_id":"d"})", "c"}, "error: Claude tool result request_id does not match tool_call_id"},
        {{"tool", "x", ""}, "error: Claude tool result requires tool_call_id"},
        {{"assistant", R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]})", ""},
         R"({"content":[{"id":"a","input":{},"name":"f","type":"tool_use"}],"role":"assistant"})"},
        {{"assistant", R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"[]"}}]})", ""},
         "error: Claude tool call arguments must be a JSON object"},
        {{"assistant", R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{not json"}}]})", ""},
         "error: Claude tool call arguments must be a JSON object"},
        {{"assistant", R"({"tool_calls":[{"id":"a","function":{"name":"f"}}]})", ""},
         "error: Claude tool call arguments must be a JSON object"},
        {{"assistant", R"({"tool_calls":[{"id":"","function":{"name":"f","arguments":"{}"}}]})", ""},
         "error: Claude tool call requires a nonempty id and function name"},
        {{"assistant", R"({"tool_calls":[{"id":"a","function":{}}]})", ""},
         "error: Claude tool call requires a nonempty id and function name"},
        {{"assistant", R"({"tool_calls":[{}]})", ""}, "error: Claude tool call requires a nonempty id and function name"},
        {{"assistant", R"({"tool_calls":[{"id":"a","function":{"name":7,"arguments":"{}"}}]})", ""},
         "error: Claude tool call requires a nonempty id and function name"},
        {{"critic", "hm", ""}, R"({"content":"hm","role":"critic"})"},
    };
    for (const auto& c : cases) {
        // A user message goes first so that the row under test is not alone; back() then picks the
        // message built from the row.
        auto body = build({{"user", "u", ""}, c.msg});
        std::string got = body ? write_body(body->at("messages").back()) : "error: " + body.error().text;
        EXPECT_EQ(got, c.want) << c.msg.content;
        if (!body) {
            // These refusals happen before anything is sent, so they are reported as a bad request
            // and not as a bad answer.
            EXPECT_EQ(body.error().kind, ModelErrorKind::InvalidRequest);
        }
    }
}

// Whole answers that a parser refuses or reads in a particular way.
TEST(Parsers, WholeAnswerTables) {
    using Parse = ModelResult<ModelTurn> (*)(std::string_view);
    // Each row names its parser, because the formats differ in what they tolerate. A null output
    // is an error in the responses format, while null content and usage are accepted by the
    // messages format. Chat reads only the first choice. Reasoning also differs: responses joins
    // non-empty summaries with a newline, whereas messages keeps the last thinking block.
    struct Case {
        Parse parse;
        std::string body;
        // Columns count from 1. A wrong scalar is reported at its last character, so in
        // {"output":null} the null spans 11 to 14 and 14 is expected. A wrong object or array is
        // reported just before its opening bracket, a missing field at the closing brace, and a
        // duplicate field at the opening quote of the second key.
        std::string want;  // "error: <text>" or a summary of the turn
    } cases[] = {
        {parse_chat_completion, R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}]})", "text=a"},
        {parse_chat_completion, R"({"choices":[]})", "error: no choices in response"},
        {parse_chat_completion, R"({"choices":[{"finish_reason":"stop"}]})", "error: no message in choice"},
        {parse_chat_completion, R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":"{}"}}]}}]})",
         "error: missing field `id` at line 1 column 80"},
        {parse_chat_completion, R"({"choices":[{"message":{"content":null}}],"usage":null})", "text="},
        {parse_chat_completion, R"({"choices":[{"message":{"content":[1]}}]})",
         "error: invalid type: sequence, expected a string at line 1 column 34"},
        {parse_chat_completion, R"({"choices":[{"message":{"tool_calls":[{"id":null,"function":{"name":"f","arguments":"{}"}}]}}]})",
         "error: invalid type: null, expected a string at line 1 column 48"},
        {parse_chat_completion, R"({"choices":[{"message":{"tool_calls":[{"id":"i","type":"x","function":{"name":"f","arguments":{}}}]}}]})",
         "error: invalid type: map, expected a string at line 1 column 94"},
        {parse_chat_completion, R"({"choices":[{"message":{"reasoning_content":""}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":9}})",
         "text= reasoning= usage=1/2/9"},
        {parse_chat_completion, R"({"choices":[{"message":null}]})", "error: no message in choice"},
        {parse_chat_completion, R"({"choices":[5]})", "error: invalid type: integer `5`, expected struct ChoiceDto at line 1 column 13"},
        {parse_chat_completion, R"({"choices":[],"choices":[]})", "error: duplicate field `choices` at line 1 column 15"},
        {parse_chat_completion, R"({"usage":{"prompt_tokens":1}, "choices":[{"message":{}}]})", "error: missing field `completion_tokens` at line 1 column 28"},
        {parse_responses_object, R"({"output":[]})", "text="},
        {parse_responses_object, R"({"usage":null})", "text="},
        {parse_responses_object, R"({"\u006futput":null})", "error: invalid type: null, expected a sequence at line 1 column 19"},
        {parse_responses_object, R"({"output":null})", "error: invalid type: null, expected a sequence at line 1 column 14"},
        {parse_responses_object,
         R"({"output":[{"type":"message","content":[{"type":"output_text","text":"Hel"},{"type":"refusal","text":"no"}]},{"type":"message","content":[{"text":"lo"}]}]})",
         "text=Hello"},
        {parse_responses_object,
         R"({"output":[{"type":"reasoning","summary":[{"text":"a"},{"text":""}],"content":[{"text":"z"}]},{"type":"reasoning","summary":[{"type":"x","text":"b"}]}]})",
         "text= reasoning=a\nb"},
        {parse_responses_object, R"({"output":[{"type":"function_call"}],"usage":{"input_tokens":7}})", "text= call=|| usage=7/0/7"},
        {parse_responses_object, R"({"usage":{"input_tokens":-1}})", "error: invalid value: integer `-1`, expected u32 at line 1 column 27"},
        {parse_responses_object, "{\n  \"usage\": {\n    \"input_tokens\": -1\n  }\n}",
         "error: invalid value: integer `-1`, expected u32 at line 3 column 22"},
        {parse_responses_object, R"({"usage":{"input_tokens":4294967296}})", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
        {parse_responses_object, R"({"usage":{"output_tokens":1.5}})", "error: invalid type: floating point `1.5`, expected u32 at line 1 column 29"},
        {parse_responses_object, R"({"output":[],"output":[]})", "error: duplicate field `output` at line 1 column 14"},
        {parse_responses_object, R"({"output":[{"call_id":null}]})", "error: invalid type: null, expected a string at line 1 column 26"},
        {parse_responses_object, R"({"output":{}})", "error: invalid type: map, expected a sequence at line 1 column 10"},
        {parse_responses_object, R"({"output":[7]})", "error: invalid type: integer `7`, expected struct ResponsesOutputItem at line 1 column 12"},
        {parse_messages_response, R"({"id":"m","type":"message"})", "text="},
        {parse_messages_response, R"({"id":"m","type":"message","content":null,"usage":null})", "text="},
        {parse_messages_response, R"({"id":"m","content":[]})", "error: missing field `type` at line 1 column 23"},
        {parse_messages_response, R"({"id":"m","type":"message","content":[{"type":"image","source":{}}]})",
         "error: unknown variant `image`, expected one of `text`, `thinking`, `tool_use` at line 1 column 66"},
        {parse_messages_response,
         R"({"content":[{"text":"a","type":"text"},{"type":"text","text":"b"},{"type":"thinking","thinking":"t1"},{"type":"thinking","thinking":"t2","signature":"s"}],"id":"m","type":"message"})",
         "text=ab reasoning=t2"},
        {parse_messages_response,
         R"({"id":"m","type":"message","content":[{"type":"tool_use","id":"t","name":"f","input":{"b":1,"a":[true, 1.0, "<é>"]}}]})",
         R"(text= call=t|f|{"a":[true,1.0,"<é>"],"b":1})"},
        {parse_messages_response, R"({"id":"m","type":"message","content":[{"type":"tool_use","id":"t","name":"f"}]})",
         "error: missing field `input` at line 1 column 77"},
        {parse_messages_response, R"({"id":"m","type":"message","usage":{"input_tokens":10}})", "text= usage=10/0/10"},
        {parse_messages_response, R"({"id":"m","type":"message","content":[{"text":"x"}]})", "error: missing field `type` at line 1 column 50"},
        {parse_messages_response, R"({"id":"m","type":"message"} x)", "error: trailing characters at line 1 column 29"},
    };
    for (const auto& c : cases) {
        auto turn = c.parse(c.body);
        std::string got;
        if (!turn) {
            // A refused answer must be InvalidResponse in every row, whatever the reason, so the
            // kind is checked here and the table holds only the text.
            EXPECT_EQ(turn.error().kind, ModelErrorKind::InvalidResponse);
            got = "error: " + turn.error().text;
        } else {
            got = "text=" + turn->text;
            // Reasoning is printed only when set, which keeps an empty value apart from an absent
            // one: the chat row with an empty reasoning_content ends up with an empty reasoning=
            // entry.
            if (turn->reasoning) got += " reasoning=" + *turn->reasoning;
            for (const auto& tc : turn->tool_calls) got += " call=" + tc.id + "|" + tc.name + "|" + tc.arguments;
            // Chat takes the provider's total as given, so 1, 2 and 9 stay 1/2/9. The other two
            // formats supply no total here and it is the sum, as in 7/0/7. Counts must fit 32
            // bits: 4294967296 is one above the largest value and is refused.
            if (turn->usage)
                got += fmt::format(" usage={}/{}/{}", turn->usage->prompt_tokens, turn->usage->completion_tokens,
                                   turn->usage->total_tokens);
        }
        EXPECT_EQ(got, c.want) << c.body;
    }
}

// The round trip means a protocol added to the name function but not to the parser fails here,
// provided it is also added to this list.
TEST(Records, WireNames) {
    for (auto p : {WireProtocol::OpenAIChat, WireProtocol::OpenAIResponses, WireProtocol::AnthropicMessages})
        EXPECT_EQ(parse_wire_protocol(wire_protocol_name(p)), p);
    EXPECT_EQ(wire_protocol_name(WireProtocol::AnthropicMessages), "anthropic_messages");
    // Names must match in full and in lower case; a shortened or upper-case form gives no value
    // instead of a guess.
    EXPECT_FALSE(parse_wire_protocol("anthropic"));
    EXPECT_EQ(parse_response_mode("sse"), ResponseMode::Sse);
    EXPECT_FALSE(parse_response_mode("SSE"));
}

}  // namespace
}  // namespace kyv::core::model
