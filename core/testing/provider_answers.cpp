/*
 * Turns one scripted turn into the body a model provider would send, either as a single JSON
 * document or as a stream of server-sent events. ProviderBody picks the builder by protocol, and
 * each builder prepares the shared pieces first, returns early in JSON mode and otherwise strings
 * events together through Event. The same text, calls and usage therefore come out in both modes.
 * Usage is written only when the script has it, and its totals are copied, not computed.
 */
#include "core/testing/provider_answers.h"

#include "common/json.h"

namespace kyv::core::testing {
namespace {

using model::ResponseMode;
using model::WireProtocol;

// A server-sent event; named after its "type" when it has one.
std::string Event(const Json& data) {
    std::string out;
    // The event line must precede the data, and the blank line ends the event.
    // {"type":"message_stop"} gets "event: message_stop" first, while chat chunks have no "type"
    // and consist of a data line alone.
    if (const Json* type = json::Member(data, "type")) out = "event: " + type->get<std::string>() + "\n";
    return out + "data: " + json::Write(data) + "\n\n";
}

// Only the messages format needs this, as it carries arguments as an object; the other two pass
// the text through unchanged. Text that does not parse becomes {}.
Json Args(const model::ModelToolCall& c) { return json::Parse(c.arguments).value_or(Json::object()); }

std::string Chat(ResponseMode mode, const ScriptedTurn& t) {
    // The finish reason follows from the calls alone, so a turn with both text and calls still
    // ends with "tool_calls".
    const char* finish = t.calls.empty() ? "stop" : "tool_calls";
    Json calls = Json::array();
    for (std::size_t i = 0; i < t.calls.size(); ++i)
        calls.push_back(Json{{"index", i}, {"id", t.calls[i].id}, {"type", "function"},
                             {"function", {{"name", t.calls[i].name}, {"arguments", t.calls[i].arguments}}}});
    Json usage;
    if (t.usage)
        usage = Json{{"prompt_tokens", t.usage->prompt_tokens}, {"completion_tokens", t.usage->completion_tokens},
                     {"total_tokens", t.usage->total_tokens}};
    if (mode == ResponseMode::Json) {
        Json message{{"role", "assistant"}, {"content", t.text}};
        if (!t.calls.empty()) message["tool_calls"] = calls;
        Json body{{"id", "x"}, {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", finish}}})}};
        if (t.usage) body["usage"] = usage;
        return json::Write(body);
    }
    std::string out = Event(Json{{"choices", Json::array({Json{{"delta", {{"content", t.text}}}}})}});
    // All calls go out complete in one chunk, told apart by their index; arguments are not split
    // over several chunks.
    if (!t.calls.empty()) out += Event(Json{{"choices", Json::array({Json{{"delta", {{"tool_calls", calls}}}}})}});
    // The finish reason has a chunk of its own with an empty delta, after all content.
    out += Event(Json{{"choices", Json::array({Json{{"delta", Json::object()}, {"finish_reason", finish}}})}});
    // Usage comes last, in a chunk whose list of choices is empty, so a reader must not assume a
    // first choice exists.
    if (t.usage) out += Event(Json{{"choices", Json::array()}, {"usage", usage}});
    return out + "data: [DONE]\n\n";
}

std::string Responses(ResponseMode mode, const ScriptedTurn& t) {
    Json output = Json::array();
    // The message is always output[0], even with empty text, and the streaming loop below counts
    // on that.
    output.push_back(Json{{"type", "message"}, {"role", "assistant"},
                          {"content", Json::array({Json{{"type", "output_text"}, {"text", t.text}}})}});
    // Each call has two ids: "id" is made up from its position, such as "fc_0", while "call_id" is
    // the scripted one.
    for (std::size_t i = 0; i < t.calls.size(); ++i)
        output.push_back(Json{{"type", "function_call"}, {"id", "fc_" + std::to_string(i)}, {"call_id", t.calls[i].id},
                              {"name", t.calls[i].name}, {"arguments", t.calls[i].arguments}});
    Json usage;
    if (t.usage)
        usage = Json{{"input_tokens", t.usage->prompt_tokens}, {"output_tokens", t.usage->completion_tokens},
                     {"total_tokens", t.usage->total_tokens}};
    if (mode == ResponseMode::Json) {
        Json body{{"id", "r"}, {"status", "completed"}, {"output", output}};
        if (t.usage) body["usage"] = usage;
        return json::Write(body);
    }
    std::string out = Event(Json{{"type", "response.output_text.delta"}, {"delta", t.text}});
    // Starts at 1 to skip the message, whose text has already gone out as a delta. With two calls,
    // output has three entries and items 1 and 2 are sent.
    for (std::size_t i = 1; i < output.size(); ++i)
        out += Event(Json{{"type", "response.output_item.done"}, {"item", output[i]}});
    // The closing response holds only status and usage, so a reader has to gather text and calls
    // from the earlier events.
    Json response{{"status", "completed"}};
    if (t.usage) response["usage"] = usage;
    return out + Event(Json{{"type", "response.completed"}, {"response", response}});
}

std::string Messages(ResponseMode mode, const ScriptedTurn& t) {
    const char* stop = t.calls.empty() ? "end_turn" : "tool_use";
    Json content = Json::array({Json{{"type", "text"}, {"text", t.text}}});
    for (const auto& c : t.calls)
        content.push_back(Json{{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", Args(c)}});
    // The zeros are placeholders that are never written, since each use below checks t.usage
    // again.
    uint32_t in = t.usage ? t.usage->prompt_tokens : 0, out_tokens = t.usage ? t.usage->completion_tokens : 0;
    if (mode == ResponseMode::Json) {
        Json body{{"id", "m"}, {"type", "message"}, {"role", "assistant"}, {"content", content}, {"stop_reason", stop}};
        if (t.usage) body["usage"] = Json{{"input_tokens", in}, {"output_tokens", out_tokens}};
        return json::Write(body);
    }
    Json start{{"type", "message_start"}, {"message", {{"id", "m"}}}};
    // Usage is split over the stream: with 7 prompt and 3 completion tokens, message_start reports
    // 7 and 0, and message_delta later reports 3.
    if (t.usage) start["message"]["usage"] = Json{{"input_tokens", in}, {"output_tokens", 0}};
    std::string out = Event(start);
    out += Event(Json{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    out += Event(Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", t.text}}}});
    for (std::size_t i = 0; i < t.calls.size(); ++i) {
        const auto& c = t.calls[i];
        // Block 0 is the text, so call i becomes block i + 1. Its input starts as an empty object,
        // and the delta that follows brings the full arguments as JSON text.
        out += Event(Json{{"type", "content_block_start"}, {"index", i + 1},
                          {"content_block", {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", Json::object()}}}});
        out += Event(Json{{"type", "content_block_delta"}, {"index", i + 1},
                          {"delta", {{"type", "input_json_delta"}, {"partial_json", json::Write(Args(c))}}}});
    }
    Json delta{{"type", "message_delta"}, {"delta", {{"stop_reason", stop}}}};
    if (t.usage) delta["usage"] = Json{{"output_tokens", out_tokens}};
    return out + Event(delta) + Event(Json{{"type", "message_stop"}});
}

}  // namespace

std::string ProviderBody(WireProtocol protocol, ResponseMode mode, const ScriptedTurn& turn) {
    // Without a default case, compilers can warn when a protocol is added but not handled; a value
    // outside the enumerators gives an empty body.
    switch (protocol) {
        case WireProtocol::OpenAIChat: return Chat(mode, turn);
        case WireProtocol::OpenAIResponses: return Responses(mode, turn);
        case WireProtocol::AnthropicMessages: return Messages(mode, turn);
    }
    return {};
}

}  // namespace kyv::core::testing
