/*
 * Looks up members of a JSON object by name, checks the kind of each value and copies it into the
 * caller's variable. The readers go through Find, succeed with the output untouched when it yields
 * nothing or null, and report a wrong kind through TypeError. Canonical instead rewrites the
 * member names, so that exact-match readers can use the object.
 */
#include "todo/pro/sync/fields.h"

#include <limits>

#include <fmt/format.h>

#include "todo/model/model.h"

namespace kyv::todo::pro::sync::fields {

namespace {

// Folds ASCII letters only, byte by byte: "DONE" matches "done", while "É" and "é" stay different.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string Kind(const Json& v) { return v.is_number() ? "number " + json::Write(v) : model::JsonKindName(v); }

}  // namespace

const Json* Find(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    const Json* folded = nullptr;
    for (const auto& [k, v] : obj.items()) {
        if (k == name) return &v;
        // The first folded match is kept but the search goes on, because an exact match later in
        // the object must win.
        if (!folded && EqualFold(k, name)) folded = &v;
    }
    return folded;
}

Error TypeError(const Json& v, std::string_view name, std::string_view type) {
    return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", Kind(v), name, type));
}

Status Str(const Json& obj, std::string_view name, std::string& out) {
    const Json* v = Find(obj, name);
    if (!v || v->is_null()) return ok();
    if (!v->is_string()) return fail(TypeError(*v, name, "string"));
    out = v->get<std::string>();
    return ok();
}

Status Int(const Json& obj, std::string_view name, int64_t& out) {
    const Json* v = Find(obj, name);
    if (!v || v->is_null()) return ok();
    // An unsigned value also counts as an integer here, so it is sent to the range check below:
    // 9223372036854775808 would not fit an int64_t. A fraction such as 1.5 passes neither test and
    // fails.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<int64_t>();
        return ok();
    }
    if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(v->get<uint64_t>());
        return ok();
    }
    return fail(TypeError(*v, name, "int64"));
}

Status Bool(const Json& obj, std::string_view name, bool& out) {
    const Json* v = Find(obj, name);
    if (!v || v->is_null()) return ok();
    if (!v->is_boolean()) return fail(TypeError(*v, name, "bool"));
    out = v->get<bool>();
    return ok();
}

Status Instant(const Json& obj, std::string_view name, std::optional<Time>& out) {
    const Json* v = Find(obj, name);
    if (!v || v->is_null()) return ok();
    if (!v->is_string()) return fail(TypeError(*v, name, "time"));
    auto t = Time::ParseRFC3339(v->get<std::string>());
    KYV_TRY(t);
    out = *t;
    return ok();
}

Status Instant(const Json& obj, std::string_view name, Time& out) {
    std::optional<Time> t;
    KYV_TRY(Instant(obj, name, t));
    if (t) out = *t;
    return ok();
}

Status Strings(const Json& obj, std::string_view name, std::optional<std::vector<std::string>>& out) {
    const Json* v = Find(obj, name);
    if (!v || v->is_null()) return ok();
    if (!v->is_array()) return fail(TypeError(*v, name, "[]string"));
    // Filled apart from `out`, so a bad element halfway leaves the caller's list as it was. An
    // empty array still sets an empty list, unlike null.
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const auto& e : *v) {
        if (!e.is_string()) return fail(TypeError(e, name, "string"));
        list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return ok();
}

// Success with a null pointer means absent or null, so callers check both the result and the
// pointer. The pointer refers into `obj` and must not outlive it.
Result<const Json*> Object(const Json& obj, std::string_view name, std::string_view type) {
    const Json* v = Find(obj, name);
    if (!v || v->is_null()) return static_cast<const Json*>(nullptr);
    if (!v->is_object()) return fail(TypeError(*v, name, type));
    return v;
}

Result<const Json*> Array(const Json& obj, std::string_view name, std::string_view type) {
    const Json* v = Find(obj, name);
    if (!v || v->is_null()) return static_cast<const Json*>(nullptr);
    if (!v->is_array()) return fail(TypeError(*v, name, type));
    return v;
}

Json Canonical(const Json& obj, std::initializer_list<std::string_view> names) {
    if (!obj.is_object()) return obj;
    Json out = Json::object();
    for (const auto& [k, v] : obj.items()) {
        std::string key = k;
        // With the name "id", {"ID": 1} becomes {"id": 1}. If the object already has "id", "ID"
        // keeps its spelling and cannot overwrite it.
        for (std::string_view n : names)
            if (k != n && EqualFold(k, n) && !obj.contains(std::string(n))) key = std::string(n);
        out[key] = v;
    }
    return out;
}

}  // namespace kyv::todo::pro::sync::fields
