// Stream events of the three formats read without a tree give exactly what the tree path gives: the
// same updates, the same turn and the same faults, whether an event lies whole in the bytes fed
// or arrives in pieces.
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/formats.h"
#include "core/model/model.h"

namespace kyv::core::model {
namespace {

using Access = detail::StreamDecoderAccess;

// What one decoding run leaves behind, so that two runs over the same bytes can be compared field
// by field. The turn is a result type, so a fault is held there and compared just like a finished
// turn; direct counts the events that were read without building a tree.
struct Outcome {
    ModelResult<ModelTurn> turn;
    std::vector<StreamUpdate> updates;
    std::size_t direct = 0;
};

// Feeds the body whole or byte by byte; `sink` chooses whether updates are asked for (without,
// events are applied straight to the turn).
Outcome Decode(StreamDecoder d, const std::string& body, bool bytewise, bool sink) {
    // The decoder came in by value, so each run starts from its own state and no run can leak open
    // tool calls or half-read bytes into the next.
    Outcome o;
    // A null pointer is how a caller declines updates. The same pointer goes to feed and finish,
    // so o.updates stays empty for the whole run when sink is false.
    std::vector<StreamUpdate>* ups = sink ? &o.updates : nullptr;
    bool ok = true;
    if (bytewise) {
        for (std::size_t i = 0; i < body.size() && ok; ++i) ok = d.feed(body.substr(i, 1), ups).has_value();
    } else {
        // The error value of feed is reduced to a flag here and in the loop above; the fault that
        // gets compared is the one finish reports.
        ok = d.feed(body, ups).has_value();
    }
    // Called even when feeding failed, since its result is what the tests compare for good and
    // faulty streams alike.
    o.turn = d.finish(ups);
    // Read after finish, so that an event which is only completed there would be part of the count
    // too.
    o.direct = Access::direct_events(d);
    return o;
}

// Each case is decoded by a decoder held to the tree and by an ordinary one, and both must agree.
// The expected count pins down which path the ordinary decoder took, so a case fails both when the
// results differ and when an event quietly changes path.
TEST(ChatStreamReader, SameAsTreePath) {
    // Closes each case's stream with a finish reason. It is itself an event that can be read
    // directly, which is why it is included in the counts of this table but not in those of the
    // other two formats.
    const std::string stop = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";
    // The name only labels a failure. Neighbouring cases often mark the two sides of a limit:
    // index 4294967295, the largest 32-bit unsigned value, is read directly, while 4294967296 is
    // not.
    struct Case {
        const char* name;
        // JSON payloads alone, one per event; the loop below adds the "data: " prefix and the
        // blank line. Several entries make several events, which lets a tool call build up over
        // deltas, such as a name that arrives after the first arguments.
        std::vector<std::string> events;
        // "tool call deltas" expects 4: three events and the stop. "escaped member name" expects
        // 1: its event goes through the tree and the stop is still read directly. A 0, as in
        // "negative index", means that not even the stop was counted.
        std::size_t direct;  // events read without the tree, the closing stop included
    } cases[] = {
        {"plain content", {R"({"choices":[{"delta":{"content":"hi"}}]})"}, 2},
        {"escapes", {R"({"choices":[{"delta":{"content":"a\"b\\c\/d\b\f\n\r\t\u00e9\u0000z"}}]})"}, 2},
        {"surrogate pair", {R"({"choices":[{"delta":{"content":"\ud83d\ude00 and \uD83D\uDE00"}}]})"}, 2},
        {"lone leading surrogate", {R"({"choices":[{"delta":{"content":"\ud83d x"}}]})"}, 0},
        {"lone trailing surrogate", {R"({"choices":[{"delta":{"content":"\ude00"}}]})"}, 0},
        {"multi-byte text", {"{\"choices\":[{\"delta\":{\"content\":\"\xC3\xA9t\xC3\xA9 \xE2\x9C\x93\"}}]}"}, 2},
        {"invalid UTF-8 replaced", {"{\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}"}, 2},
        {"unknown members",
         {R"({"id":"x","object":"chunk","created":1700000000,"model":"m","system_fingerprint":null,)"
          R"("choices":[{"index":0,"delta":{"role":"assistant","content":"a","extra":{"deep":[1,-2.5,true,false,null,{"k":"v"},[]]}},)"
          R"("logprobs":null,"finish_reason":null}],"x":{}})"},
         2},
        {"nulls", {R"({"choices":[{"delta":{"content":null,"reasoning_content":null,"tool_calls":null},"finish_reason":null}],"usage":null,"error":null})"}, 2},
        {"null choices", {R"({"choices":null})"}, 2},
        {"reasoning and text", {R"({"choices":[{"delta":{"reasoning_content":"th\nink","content":""}}]})"}, 2},
        {"tool call deltas",
         {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"add","arguments":""}},)"
          R"({"index":1,"function":{"name":"list"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"t\":\"\u00e9\"}"}},{"index":1,"id":"c2","function":{"arguments":"{}"}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":null,"type":null,"function":null}]}}]})"},
         4},
        {"name arrives late, blank id", {R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":" ","function":{"arguments":"["}}]}}]})",
                                         R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"late","function":{"name":"f","arguments":"]"}}]}}]})"},
         3},
        {"escaped name and id", {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c\u0031","function":{"name":"\u0066"}}]}}]})"}, 2},
        {"index bounds", {R"({"choices":[{"delta":{"tool_calls":[{"index":4294967295,"function":{"name":"f"}}]}}]})"}, 2},
        {"index too large", {R"({"choices":[{"delta":{"tool_calls":[{"index":4294967296}]}}]})"}, 0},
        {"negative index", {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})"}, 0},
        {"fractional index", {R"({"choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})"}, 0},
        {"missing index", {R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}]}}]})"}, 0},
        {"finish with usage", {R"({"choices":[{"delta":{"content":"a"},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"details":{"x":1}}})"}, 2},
        {"usage alone", {R"({"choices":[],"usage":{"total_tokens":3,"prompt_tokens":1,"completion_tokens":2}})"}, 2},
        {"usage missing a field", {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})"}, 0},
        {"escaped finish reason", {R"({"choices":[{"delta":{},"finish_reason":"st\u006fp"}]})"}, 2},
        {"finish without delta", {R"({"choices":[{"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"}, 2},
        {"second choice checked", {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b","tool_calls":[{"index":0}]}}]})"}, 2},
        {"second choice faulty", {R"({"choices":[{"delta":{"content":"a"}},{"delta":null}]})"}, 0},
        {"null delta", {R"({"choices":[{"delta":null}]})"}, 0},
        {"content of the wrong type", {R"({"choices":[{"delta":{"content":5}}]})"}, 0},
        {"choices of the wrong type", {R"({"choices":{}})"}, 0},
        {"repeated member", {R"({"choices":[],"choices":[]})"}, 0},
        {"repeated member deep inside", {R"({"x":{"a":1,"a":2},"choices":[]})"}, 0},
        {"repeated finish reason confirms loosely", {R"({"choices":[{"finish_reason":"length","finish_reason":"stop"}]})"}, 0},
        {"escaped member name", {R"({"ch\u006fices":[{"delta":{"content":"a"}}]})"}, 1},
        {"provider error", {R"({"error":{"message":"over the context window"}})"}, 0},
        {"truncated", {R"({"choices":[{"delta":)"}, 0},
        {"trailing characters", {R"({"choices":[]}x)"}, 0},
        {"trailing comma", {R"({"choices":[],})"}, 0},
        {"control character in text", {"{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}"}, 0},
        {"number out of range", {R"({"n":1e400,"choices":[]})"}, 0},
        {"exponent and long numbers", {R"({"n":1e5,"m":12345678901234567890,"choices":[]})"}, 1},
        {"deep nesting", {std::string(40, '[') + std::string(40, ']')}, 0},
        {"deep nesting in a member", {R"({"x":)" + std::string(40, '[') + std::string(40, ']') + R"(,"choices":[]})"}, 1},
        {"not an object", {"[1]"}, 0},
        {"done", {"[DONE]"}, 2},
    };
    for (const auto& c : cases) {
        std::string body;
        // The blank line ends an event; without it the next payload would join this one as a
        // second data line.
        for (const auto& e : c.events) body += "data: " + e + "\n\n";
        // Written without a space after the colon and with CRLF line ends, unlike the events
        // before it. Each count that includes the stop therefore also shows that this framing is
        // accepted by the direct reader.
        body += "data:" + stop + "\r\n\r\n";
        // Two ways of feeding times two ways of taking updates give four runs per case, all held
        // to the same expected count.
        for (bool bytewise : {false, true}) {
            for (bool sink : {true, false}) {
                // The checks below are shared by the whole table, so a failure would not tell
                // which case it belongs to. The trace adds that, for example "plain content
                // bytewise with updates".
                SCOPED_TRACE(::testing::Message() << c.name << (bytewise ? " bytewise" : " whole")
                                                  << (sink ? " with updates" : ""));
                // The reference run. It gets the same body, feeding and sink as the run after it,
                // so any difference comes from the reading path alone.
                Outcome tree = Decode(Access::tree_only(WireProtocol::OpenAIChat), body, bytewise, sink);
                Outcome direct = Decode(StreamDecoder(WireProtocol::OpenAIChat), body, bytewise, sink);
                // Proves that the reference really stayed on the tree; otherwise the comparisons
                // below could be checking the direct reader against itself.
                EXPECT_EQ(tree.direct, 0u);
                // Without this check, a decoder that sent every event to the tree would pass the
                // comparisons. It also requires the path to be independent of how the bytes were
                // cut.
                EXPECT_EQ(direct.direct, c.direct);
                EXPECT_EQ(direct.turn, tree.turn);
                // Says something only in the runs with a sink; in the others both vectors are
                // empty and the turn carries the comparison.
                EXPECT_EQ(direct.updates, tree.updates);
            }
        }
    }
}

// Here the stream can announce a function call in one event and send its arguments in later ones,
// so the cases also cover how a delta finds its call: by item id, by call id, or not at all.
TEST(ResponsesStreamReader, SameAsTreePath) {
    // Ends each body. It is not read directly, so it adds nothing to the expected counts.
    const std::string done = "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\"}}\n\n";
    // Introduces a call with two different identifiers, fc_1 and call_1, so a case can address it
    // by either. It goes through the tree, so a case made of this event and one arguments delta
    // expects 1, not 2.
    const std::string added =
        "data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\",\"call_id\":\"call_1\",\"name\":\"f\"}}\n\n";
    struct Case {
        const char* name;
        // Raw stream text with its framing, because event, id, retry and comment lines and doubled
        // data lines are part of what is tested.
        std::string body;  // the events before the closing one
        // "reasoning" holds two deltas and expects 2. "two data lines" expects 0: a single event
        // spread over several data lines is left to the other path.
        std::size_t direct;
    } cases[] = {
        {"text with its event line", "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"m\",\"output_index\":0,\"delta\":\"a\\u00e9\\n\\ud83d\\ude00\"}\n\n", 1},
        {"id, retry and comment lines", "id: 7\nretry: 10\n: note\ndata:{\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n", 1},
        {"reasoning", "data: {\"type\":\"response.reasoning_text.delta\",\"delta\":\"r\"}\n\ndata: {\"type\":\"response.reasoning_summary_text.delta\",\"delta\":\"s\"}\n\n", 2},
        {"empty and null deltas", "data: {\"type\":\"response.output_text.delta\",\"delta\":\"\"}\n\ndata: {\"type\":\"response.output_text.delta\",\"delta\":null,\"item\":null}\n\n", 2},
        {"arguments by item id", added + "data: {\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"fc_1\",\"delta\":\"[1]\"}\n\n", 1},
        {"arguments by call id", added + "data: {\"type\":\"response.function_call_arguments.delta\",\"call_id\":\"call_1\",\"item_id\":\"zz\",\"delta\":\"{}\"}\n\n", 1},
        {"arguments of an unknown item", "data: {\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"nope\",\"delta\":\"{}\"}\n\n", 1},
        {"two data lines: the first update wins", "data: {\"type\":\"response.output_text.delta\",\"delta\":\"A\"}\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"B\"}\n\n", 0},
        {"other types through the records", "data: {\"type\":\"response.created\",\"sequence_number\":1}\n\n", 0},
        {"escaped type", "data: {\"type\":\"response.output_text.delt\\u0061\",\"delta\":\"x\"}\n\n", 0},
        {"missing type", "data: {\"delta\":\"x\"}\n\n", 0},
        {"null type", "data: {\"type\":null,\"delta\":\"x\"}\n\n", 0},
        {"delta of the wrong type", "data: {\"type\":\"response.output_text.delta\",\"delta\":5}\n\n", 0},
        {"repeated member", "data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\",\"delta\":\"b\"}\n\n", 0},
        {"malformed", "data: {\"type\":\"response.output_text.delta\",\"delta\":\"a\"\n\n", 0},
        {"a line that is no field", "{\"type\":\"response.output_text.delta\",\"delta\":\"a\"}\n\n", 0},
    };
    for (const auto& c : cases) {
        std::string body = c.body + done;
        for (bool bytewise : {false, true}) {
            for (bool sink : {true, false}) {
                SCOPED_TRACE(::testing::Message() << c.name << (bytewise ? " bytewise" : " whole")
                                                  << (sink ? " with updates" : ""));
                Outcome tree = Decode(Access::tree_only(WireProtocol::OpenAIResponses), body, bytewise, sink);
                Outcome direct = Decode(StreamDecoder(WireProtocol::OpenAIResponses), body, bytewise, sink);
                // Keeps the reference honest, as a count above 0 would mean it had used the reader
                // under test.
                EXPECT_EQ(tree.direct, 0u);
                EXPECT_EQ(direct.direct, c.direct);
                EXPECT_EQ(direct.turn, tree.turn);
                EXPECT_EQ(direct.updates, tree.updates);
            }
        }
    }
}

// In this format the event line names the type and the payload repeats it, so the cases also cover
// the two disagreeing.
TEST(MessagesStreamReader, SameAsTreePath) {
    // Supplies the stop reason that ends each body; like the start event below, it is not counted
    // as direct.
    const std::string stop =
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n";
    // Opens a tool block at index 1, the index the following arguments delta must carry to reach
    // it.
    const std::string start =
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"f\"}}\n\n";
    // Puts a payload under a fixed event line. "event type says otherwise" relies on this: its
    // payload says message_delta under the name content_block_delta, and 0 is expected.
    auto delta = [](const std::string& data) { return "event: content_block_delta\ndata: " + data + "\n\n"; };
    struct Case {
        const char* name;
        // Mostly built with the lambda above; the two cases about framing spell out their lines
        // because they depart from its layout.
        std::string body;  // the events before the closing one
        // A data line without its space expects 0 here, though the other two formats read one
        // directly. An escaped delta type expects 1, while the escaped type of the Responses table
        // expects 0.
        std::size_t direct;
    } cases[] = {
        {"text", delta(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\u00e9\n\ud83d\ude00"}})"), 1},
        {"empty and absent text", delta(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})") +
                                      delta(R"({"type":"content_block_delta","delta":{"type":"text_delta"}})"), 2},
        {"thinking", delta(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"), 1},
        {"empty thinking", delta(R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":""}})"), 1},
        {"arguments of a started block", start + delta(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":1}"}})"), 1},
        {"arguments without a start", delta(R"({"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":""}})"), 1},
        {"other delta types and members", delta(R"({"type":"content_block_delta","index":null,"x":[1,{"y":null}],"delta":{"type":"signature_delta","signature":"s"}})"), 1},
        {"escaped delta type", delta(R"({"type":"content_block_delta","delta":{"type":"text_delt\u0061","text":"x"}})"), 1},
        {"text of the wrong kind", delta(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":5}})"), 0},
        {"null delta", delta(R"({"type":"content_block_delta","delta":null})"), 0},
        {"delta not an object", delta(R"({"type":"content_block_delta","delta":"x"})"), 0},
        {"event type says otherwise", delta(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"), 0},
        {"negative index", delta(R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}})"), 0},
        {"usage", delta(R"({"type":"content_block_delta","usage":{"output_tokens":1},"delta":{"type":"text_delta","text":"x"}})"), 0},
        {"repeated member", delta(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a","text":"b"}})"), 0},
        {"malformed", delta(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"})"), 0},
        {"data without its space", "event: content_block_delta\ndata:{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n\n", 0},
        {"two data lines", "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\ndata: {}\n\n", 0},
    };
    for (const auto& c : cases) {
        // The closing event follows even a faulty one, so both decoders face the same remaining
        // bytes after a fault.
        std::string body = c.body + stop;
        for (bool bytewise : {false, true}) {
            for (bool sink : {true, false}) {
                SCOPED_TRACE(::testing::Message() << c.name << (bytewise ? " bytewise" : " whole")
                                                  << (sink ? " with updates" : ""));
                Outcome tree = Decode(Access::tree_only(WireProtocol::AnthropicMessages), body, bytewise, sink);
                Outcome direct = Decode(StreamDecoder(WireProtocol::AnthropicMessages), body, bytewise, sink);
                EXPECT_EQ(tree.direct, 0u);
                // The bytewise runs must reach the same count as the whole ones, so an event cut
                // into pieces may not fall back to the tree.
                EXPECT_EQ(direct.direct, c.direct);
                EXPECT_EQ(direct.turn, tree.turn);
                EXPECT_EQ(direct.updates, tree.updates);
            }
        }
    }
}

}  // namespace
}  // namespace kyv::core::model
