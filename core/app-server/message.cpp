#include "core/app-server/message.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <expected>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/scan.h"
#include "common/unicode.h"

namespace kyv::core::app_server {
namespace {

// One member of an object in the body, in document order.
struct TopMember {
    std::string key;
    std::size_t value_start = 0;  // offset of the value's first byte
    std::size_t value_end = 0;    // offset of the value's last byte
};

using json::SkipString;
using json::SkipValue;
using json::SkipWhitespace;

// Lists the members of the object whose "{" stands at `open`, in a body already known to be
// valid JSON.
std::vector<TopMember> ScanObject(std::string_view s, std::size_t open, std::size_t& close_pos) {
    std::vector<TopMember> out;
    std::size_t i = open + 1;
    for (;;) {
        i = SkipWhitespace(s, i);
        if (i >= s.size() || s[i] == '}') break;
        std::size_t kend = SkipString(s, i);
        TopMember m;
        std::string_view quoted = s.substr(i, kend - i);
        if (quoted.size() >= 2 && quoted.find('\\') == std::string_view::npos) {
            m.key = quoted.substr(1, quoted.size() - 2);  // no escape: the key is its text
        } else if (auto key = json::Read(quoted); key && key->is_string()) {
            m.key = key->get<std::string>();
        }
        i = SkipWhitespace(s, kend) + 1;  // past ':'
        i = SkipWhitespace(s, i);
        m.value_start = i;
        std::size_t vend = SkipValue(s, i);
        m.value_end = vend == 0 ? 0 : vend - 1;
        out.push_back(std::move(m));
        i = SkipWhitespace(s, vend);
        if (i < s.size() && s[i] == ',') ++i;
    }
    close_pos = std::min(i, s.empty() ? 0 : s.size() - 1);
    return out;
}

std::string At(std::string_view s, std::size_t offset, std::string_view description) {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < offset && i < s.size(); ++i) {
        if (s[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return fmt::format("{} at line {} column {}", description, line, col);
}

constexpr std::string_view kIdVariant = "data did not match any variant of untagged enum RequestId";

std::optional<RequestId> ReadId(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return RequestId(v.get<int64_t>());
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return RequestId(static_cast<int64_t>(u));
    }
    if (v.is_string()) return RequestId(v.get<std::string>());
    return std::nullopt;
}

std::optional<int64_t> ReadI64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(v.get<uint64_t>());
    return std::nullopt;
}

// A fault a member check found: placed at the end of the member's value unless `at` says where.
struct CheckFault {
    std::string description;
    std::optional<std::size_t> at;
    CheckFault() = default;
    CheckFault(std::string d) : description(std::move(d)) {}  // implicit: most checks return a plain text
    CheckFault(std::string d, std::size_t where) : description(std::move(d)), at(where) {}
};

// Reads the members a record names, in document order, so that the first fault reported is
// the first one in the text.
class RecordReader {
public:
    // The record is the object whose "{" stands at `open` in the body; `obj` is its parsed value.
    RecordReader(std::string_view body, const Json& obj, std::size_t open)
        : body_(body), obj_(obj), members_(ScanObject(body, open, close_)) {}

    // check(key, value) gives a fault (empty when the value is fine); members outside `names` are
    // skipped. The fault comes back with its place.
    template <class Check>
    std::optional<CheckFault> Find(std::initializer_list<std::string_view> names, Check check) {
        // Each name is seen at most once before a repeat is refused: no more than the names given.
        std::array<std::string_view, 8> seen;
        if (names.size() > seen.size()) return CheckFault("too many member names", 0);
        std::size_t seen_count = 0;
        for (const auto& m : members_) {
            bool named = false;
            for (auto n : names) named = named || n == m.key;
            if (!named) continue;
            for (std::size_t k = 0; k < seen_count; ++k)
                if (seen[k] == m.key) return CheckFault(fmt::format("duplicate field `{}`", m.key), m.value_end);
            seen[seen_count++] = m.key;
            // The parsed object holds the member's value (a repeat was refused above).
            const Json* v = json::Member(obj_, m.key);
            current_ = &m;
            CheckFault f = check(m.key, *v);
            current_ = nullptr;
            if (!f.description.empty()) return CheckFault(std::move(f.description), f.at.value_or(m.value_end));
        }
        return std::nullopt;
    }
    template <class Check>
    std::optional<std::string> Walk(std::initializer_list<std::string_view> names, Check check) {
        auto f = Find(names, check);
        if (!f) return std::nullopt;
        return At(body_, *f->at, f->description);
    }
    CheckFault MissingFault(std::string_view name) const {
        return CheckFault(fmt::format("missing field `{}`", name), close_);
    }
    std::string Missing(std::string_view name) const {
        auto f = MissingFault(name);
        return At(body_, *f.at, f.description);
    }
    // Inside a check: where the member's value starts.
    std::size_t CurrentStart() const { return current_->value_start; }
    // Whether the member is a string whose text holds no escape: its value is its text.
    bool PlainString(std::string_view name) const {
        for (const auto& m : members_) {
            if (m.key != name) continue;
            if (body_[m.value_start] != '"') return false;
            std::string_view text = body_.substr(m.value_start + 1, m.value_end - m.value_start - 1);
            return std::memchr(text.data(), '\\', text.size()) == nullptr;
        }
        return false;
    }

private:
    std::string_view body_;
    const Json& obj_;
    std::size_t close_ = 0;
    std::vector<TopMember> members_;
    const TopMember* current_ = nullptr;
};

bool IsNullOrAbsent(const Json* v) { return v == nullptr || v->is_null(); }

// A string at s[i] == '"' that holds no escape: its text and the offset past it; nothing when it
// holds an escape, a control character or invalid UTF-8, which the full reader deals with.
std::optional<std::pair<std::string_view, std::size_t>> PlainStringAt(std::string_view s, std::size_t i) {
    std::size_t p = i + 1;
    for (;;) {
        p = scan::JsonSpecial(s, p);
        if (p >= s.size()) return std::nullopt;
        auto c = static_cast<unsigned char>(s[p]);
        if (c == '"') return std::pair{s.substr(i + 1, p - i - 1), p + 1};
        if (c < 0x80) return std::nullopt;
        auto d = unicode::DecodeAt(s, p);
        if (d.cp == unicode::kReplacement && d.width == 1) return std::nullopt;
        p += d.width;
    }
}

// An integer id of up to 18 digits at s[i], as JSON writes it: its value and the offset past it.
std::optional<std::pair<int64_t, std::size_t>> SmallIntegerAt(std::string_view s, std::size_t i) {
    bool negative = i < s.size() && s[i] == '-';
    std::size_t p = negative ? i + 1 : i, first = p;
    int64_t n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9' && p - first < 18) n = n * 10 + (s[p++] - '0');
    if (p == first || (s[first] == '0' && p - first > 1)) return std::nullopt;
    // A fraction, an exponent or more digits: the full reader's.
    if (p < s.size() && (s[p] == '.' || s[p] == 'e' || s[p] == 'E' || (s[p] >= '0' && s[p] <= '9')))
        return std::nullopt;
    return std::pair{negative ? -n : n, p};
}

// The request most frames carry ({"id": integer, "method": plain string, "params", "trace": plain
// string or null, other members}) read without building the whole body's tree: only its params
// are parsed as a value. Anything else, and any fault, is left to the full reader, which then
// gives the same record or names the fault.
std::optional<Request> ReadPlainRequest(std::string_view s) {
    constexpr std::size_t kMaxDepth = 127;
    const json::ReadOptions value_opts{.max_depth = kMaxDepth - 1, .allow_duplicates = true};
    std::optional<int64_t> id;
    std::optional<std::string_view> method, trace;
    std::optional<Json> params;
    bool seen_params = false, seen_trace = false;
    // A value that only has to be valid JSON: the offset past it, or nothing.
    auto skip_valid = [&](std::size_t i) -> std::optional<std::size_t> {
        if (s[i] == '"') {
            if (auto text = PlainStringAt(s, i)) return text->second;
        }
        std::size_t end = SkipValue(s, i);
        if (!json::Read(s.substr(i, end - i), value_opts)) return std::nullopt;
        return end;
    };
    std::size_t i = SkipWhitespace(s, 0);
    if (i >= s.size() || s[i] != '{') return std::nullopt;
    i = SkipWhitespace(s, i + 1);
    for (;;) {
        if (i >= s.size() || s[i] != '"') return std::nullopt;
        auto key = PlainStringAt(s, i);
        if (!key) return std::nullopt;
        i = SkipWhitespace(s, key->second);
        if (i >= s.size() || s[i] != ':') return std::nullopt;
        i = SkipWhitespace(s, i + 1);
        if (i >= s.size()) return std::nullopt;
        const std::string_view name = key->first;
        const bool null = s.substr(i, 4) == "null";
        if (name == "id") {
            auto n = id ? std::nullopt : SmallIntegerAt(s, i);
            if (!n) return std::nullopt;
            id = n->first;
            i = n->second;
        } else if (name == "method") {
            auto text = method || s[i] != '"' ? std::nullopt : PlainStringAt(s, i);
            if (!text) return std::nullopt;
            method = text->first;
            i = text->second;
        } else if (name == "trace") {
            if (seen_trace) return std::nullopt;
            seen_trace = true;
            if (null) {
                i += 4;
            } else {
                auto text = s[i] == '"' ? PlainStringAt(s, i) : std::nullopt;
                if (!text) return std::nullopt;
                trace = text->first;
                i = text->second;
            }
        } else if (name == "params") {
            if (seen_params) return std::nullopt;
            seen_params = true;
            if (null) {
                i += 4;
            } else {
                std::size_t end = SkipValue(s, i);
                auto v = json::Read(s.substr(i, end - i), value_opts);
                if (!v) return std::nullopt;
                params = std::move(*v);
                i = end;
            }
        } else if (name == "result" || name == "error") {
            return std::nullopt;  // these take part in telling a record's kind
        } else {
            auto end = skip_valid(i);
            if (!end) return std::nullopt;
            i = *end;
        }
        i = SkipWhitespace(s, i);
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '}') break;
        if (s[i] != ',') return std::nullopt;
        i = SkipWhitespace(s, i + 1);
    }
    if (SkipWhitespace(s, i + 1) != s.size() || !id || !method) return std::nullopt;
    // A trace without escapes is its own text: it is echoed as it stands.
    return Request{*id, std::string(*method), std::move(params),
                   trace ? std::optional<std::string>(std::string(*trace)) : std::nullopt, trace.has_value()};
}

}  // namespace

std::expected<Message, std::string> ParseMessage(std::string_view body) {
    if (auto req = ReadPlainRequest(body)) return std::move(*req);
    return ParseAnyMessage(body);
}

std::expected<Message, std::string> ParseAnyMessage(std::string_view body) {
    json::ReadOptions opts;
    opts.max_depth = 127;
    // Nested repeats keep their last value; repeats of the record's own members are refused below.
    opts.allow_duplicates = true;
    auto parsed = json::Read(body, opts);
    if (!parsed) return std::unexpected(parsed.error().message());
    const Json& obj = *parsed;
    if (!obj.is_object()) return std::unexpected(At(body, 0, json::InvalidTypeText(obj, "struct Probe")));
    RecordReader rec(body, obj, SkipWhitespace(body, 0));

    // The probe: only these four members decide the kind.
    auto probe_err = rec.Walk({"id", "method", "result", "error"}, [](std::string_view k, const Json& v) {
        if (k == "id" && !v.is_null() && !ReadId(v)) return std::string(kIdVariant);
        if (k == "method" && !v.is_null() && !v.is_string()) return json::InvalidTypeText(v, "a string");
        return std::string();
    });
    if (probe_err) return std::unexpected(*probe_err);
    const Json* id = json::Member(obj, "id");
    const Json* method = json::Member(obj, "method");
    const Json* result = json::Member(obj, "result");
    const Json* error = json::Member(obj, "error");

    enum class Kind { kRequest, kNotification, kResponse } kind;
    if (!IsNullOrAbsent(method)) {
        bool request_id = false;
        if (id != nullptr && ReadId(*id)) {
            if (id->is_string()) {
                request_id = !unicode::TrimSpace(id->get_ref<const std::string&>()).empty();
            } else {
                request_id = true;
            }
        }
        kind = request_id ? Kind::kRequest : Kind::kNotification;
    } else if (IsNullOrAbsent(result) && IsNullOrAbsent(error)) {
        kind = Kind::kRequest;
    } else {
        kind = Kind::kResponse;
    }

    auto string_or_null = [](const Json& v) {
        return v.is_null() || v.is_string() ? std::string() : json::InvalidTypeText(v, "a string");
    };
    // The parsed body is this function's own: its values move into the record instead of being
    // copied (a trace or params may be megabytes).
    auto opt_string = [](const Json* v) -> std::optional<std::string> {
        if (IsNullOrAbsent(v)) return std::nullopt;
        return std::move(const_cast<Json*>(v)->get_ref<std::string&>());
    };
    auto opt_value = [](const Json* v) -> std::optional<Json> {
        if (IsNullOrAbsent(v)) return std::nullopt;
        return std::move(*const_cast<Json*>(v));
    };

    switch (kind) {
        case Kind::kRequest: {
            auto err = rec.Walk({"id", "method", "params", "trace"}, [&](std::string_view k, const Json& v) {
                if (k == "id") return ReadId(v) ? std::string() : std::string(kIdVariant);
                if (k == "method") return v.is_string() ? std::string() : json::InvalidTypeText(v, "a string");
                if (k == "trace") return string_or_null(v);
                return std::string();
            });
            if (err) return std::unexpected(*err);
            if (id == nullptr) return std::unexpected(rec.Missing("id"));
            if (method == nullptr) return std::unexpected(rec.Missing("method"));
            return Request{*ReadId(*id), method->get<std::string>(), opt_value(json::Member(obj, "params")),
                           opt_string(json::Member(obj, "trace")), rec.PlainString("trace")};
        }
        case Kind::kNotification: {
            auto err = rec.Walk({"method", "params", "trace"}, [&](std::string_view k, const Json& v) {
                if (k == "method") return v.is_string() ? std::string() : json::InvalidTypeText(v, "a string");
                if (k == "trace") return string_or_null(v);
                return std::string();
            });
            if (err) return std::unexpected(*err);
            return Notification{method->get<std::string>(), opt_value(json::Member(obj, "params")),
                                opt_string(json::Member(obj, "trace"))};
        }
        case Kind::kResponse: {
            auto check = [&](std::string_view k, const Json& v) -> CheckFault {
                if (k == "id") return ReadId(v) ? std::string() : std::string(kIdVariant);
                if (k == "trace") return string_or_null(v);
                if (k == "error" && !v.is_null()) {
                    if (!v.is_object()) return CheckFault(json::InvalidTypeText(v, "struct RpcError"));
                    // The error is a record of its own: repeats refused, faults in document order.
                    RecordReader inner(body, v, rec.CurrentStart());
                    auto fault = inner.Find({"code", "message", "data"}, [](std::string_view ek, const Json& ev) {
                        if (ek == "code" && !ReadI64(ev)) return json::InvalidTypeText(ev, "i64");
                        if (ek == "message" && !ev.is_string()) return json::InvalidTypeText(ev, "a string");
                        return std::string();
                    });
                    if (fault) return *fault;
                    if (json::Member(v, "code") == nullptr) return inner.MissingFault("code");
                    if (json::Member(v, "message") == nullptr) return inner.MissingFault("message");
                }
                return CheckFault();
            };
            auto err = rec.Walk({"id", "result", "error", "trace"}, check);
            if (err) return std::unexpected(*err);
            if (id == nullptr) return std::unexpected(rec.Missing("id"));
            Response r{*ReadId(*id), opt_value(result), std::nullopt, opt_string(json::Member(obj, "trace"))};
            if (!IsNullOrAbsent(error)) {
                RpcError e;
                e.code = *ReadI64(*json::Member(*error, "code"));
                e.message = json::Member(*error, "message")->get<std::string>();
                e.data = opt_value(json::Member(*error, "data"));
                r.error = std::move(e);
            }
            return r;
        }
    }
    return std::unexpected(std::string("unreachable"));
}

std::string WriteValue(const Json& v) {
    static const json::WriteOptions kOpts{.sort_keys = true};
    return json::Write(v, kOpts);
}

void AppendId(std::string& out, const RequestId& id) {
    if (const auto* n = std::get_if<int64_t>(&id)) {
        fmt::format_to(std::back_inserter(out), "{}", *n);
    } else {
        json::AppendString(out, std::get<std::string>(id));
    }
}

namespace {
void AppendMember(std::string& out, std::string_view name, bool& first) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(name);
    out += "\":";
}
// "method", then "params" and "trace" when present, and the closing brace.
void AppendCall(std::string& out, const std::string& method, const std::optional<Json>& params,
                const std::optional<std::string>& trace, bool& first,
                const std::optional<std::string>& params_text = std::nullopt) {
    AppendMember(out, "method", first);
    json::AppendString(out, method);
    if (params_text) {
        AppendMember(out, "params", first);
        out += *params_text;
    } else if (params) {
        AppendMember(out, "params", first);
        out += WriteValue(*params);
    }
    if (trace) {
        AppendMember(out, "trace", first);
        json::AppendString(out, *trace);
    }
    out.push_back('}');
}
}  // namespace

namespace {
// "{", the id, the result and the error: all of an answer but its trace and closing brace.
std::string ResponseHead(const Response& r) {
    std::string out;
    out.push_back('{');
    bool first = true;
    AppendMember(out, "id", first);
    AppendId(out, r.id);
    if (r.result) {
        AppendMember(out, "result", first);
        out += WriteValue(*r.result);
    }
    if (r.error) {
        AppendMember(out, "error", first);
        fmt::format_to(std::back_inserter(out), "{{\"code\":{},\"message\":", r.error->code);
        json::AppendString(out, r.error->message);
        if (r.error->data) {
            out += ",\"data\":";
            out += WriteValue(*r.error->data);
        }
        out.push_back('}');
    }
    return out;
}
}  // namespace

std::string WriteResponse(const Response& r) {
    std::string out = ResponseHead(r);
    if (r.trace) {
        // A trace of megabytes is written once, without the copy a late growth of `out` would make.
        out.reserve(out.size() + r.trace->size() + 12);
        out += ",\"trace\":";
        if (r.trace_plain) {
            out.push_back('"');
            out += *r.trace;
            out.push_back('"');
        } else {
            json::AppendString(out, *r.trace);
        }
    }
    out.push_back('}');
    return out;
}

ResponseText WriteResponseParts(const Response& r) {
    if (!r.trace || !r.trace_plain) return ResponseText{WriteResponse(r), {}, {}};
    std::string head = ResponseHead(r);
    head += ",\"trace\":\"";
    return ResponseText{std::move(head), *r.trace, "\"}"};
}

std::string WriteRequest(const Request& r) {
    std::string out = "{";
    bool first = true;
    AppendMember(out, "id", first);
    AppendId(out, r.id);
    AppendCall(out, r.method, r.params, r.trace, first, r.params_text);
    return out;
}

std::string WriteNotification(const Notification& n) {
    std::string out = "{";
    bool first = true;
    AppendCall(out, n.method, n.params, n.trace, first);
    return out;
}

RpcError InvalidParamsError(std::string_view reason) {
    Json data = Json::object();
    data["reason"] = std::string(reason);
    return RpcError{-32602, "invalid params", std::move(data)};
}

Response ErrorResponse(const RequestId& id, std::string_view reason, std::optional<std::string> trace) {
    return Response{id, std::nullopt, InvalidParamsError(reason), std::move(trace)};
}

}  // namespace kyv::core::app_server
