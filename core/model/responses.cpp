// Responses wire format: request body, whole answer and stream events.
#include "core/model/formats.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kyv::core::model {

using detail::Rd;

namespace {

// `data` must already be base64, as it is appended unchanged. Mime "image/jpeg" with data "AAAA"
// gives "data:image/jpeg;base64,AAAA"; an empty mime is sent as PNG.
std::string data_url(const ModelImage& image) {
    return "data:" + (image.mime.empty() ? std::string("image/png") : image.mime) + ";base64," + image.data;
}

Json message_item(std::string_view role, Json parts) {
    return Json{{"type", "message"}, {"role", role}, {"content", std::move(parts)}};
}

Json input_text(const std::string& text) { return Json{{"type", "input_text"}, {"text", text}}; }

// Nullptr covers a non-object, an absent member and a member that is not a string. The pointer
// leads into `obj`, so callers copy the string while `obj` is alive.
const std::string* string_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Turns one stored tool call into an input item without ever failing. Missing pieces become empty
// strings and missing arguments become "{}", so `{"id":"c1","function":{"name":"f"}}` gives
// call_id "c1", name "f" and arguments "{}". Arguments stored as an object instead of a string
// also become "{}".
Json function_call_item(const Json& call) {
    std::string call_id, name, arguments = "{}";
    if (auto id = string_member(call, "id")) call_id = *id;
    if (call.is_object()) {
        auto fn = call.find("function");
        if (fn != call.end() && fn->is_object()) {
            if (auto n = string_member(*fn, "name")) name = *n;
            if (auto a = string_member(*fn, "arguments")) arguments = *a;
        }
    }
    return Json{{"type", "function_call"}, {"call_id", call_id}, {"name", name}, {"arguments", arguments}};
}

// Reads just the two counts and skips other members. An absent count keeps its default, but a null
// one is refused by u32.
Rd<ModelUsage> read_usage(const Json& v) {
    auto obj = detail::record(v, "ResponsesUsage");
    if (!obj) return std::unexpected(obj.error());
    ModelUsage u;
    for (const auto& [k, m] : **obj) {
        uint32_t* slot = k == "input_tokens" ? &u.prompt_tokens : k == "output_tokens" ? &u.completion_tokens : nullptr;
        if (!slot) continue;
        auto n = detail::u32(m);
        if (!n) return std::unexpected(std::move(n.error()).at(k));
        *slot = *n;
    }
    // A total sent by the provider is not used. Counts of 4294967295 and 2 give 1.
    u.total_tokens = u.prompt_tokens + u.completion_tokens;  // wraps like the provider's u32
    return u;
}

struct ContentPart {
    std::string type, text;
};

// One bad part fails the whole list, and its index goes into the fault's path. A part without
// `text` is kept with an empty text, which the parser later passes over.
Rd<std::vector<ContentPart>> read_parts(const Json& v) {
    auto arr = detail::sequence(v);
    if (!arr) return std::unexpected(arr.error());
    std::vector<ContentPart> out;
    for (std::size_t i = 0; i < (*arr)->size(); ++i) {
        ContentPart p;
        auto r = detail::read_text_members((**arr)[i], "ResponsesContentPart", {{"type", &p.type}, {"text", &p.text}});
        if (!r) return std::unexpected(std::move(r.error()).at(i));
        out.push_back(std::move(p));
    }
    return out;
}

struct OutputItem {
    std::string type, call_id, name, arguments;
    std::vector<ContentPart> content, summary;
};

// One record serves all kinds of output item; fields that a kind does not have stay empty, and
// parse_responses_object picks by `type`.
Rd<OutputItem> read_output_item(const Json& v) {
    OutputItem it;
    auto r = detail::read_text_members(
        v, "ResponsesOutputItem",
        {{"type", &it.type}, {"call_id", &it.call_id}, {"name", &it.name}, {"arguments", &it.arguments}});
    if (!r) return std::unexpected(r.error());
    // read_text_members has already established that `v` is an object. Null is not the same as
    // absent here: `"content": null` is refused by sequence.
    for (auto* key : {"content", "summary"}) {
        auto m = v.find(key);
        if (m == v.end()) continue;
        auto parts = read_parts(*m);
        if (!parts) return std::unexpected(std::move(parts.error()).at(key));
        (key == std::string_view("content") ? it.content : it.summary) = std::move(*parts);
    }
    return it;
}

Rd<StreamErrorRecord> read_stream_error(const Json& v) {
    StreamErrorRecord out;
    auto r = detail::read_text_members(v, "StreamError", {{"message", nullptr, &out.message}});
    if (!r) return std::unexpected(r.error());
    return out;
}

// Serves both the added and the done event of an item. Absent members stay empty, while a null one
// is a fault.
Rd<StreamItem> read_stream_item(const Json& v) {
    StreamItem it;
    auto r = detail::read_text_members(v, "StreamItem",
                                       {{"type", &it.type},
                                        {"id", &it.id},
                                        {"call_id", &it.call_id},
                                        {"name", &it.name},
                                        {"arguments", &it.arguments}});
    if (!r) return std::unexpected(r.error());
    return it;
}

Rd<StreamResponse> read_stream_response(const Json& v) {
    auto obj = detail::record(v, "StreamResponse");
    if (!obj) return std::unexpected(obj.error());
    StreamResponse out;
    for (const auto& [k, m] : **obj) {
        // Skipped before any type check, so a null usage, error or incomplete_details reads as if
        // it were not there.
        if (m.is_null()) continue;
        if (k == "usage") {
            auto u = read_usage(m);
            if (!u) return std::unexpected(std::move(u.error()).at(k));
            out.usage = *u;
        } else if (k == "error") {
            auto e = read_stream_error(m);
            if (!e) return std::unexpected(std::move(e.error()).at(k));
            out.error = std::move(*e);
        } else if (k == "incomplete_details") {
            std::optional<std::string> reason;
            auto d = detail::read_text_members(m, "StreamIncompleteDetails", {{"reason", nullptr, &reason}});
            if (!d) return std::unexpected(std::move(d.error()).at(k));
            // This optional has two levels: the outer one is set once the details record was seen,
            // the inner one only if that record holds a reason. Readers must test both before
            // using the text.
            out.incomplete_reason = std::move(reason);
        }
    }
    return out;
}

ModelError stream_error(ModelErrorKind kind, std::string text) { return ModelError{kind, std::move(text)}; }

}  // namespace

// Builds the body without sending it. Input items keep the order of the messages, but one
// assistant message can become several items.
ModelResult<Json> build_responses_request(const ModelRequest& request, const ResponsesConnection& connection) {
    if (auto err = validate_model_request(request)) return std::unexpected(*err);
    Json input = Json::array();
    for (const auto& m : request.messages) {
        if (m.role == "tool") {
            std::string call_id;
            // The call id is taken from `request_id` inside the tool's answer, while the answer
            // itself is sent whole. Content `{"request_id":"c1","ok":true}` gives call_id "c1" and
            // that same text as output. Content that is not JSON, or has no such string, gives an
            // empty call_id.
            if (auto v = detail::read_value(m.content)) {
                if (auto id = string_member(*v, "request_id")) call_id = *id;
            }
            input.push_back(Json{{"type", "function_call_output"}, {"call_id", call_id}, {"output", m.content}});
        } else if (m.role == "assistant") {
            if (auto calls = read_tool_call_content(m.content)) {
                // Text that came with the calls goes ahead of them as its own message; without
                // text there is no message item, just the calls.
                if (calls->text.is_string())
                    input.push_back(
                        message_item("assistant", Json::array({Json{{"type", "output_text"}, {"text", calls->text}}})));
                for (const auto& call : calls->tool_calls) input.push_back(function_call_item(call));
            } else {
                input.push_back(
                    message_item("assistant", Json::array({Json{{"type", "output_text"}, {"text", m.content}}})));
            }
        } else if (m.role == "user" && !request.images.empty()) {
            // Images belong to the request and not to a message, so each user message carries them
            // all, after its text.
            Json parts = Json::array({input_text(m.content)});
            for (const auto& img : request.images)
                parts.push_back(Json{{"type", "input_image"}, {"image_url", data_url(img)}});
            input.push_back(message_item("user", std::move(parts)));
        } else {
            // Takes the remaining roles, and user messages when there are no images. The role is
            // passed on as it stands.
            input.push_back(message_item(m.role, Json::array({input_text(m.content)})));
        }
    }
    Json body = Json::object();
    body["input"] = std::move(input);
    // The system text travels beside the input, not as an item in it.
    if (request.system) body["instructions"] = *request.system;
    body["model"] = connection.model;
    body["store"] = false;
    if (!request.tools.empty()) {
        Json tools = Json::array();
        for (const auto& t : request.tools) {
            Json entry{{"type", "function"}, {"name", t.name}, {"strict", false}};
            if (!t.description.empty()) entry["description"] = t.description;
            // A tool without parameters still gets a schema: an object with no properties.
            entry["parameters"] =
                t.parameters.is_null() ? Json{{"type", "object"}, {"properties", Json::object()}} : t.parameters;
            tools.push_back(std::move(entry));
        }
        body["tools"] = std::move(tools);
    }
    return body;
}

// Works in two passes: first every item is read and checked, then the turn is put together, so a
// fault in a late item never leaves a partial turn. A body without `output` gives a turn without
// text or calls, but `"output": null` is a fault.
ModelResult<ModelTurn> parse_responses_object(std::string_view body) {
    auto v = detail::read_answer(body, "ResponsesObject");
    if (!v) return std::unexpected(v.error());
    std::vector<OutputItem> output;
    std::optional<ModelUsage> usage;
    for (const auto& [k, m] : v->get_ref<const Json::object_t&>()) {
        if (k == "output") {
            auto arr = detail::sequence(m);
            if (!arr) return std::unexpected(detail::record_error(body, std::move(arr.error()).at(k)));
            for (std::size_t i = 0; i < (*arr)->size(); ++i) {
                auto item = read_output_item((**arr)[i]);
                // Each at() puts its step in front, so the inner step is added first. A bad text
                // in part 0 of item 2 ends up with the path output, 2, content, 0, text.
                if (!item) return std::unexpected(detail::record_error(body, std::move(item.error()).at(i).at(k)));
                output.push_back(std::move(*item));
            }
        } else if (k == "usage" && !m.is_null()) {
            auto u = read_usage(m);
            if (!u) return std::unexpected(detail::record_error(body, std::move(u.error()).at(k)));
            usage = *u;
        }
    }
    ModelTurn turn;
    std::string reasoning;
    bool any_reasoning = false;
    for (auto& item : output) {
        if (item.type == "message") {
            for (const auto& p : item.content) {
                // A part without a type counts as output text; parts of other types are left out.
                // Texts are joined with nothing between them.
                if ((p.type == "output_text" || p.type.empty()) && !p.text.empty()) turn.text += p.text;
            }
        } else if (item.type == "reasoning") {
            for (const auto& p : item.summary) {
                if (p.text.empty()) continue;
                // The newline goes between non-empty summaries, also across reasoning items: "a",
                // "" and "b" give "a", a newline and "b".
                if (any_reasoning) reasoning.push_back('\n');
                reasoning += p.text;
                any_reasoning = true;
            }
        } else if (item.type == "function_call") {
            turn.tool_calls.push_back(
                ModelToolCall{std::move(item.call_id), std::move(item.name), std::move(item.arguments)});
        }
    }
    // Left unset when no summary had text, so callers can tell no reasoning from some.
    if (any_reasoning) turn.reasoning = std::move(reasoning);
    turn.usage = usage;
    return turn;
}

Rd<StreamEnvelope> read_stream_envelope(const Json& v) {
    StreamEnvelope env;
    bool has_type = false;
    auto texts = detail::read_text_members(v, "StreamEnvelope",
                                           {{"type", &env.type, nullptr, &has_type},
                                            {"delta", nullptr, &env.delta},
                                            {"item_id", nullptr, &env.item_id},
                                            {"call_id", nullptr, &env.call_id}});
    if (!texts) return std::unexpected(texts.error());
    // The records inside count as absent when null.
    auto nested = [&](std::string_view key, auto read, auto& out) -> Rd<void> {
        auto m = v.find(key);
        if (m == v.end() || m->is_null()) return {};
        auto r = read(*m);
        if (!r) return std::unexpected(std::move(r.error()).at(key));
        out = std::move(*r);
        return {};
    };
    // The order of these three calls decides which fault is reported when several records are bad.
    if (auto r = nested("item", read_stream_item, env.item); !r) return std::unexpected(r.error());
    if (auto r = nested("response", read_stream_response, env.response); !r) return std::unexpected(r.error());
    if (auto r = nested("error", read_stream_error, env.error); !r) return std::unexpected(r.error());
    // Checked last, so a fault in another member is reported ahead of a missing type. An empty
    // type string passes and is later ignored as an unknown event.
    if (!has_type) return detail::missing_field("type");
    return env;
}

// The event's own call id wins over the one remembered for its item. An empty result means the
// call is not known, and the arguments delta is then dropped.
std::string resolve_stream_call_id(const CallIdsByItem& ids, const StreamEnvelope& envelope) {
    if (envelope.call_id && !envelope.call_id->empty()) return *envelope.call_id;
    if (envelope.item_id) {
        if (auto it = ids.find(*envelope.item_id); it != ids.end()) return it->second;
    }
    return {};
}

// `text` must be what `payload` was parsed from, because faults are positioned in it. `ids` links
// events to each other, so the caller has to pass the same map for the whole of one stream. An
// empty optional means the event gives nothing to pass on, which is not an error.
ModelResult<std::optional<StreamUpdate>> decode_responses_envelope(CallIdsByItem& ids, std::string_view text,
                                                                   const Json& payload) {
    auto read = read_stream_envelope(payload);
    if (!read) return std::unexpected(detail::record_error(text, read.error()));
    StreamEnvelope& env = *read;
    // A reference into `env`; it stays good because the branches below move out other members but
    // never the type.
    const std::string& type = env.type;
    using Out = std::optional<StreamUpdate>;

    if (type == "response.output_text.delta") {
        // Empty deltas give no update, so a consumer never gets a TextDelta without text.
        if (env.delta && !env.delta->empty()) return Out(TextDelta{std::move(*env.delta)});
        return Out();
    }
    if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
        if (env.delta && !env.delta->empty()) return Out(ReasoningDelta{std::move(*env.delta)});
        return Out();
    }
    if (type == "response.output_item.added") {
        if (!env.item || env.item->type != "function_call") return Out();
        StreamItem& item = *env.item;
        // The item's own id stands in when it has no call id.
        std::string call_id = item.call_id.empty() ? item.id : item.call_id;
        // Later argument deltas may name just the item, so the link is kept here. An item with id
        // "fc_1" and call_id "call_9" stores fc_1 to call_9, and a delta with only item_id "fc_1"
        // then resolves to "call_9".
        if (!item.id.empty() && !call_id.empty() && item.id != call_id) ids[item.id] = call_id;
        if (!call_id.empty() && !item.name.empty()) return Out(ToolCallStarted{std::move(call_id), std::move(item.name)});
        return Out();
    }
    if (type == "response.function_call_arguments.delta") {
        std::string call_id = resolve_stream_call_id(ids, env);
        // A delta is passed on only when both its call and some text are known.
        if (!call_id.empty() && env.delta && !env.delta->empty())
            return Out(ToolArgumentsDelta{std::move(call_id), std::move(*env.delta)});
        return Out();
    }
    if (type == "response.output_item.done") {
        if (!env.item || env.item->type != "function_call") return Out();
        StreamItem& item = *env.item;
        std::string call_id = item.call_id.empty() ? item.id : item.call_id;
        // The call id comes from the item itself, so this works without an earlier added event.
        // Empty arguments do not hold the update back, but a missing name does.
        if (!call_id.empty() && !item.name.empty())
            return Out(ToolCallFinished{std::move(call_id), std::move(item.name), std::move(item.arguments)});
        return Out();
    }
    if (type == "response.completed") {
        Completed done;
        // Completion is reported even without usage; `done.usage` then keeps its default.
        if (env.response && env.response->usage) done.usage = env.response->usage;
        return Out(std::move(done));
    }
    if (type == "response.failed") {
        // This local hides the `text` parameter. That does no harm to positions, as the message is
        // not tied to a place in the event.
        std::string text = "response failed: ";
        if (env.response && env.response->error && env.response->error->message)
            text += *env.response->error->message;
        else
            text += "responses stream failed";
        return std::unexpected(stream_error(ModelErrorKind::InvalidResponse, std::move(text)));
    }
    if (type == "response.incomplete") {
        std::string text = "response incomplete: ";
        // Both levels of the optional are tested. A reason "max_output_tokens" gives "response
        // incomplete: max_output_tokens"; without one the message ends in "unknown".
        if (env.response && env.response->incomplete_reason && *env.response->incomplete_reason)
            text += **env.response->incomplete_reason;
        else
            text += "unknown";
        return std::unexpected(stream_error(ModelErrorKind::InvalidResponse, std::move(text)));
    }
    if (type == "error") {
        std::string text = env.error && env.error->message ? *env.error->message : "responses stream error";
        // Unlike a failed or incomplete response, an error event is reported as InvalidRequest,
        // and its message gets no prefix.
        return std::unexpected(stream_error(ModelErrorKind::InvalidRequest, std::move(text)));
    }
    // Event types not handled above are ignored, so an unfamiliar one does not end the stream.
    return Out();
}

// Reads the flat members without building a tree. False means only that this path cannot decide,
// not that the event is bad, and `out` may then be partly filled. The spans in `out` point into
// `text`, which must outlive them.
bool scan_stream_envelope(std::string_view text, StreamEnvelopeView& out) {
    out = StreamEnvelopeView{};
    bool has_type = false;
    detail::EventCursor c(text);
    bool read = c.object([&](std::string_view k) {
        // The flag is set inside the condition, before the string is read; a type that is not a
        // string still fails through text().
        if (k == "type") return (has_type = true) && c.text(out.type);
        if (k == "delta") return c.optional_text(out.delta, out.has_delta);
        if (k == "item_id") return c.optional_text(out.item_id, out.has_item_id);
        if (k == "call_id") return c.optional_text(out.call_id, out.has_call_id);
        // The nested records take the records' path.
        if (k == "item" || k == "response" || k == "error") return c.null() || c.fail();
        // Other members are still checked for syntax, within the cursor's limits on nesting,
        // members and numbers.
        return c.skip();
    });
    // fail() moves the cursor to the end, so at_end() alone would also hold after a failure;
    // `read` has to be tested with it. at_end() refuses anything but white space after the object.
    return read && has_type && c.at_end();
}

ModelResult<std::optional<StreamUpdate>> decode_responses_event(CallIdsByItem& ids, std::string_view payload) {
    // Neither is JSON, so both must be caught before the strict reader would turn them into
    // errors.
    if (payload.empty() || payload == "[DONE]") return std::optional<StreamUpdate>();
    auto v = detail::read_strict(payload);
    if (!v) return std::unexpected(detail::invalid_response(describe_json_error(v.error())));
    return decode_responses_envelope(ids, payload, *v);
}

}  // namespace kyv::core::model
