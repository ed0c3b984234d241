/*
 * Maps the wire protocol and response mode enums to and from their text names, checks a model
 * request, and holds the JSON reading and writing that the wire formats share. The readers return
 * a Fault whose path grows by one step in each caller that passes it outward. The parsed tree
 * keeps no positions, so record_error follows that path through the raw text a second time to find
 * line and column. It must therefore be given the very text the value was parsed from.
 */
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/model/model.h"
#include "core/model/read.h"

namespace kyv::core::model {

std::string_view wire_protocol_name(WireProtocol p) {
    switch (p) {
        case WireProtocol::OpenAIChat: return "openai_chat";
        case WireProtocol::OpenAIResponses: return "openai_responses";
        case WireProtocol::AnthropicMessages: return "anthropic_messages";
    }
    // Reached when no case matches; the empty name is one that parse_wire_protocol turns into
    // nullopt.
    return {};
}

// The match is exact, so another letter case or a stray space gives nullopt.
std::optional<WireProtocol> parse_wire_protocol(std::string_view s) {
    if (s == "openai_chat") return WireProtocol::OpenAIChat;
    if (s == "openai_responses") return WireProtocol::OpenAIResponses;
    if (s == "anthropic_messages") return WireProtocol::AnthropicMessages;
    return std::nullopt;
}

std::string_view response_mode_name(ResponseMode m) { return m == ResponseMode::Sse ? "sse" : "json"; }

std::optional<ResponseMode> parse_response_mode(std::string_view s) {
    if (s == "json") return ResponseMode::Json;
    if (s == "sse") return ResponseMode::Sse;
    return std::nullopt;
}

// Gives nullopt when the request passes, otherwise the first fault found. Indexes count from 0: an
// empty role in the second message reads "message[1] role must not be empty". Message content is
// not checked.
std::optional<ModelError> validate_model_request(const ModelRequest& request) {
    if (request.messages.empty()) return ModelError{ModelErrorKind::InvalidRequest, "messages must not be empty"};
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        if (request.messages[i].role.empty())
            return ModelError{ModelErrorKind::InvalidRequest, fmt::format("message[{}] role must not be empty", i)};
    }
    return std::nullopt;
}

// Nullopt means the content is to be treated as plain text. That covers text that is not JSON,
// JSON that is not an object, and an object whose `tool_calls` is absent, not an array, or empty.
std::optional<ToolCallContent> read_tool_call_content(std::string_view content) {
    auto v = detail::read_value(content);
    if (!v || !v->is_object()) return std::nullopt;
    auto calls = v->find("tool_calls");
    if (calls == v->end() || !calls->is_array() || calls->empty()) return std::nullopt;
    ToolCallContent out;
    auto text = v->find("content");
    // For absent, empty or non-string content, `out.text` keeps its default, and
    // build_responses_request tests it with is_string().
    if (text != v->end() && text->is_string() && !text->get_ref<const std::string&>().empty()) out.text = *text;
    out.tool_calls.assign(calls->begin(), calls->end());
    return out;
}

std::string describe_json_error(const json::ReadError& error) { return error.message(); }

std::string write_body(const Json& body) { return detail::write_sorted(body); }

namespace detail {

std::unexpected<Fault> invalid_type(const Json& v, std::string_view expected) {
    // A container of the wrong type is refused on sight, before it is read.
    return std::unexpected(Fault{json::InvalidTypeText(v, expected), {},
                                 v.is_array() || v.is_object()});
}

std::unexpected<Fault> missing_field(std::string_view name) {
    return std::unexpected(Fault{fmt::format("missing field `{}`", name)});
}

// The pointer leads into `v`, so `v` must outlive it and stay unchanged while it is used.
Rd<const Json::object_t*> record(const Json& v, std::string_view name) {
    if (!v.is_object()) return invalid_type(v, fmt::format("struct {}", name));
    return &v.get_ref<const Json::object_t&>();
}

Rd<const Json::array_t*> sequence(const Json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    return &v.get_ref<const Json::array_t&>();
}

Rd<std::string> string(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get_ref<const std::string&>();
}

// Accepts 0 to 4294967295. A negative integer or 4294967296 is an "invalid value", while 1.5, null
// or "5" is an "invalid type". The signed branch also takes non-negative numbers that are stored
// as signed.
Rd<uint32_t> u32(const Json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<uint64_t>();
        if (n > UINT32_MAX) return std::unexpected(Fault{fmt::format("invalid value: integer `{}`, expected u32", n)});
        return static_cast<uint32_t>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<int64_t>();
        if (n < 0 || n > int64_t{UINT32_MAX})
            return std::unexpected(Fault{fmt::format("invalid value: integer `{}`, expected u32", n)});
        return static_cast<uint32_t>(n);
    }
    return invalid_type(v, "u32");
}

// Goes through the members the object has, not the slots asked for, so an absent member leaves its
// target as the caller initialised it.
Rd<void> read_text_members(const Json& v, std::string_view name, std::initializer_list<TextMember> members) {
    auto obj = record(v, name);
    if (!obj) return std::unexpected(obj.error());
    for (const auto& [k, m] : **obj) {
        for (const auto& slot : members) {
            if (k != slot.name) continue;
            // Set before the value is looked at, so a null also counts as seen.
            if (slot.present) *slot.present = true;
            if (slot.optional && m.is_null()) break;
            auto s = string(m);
            if (!s) return std::unexpected(std::move(s.error()).at(k));
            if (slot.optional) {
                *slot.optional = std::move(*s);
            } else {
                *slot.text = std::move(*s);
            }
            break;
        }
    }
    return {};
}

std::expected<Json, json::ReadError> read_strict(std::string_view text) { return json::Read(text); }

std::expected<Json, json::ReadError> read_value(std::string_view text) {
    return json::Read(text, json::ReadOptions{.allow_duplicates = true});
}

namespace {

using json::SkipString;
using json::SkipValue;
using json::SkipWhitespace;

// Where the value at `path` starts, or npos.
std::size_t value_start(std::string_view t, const Fault& fault) {
    // Assumes text that has already parsed, so commas and colons are stepped over without being
    // checked. With `{"a": [5, 7]}` and the path a, 1, the key step moves from offset 0 to the
    // bracket at 6, and the index step passes the 5 and returns 10.
    std::size_t i = SkipWhitespace(t, 0);
    for (const auto& step : fault.path) {
        if (i >= t.size()) return std::string_view::npos;
        char open = t[i];
        i = SkipWhitespace(t, i + 1);
        if (const auto* index = std::get_if<std::size_t>(&step)) {
            if (open != '[') return std::string_view::npos;
            for (std::size_t n = 0; n < *index; ++n) i = SkipWhitespace(t, SkipWhitespace(t, SkipValue(t, i)) + 1);
            continue;
        }
        if (open != '{') return std::string_view::npos;
        const auto& key = std::get<std::string>(step);
        for (;;) {
            // A name the object lacks leads past its closing brace, where no quote can follow, so
            // the search ends here.
            if (i >= t.size() || t[i] != '"') return std::string_view::npos;
            std::size_t end = SkipString(t, i);
            std::string_view raw = t.substr(i, end - i);
            // A name written with escapes has to be decoded before it can equal the key; plain
            // names are compared without parsing.
            bool match = raw.find('\\') == std::string_view::npos ? raw.substr(1, raw.size() - 2) == key
                                                                   : json::Read(raw).value_or(Json()) == key;
            i = SkipWhitespace(t, SkipWhitespace(t, end) + 1);  // past the colon
            if (match) break;
            i = SkipWhitespace(t, SkipWhitespace(t, SkipValue(t, i)) + 1);  // past the comma
        }
    }
    return i;
}

}  // namespace

ModelError record_error(std::string_view text, const Fault& fault) {
    // Line and column stay 0 when the path cannot be followed in the text.
    json::ReadError err{fault.description, 0, 0};
    std::size_t start = value_start(text, fault);
    if (start != std::string_view::npos) {
        // Lines and columns as the reader counts them: the column of the last byte read.
        std::size_t at = fault.before ? start : SkipValue(text, start);
        std::size_t line_start = 0;
        err.line = 1;
        for (std::size_t i = 0; i < at; ++i) {
            if (text[i] == '\n') {
                ++err.line;
                line_start = i + 1;
            }
        }
        err.column = at - line_start;
    }
    return invalid_response(describe_json_error(err));
}

// On success the value is known to be an object, so callers may take its object_t directly.
ModelResult<Json> read_answer(std::string_view body, std::string_view name) {
    auto v = read_strict(body);
    if (!v) return std::unexpected(invalid_response(describe_json_error(v.error())));
    if (auto obj = record(*v, name); !obj) return std::unexpected(record_error(body, obj.error()));
    return std::move(*v);
}

std::string write_sorted(const Json& v) {
    return json::Write(v, json::WriteOptions{.sort_keys = true,
                                             .escaping = json::Escaping::Minimal,
                                             .floats = json::FloatStyle::ShortestPoint});
}

}  // namespace detail
}  // namespace kyv::core::model
