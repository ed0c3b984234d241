// Messages wire format: request body, whole answer and stream events.
#include "core/model/formats.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kyv::core::model {

using detail::Rd;

namespace {

// Used on the request side only, where the caller's input can't be put into the wire format.
// Faults in an answer go through detail::record_error instead.
ModelError refuse(std::string text) { return ModelError{ModelErrorKind::InvalidRequest, std::move(text)}; }

constexpr std::string_view kCallIdName = "Claude tool call requires a nonempty id and function name";
constexpr std::string_view kCallArguments = "Claude tool call arguments must be a JSON object";

// Turns one stored call, shaped {"id", "function": {"name", "arguments"}}, into a tool_use block.
// The id and name are checked before the arguments, so a call with both faults reports
// kCallIdName.
ModelResult<Json> tool_use_block(const Json& call) {
    if (!call.is_object() || call.empty()) return std::unexpected(refuse(std::string(kCallIdName)));
    std::string id;
    // An id that is missing or not a string leaves `id` empty, and the shared emptiness check
    // below then refuses it.
    if (auto it = call.find("id"); it != call.end() && it->is_string()) id = it->get<std::string>();
    auto fn = call.find("function");
    if (fn == call.end() || !fn->is_object() || fn->empty()) return std::unexpected(refuse(std::string(kCallIdName)));
    auto name = fn->find("name");
    if (name == fn->end() || !name->is_string()) return std::unexpected(refuse(std::string(kCallIdName)));
    if (id.empty() || name->get_ref<const std::string&>().empty())
        return std::unexpected(refuse(std::string(kCallIdName)));
    auto args = fn->find("arguments");
    if (args == fn->end() || !args->is_string()) return std::unexpected(refuse(std::string(kCallArguments)));
    // The stored arguments are JSON text, while the block's "input" is a JSON value, so the text
    // is parsed here. Text such as "[1]" parses but is still refused, because only an object may
    // be the input.
    auto input = detail::read_value(args->get_ref<const std::string&>());
    if (!input || !input->is_object()) return std::unexpected(refuse(std::string(kCallArguments)));
    return Json{{"type", "tool_use"}, {"id", id}, {"name", *name}, {"input", std::move(*input)}};
}

// A tool's result travels as a user message holding one tool_result block, tied to its call by
// tool_call_id. The content is sent unchanged; it is parsed only to look for the two members
// below.
ModelResult<Json> tool_result_message(const ModelMessage& m) {
    if (m.tool_call_id.empty()) return std::unexpected(refuse("Claude tool result requires tool_call_id"));
    Json block{{"type", "tool_result"}, {"tool_use_id", m.tool_call_id}, {"content", m.content}};
    // Content that doesn't parse, or parses to something other than an object, is ordinary output
    // and skips both checks.
    if (auto v = detail::read_value(m.content); v && v->is_object()) {
        // Guards against pairing a result with another call: tool_call_id "a" with request_id "b"
        // is refused. A request_id that is absent, empty or not a string is let through.
        if (auto rid = v->find("request_id");
            rid != v->end() && rid->is_string() && !rid->get_ref<const std::string&>().empty() &&
            rid->get_ref<const std::string&>() != m.tool_call_id)
            return std::unexpected(refuse("Claude tool result request_id does not match tool_call_id"));
        if (auto st = v->find("status"); st != v->end() && st->is_string() && st->get_ref<const std::string&>() == "error")
            block["is_error"] = true;
    }
    return Json{{"role", "user"}, {"content", Json::array({std::move(block)})}};
}

// A count missing from the record stays 0 and unknown members are skipped. A fault gets the
// member's key added here, and the callers add "usage" around it.
Rd<ClaudeUsage> read_usage(const Json& v) {
    auto obj = detail::record(v, "ClaudeUsage");
    if (!obj) return std::unexpected(obj.error());
    ClaudeUsage u;
    for (const auto& [k, m] : **obj) {
        uint32_t* slot = k == "input_tokens" ? &u.input_tokens : k == "output_tokens" ? &u.output_tokens : nullptr;
        if (!slot) continue;
        auto n = detail::u32(m);
        if (!n) return std::unexpected(std::move(n.error()).at(k));
        *slot = *n;
    }
    return u;
}

// One element of "content", tagged by "type" wherever it stands in the object. The block is read
// whole before its members are looked at, so every fault inside it lies at the block's end.
Rd<void> apply_block(const Json& v, ModelTurn& turn) {
    if (!v.is_object()) return detail::invalid_type(v, "internally tagged enum ResponseContentBlock");
    auto tag = v.find("type");
    if (tag == v.end()) return detail::missing_field("type");
    auto tag_str = detail::string(*tag);
    if (!tag_str) return std::unexpected(tag_str.error());
    // A missing key and a value of the wrong kind give different faults, and the caller passes
    // either on unchanged.
    auto required_string = [&](std::string_view key) -> Rd<std::string> {
        auto it = v.find(key);
        if (it == v.end()) return detail::missing_field(key);
        return detail::string(*it);
    };
    if (*tag_str == "text") {
        auto t = required_string("text");
        if (!t) return std::unexpected(t.error());
        // Text blocks are joined without a separator, so "ab" followed by "cd" gives "abcd".
        turn.text += *t;
    } else if (*tag_str == "thinking") {
        auto t = required_string("thinking");
        if (!t) return std::unexpected(t.error());
        // Assigned rather than appended: with several thinking blocks the last one stands.
        turn.reasoning = std::move(*t);
    } else if (*tag_str == "tool_use") {
        auto id = required_string("id");
        if (!id) return std::unexpected(id.error());
        auto name = required_string("name");
        if (!name) return std::unexpected(name.error());
        auto input = v.find("input");
        if (input == v.end()) return detail::missing_field("input");
        // Here "input" need only be present; its kind isn't checked, unlike the object rule that
        // tool_use_block applies to outgoing calls.
        turn.tool_calls.push_back(ModelToolCall{std::move(*id), std::move(*name), detail::write_sorted(*input)});
    } else {
        // One block of an unknown type fails the whole answer, since parse_messages_response
        // returns on the first fault.
        return std::unexpected(
            detail::Fault{"unknown variant `" + *tag_str + "`, expected one of `text`, `thinking`, `tool_use`"});
    }
    return {};
}

}  // namespace

Json messages_media_block(const ModelImage& image) {
    // An empty mime counts as PNG. With the prefix test below, "image/jpeg" becomes an "image"
    // block and "application/pdf" a "document" block.
    std::string media = image.mime.empty() ? std::string("image/png") : image.mime;
    bool is_image = media.size() >= 6 && media.starts_with("image/");
    return Json{{"type", is_image ? "image" : "document"},
                {"source", Json{{"type", "base64"}, {"media_type", media}, {"data", image.data}}}};
}

// Builds the body in one pass over the messages: system texts are gathered into one string, tool
// results and assistant calls become blocks, and the rest keep their role and content. The first
// refusal ends the build, so no partial body is returned.
ModelResult<Json> build_messages_request(const ModelRequest& request, const MessagesConnection& connection) {
    if (auto err = validate_model_request(request)) return std::unexpected(*err);
    const auto& msgs = request.messages;
    // The request's images belong to the last user message, so its index is found before the pass.
    // The loop tests and then decrements: three messages are visited as 2, 1, 0, and an empty list
    // is never entered.
    std::optional<std::size_t> last_user;
    for (std::size_t i = msgs.size(); i-- > 0;) {
        if (msgs[i].role == "user") {
            last_user = i;
            break;
        }
    }
    Json messages = Json::array();
    std::optional<std::string> system = request.system;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        const auto& m = msgs[i];
        if (m.role == "system") {
            // System messages add to request.system in order, with a blank line between: "A" there
            // and a message "B" give "A\n\nB".
            if (system) {
                *system += "\n\n";
                *system += m.content;
            } else {
                system = m.content;
            }
            continue;
        }
        if (m.role == "tool") {
            auto msg = tool_result_message(m);
            if (!msg) return std::unexpected(msg.error());
            messages.push_back(std::move(*msg));
            continue;
        }
        if (m.role == "assistant") {
            // Assistant content that read_tool_call_content doesn't recognise as calls falls
            // through and is sent as plain content at the end of the loop.
            if (auto calls = read_tool_call_content(m.content)) {
                Json blocks = Json::array();
                // A call turn without text gets only its tool_use blocks, not an empty text block.
                if (calls->text.is_string()) blocks.push_back(Json{{"type", "text"}, {"text", calls->text}});
                for (const auto& call : calls->tool_calls) {
                    auto block = tool_use_block(call);
                    if (!block) return std::unexpected(block.error());
                    blocks.push_back(std::move(*block));
                }
                messages.push_back(Json{{"role", "assistant"}, {"content", std::move(blocks)}});
                continue;
            }
        }
        // With no user message `last_user` is empty and equals no index, so the images wait for
        // the step after the loop.
        if (last_user == i && !request.images.empty()) {
            Json blocks = Json::array({Json{{"type", "text"}, {"text", m.content}}});
            for (const auto& img : request.images) blocks.push_back(messages_media_block(img));
            messages.push_back(Json{{"role", "user"}, {"content", std::move(blocks)}});
            continue;
        }
        messages.push_back(Json{{"role", m.role}, {"content", m.content}});
    }
    // Without a user message to carry them, the images go into a user message of their own at the
    // end.
    if (!last_user && !request.images.empty()) {
        Json blocks = Json::array();
        for (const auto& img : request.images) blocks.push_back(messages_media_block(img));
        messages.push_back(Json{{"role", "user"}, {"content", std::move(blocks)}});
    }
    // Must follow the image step: a request with only system messages but with images has a
    // message by now and passes, while the same request without images is refused.
    if (messages.empty()) return std::unexpected(refuse("Claude requires at least one non-system message"));

    Json body = Json::object();
    body["max_tokens"] = connection.max_tokens;
    body["messages"] = std::move(messages);
    body["model"] = connection.model;
    if (system) body["system"] = *system;
    if (!request.tools.empty()) {
        Json tools = Json::array();
        for (const auto& t : request.tools) {
            Json entry{{"name", t.name}};
            if (!t.description.empty()) entry["description"] = t.description;
            // Every tool entry gets an input_schema; null parameters become the bare {"type":
            // "object"}.
            entry["input_schema"] = t.parameters.is_null() ? Json{{"type", "object"}} : t.parameters;
            tools.push_back(std::move(entry));
        }
        body["tools"] = std::move(tools);
    }
    return body;
}

// Fills one ModelTurn from the answer's members, with apply_block adding each content block in
// array order. Absent or null content or usage is no fault and leaves that part of the turn at its
// default.
ModelResult<ModelTurn> parse_messages_response(std::string_view body) {
    auto v = detail::read_answer(body, "ClaudeResponse");
    if (!v) return std::unexpected(v.error());
    // The values of "id" and "type" are checked to be strings and then dropped; only their
    // presence is remembered for the test after the loop.
    bool has_id = false, has_type = false;
    ModelTurn turn;
    for (const auto& [k, m] : v->get_ref<const Json::object_t&>()) {
        Rd<void> r;
        if (k == "id" || k == "type") {
            auto s = detail::string(m);
            if (!s) return std::unexpected(detail::record_error(body, std::move(s.error()).at(k)));
            (k == "id" ? has_id : has_type) = true;
        } else if (k == "content" && !m.is_null()) {
            auto arr = detail::sequence(m);
            if (!arr) return std::unexpected(detail::record_error(body, std::move(arr.error()).at(k)));
            for (std::size_t i = 0; i < (*arr)->size(); ++i) {
                const Json& block = (**arr)[i];
                if (auto b = apply_block(block, turn); !b) {
                    // Only the description is kept from the block's fault, and the path is rebuilt
                    // from the inside out: first the index, then "content". The last flag is set
                    // only when the block wasn't an object at all.
                    detail::Fault f{std::move(b.error().description), {}, !block.is_object()};
                    return std::unexpected(detail::record_error(body, std::move(f).at(i).at(k)));
                }
            }
        } else if (k == "usage" && !m.is_null()) {
            auto u = read_usage(m);
            if (!u) return std::unexpected(detail::record_error(body, std::move(u.error()).at(k)));
            // The usage record read here has no total, so it is summed: 12 in and 30 out give 42.
            turn.usage = ModelUsage{u->input_tokens, u->output_tokens, u->input_tokens + u->output_tokens};
        }
    }
    if (!has_id) return std::unexpected(detail::record_error(body, detail::missing_field("id").error()));
    if (!has_type) return std::unexpected(detail::record_error(body, detail::missing_field("type").error()));
    return turn;
}

// Reads any event into one loose record. The content_block, message and delta trees are copied
// uninterpreted, and a missing "type" leaves an empty string rather than a fault.
Rd<StreamEvent> read_stream_event(const Json& v) {
    auto obj = detail::record(v, "StreamEvent");
    if (!obj) return std::unexpected(obj.error());
    StreamEvent ev;
    for (const auto& [k, m] : **obj) {
        if (k == "type") {
            auto s = detail::string(m);
            if (!s) return std::unexpected(std::move(s.error()).at(k));
            ev.type = std::move(*s);
        } else if (m.is_null()) {
            // Null counts as absent for every member but "type", which is tested first so that a
            // null there reaches detail::string.
            continue;
        } else if (k == "index") {
            auto n = detail::u32(m);
            if (!n) return std::unexpected(std::move(n.error()).at(k));
            ev.index = *n;
        } else if (k == "content_block") {
            ev.content_block = m;
        } else if (k == "message") {
            ev.message = m;
        } else if (k == "delta") {
            ev.delta = m;
        } else if (k == "usage") {
            auto u = read_usage(m);
            if (!u) return std::unexpected(std::move(u.error()).at(k));
            ev.usage = *u;
        }
    }
    return ev;
}

bool scan_stream_text_delta(std::string_view text, StreamDeltaEventView& out) {
    // Clears what an earlier event left in `out`. After a false return it may be partly filled and
    // mustn't be used.
    out = StreamDeltaEventView{};
    bool typed = false, delta = false;
    detail::EventCursor c(text);
    bool read = c.object([&](std::string_view k) {
        if (k == "type") {
            detail::TextSpan type;
            // The raw text is compared without unescaping, so a type spelled with escapes is
            // turned down here and left to the records.
            typed = c.text(type) && !type.escaped && type.raw == "content_block_delta";
            return typed || c.fail();
        }
        // A null member is stepped over as if absent: a null index leaves has_index false, and a
        // null delta leaves `delta` false, so the scan returns false.
        if (c.peek() == 'n') return c.null() || c.fail();
        if (k == "index") {
            out.has_index = true;
            return c.u32(out.index);
        }
        if (k == "delta") {
            delta = true;
            // The inner object is read with the same cursor, in place. Its "type" goes to
            // out.type, while the event's own type is only checked.
            return c.object([&](std::string_view d) {
                detail::TextSpan* slot = d == "type"           ? &out.type
                                         : d == "text"         ? &out.text
                                         : d == "thinking"     ? &out.thinking
                                         : d == "partial_json" ? &out.partial_json
                                                               : nullptr;
                // Only strings are taken; a member of another kind goes through the records.
                if (slot == nullptr) return c.skip();
                return c.text(*slot);
            });
        }
        // The usage is a record of its own, read by the records' path.
        if (k == "usage") return c.fail();
        return c.skip();
    });
    // Both flags are needed because an object lacking "type" or "delta" can still read through
    // cleanly; at_end turns down text that follows the object.
    return read && typed && delta && c.at_end();
}

}  // namespace kyv::core::model
