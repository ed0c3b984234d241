/*
 * Reads a call's positional JSON arguments as C++ values and hashes method names to ids. Args::raw
 * picks the argument or a shared null, a free reader such as TextOf answers none on a type
 * mismatch, and Typed turns that none into the numbered error. Because the readers map null to
 * zero values, missing and null arguments behave alike.
 */
#include "platform/desktop/binding.h"

#include <fmt/format.h>

namespace kyv::platform::desktop {
namespace {

// Static, so the reference raw() returns for a missing argument stays valid after the call.
const Json& Null() {
    static const Json n;
    return n;
}

}  // namespace

std::optional<std::string_view> TextOf(const Json& v) {
    if (v.is_null()) return std::string_view();
    if (!v.is_string()) return std::nullopt;
    return std::string_view(v.get_ref<const std::string&>());
}

std::optional<int64_t> IntegerOf(const Json& v) {
    if (v.is_null()) return int64_t{0};
    if (v.is_number_unsigned()) {
        // A larger value, such as 18446744073709551615, falls through to the final none instead of
        // wrapping negative.
        if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
        return v.get<int64_t>();
    } else if (v.is_number_float()) {
        // Range first: converting a double outside int64 is undefined.
        double d = v.get<double>();
        // 2.0 survives the round trip through int64 and is accepted; 2.5 truncates to 2 and is
        // refused, and NaN fails the comparisons.
        if (d > -9.2e18 && d < 9.2e18 && d == static_cast<double>(static_cast<int64_t>(d)))
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> NumberOf(const Json& v) {
    if (v.is_null()) return 0.0;
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

std::optional<bool> BooleanOf(const Json& v) {
    if (v.is_null()) return false;
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

Error ArgumentError(std::size_t i, std::string_view expected) {
    return Error(fmt::format("argument {}: expected {}", i, expected));
}

namespace {

template <class T>
Result<T> Typed(std::optional<T> v, std::size_t i, std::string_view expected) {
    if (!v) return fail(ArgumentError(i, expected));
    return *v;
}

}  // namespace

const Json& Args::raw(std::size_t i) const { return i < size() ? a_[i] : Null(); }

Result<std::string> Args::String(std::size_t i) const {
    auto v = StringView(i);
    KYV_TRY(v);
    return std::string(*v);
}

Result<std::string_view> Args::StringView(std::size_t i) const { return Typed(TextOf(raw(i)), i, "string"); }
Result<int64_t> Args::Int(std::size_t i) const { return Typed(IntegerOf(raw(i)), i, "integer"); }
Result<double> Args::Number(std::size_t i) const { return Typed(NumberOf(raw(i)), i, "number"); }
Result<bool> Args::Bool(std::size_t i) const { return Typed(BooleanOf(raw(i)), i, "boolean"); }
Result<Json> Args::Value(std::size_t i) const { return raw(i); }

uint32_t MethodID(std::string_view qualified_name) {
    uint32_t h = 2166136261u;
    // Unsigned, because a signed char above 0x7f would sign-extend and flip the hash's upper bits.
    for (unsigned char c : qualified_name) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

}  // namespace kyv::platform::desktop
