/*
 * Gives JSON values the equality, order and hash that the rest of this namespace can build on,
 * plus a short text form and a reading as a count. NumCmp settles numbers across their three
 * storage kinds, and JsonEqual uses it for every pair of numbers it meets. JsonHash must follow
 * the same notion of equality, so a change to one needs a matching change to the other. JsonEqual
 * and JsonHash recurse once per nesting level, while NestsDeeper keeps its own stack.
 */
#include "core/schema/values.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/unicode.h"

namespace kyv::core::schema::detail {

int NumCmp(const Json& a, const Json& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            // Negative values are settled before the unsigned conversion below, which would turn
            // -1 into 18446744073709551615 and rank it above everything. Past these two checks
            // both sides are non-negative and convert exactly.
            if (!a.is_number_unsigned() && a.get<std::int64_t>() < 0) return -1;
            if (!b.is_number_unsigned() && b.get<std::int64_t>() < 0) return 1;
            auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    // At least one side is a float here. Where long double has a 64-bit mantissa, as on x86-64
    // Linux, 64-bit integers convert without rounding, so 9007199254740993 stays above the double
    // 9007199254740992.
    long double x = a.is_number_float() ? a.get<double>()
                    : a.is_number_unsigned() ? static_cast<long double>(a.get<std::uint64_t>())
                                             : static_cast<long double>(a.get<std::int64_t>());
    long double y = b.is_number_float() ? b.get<double>()
                    : b.is_number_unsigned() ? static_cast<long double>(b.get<std::uint64_t>())
                                             : static_cast<long double>(b.get<std::int64_t>());
    return x < y ? -1 : x > y ? 1 : 0;
}

bool JsonEqual(const Json& a, const Json& b) {
    // Numbers come before the type check because 1 and 1.0 have different types yet must compare
    // equal.
    if (a.is_number() && b.is_number()) return NumCmp(a, b) == 0;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object: {
            // With equal sizes and unique keys, finding each member of a in b is enough; no pass
            // the other way is needed.
            if (a.size() != b.size()) return false;
            // Member lookup in these objects is a linear scan; index wide ones so the
            // comparison stays linear.
            if (b.size() > 16) {
                // The keys are views into b's own strings, which stay in place for the life of
                // this index.
                std::unordered_map<std::string_view, const Json*> index;
                index.reserve(b.size());
                for (auto it = b.begin(); it != b.end(); ++it) index.emplace(it.key(), &*it);
                for (auto it = a.begin(); it != a.end(); ++it) {
                    auto other = index.find(it.key());
                    if (other == index.end() || !JsonEqual(*it, *other->second)) return false;
                }
                return true;
            }
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !JsonEqual(*it, *other)) return false;
            }
            return true;
        }
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!JsonEqual(a[i], b[i])) return false;
            return true;
        }
        default: return a == b;
    }
}

bool NestsDeeper(const Json& root, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> stack{{&root, 0}};
    while (!stack.empty()) {
        // The pair is copied out because pop_back destroys the element it came from.
        auto [j, depth] = stack.back();
        stack.pop_back();
        if (!j->is_structured()) continue;
        // Depth counts the containers around this one. For [[1]] and a limit of 1, the outer array
        // gives 1 and passes, the inner gives 2 and returns true; a limit of 0 rejects any
        // container.
        if (depth + 1 > limit) return true;
        for (const auto& child : *j) stack.emplace_back(&child, depth + 1);
    }
    return false;
}

namespace {
// The result depends on the order of its arguments, which is what makes [1,2] and [2,1] hash
// through different steps.
std::size_t Mix(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }
}  // namespace

std::size_t JsonHash(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return 1;
        case Json::value_t::boolean: return j.get<bool>() ? 3 : 2;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
            // All number kinds hash through double, so 1 and 1.0 agree. Large integers that round
            // to the same double merely collide, and JsonEqual still tells them apart.
            double d = j.is_number_float() ? j.get<double>()
                       : j.is_number_unsigned() ? static_cast<double>(j.get<std::uint64_t>())
                                                : static_cast<double>(j.get<std::int64_t>());
            if (d == 0) d = 0;  // -0 and 0
            return std::hash<double>{}(d);
        }
        case Json::value_t::string: return std::hash<std::string>{}(j.get_ref<const std::string&>());
        case Json::value_t::array: {
            std::size_t h = 5;
            for (const auto& e : j) h = Mix(h, JsonHash(e));
            return h;
        }
        case Json::value_t::object: {
            std::size_t h = 7;
            // Member hashes are added, not chained, so the order of members has no effect, just as
            // in JsonEqual. Overflow of the unsigned sum wraps harmlessly.
            for (auto it = j.begin(); it != j.end(); ++it)
                h += Mix(std::hash<std::string>{}(it.key()), JsonHash(*it));
            return h;
        }
        default: return 0;
    }
}

std::string Short(const Json& j) {
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        if (s.size() <= 64) return json::Write(j);
        return json::Write(Json(std::string(unicode::TruncateCodePoints(s, 48)))) + "...";
    }
    if (!j.is_structured()) return json::Write(j);
    // Only a flat container with at most 8 entries and with keys and strings of at most 32 bytes
    // is written out. [1,2] appears as it is, while [[1]] fails on its nested element and becomes
    // "an array of 1 items".
    bool small = j.size() <= 8;
    for (auto it = j.begin(); small && it != j.end(); ++it) {
        if (it->is_structured() || (it->is_string() && it->get_ref<const std::string&>().size() > 32)) small = false;
        // The is_object test must come first, since an array iterator has no key.
        if (j.is_object() && it.key().size() > 32) small = false;
    }
    if (small) return json::Write(j);
    return j.is_array() ? fmt::format("an array of {} items", j.size())
                        : fmt::format("an object of {} members", j.size());
}

std::optional<std::uint64_t> Count(const Json& j) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer()) {
        auto v = j.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (j.is_number_float()) {
        double d = j.get<double>();
        // Written as a negated comparison so that NaN is refused along with negatives; the floor
        // test then refuses fractions such as 2.5.
        if (!(d >= 0) || d != std::floor(d)) return std::nullopt;
        // Converting a double of 2^64 or more to uint64_t is undefined, so values from 1.8e19 up,
        // infinity included, saturate to the maximum.
        if (d >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

}  // namespace kyv::core::schema::detail
