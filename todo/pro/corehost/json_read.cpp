/*
 * Checks and reads members of parsed JSON objects, and cuts pieces out of JSON text without
 * writing them anew. The checks share one wording for type errors. Compact and RawMember work on
 * the text itself and step over strings with the json scanning helpers, so numbers and escapes
 * keep the spelling they came in.
 */
#include "todo/pro/corehost/json_read.h"

#include <algorithm>

#include <fmt/format.h>

namespace kyv::todo::pro::corehost {

std::string TypeText(std::string_view key, std::string_view want) {
    return fmt::format("member \"{}\": expected {}", key, want);
}

Status RequireObject(const Json& j, std::string_view what, std::initializer_list<std::string_view> known) {
    if (!j.is_object()) return fail(fmt::format("{}: expected an object", what));
    // With no known names given, any members are accepted.
    if (known.size() == 0) return ok();
    for (const auto& [k, v] : j.items())
        if (std::find(known.begin(), known.end(), k) == known.end())
            return fail(fmt::format("json: unknown field \"{}\"", k));
    return ok();
}

Error MemberTypeError(const Json&, std::string_view key, std::string_view want) {
    if (want == "string") return Error(TypeText(key, "a string"));
    if (want == "int64") return Error(TypeText(key, "an integer"));
    if (want == "uint64") return Error(TypeText(key, "an unsigned integer"));
    // Any other `want` is reported as a boolean, so a new type needs a branch of its own above.
    return Error(TypeText(key, "a boolean"));
}

Status ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
    const Json* v = json::Member(obj, key);
    if (!v || v->is_null()) return ok();
    if (!v->is_array()) return fail(TypeText(key, "a list of strings"));
    // Reached only for a list; an absent or null member leaves `out` as it was. A bad element
    // leaves the ones before it in place: ["a", 5] fails with "a" in `out`.
    out.clear();
    for (const auto& e : *v) {
        if (!e.is_string()) return fail(TypeText(key, "a list of strings"));
        out.push_back(e.get<std::string>());
    }
    return ok();
}

std::string Compact(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '"') {
            // Strings are copied whole, because white space inside them is part of the value: `{
            // "a b" : 1 }` becomes `{"a b":1}`.
            std::size_t end = json::SkipString(text, i);
            out.append(text.substr(i, end - i));
            i = end;
        } else {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
            ++i;
        }
    }
    return out;
}

// The result is a view into `text` and must not outlive it.
std::string_view RawMember(std::string_view text, std::string_view key) {
    std::size_t i = json::SkipWhitespace(text, 0);
    if (i >= text.size() || text[i] != '{') return {};
    std::string_view found;
    i = json::SkipWhitespace(text, i + 1);
    while (i < text.size() && text[i] == '"') {
        std::size_t name_end = json::SkipString(text, i);
        // The name is parsed so that one written with escapes still matches `key`.
        auto name = json::Parse(text.substr(i, name_end - i));
        i = json::SkipWhitespace(text, name_end);
        if (i >= text.size() || text[i] != ':') return {};
        std::size_t value_start = json::SkipWhitespace(text, i + 1);
        std::size_t value_end = json::SkipValue(text, value_start);
        // The scan goes on after a match, so {"a":1,"a":2} gives "2".
        if (name && name->is_string() && name->get_ref<const std::string&>() == key)
            found = text.substr(value_start, value_end - value_start);
        i = json::SkipWhitespace(text, value_end);
        if (i < text.size() && text[i] == ',') i = json::SkipWhitespace(text, i + 1);
    }
    return found;
}

}  // namespace kyv::todo::pro::corehost
