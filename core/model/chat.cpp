// Chat-completions wire format: request body, whole answer and stream records.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/unicode.h"
#include "core/model/formats.h"

namespace kyv::core::model {

using detail::Rd;

namespace {

Json text_part(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

// The comparison is case-sensitive: "Image/PNG" is not taken for an image and would be sent as a
// file part.
bool is_image_type(std::string_view media) { return media.size() >= 6 && media.starts_with("image/"); }

// ---- Answer records ----

// Helpers that read one member the way the records declare it.
template <class T, class F>
Rd<void> optional_member(const Json& v, std::optional<T>& out, F&& read) {
    // A null leaves out as it was, so for the caller it reads the same as an absent member.
    if (v.is_null()) return {};
    auto r = read(v);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
}

// The three counts are collected as optionals so that a count of 0 can be told from a missing one.
// Members with other names are passed over.
Rd<UsageDto> read_usage(const Json& v) {
    auto obj = detail::record(v, "UsageDto");
    if (!obj) return std::unexpected(obj.error());
    std::optional<uint32_t> p, c, t;
    for (const auto& [k, m] : **obj) {
        std::optional<uint32_t>* slot = k == "prompt_tokens"       ? &p
                                        : k == "completion_tokens" ? &c
                                        : k == "total_tokens"      ? &t
                                                                   : nullptr;
        if (!slot) continue;
        auto n = detail::u32(m);
        // at(k) adds the member name to the error on its way out. Each enclosing reader adds its
        // own name or index, so the final error tells where in the answer the bad value sits.
        if (!n) return std::unexpected(std::move(n.error()).at(k));
        *slot = *n;
    }
    // Checked only after the loop, so a bad value is reported ahead of a missing one. With several
    // missing, the first in this order is named.
    if (!p) return detail::missing_field("prompt_tokens");
    if (!c) return detail::missing_field("completion_tokens");
    if (!t) return detail::missing_field("total_tokens");
    return UsageDto{*p, *c, *t};
}

ModelUsage to_usage(const UsageDto& u) { return ModelUsage{u.prompt_tokens, u.completion_tokens, u.total_tokens}; }

// Reads an array element by element and stops at the first bad one, adding its index to the error.
// The callers deal with a null list themselves before they come here.
template <class T, class F>
Rd<std::vector<T>> read_list(const Json& v, F&& read) {
    auto arr = detail::sequence(v);
    if (!arr) return std::unexpected(arr.error());
    std::vector<T> out;
    out.reserve((*arr)->size());
    for (std::size_t i = 0; i < (*arr)->size(); ++i) {
        auto r = read((**arr)[i]);
        if (!r) return std::unexpected(std::move(r.error()).at(i));
        out.push_back(std::move(*r));
    }
    return out;
}

struct ToolCallResultDto {
    std::string id, name, arguments;
};

// In a whole answer a call must be complete: id, function, name and arguments are all required.
// The stream's fragments, read by read_stream_tool_call, need only an index.
Rd<ToolCallResultDto> read_tool_call_result(const Json& v) {
    ToolCallResultDto out;
    // The type is read into a local and dropped; it has no place in the record and is not
    // required.
    std::string type;
    bool has_id = false;
    auto r = detail::read_text_members(v, "ToolCallResultDto", {{"id", &out.id, nullptr, &has_id}, {"type", &type}});
    if (!r) return std::unexpected(r.error());
    auto fn = v.find("function");
    if (fn != v.end()) {
        bool has_name = false, has_args = false;
        auto f = detail::read_text_members(*fn, "FunctionResultDto",
                                           {{"name", &out.name, nullptr, &has_name},
                                            {"arguments", &out.arguments, nullptr, &has_args}});
        // Runs only while f still holds a success, so an earlier error is not overwritten. Both
        // missing members then get "function" added to their path below.
        if (f && !has_name) f = detail::missing_field("name");
        if (f && !has_args) f = detail::missing_field("arguments");
        if (!f) return std::unexpected(std::move(f.error()).at("function"));
    }
    // The id is checked after the function was read, so a faulty function is reported ahead of a
    // missing id.
    if (!has_id) return detail::missing_field("id");
    if (fn == v.end()) return detail::missing_field("function");
    return out;
}

// An answer's message and a stream delta share one shape; only their tool call records differ.
template <class Call>
Rd<ChatMessageBody<Call>> read_message_body(const Json& v, std::string_view record, Rd<Call> (*read_call)(const Json&)) {
    ChatMessageBody<Call> out;
    // Both texts go to optional slots, so neither has to be present.
    auto texts = detail::read_text_members(
        v, record, {{"content", nullptr, &out.content}, {"reasoning_content", nullptr, &out.reasoning_content}});
    if (!texts) return std::unexpected(texts.error());
    auto calls = v.find("tool_calls");
    // An absent or null list leaves tool_calls empty; callers see no difference between the two
    // and an empty array.
    if (calls != v.end() && !calls->is_null()) {
        auto list = read_list<Call>(*calls, read_call);
        if (!list) return std::unexpected(std::move(list.error()).at("tool_calls"));
        out.tool_calls = std::move(*list);
    }
    return out;
}

using MessageDto = ChatMessageBody<ToolCallResultDto>;

Rd<MessageDto> read_message(const Json& v) { return read_message_body(v, "MessageDto", read_tool_call_result); }

struct ChoiceDto {
    std::optional<MessageDto> message;
};

Rd<ChoiceDto> read_choice(const Json& v) {
    auto obj = detail::record(v, "ChoiceDto");
    if (!obj) return std::unexpected(obj.error());
    ChoiceDto out;
    for (const auto& [k, m] : **obj) {
        Rd<void> r;
        if (k == "message") {
            // A null message passes here and leaves the choice without one; parse_chat_completion
            // refuses that only for the first choice.
            r = optional_member(m, out.message, read_message);
        } else if (k == "finish_reason") {
            // The value is not kept, but it is still read, so that a finish_reason that is neither
            // text nor null fails the answer.
            std::optional<std::string> unused;
            r = optional_member(m, unused, detail::string);
        }
        if (!r) return std::unexpected(std::move(r.error()).at(k));
    }
    return out;
}

// ---- Stream records ----

Rd<StreamFunctionDto> read_stream_function(const Json& v) {
    StreamFunctionDto out;
    auto r = detail::read_text_members(v, "StreamFunctionDto",
                                       {{"name", nullptr, &out.name}, {"arguments", nullptr, &out.arguments}});
    if (!r) return std::unexpected(r.error());
    return out;
}

// Reads one fragment of a tool call. Only the index is required, because it ties the fragments of
// a call together across chunks; id and name usually come with the first fragment and later ones
// carry more of the arguments.
Rd<StreamToolCallDto> read_stream_tool_call(const Json& v) {
    auto obj = detail::record(v, "StreamToolCallDto");
    if (!obj) return std::unexpected(obj.error());
    StreamToolCallDto out;
    bool has_index = false;
    for (const auto& [k, m] : **obj) {
        Rd<void> r;
        if (k == "index") {
            auto n = detail::u32(m);
            if (!n) return std::unexpected(std::move(n.error()).at(k));
            out.index = *n;
            has_index = true;
        } else if (k == "id") {
            r = optional_member(m, out.id, detail::string);
        } else if (k == "type") {
            r = optional_member(m, out.type, detail::string);
        } else if (k == "function") {
            r = optional_member(m, out.function, read_stream_function);
        }
        if (!r) return std::unexpected(std::move(r.error()).at(k));
    }
    if (!has_index) return detail::missing_field("index");
    return out;
}

Rd<StreamDeltaDto> read_stream_delta(const Json& v) {
    return read_message_body(v, "StreamDeltaDto", read_stream_tool_call);
}

Rd<StreamChoiceDto> read_stream_choice(const Json& v) {
    auto obj = detail::record(v, "StreamChoiceDto");
    if (!obj) return std::unexpected(obj.error());
    StreamChoiceDto out;
    for (const auto& [k, m] : **obj) {
        Rd<void> r;
        if (k == "delta") {
            // A null delta is refused, unlike the other optional members.
            auto d = read_stream_delta(m);
            if (!d) return std::unexpected(std::move(d.error()).at(k));
            out.delta = std::move(*d);
        } else if (k == "finish_reason") {
            r = optional_member(m, out.finish_reason, detail::string);
        }
        if (!r) return std::unexpected(std::move(r.error()).at(k));
    }
    return out;
}

Rd<StreamErrorDto> read_stream_error(const Json& v) {
    StreamErrorDto out;
    auto r = detail::read_text_members(v, "StreamErrorDto",
                                       {{"message", nullptr, &out.message}, {"code", nullptr, &out.code}});
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace

// Reads a parsed stream event into records that own their texts, and on failure says which member
// was wrong. scan_stream_chunk reads the same shape straight from the text but answers only yes or
// no, so a change to what one of them accepts has to be made in the other as well.
Rd<StreamChunk> read_stream_chunk(const Json& v) {
    auto obj = detail::record(v, "StreamChunk");
    if (!obj) return std::unexpected(obj.error());
    StreamChunk out;
    for (const auto& [k, m] : **obj) {
        Rd<void> r;
        if (k == "choices") {
            // A null list of choices is taken as none, the same as when the member is absent.
            if (m.is_null()) continue;
            auto choices = read_list<StreamChoiceDto>(m, read_stream_choice);
            if (!choices) return std::unexpected(std::move(choices.error()).at(k));
            out.choices = std::move(*choices);
        } else if (k == "usage") {
            r = optional_member(m, out.usage, read_usage);
        } else if (k == "error") {
            r = optional_member(m, out.error, read_stream_error);
        }
        if (!r) return std::unexpected(std::move(r.error()).at(k));
    }
    return out;
}

namespace {

using detail::EventCursor;
using detail::TextSpan;

// Reads a null as absent, otherwise the member with `read`.
template <class Read>
bool scan_optional(EventCursor& c, bool& present, Read&& read) {
    // One character decides: the only JSON value that starts with an "n" is null. Anything else
    // starting that way fails the scan.
    if (c.peek() == 'n') {
        present = false;
        return c.null() || c.fail();
    }
    present = true;
    return read();
}

// Counterpart of read_stream_tool_call on the raw text, with the same rule that the index must be
// there. The has_ flags tell an absent or null text from an empty one.
bool scan_stream_tool_call(EventCursor& c, StreamToolCallView& out) {
    bool has_index = false;
    bool read = c.object([&](std::string_view k) {
        if (k == "index") {
            has_index = true;
            return c.u32(out.index);
        }
        if (k == "id") return c.optional_text(out.id, out.has_id);
        if (k == "type") {
            // Read for its kind only and then dropped.
            TextSpan unused;
            bool present = false;
            return c.optional_text(unused, present);
        }
        if (k == "function") {
            return scan_optional(c, out.has_function, [&] {
                return c.object([&](std::string_view f) {
                    if (f == "name") return c.optional_text(out.name, out.has_name);
                    if (f == "arguments") return c.optional_text(out.arguments, out.has_arguments);
                    return c.skip();
                });
            });
        }
        return c.skip();
    });
    return (read && has_index) || c.fail();
}

bool scan_stream_delta(EventCursor& c, StreamChunkView& out) {
    return c.object([&](std::string_view k) {
        if (k == "content") return c.optional_text(out.content, out.has_content);
        if (k == "reasoning_content") return c.optional_text(out.reasoning, out.has_reasoning);
        if (k == "tool_calls") {
            bool present = false;
            return scan_optional(c, present, [&] {
                return c.array([&](std::size_t) {
                    // The view is added first and filled in place. The reference from back() stays
                    // valid because nothing else is added to the list while this call is being
                    // scanned. If the scan fails, a half-filled entry is left behind.
                    out.tool_calls.emplace_back();
                    return scan_stream_tool_call(c, out.tool_calls.back());
                });
            });
        }
        return c.skip();
    });
}

bool scan_stream_choice(EventCursor& c, StreamChunkView& out) {
    return c.object([&](std::string_view k) {
        if (k == "delta") {
            // A null delta is refused, unlike the other optional members.
            out.has_delta = true;
            return scan_stream_delta(c, out);
        }
        if (k == "finish_reason") {
            TextSpan reason;
            if (!c.optional_text(reason, out.has_finish)) return false;
            if (out.has_finish) {
                // Without escapes the raw slice can be compared directly and nothing is copied.
                // With escapes the text has to be decoded first, and value must stay alive here
                // because v then points into it.
                std::string value = reason.escaped ? detail::TextOf(reason) : std::string();
                std::string_view v = reason.escaped ? std::string_view(value) : reason.raw;
                // Only these two reasons confirm the end of the answer. Another one, such as
                // "length", sets has_finish but leaves confirms false.
                out.confirms = v == "stop" || v == "tool_calls";
            }
            return true;
        }
        return c.skip();
    });
}

}  // namespace

// Scans one stream event without building a Json tree. The texts in out are slices of text, so
// text must outlive them. After a false return out may be partly filled and must not be used; the
// scan gives no cause, which read_stream_chunk can supply.
bool scan_stream_chunk(std::string_view text, StreamChunkView& out) {
    // One view may be reused for event after event, so everything the last one set has to be
    // cleared first; a flag left standing would pass for part of this event. A new member of the
    // view needs its reset here too.
    out.has_choice = out.has_delta = out.has_content = out.has_reasoning = out.has_finish = out.confirms = false;
    out.content = out.reasoning = TextSpan{};
    out.tool_calls.clear();
    out.usage.reset();
    EventCursor c(text);
    bool read = c.object([&](std::string_view k) {
        if (k == "choices") {
            bool present = false;
            return scan_optional(c, present, [&] {
                return c.array([&](std::size_t i) {
                    // Only the first choice fills out, in line with parse_chat_completion, which
                    // also answers from the first choice alone.
                    if (i == 0) {
                        out.has_choice = true;
                        return scan_stream_choice(c, out);
                    }
                    // Later choices are checked, as the records read them, and then dropped.
                    StreamChunkView other;
                    return scan_stream_choice(c, other);
                });
            });
        }
        if (k == "usage") {
            bool present = false;
            return scan_optional(c, present, [&] {
                UsageDto u;
                bool p = false, d = false, t = false;
                bool fields = c.object([&](std::string_view f) {
                    // The assignment marks the member as seen and is itself true, so the result of
                    // each line is that of c.u32.
                    if (f == "prompt_tokens") return (p = true) && c.u32(u.prompt_tokens);
                    if (f == "completion_tokens") return (d = true) && c.u32(u.completion_tokens);
                    if (f == "total_tokens") return (t = true) && c.u32(u.total_tokens);
                    return c.skip();
                });
                // Usage counts only with all three members, as in read_usage. It is stored after
                // this check, so out never holds a partial one.
                if (!fields || !p || !d || !t) return c.fail();
                out.usage = u;
                return true;
            });
        }
        // A provider's error takes the records' path, with its texts and kinds.
        if (k == "error") return c.null() || c.fail();
        return c.skip();
    });
    // Anything but the end of the text after the object also fails the scan.
    return read && c.at_end();
}

// Puts the attachment into a data URL. The data is inserted as it is, so it must already be
// base64, and an empty media type counts as image/png. An image becomes an image_url part;
// "application/pdf" named "a.pdf" becomes a file part whose file_data starts with
// "data:application/pdf;base64," and whose filename is "a.pdf".
Json chat_content_part(const ModelImage& image) {
    std::string media = image.mime.empty() ? std::string("image/png") : image.mime;
    std::string url = "data:" + media + ";base64," + image.data;
    if (is_image_type(media)) return Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}};
    Json file{{"file_data", std::move(url)}};
    if (!image.name.empty()) file["filename"] = image.name;
    return Json{{"type", "file"}, {"file", std::move(file)}};
}

std::string strip_think_blocks(std::string_view text) {
    // Text without the marker goes back unchanged, outer whitespace included; trimming happens
    // only on the path below.
    if (text.find("<think>") == std::string_view::npos) return std::string(text);
    // Only ASCII letters are lowered, so the copy keeps its length and an index means the same
    // byte in both. Markers are looked for in the copy, while the output is taken from the
    // original with its case intact.
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    constexpr std::string_view kOpen = "<think>", kClose = "</think>";
    std::string out;
    // Counts nested blocks, and text is kept only at depth 0:
    // "a<think>b<think>c</think>d</think>e" gives "ae". A block that is never closed drops
    // everything to the end, and a closing marker at depth 0 is kept as plain text.
    std::size_t depth = 0;
    // Byte steps equal character steps here: the markers are ASCII and never match inside a
    // multi-byte sequence, and bytes are copied in order.
    for (std::size_t i = 0; i < text.size();) {
        std::string_view rest(lower.data() + i, lower.size() - i);
        if (rest.starts_with(kOpen)) {
            ++depth;
            i += kOpen.size();
        } else if (depth > 0 && rest.starts_with(kClose)) {
            --depth;
            i += kClose.size();
        } else {
            if (depth == 0) out.push_back(text[i]);
            ++i;
        }
    }
    return std::string(unicode::TrimSpace(out));
}

// Turns the request into a chat-completions body. Validation comes first, so nothing is built for
// a request that fails it.
ModelResult<Json> build_chat_request(const ModelRequest& request, const ChatConnection& connection) {
    if (auto err = validate_model_request(request)) return std::unexpected(*err);
    const auto& msgs = request.messages;
    Json messages = Json::array();
    if (request.system) messages.push_back(Json{{"role", "system"}, {"content", *request.system}});

    std::optional<std::size_t> last_user;
    // Testing before the decrement lets the unsigned index run down to 0 and stop, and also covers
    // an empty list.
    for (std::size_t i = msgs.size(); i-- > 0;) {
        if (msgs[i].role == "user") {
            last_user = i;
            break;
        }
    }
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        const auto& m = msgs[i];
        // Images go with the last user message only, after its text. For user, assistant, user
        // with one image, the third message gets a list of two parts and the first keeps its plain
        // string. An empty last_user never equals i.
        if (last_user == i && !request.images.empty()) {
            Json parts = Json::array({text_part(m.content)});
            for (const auto& img : request.images) parts.push_back(chat_content_part(img));
            messages.push_back(Json{{"role", "user"}, {"content", std::move(parts)}});
        } else if (m.role == "tool") {
            messages.push_back(Json{{"role", "tool"}, {"content", m.content}, {"tool_call_id", m.tool_call_id}});
        } else if (m.role == "assistant") {
            // Assistant messages may carry tool calls encoded in their content. These are unpacked
            // into the tool_calls member, so that a later tool message can refer to them by id.
            // Other assistant text is sent back without its think blocks.
            if (auto calls = read_tool_call_content(m.content)) {
                messages.push_back(Json{{"role", "assistant"},
                                        {"content", std::move(calls->text)},
                                        {"tool_calls", Json(std::move(calls->tool_calls))}});
            } else {
                messages.push_back(Json{{"role", "assistant"}, {"content", strip_think_blocks(m.content)}});
            }
        } else {
            messages.push_back(Json{{"role", m.role}, {"content", m.content}});
        }
    }
    // With no user message to attach them to, the images would be lost, so they go in a user
    // message of their own at the end.
    if (!last_user && !request.images.empty()) {
        Json parts = Json::array();
        for (const auto& img : request.images) parts.push_back(chat_content_part(img));
        messages.push_back(Json{{"role", "user"}, {"content", std::move(parts)}});
    }

    Json body = Json::object();
    body["messages"] = std::move(messages);
    body["model"] = connection.model;
    // tool_choice is sent only together with tools. An empty description or null parameters are
    // left out of the function instead of being sent as such.
    if (!request.tools.empty()) {
        Json tools = Json::array();
        for (const auto& t : request.tools) {
            Json fn{{"name", t.name}};
            if (!t.description.empty()) fn["description"] = t.description;
            if (!t.parameters.is_null()) fn["parameters"] = t.parameters;
            tools.push_back(Json{{"function", std::move(fn)}, {"type", "function"}});
        }
        body["tool_choice"] = "auto";
        body["tools"] = std::move(tools);
    }
    return body;
}

// Reads a whole, non-streamed answer into a turn. All choices are read but only the first is used,
// so a malformed later choice still fails the answer.
ModelResult<ModelTurn> parse_chat_completion(std::string_view body) {
    auto v = detail::read_answer(body, "ChatCompletionResponse");
    if (!v) return std::unexpected(v.error());
    std::vector<ChoiceDto> choices;
    std::optional<UsageDto> usage;
    // get_ref throws on anything but an object, so this relies on read_answer handing back nothing
    // else.
    for (const auto& [k, m] : v->get_ref<const Json::object_t&>()) {
        Rd<void> r;
        if (k == "choices") {
            if (m.is_null()) continue;
            auto c = read_list<ChoiceDto>(m, read_choice);
            if (!c) return std::unexpected(detail::record_error(body, std::move(c.error()).at(k)));
            choices = std::move(*c);
        } else if (k == "usage") {
            r = optional_member(m, usage, read_usage);
        }
        if (!r) return std::unexpected(detail::record_error(body, std::move(r.error()).at(k)));
    }
    // An absent, null or empty list of choices all end here.
    if (choices.empty()) return std::unexpected(detail::invalid_response("no choices in response"));
    auto& first = choices.front();
    if (!first.message) return std::unexpected(detail::invalid_response("no message in choice"));
    ModelTurn turn;
    // Content may be null, for instance when the answer consists of tool calls only; the text is
    // then empty. Reasoning stays optional, so the caller can still tell that there was none.
    turn.text = first.message->content.value_or("");
    turn.reasoning = std::move(first.message->reasoning_content);
    for (auto& c : first.message->tool_calls)
        turn.tool_calls.push_back(ModelToolCall{std::move(c.id), std::move(c.name), std::move(c.arguments)});
    // Without usage in the answer turn.usage is left at its default, not filled with counts made
    // up here.
    if (usage) turn.usage = to_usage(*usage);
    return turn;
}

}  // namespace kyv::core::model
