#include <fmt/format.h>

#include "core/model/model.h"
#include "core/model/read.h"

namespace kyv::model {

std::string_view wire_protocol_name(WireProtocol p) {
    switch (p) {
        case WireProtocol::OpenAIChat: return "openai_chat";
        case WireProtocol::OpenAIResponses: return "openai_responses";
        case WireProtocol::AnthropicMessages: return "anthropic_messages";
    }
    return {};
}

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

std::optional<ModelError> validate_model_request(const ModelRequest& request) {
    if (request.messages.empty()) return ModelError{ModelErrorKind::InvalidRequest, "messages must not be empty"};
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
        if (request.messages[i].role.empty())
            return ModelError{ModelErrorKind::InvalidRequest, fmt::format("message[{}] role must not be empty", i)};
    }
    return std::nullopt;
}

std::optional<ToolCallContent> read_tool_call_content(std::string_view content) {
    auto v = detail::read_value(content);
    if (!v || !v->is_object()) return std::nullopt;
    auto calls = v->find("tool_calls");
    if (calls == v->end() || !calls->is_array() || calls->empty()) return std::nullopt;
    ToolCallContent out;
    auto text = v->find("content");
    if (text != v->end() && text->is_string() && !text->get_ref<const std::string&>().empty()) out.text = *text;
    out.tool_calls.assign(calls->begin(), calls->end());
    return out;
}

std::string describe_json_error(const json::ReadError& error) { return error.message(); }

std::string write_body(const Json& body) { return detail::write_sorted(body); }

namespace detail {

std::string unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`",
                               json::Write(v, json::WriteOptions{.floats = json::FloatStyle::ShortestPoint}));
        case Json::value_t::string: return "string " + json::Write(v);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::unexpected<std::string> invalid_type(const Json& v, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

std::unexpected<std::string> missing_field(std::string_view name) {
    return std::unexpected(fmt::format("missing field `{}`", name));
}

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

Rd<uint32_t> u32(const Json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<uint64_t>();
        if (n > UINT32_MAX) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
        return static_cast<uint32_t>(n);
    }
    if (v.is_number_integer()) {
        auto n = v.get<int64_t>();
        if (n < 0 || n > int64_t{UINT32_MAX})
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
        return static_cast<uint32_t>(n);
    }
    return invalid_type(v, "u32");
}

Rd<void> read_text_members(const Json& v, std::string_view name, std::initializer_list<TextMember> members) {
    auto obj = record(v, name);
    if (!obj) return std::unexpected(obj.error());
    for (const auto& [k, m] : **obj) {
        for (const auto& slot : members) {
            if (k != slot.name) continue;
            if (slot.present) *slot.present = true;
            if (slot.optional && m.is_null()) break;
            auto s = string(m);
            if (!s) return std::unexpected(s.error());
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

ModelResult<Json> read_answer(std::string_view body, std::string_view name) {
    auto v = read_strict(body);
    if (!v) return std::unexpected(invalid_response(describe_json_error(v.error())));
    if (auto obj = record(*v, name); !obj) return std::unexpected(record_error(obj.error()));
    return std::move(*v);
}

std::string write_sorted(const Json& v) {
    return json::Write(v, json::WriteOptions{.sort_keys = true,
                                             .escaping = json::Escaping::Minimal,
                                             .floats = json::FloatStyle::ShortestPoint});
}

}  // namespace detail
}  // namespace kyv::model
