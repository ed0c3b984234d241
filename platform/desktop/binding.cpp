#include "platform/desktop/binding.h"

#include <fmt/format.h>

namespace kyv::platform::desktop {
namespace {

const Json& Null() {
    static const Json n;
    return n;
}

Error TypeError(std::size_t i, const char* type) { return Error(fmt::format("argument {}: expected {}", i, type)); }

}  // namespace

const Json& Args::raw(std::size_t i) const { return i < size() ? a_[i] : Null(); }

Result<std::string> Args::String(std::size_t i) const {
    auto v = StringView(i);
    KYV_TRY(v);
    return std::string(*v);
}

Result<std::string_view> Args::StringView(std::size_t i) const {
    const Json& v = raw(i);
    if (v.is_null()) return std::string_view();
    if (!v.is_string()) return fail(TypeError(i, "string"));
    return std::string_view(v.get_ref<const std::string&>());
}

Result<int64_t> Args::Int(std::size_t i) const {
    const Json& v = raw(i);
    if (v.is_null()) return int64_t{0};
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
        return v.get<int64_t>();
    } else if (v.is_number_float()) {
        // Range first: converting a double outside int64 is undefined.
        double d = v.get<double>();
        if (d > -9.2e18 && d < 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d)))
            return static_cast<int64_t>(d);
    }
    return fail(TypeError(i, "integer"));
}

Result<double> Args::Number(std::size_t i) const {
    const Json& v = raw(i);
    if (v.is_null()) return 0.0;
    if (!v.is_number()) return fail(TypeError(i, "number"));
    return v.get<double>();
}

Result<bool> Args::Bool(std::size_t i) const {
    const Json& v = raw(i);
    if (v.is_null()) return false;
    if (!v.is_boolean()) return fail(TypeError(i, "boolean"));
    return v.get<bool>();
}

Result<Json> Args::Value(std::size_t i) const { return raw(i); }

uint32_t MethodID(std::string_view qualified_name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : qualified_name) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

}  // namespace kyv::platform::desktop
