// The provider answer decoder: gate, whole answers, streams in any chunking, hostile input.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/model/formats.h"
#include "core/model/model.h"

namespace kyv::core::model {
namespace {

// Feeds recorded provider answers in three wire protocols through the decoder and compares the
// outcome with one expected turn or with a one-line summary string. Whole and streamed bodies pass
// through Decode and Sse to decode_provider_response, while FeedPieces drives a StreamDecoder with
// feed calls and a closing finish. The table tests push small bodies through the same path and
// compare the text from Summary, so a row pins both the error kind and its exact message. The last
// tests call decode_responses_event and read_stream_event directly, below the stream layer.
// Nothing mutable is shared between tests: the fixtures are constants, and decoders and id maps
// are created where they are used.
constexpr auto kChat = WireProtocol::OpenAIChat;
constexpr auto kResponses = WireProtocol::OpenAIResponses;
constexpr auto kMessages = WireProtocol::AnthropicMessages;

// Every fixture answer, whole or streamed, decodes to this turn.
ModelTurn Expected() {
    // A change here must be matched in all six fixture bodies, because the whole and the streamed
    // form of each protocol are compared with this one value.
    ModelTurn t;
    t.text = "Hello \u2713";
    t.reasoning = "think";
    // The id is the call id, not the item id: the Responses fixtures also carry "fc_1", which must
    // not show up here. The arguments are compact JSON text compared character by character, so
    // {"limit": 2} with a space would fail.
    t.tool_calls = {{"call_a", "list_todos", R"({"limit":2})"}};
    // Prompt, completion and total tokens. The Messages fixtures and the Responses stream send no
    // total, so there 19 has to come from 12 + 7.
    t.usage = ModelUsage{12, 7, 19};
    return t;
}

// The arguments arrive as a JSON string with escaped quotes, so one level of unescaping yields
// {"limit":2}. Neighbouring literals are joined into one line of JSON; a break between them adds
// no character to the body.
const std::string kChatWhole =
    R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"Hello ✓","reasoning_content":"think",)"
    R"("tool_calls":[{"id":"call_a","type":"function","function":{"name":"list_todos","arguments":"{\"limit\":2}"}}]},)"
    R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}})";

// The function call has two ids, and the expected turn takes call_id ("call_a") over id ("fc_1").
// The reasoning text sits one level deeper than in the chat format, inside the summary list.
const std::string kResponsesWhole =
    R"({"id":"r","status":"completed","output":[{"type":"reasoning","summary":[{"type":"summary_text","text":"think"}]},)"
    R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hello ✓"}]},)"
    R"({"type":"function_call","id":"fc_1","call_id":"call_a","name":"list_todos","arguments":"{\"limit\":2}"}],)"
    R"("usage":{"input_tokens":12,"output_tokens":7,"total_tokens":19}})";

// Here the tool input is a JSON object rather than a string, so the decoder has to write it back
// as compact text to match {"limit":2}. The usage has no total.
const std::string kMessagesWhole =
    R"({"id":"m","type":"message","role":"assistant","content":[{"type":"thinking","thinking":"think","signature":"s"},)"
    R"({"type":"text","text":"Hello ✓"},{"type":"tool_use","id":"call_a","name":"list_todos","input":{"limit":2}}],)"
    R"("stop_reason":"tool_use","usage":{"input_tokens":12,"output_tokens":7}})";

// Order and oddities matter here. The body opens with a comment line, which must produce nothing.
// The arguments come as "", then {"limit":, then 2}, and join to {"limit":2}. The last of these
// chunks names the id "other", yet the call keeps "call_a" from its first chunk. Usage comes after
// the finish reason with an empty choices list, so reading must go on past the finish. In the
// text, \x93 is followed by an escaped quote; a hex digit placed there would be taken into the
// escape.
const std::string kChatStream =
    ": keep-alive\n\n"
    "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"think\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo \xE2\x9C\x93\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"type\":\"function\","
    "\"function\":{\"name\":\"list_todos\",\"arguments\":\"\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{\\\"limit\\\":\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"other\",\"function\":{\"arguments\":\"2}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":7,\"total_tokens\":19}}\n\n"
    "data: [DONE]\n\n";

// The argument deltas name the item "fc_1", so the added event before them is needed to lead them
// to "call_a". The done event repeats the full arguments; appending them to the deltas would give
// {"limit":2}{"limit":2}. Some events have an event line and some do not, and both forms must
// decode, since the type is also in the JSON.
const std::string kResponsesStream =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"response\":{\"status\":\"in_progress\"}}\n\n"
    "event: response.reasoning_summary_text.delta\n"
    "data: {\"type\":\"response.reasoning_summary_text.delta\",\"delta\":\"think\"}\n\n"
    "event: response.output_text.delta\n"
    "data: {\"type\":\"response.output_text.delta\",\"delta\":\"Hel\"}\n\n"
    "data: {\"type\":\"response.output_text.delta\",\"delta\":\"lo \xE2\x9C\x93\"}\n\n"
    "data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\","
    "\"call_id\":\"call_a\",\"name\":\"list_todos\",\"arguments\":\"\"}}\n\n"
    "data: {\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"fc_1\",\"delta\":\"{\\\"limit\\\":\"}\n\n"
    "data: {\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"fc_1\",\"delta\":\"2}\"}\n\n"
    "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\","
    "\"call_id\":\"call_a\",\"name\":\"list_todos\",\"arguments\":\"{\\\"limit\\\":2}\"}}\n\n"
    "event: response.completed\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\","
    "\"usage\":{\"input_tokens\":12,\"output_tokens\":7}}}\n\n";

// Argument deltas carry just the block index 2, which ties them to the tool_use start before them.
// Output tokens are 1 in message_start and 7 in message_delta; the later figure replaces the
// earlier, giving 12/7/19 and not 12/8/20. The text deltas for index 1 have no start event, and a
// ping sits between blocks; neither may disturb the turn.
const std::string kMessagesStream =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":12,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"think\"}}\n\n"
    "event: ping\n"
    "data: {\"type\":\"ping\"}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"lo \xE2\x9C\x93\"}}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"call_a\","
    "\"name\":\"list_todos\",\"input\":{}}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"limit\\\":\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"2}\"}}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":7}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}";  // the last event has no blank line after it

// Expects input with bare line feeds: text that already had "\r\n" would come out as "\r\r\n". The
// JSON in the fixtures holds line feeds as event framing alone, so the payloads themselves stay
// the same.
std::string Crlf(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += "\r\n";
        else out += c;
    }
    return out;
}

// Passes the same mode as the expected and the received one, so a mode mismatch cannot arise
// through this helper; the Gate test calls the decoder directly for that reason. The status
// defaults to 200 to get past the status check.
ModelResult<ModelTurn> Decode(WireProtocol p, ResponseMode mode, std::string body, uint16_t status = 200) {
    return decode_provider_response(mode, p, WireResponse{status, mode, std::move(body)});
}

ModelResult<ModelTurn> Sse(WireProtocol p, std::string body) { return Decode(p, ResponseMode::Sse, std::move(body)); }

// Holds pointers to the strings above, so the table copies no bodies and does not depend on their
// contents when it is initialised.
struct Fixture {
    WireProtocol protocol;
    const std::string* whole;
    const std::string* stream;
};
const Fixture kFixtures[] = {
    {kChat, &kChatWhole, &kChatStream},
    {kResponses, &kResponsesWhole, &kResponsesStream},
    {kMessages, &kMessagesWhole, &kMessagesStream},
};

TEST(Decoder, FixturesWholeAndStreamed) {
    // A protocol added to the table is picked up here and in the chunking test without further
    // code.
    for (const auto& f : kFixtures) {
        SCOPED_TRACE(std::string(wire_protocol_name(f.protocol)));
        auto whole = Decode(f.protocol, ResponseMode::Json, *f.whole);
        // The error text is streamed when the assertion fails, which is the one case in which the
        // result holds an error to read.
        ASSERT_TRUE(whole) << whole.error().text;
        EXPECT_EQ(*whole, Expected());
        // The braces build a temporary list of two string copies that lives for the whole loop, so
        // binding body by reference is valid.
        for (const auto& body : {*f.stream, Crlf(*f.stream)}) {
            auto streamed = Sse(f.protocol, body);
            ASSERT_TRUE(streamed) << streamed.error().text;
            EXPECT_EQ(*streamed, Expected());
        }
    }
}

// Cuts are absolute offsets into the body, in ascending order and no greater than its size. For an
// 8-byte body, cuts {3, 5} feed bytes 0-2, 3-4 and 5-7. A repeated offset feeds an empty piece. A
// descending one would make cut - at wrap around and feed the rest of the body too early. The
// first refused piece ends the run with its error, and finish is then not called.
ModelResult<ModelTurn> FeedPieces(WireProtocol p, std::string_view body, const std::vector<std::size_t>& cuts,
                                  std::vector<StreamUpdate>* updates = nullptr) {
    StreamDecoder d(p);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        if (auto r = d.feed(body.substr(at, cut - at), updates); !r) return std::unexpected(r.error());
        at = cut;
    }
    // Feeds what lies after the last cut: the whole body when there are no cuts, and an empty
    // piece when the last cut equals the body size.
    if (auto r = d.feed(body.substr(at), updates); !r) return std::unexpected(r.error());
    // Needed even after all bytes are in: it handles a last event that has no blank line behind
    // it, as in the Messages fixture, and decides whether the stream was confirmed as complete.
    return d.finish(updates);
}

// Any split of a stream decodes to the same turn and the same updates: every single cut (which
// includes cuts inside the multi-byte character and between "\r" and "\n"), byte by byte, and
// random pieces.
TEST(Decoder, AnyChunkingGivesTheSameTurn) {
    for (const auto& f : kFixtures) {
        for (const auto& body : {*f.stream, Crlf(*f.stream)}) {
            SCOPED_TRACE(std::string(wire_protocol_name(f.protocol)) + (body.find('\r') != std::string::npos ? " crlf" : " lf"));
            std::vector<StreamUpdate> want_updates;
            // The run without cuts is the reference for the turn and for the update list. Checking
            // it against the expected turn first keeps the later comparisons from agreeing on a
            // wrong answer.
            auto want = FeedPieces(f.protocol, body, {}, &want_updates);
            ASSERT_TRUE(want);
            ASSERT_EQ(*want, Expected());

            ASSERT_NE(body.find("\xE2\x9C\x93"), std::string::npos);
            // The range includes both ends, so an empty first piece (cut 0) and an empty last
            // piece (cut at the size) are covered too. Each cut decodes the full body again, so
            // the time grows with the square of the fixture length.
            for (std::size_t cut = 0; cut <= body.size(); ++cut) {
                auto got = FeedPieces(f.protocol, body, {cut});
                ASSERT_TRUE(got) << "cut " << cut;
                ASSERT_EQ(*got, *want) << "cut " << cut;
            }

            std::vector<std::size_t> every(body.size());
            // Offsets 0, 1, 2 and so on: the first piece is empty, each later one is a single
            // byte, and the last byte goes in through the final feed in FeedPieces.
            for (std::size_t i = 0; i < body.size(); ++i) every[i] = i;
            std::vector<StreamUpdate> byte_updates;
            auto bytewise = FeedPieces(f.protocol, body, every, &byte_updates);
            ASSERT_TRUE(bytewise);
            EXPECT_EQ(*bytewise, *want);
            // Updates must follow the events and not the pieces: a text delta arriving over many
            // one-byte feeds is still reported once, whole, and in the same place in the list.
            EXPECT_EQ(byte_updates, want_updates);

            // A fixed seed, set anew for each body, makes a failing round repeatable with the same
            // standard library. The distribution's results are left to the library, so another one
            // may cut at other offsets.
            std::mt19937 rng(7);
            for (int round = 0; round < 200; ++round) {
                std::vector<std::size_t> cuts;
                for (std::size_t at = 0;;) {
                    // Steps of at least 1 keep the cuts strictly ascending, and the check after it
                    // stops before an offset reaches the end, which is what FeedPieces requires.
                    at += std::uniform_int_distribution<std::size_t>(1, 40)(rng);
                    if (at >= body.size()) break;
                    cuts.push_back(at);
                }
                auto got = FeedPieces(f.protocol, body, cuts);
                ASSERT_TRUE(got);
                ASSERT_EQ(*got, *want) << "round " << round;
            }
        }
    }
}

TEST(Decoder, IncrementalUpdatesArriveAsEventsComplete) {
    // finish is not called in this test: the event has no finish reason, so finish would report a
    // stream that ended without completion.
    StreamDecoder d(kChat);
    std::vector<StreamUpdate> ups;
    // The line feed at the end closes the data line but not the event. The second feed supplies
    // the blank line that does.
    ASSERT_TRUE(d.feed("data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n", &ups));
    EXPECT_TRUE(ups.empty());  // the event is not finished before its blank line
    ASSERT_TRUE(d.feed("\n", &ups));
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(std::get<TextDelta>(ups[0]).text, "Hi");
}

struct Expect {
    std::string want;  // "turn text=..." summary, or "<Kind>: text"
};

// Turns a result into one comparable line. Optional parts are left out when absent, so "text="
// without usage differs from a turn with usage 0/0/0. A turn with empty text and one call reads
// "text= call=call_0|list|{"a":1}".
std::string Summary(const ModelResult<ModelTurn>& r) {
    if (!r) {
        // Indexed by the integer value of the error kind, so the names must stay in the enum's
        // order with one name for each value; a new kind needs its entry here before a test can
        // print it.
        static constexpr const char* kKinds[] = {"InvalidRequest", "InvalidResponse", "RequestRejected", "ContextOverflow"};
        return std::string(kKinds[static_cast<int>(r.error().kind)]) + ": " + r.error().text;
    }
    std::string s = "text=" + r->text;
    if (r->reasoning) s += " reasoning=" + *r->reasoning;
    for (const auto& c : r->tool_calls) s += " call=" + c.id + "|" + c.name + "|" + c.arguments;
    if (r->usage) s += fmt::format(" usage={}/{}/{}", r->usage->prompt_tokens, r->usage->completion_tokens, r->usage->total_tokens);
    return s;
}

// Pins the order of the checks. Status is judged first, so 404 with a mismatched mode is still a
// rejected request. Accepted statuses run from 200 to 299, with 199 and 300 as the nearest refused
// ones. Then the expected mode must equal the received mode, in either direction.
TEST(Decoder, Gate) {
    // A complete, confirmed chat answer, so a refusal in this table comes from the status or the
    // mode and not from the body.
    const std::string ok = R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"}]})";
    struct Case {
        uint16_t status;
        ResponseMode expected, got;
        std::string want;
    } cases[] = {
        {199, ResponseMode::Json, ResponseMode::Json, "RequestRejected: provider HTTP request rejected"},
        {300, ResponseMode::Json, ResponseMode::Json, "RequestRejected: provider HTTP request rejected"},
        {404, ResponseMode::Json, ResponseMode::Sse, "RequestRejected: provider HTTP request rejected"},
        {0, ResponseMode::Json, ResponseMode::Json, "RequestRejected: provider HTTP request rejected"},
        {200, ResponseMode::Json, ResponseMode::Json, "text=a"},
        {299, ResponseMode::Json, ResponseMode::Json, "text=a"},
        {200, ResponseMode::Json, ResponseMode::Sse, "InvalidResponse: provider response mode or size rejected"},
        {200, ResponseMode::Sse, ResponseMode::Json, "InvalidResponse: provider response mode or size rejected"},
    };
    for (const auto& c : cases) {
        // Uses the decoder directly because the two modes have to be set apart from each other.
        auto r = decode_provider_response(c.expected, kChat, WireResponse{c.status, c.got, ok});
        EXPECT_EQ(Summary(r), c.want) << c.status;
    }
}

// Each input here must end in an ordinary error or turn, without a crash or unbounded growth.
// Messages from the JSON parser are compared by prefix where the position would depend on the
// input size. The byte FF inside a text comes back as the replacement character U+FFFD, the bytes
// EF BF BD.
TEST(Decoder, SizeLimitAndHostileStreams) {
    // Exactly the limit passes the size check; one byte more does not, whole or streamed.
    std::string big(kMaxResponseBody - 2, ' ');
    // One quote, limit - 3 spaces and one quote make limit - 1 bytes; the resize adds a trailing
    // space to reach the limit exactly. The result is a valid JSON string, so it gets past size
    // and syntax and fails just because it confirms no completion.
    big = "\"" + big.substr(1) + "\"";
    big.resize(kMaxResponseBody, ' ');
    EXPECT_EQ(Summary(Decode(kChat, ResponseMode::Json, big)), "InvalidResponse: provider completion unconfirmed");
    big.push_back(' ');
    EXPECT_EQ(Summary(Decode(kChat, ResponseMode::Json, big)),
              "InvalidResponse: provider response mode or size rejected");
    EXPECT_EQ(Summary(Sse(kChat, big)), "InvalidResponse: provider response mode or size rejected");

    // An event that never ends: one 16 MiB line without a line feed is still one bounded event.
    std::string endless = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(kMaxResponseBody - 64, 'a');
    // Compares the first 50 characters, which stop before the line and column. The text before the
    // filler is 39 bytes, so the body stays 25 bytes under the limit and reaches the parser. The
    // end of the input closes the event.
    EXPECT_EQ(Summary(Sse(kChat, endless)).substr(0, 50), "InvalidResponse: EOF while parsing a string at lin");

    // One event of two million short lines.
    std::string lines;
    while (lines.size() + 8 <= kMaxResponseBody) lines += "data: x\n";
    // The data lines of one event are joined before parsing, so the parser sees x at the very
    // start and reports column 1.
    EXPECT_EQ(Summary(Sse(kChat, lines)), "InvalidResponse: expected value at line 1 column 1");
    // Dropping 24 bytes removes three whole 8-byte lines. That makes room for the 21-byte event
    // line within the limit and leaves the rest starting on a line boundary.
    EXPECT_EQ(Summary(Sse(kMessages, "event: message_delta\n" + lines.substr(24))),
              "InvalidResponse: expected value at line 1 column 1");

    // The incremental decoder refuses input beyond the limit instead of growing.
    StreamDecoder d(kResponses);
    std::string piece(1 << 20, 'x');
    // A default-constructed expected<void> counts as success, which lets the loop start.
    std::expected<void, ModelError> fed;
    // Sixteen pieces of 1 MiB fill the 16 MiB limit and the seventeenth goes over it. The loop
    // ends at the first refusal, so fed keeps that error for the checks below.
    for (int i = 0; i < 17 && fed; ++i) fed = d.feed(piece);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().text, "provider response mode or size rejected");
    // The refusal sticks: finish repeats the size error instead of reporting a stream without
    // completion.
    EXPECT_EQ(d.finish().error().text, "provider response mode or size rejected");

    // Nesting far beyond the reader's limit fails cleanly, whole or streamed.
    std::string deep(200000, '[');
    // A whole answer reports unreadable JSON with one fixed text, while a stream passes on the
    // parser's own message, hence the different expectations for the same input.
    EXPECT_EQ(Summary(Decode(kChat, ResponseMode::Json, deep)), "InvalidResponse: invalid provider JSON");
    EXPECT_TRUE(Summary(Sse(kChat, "data: " + deep)).starts_with("InvalidResponse: recursion limit exceeded at line 1"));
    EXPECT_TRUE(Summary(Sse(kMessages, "event: message_delta\ndata: " + deep)).starts_with("InvalidResponse: recursion"));
    EXPECT_TRUE(Summary(Sse(kResponses, "data: " + deep)).starts_with("InvalidResponse: recursion"));

    // Invalid UTF-8 and NUL bytes are text like any other.
    EXPECT_EQ(Summary(Sse(kChat, "data: {\"choices\":[{\"delta\":{\"content\":\"\xFF\"},\"finish_reason\":\"stop\"}]}\n\n")),
              "text=\xEF\xBF\xBD");
    // The explicit length is needed: built from the pointer alone, the string would end at the NUL
    // and be empty, and an empty body gives a different error.
    EXPECT_EQ(Summary(Sse(kChat, std::string("\0\n\n", 3))), "InvalidResponse: expected value at line 1 column 1");
    // Many distinct tool calls stay linear.
    std::string many;
    // The ids i0 to i19999 differ, so no two calls may be merged. The check is on the count; work
    // that grew with the number of earlier calls would show as a slow run, not as a failure.
    // Doubled braces are literal braces to fmt.
    for (int i = 0; i < 20000; ++i)
        many += fmt::format("data: {{\"type\":\"response.output_item.done\",\"item\":{{\"type\":\"function_call\",\"id\":\"i{}\",\"name\":\"f\"}}}}\n\n", i);
    many += "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\"}}\n\n";
    auto r = Sse(kResponses, many);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tool_calls.size(), 20000u);
}

// The stream edge cases, one row per behaviour.
TEST(Decoder, StreamEdgeCases) {
    // The empty delta object is needed: as one of the rows below shows, a finish reason in a
    // choice without a delta does not complete the stream unless usage comes with it.
    const std::string stop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
    // The status inside the response is part of the confirmation; a bare response.completed event
    // leaves the stream unconfirmed, as a row below shows.
    const std::string rdone = "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\"}}\n\n";
    // The stop reason in message_delta confirms the turn, so the rows can do without a
    // message_stop event. The reason max_tokens would not confirm it.
    const std::string mstop =
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n";
    // The protocols differ on purpose in several rows. Chat joins the data lines of an event into
    // one JSON text; Responses decodes them one by one and stops at the first that yields an
    // update, so A then B gives "text=A". "maximum context length" is an overflow for Messages
    // when the error type is invalid_request_error, but an invalid request with api_error or in a
    // Responses stream. Chat's text match is case-sensitive: "context window" is an overflow,
    // "Context Window" is not.
    struct Case {
        const char* name;
        WireProtocol p;
        // A chat call without a usable id is named after its index: index 3 with a blank id
        // becomes "call_3". Once named, it keeps that id even if a later chunk brings another.
        // After a finish reason the index is free again, so index 0 can start a second call.
        std::string body;
        // Positions count within the joined data, without the "data: " prefix, and point at the
        // last character of the bad value: in {"choices":[{"delta":null the null ends at column
        // 25. Changing a payload therefore means counting its column again.
        std::string want;
    } cases[] = {
        {"empty body", kChat, "", "InvalidResponse: stream ended without completion"},
        {"content without finish", kChat, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
         "InvalidResponse: stream ended without completion"},
        {"finish length", kChat, "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"length\"}]}\n\n",
         "InvalidResponse: stream ended without completion"},
        {"stop then usage", kChat,
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n" + stop +
             "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}\n\ndata: [DONE]\n\n",
         "text=a usage=1/2/3"},
        {"confirmation alone does not finish", kChat, "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n\n",
         "InvalidResponse: stream ended without completion"},
        {"finish without delta plus usage", kChat,
         "data: {\"choices\":[{\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1,\"total_tokens\":2}}\n\n",
         "text= usage=1/1/2"},
        {"call id from index, announced id kept", kChat,
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"list\",\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n\n"
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"late\",\"function\":{\"arguments\":\":1}\"}}]}}]}\n\n" +
             stop,
         "text= call=call_0|list|{\"a\":1}"},
        {"index reused after finish is a new call", kChat,
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"f\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n"
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"b\",\"function\":{\"name\":\"g\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n",
         "text= call=a|f| call=b|g|"},
        {"blank id does not count", kChat,
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":3,\"id\":\" \",\"function\":{\"name\":\"f\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n",
         "text= call=call_3|f|"},
        {"nameless call", kChat,
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"{}\"}}]}}]}\n\n" + stop,
         "InvalidResponse: incomplete tool call"},
        {"event line before data", kChat, "event: x\ndata: {\"choices\":[]}\n\n",
         "InvalidResponse: expected value at line 1 column 1"},
        {"data without blank and multi-line data", kChat,
         "data:{\"choices\":[{\"delta\":\n:comment\ndata:  {\"content\":\"a\"},\"finish_reason\":\"stop\"}]}\n\n", "text=a"},
        {"null delta refused", kChat, "data: {\"choices\":[{\"delta\":null}]}\n\n",
         "InvalidResponse: invalid type: null, expected struct StreamDeltaDto at line 1 column 25"},
        {"numeric error code refused", kChat, "data: {\"error\":{\"code\":400}}\n\n",
         "InvalidResponse: invalid type: integer `400`, expected a string at line 1 column 20"},
        {"chat overflow by code", kChat, "data: {\"error\":{\"code\":\"context_length_exceeded\"}}\n\n",
         "ContextOverflow: unknown stream error"},
        {"chat overflow by text", kChat, "data: {\"error\":{\"message\":\"over the context window\"}}\n\n",
         "ContextOverflow: over the context window"},
        {"chat provider error", kChat, "data: {\"error\":{\"message\":\"Context Window\"}}\n\n" + stop,
         "InvalidRequest: Context Window"},
        {"error ends decoding", kChat, "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n\n" + stop,
         "InvalidResponse: invalid type: integer `5`, expected a string at line 1 column 33"},
        {"bare DONE", kChat, "data: [DONE]", "InvalidResponse: stream ended without completion"},
        {"CR only lines end events", kChat,
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\r\n\r\n" + stop, "text=a"},

        {"responses two data lines: first update wins", kResponses,
         "data: {\"type\":\"response.output_text.delta\",\"delta\":\"A\"}\n"
         "data: {\"type\":\"response.output_text.delta\",\"delta\":\"B\"}\n\n" + rdone,
         "text=A"},
        {"responses empty delta skipped, next line read", kResponses,
         "data: {\"type\":\"response.output_text.delta\",\"delta\":\"\"}\n"
         "data: {\"type\":\"response.output_text.delta\",\"delta\":\"B\"}\n\n" + rdone,
         "text=B"},
        {"responses completed without status", kResponses, "data: {\"type\":\"response.completed\"}\n\n",
         "InvalidResponse: stream ended without completion"},
        {"responses failed", kResponses,
         "data: {\"type\":\"response.failed\",\"response\":{\"error\":{\"message\":\"boom\"}}}\n\n",
         "InvalidResponse: response failed: boom"},
        {"responses error event", kResponses, "data: {\"type\":\"error\",\"error\":{\"message\":\"maximum context length\"}}\n\n",
         "InvalidRequest: maximum context length"},
        {"responses DONE after completion", kResponses,
         "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n" + rdone + "data: [DONE]\n\n", "text=x"},

        {"messages usage sum", kMessages,
         "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10}}}\n\n"
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":5}}\n\n",
         "text= usage=10/5/15"},
        {"messages usage without start", kMessages,
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":5}}\n\n",
         "text= usage=0/5/5"},
        {"messages no usage", kMessages, mstop, "text="},
        {"messages unreadable start ignored", kMessages, "event: message_start\ndata: {oops\n\n" + mstop, "text="},
        {"messages delta without id", kMessages,
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":4,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}\n\n" + mstop,
         "InvalidResponse: incomplete tool call"},
        {"messages data without blank", kMessages,
         "event: content_block_delta\ndata:{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n"
         "event: message_delta\ndata:{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
         "event: message_delta\ndata: {}\n\n",
         "text="},
        {"messages overflow", kMessages,
         "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"prompt exceeds maximum context length\"}}\n\n",
         "ContextOverflow: prompt exceeds maximum context length"},
        {"messages api error", kMessages,
         "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"prompt exceeds maximum context length\"}}\n\n",
         "InvalidRequest: prompt exceeds maximum context length"},
        {"messages error without object", kMessages, "event: error\ndata: \"x\"\n\n", "InvalidRequest: unknown error"},
        {"messages null type", kMessages, "event: message_delta\ndata: {\"type\":null}\n\n",
         "InvalidResponse: invalid type: null, expected a string at line 1 column 12"},
        {"messages stop max_tokens", kMessages,
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"max_tokens\"}}\n\n",
         "InvalidResponse: stream ended without completion"},
    };
    // Uses EXPECT so that one failing row does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(Summary(Sse(c.p, c.body)), c.want) << c.name;
}

// Shows the order of failures for whole answers. Text that does not parse is invalid JSON. Text
// that parses without an accepted finish, even [1], is unconfirmed. A confirmed choice that has no
// message gets its own error. An empty Responses output with status completed is a valid turn with
// empty text.
TEST(Decoder, WholeAnswerConfirmation) {
    struct Case {
        WireProtocol p;
        std::string body;
        std::string want;
    } cases[] = {
        {kChat, R"({"choices":[{"message":{"content":"a"},"finish_reason":"length"}]})",
         "InvalidResponse: provider completion unconfirmed"},
        {kChat, R"({"choices":[]})", "InvalidResponse: provider completion unconfirmed"},
        {kChat, R"([1])", "InvalidResponse: provider completion unconfirmed"},
        {kChat, R"({"choices":[{"finish_reason":"stop"}]})", "InvalidResponse: no message in choice"},
        {kChat, "{", "InvalidResponse: invalid provider JSON"},
        {kResponses, R"({"status":"incomplete","output":[]})", "InvalidResponse: provider completion unconfirmed"},
        {kResponses, R"({"status":"completed","output":[]})", "text="},
        {kMessages, R"({"id":"m","type":"message","stop_reason":"max_tokens"})",
         "InvalidResponse: provider completion unconfirmed"},
        {kMessages, R"({"id":"m","type":"message","stop_reason":"stop_sequence","content":[{"type":"text","text":"a"}]})",
         "text=a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Summary(Decode(c.p, ResponseMode::Json, c.body)), c.want) << c.body;
}

// Tests the decoding of single events without any stream around it. A result has three outcomes:
// an error, success without an update, or success with one. Unknown event types and empty deltas
// belong to the second, so new provider events do not break a stream.
TEST(ResponsesEvents, DecodeTable) {
    struct Case {
        // The text after "data: ". The end marker must match exactly: "[DONE]" gives nothing, but
        // with a trailing space it is parsed as JSON and fails at the D in column 2.
        std::string payload;
        std::string want;  // "none", an update summary, or "<Kind>: text"
    } cases[] = {
        {"[DONE]", "none"},
        {"", "none"},
        {"[DONE] ", "InvalidResponse: expected value at line 1 column 2"},
        {R"({"type":"response.output_text.delta","delta":"Hi"})", "text Hi"},
        {R"({"type":"response.output_text.delta","delta":""})", "none"},
        {R"({"type":"response.output_text.delta","delta":null})", "none"},
        {R"({"type":"response.output_text.delta","delta":5})", "InvalidResponse: invalid type: integer `5`, expected a string at line 1 column 46"},
        {R"({"type":"response.audio.delta","delta":{}})", "InvalidResponse: invalid type: map, expected a string at line 1 column 39"},
        {R"({"type":"response.reasoning_text.delta","delta":"r"})", "reasoning r"},
        {R"({"type":"response.output_item.done","item":{"type":"function_call","id":"i","name":"g","arguments":"{}"}})",
         "finished i g {}"},
        {R"({"type":"response.output_item.done","item":{"type":"function_call","id":"i","name":""}})", "none"},
        {R"({"type":"response.output_item.added","item":null})", "none"},
        {R"({"type":"response.output_item.added","item":{"type":null}})",
         "InvalidResponse: invalid type: null, expected a string at line 1 column 56"},
        {R"({"type":"response.completed","response":{"usage":{"input_tokens":3,"output_tokens":4}}})", "completed 3/4/7"},
        {R"({"type":"response.completed"})", "completed"},
        {R"({"type":"response.failed","response":{"error":null}})", "InvalidResponse: response failed: responses stream failed"},
        {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})",
         "InvalidResponse: response incomplete: max_output_tokens"},
        {R"({"type":"response.incomplete"})", "InvalidResponse: response incomplete: unknown"},
        {R"({"type":"error","message":"top"})", "InvalidRequest: responses stream error"},
        {R"({"delta":"x","item":{}})", "InvalidResponse: missing field `type` at line 1 column 23"},
        {R"({"type":null})", "InvalidResponse: invalid type: null, expected a string at line 1 column 12"},
        {R"({"type":"x","type":"y"})", "InvalidResponse: duplicate field `type` at line 1 column 13"},
        {R"({"type":"response.something.new"})", "none"},
    };
    for (const auto& c : cases) {
        // A new map for each row keeps the ids recorded by one payload from affecting the next.
        CallIdsByItem ids;
        auto r = decode_responses_event(ids, c.payload);
        std::string got;
        // The result has two layers, an expected around an optional. The error has to be ruled out
        // before the optional may be looked at, and the optional before the update inside it.
        if (!r) {
            got = std::string(r.error().kind == ModelErrorKind::InvalidRequest ? "InvalidRequest" : "InvalidResponse") +
                  ": " + r.error().text;
        } else if (!*r) {
            got = "none";
        } else {
            // Dereferences twice, through the expected and the optional, to reach the variant. The
            // lambda takes a const reference, so the type is decayed first; otherwise the
            // comparisons with the plain update types would not match.
            got = std::visit(
                [](const auto& u) -> std::string {
                    using T = std::decay_t<decltype(u)>;
                    if constexpr (std::is_same_v<T, TextDelta>) return "text " + u.text;
                    else if constexpr (std::is_same_v<T, ReasoningDelta>) return "reasoning " + u.text;
                    else if constexpr (std::is_same_v<T, ToolCallFinished>) return "finished " + u.call_id + " " + u.name + " " + u.arguments;
                    else if constexpr (std::is_same_v<T, Completed>)
                        return u.usage ? fmt::format("completed {}/{}/{}", u.usage->prompt_tokens, u.usage->completion_tokens, u.usage->total_tokens)
                                       : std::string("completed");
                    else return "other";
                },
                **r);
        }
        EXPECT_EQ(got, c.want) << c.payload;
    }
}

// The map links item ids to call ids across events and is owned by the caller. It must be the same
// object for all events of one stream, with the added event ahead of its argument deltas.
TEST(ResponsesEvents, CallIdsByItem) {
    CallIdsByItem ids;
    auto added = decode_responses_event(
        ids, R"({"type":"response.output_item.added","item":{"type":"function_call","id":"i","call_id":"c","name":"f"}})");
    // Checks the outer result and then the inner optional, which makes the double dereference
    // below valid.
    ASSERT_TRUE(added && *added);
    EXPECT_EQ(std::get<ToolCallStarted>(**added), (ToolCallStarted{"c", "f"}));
    // The delta names just the item "i"; the call id "c" in the update comes from the entry the
    // added event left in the map.
    auto delta = decode_responses_event(ids, R"({"type":"response.function_call_arguments.delta","item_id":"i","delta":"{"})");
    ASSERT_TRUE(delta && *delta);
    EXPECT_EQ(std::get<ToolArgumentsDelta>(**delta), (ToolArgumentsDelta{"c", "{"}));

    // An item whose id is its call id records nothing; an arguments delta naming it gives nothing.
    CallIdsByItem same;
    auto s = decode_responses_event(
        same, R"({"type":"response.output_item.added","item":{"type":"function_call","id":"k","call_id":"k","name":"f"}})");
    ASSERT_TRUE(s && *s);
    EXPECT_TRUE(same.empty());
    auto none = decode_responses_event(same, R"({"type":"response.function_call_arguments.delta","item_id":"k","delta":"x"})");
    // Success without an update: the unmatched delta is skipped and is not an error.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // A nameless added item gives nothing but still records its ids.
    CallIdsByItem nameless;
    auto n = decode_responses_event(
        nameless, R"({"type":"response.output_item.added","item":{"type":"function_call","id":"i2","call_id":"c2"}})");
    ASSERT_TRUE(n);
    EXPECT_FALSE(*n);
    // Without this entry, later argument deltas for "i2" could not be led to "c2", even though no
    // start was announced.
    EXPECT_EQ(nameless.at("i2"), "c2");
}

TEST(MessagesEvents, Records) {
    EXPECT_EQ(read_stream_event(Json::parse(R"({"type":null})")).error().description, "invalid type: null, expected a string");
    // A missing type is accepted and reads as an empty string, while an explicit null is refused.
    // The other fields stay unset, so a caller can tell an absent field from one with a zero
    // value.
    auto empty = read_stream_event(Json::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->type, "");
    EXPECT_FALSE(empty->index || empty->content_block || empty->message || empty->delta || empty->usage);
    // The index is an unsigned 32-bit number, and a negative one must be refused rather than wrap:
    // -1 would otherwise turn into 4294967295.
    EXPECT_EQ(read_stream_event(Json::parse(R"({"index":-1})")).error().description, "invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace kyv::core::model
