// "type", "enum" and "const", and the keywords of numbers and strings.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/unicode.h"
#include "core/schema/compiled.h"
#include "core/schema/values.h"

namespace kyv::core::schema::detail {
namespace {

// Returns 0 for an unknown name and for a value that is not a string; the caller turns that 0 into
// an error.
std::uint8_t TypeBitOf(const Json& name) {
    if (!name.is_string()) return 0;
    const auto& s = name.get_ref<const std::string&>();
    if (s == "null") return kNull;
    if (s == "boolean") return kBoolean;
    if (s == "object") return kObject;
    if (s == "array") return kArray;
    if (s == "number") return kNumber;
    if (s == "string") return kString;
    if (s == "integer") return kInteger;
    return 0;
}

// Tests the stored type of the instance against the set of bits. Integers satisfy both "number"
// and "integer", while floats need a closer look because a whole float may also count as an
// integer.
bool TypeMatches(std::uint8_t types, const Json& inst, Draft draft) {
    switch (inst.type()) {
        case Json::value_t::null: return types & kNull;
        case Json::value_t::boolean: return types & kBoolean;
        case Json::value_t::object: return types & kObject;
        case Json::value_t::array: return types & kArray;
        case Json::value_t::string: return types & kString;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return types & (kNumber | kInteger);
        case Json::value_t::number_float: {
            if (types & kNumber) return true;
            if (!(types & kInteger)) return false;
            // With "integer" alone, 1.5 fails in all drafts. 1.0 passes from draft 6 on but fails
            // in draft 4, where 1e19 still passes because its magnitude is above 9.2e18.
            double d = inst.get<double>();
            if (!std::isfinite(d) || d != std::floor(d)) return false;
            // Draft 4 counts only integer literals; a literal beyond 64 bits is held as a float.
            return draft != Draft::k4 || std::fabs(d) >= 9.2e18;
        }
        default: return false;
    }
}

// Lists the names in the order of this table, not in the schema's order: a type of
// ["integer","null"] reads "null, integer" in the message.
std::string TypeNames(std::uint8_t types) {
    static constexpr std::pair<std::uint8_t, const char*> kNames[] = {
        {kNull, "null"},     {kBoolean, "boolean"}, {kObject, "object"}, {kArray, "array"},
        {kNumber, "number"}, {kString, "string"},   {kInteger, "integer"},
    };
    std::string s;
    for (const auto& [bit, name] : kNames) {
        if (!(types & bit)) continue;
        if (!s.empty()) s += ", ";
        s += name;
    }
    return s;
}

// Uses exact remainders when both numbers are integers and a tolerant quotient otherwise. A zero
// divisor gives false on either path, before any division.
bool MultipleOf(const Json& x, const Json& m) {
    if (x.is_number_integer() && m.is_number_integer()) {
        // 128 bits hold the full range of both signed and unsigned 64-bit values, so a negative x
        // and a large unsigned m can meet in one type without wrapping.
        auto wide = [](const Json& j) -> __int128 {
            return j.is_number_unsigned() ? static_cast<__int128>(j.get<std::uint64_t>())
                                          : static_cast<__int128>(j.get<std::int64_t>());
        };
        __int128 d = wide(m);
        return d != 0 && wide(x) % d == 0;
    }
    double xv = x.get<double>(), mv = m.get<double>();
    if (mv == 0) return false;
    double q = xv / mv;
    // A whole number too large for the quotient is still a multiple of any m that divides 1.
    if (!std::isfinite(q)) return std::isfinite(xv) && xv == std::floor(xv) && std::fmod(1.0, mv) == 0;
    // Decimal fractions have no exact binary form, so 0.07 / 0.01 need not give exactly 7; it
    // passes when within 7e-9 of it. 0.075 / 0.01 is about 7.5, half a unit away, and fails.
    return std::fabs(q - std::round(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
}

}  // namespace

// Stores "enum" and "const" as pointers into the schema document, which therefore has to outlive
// the node. "type" becomes a set of bits.
Status CompileValueKeywords(KeywordCompiler& c) {
    Node& n = c.n;
    if (const Json* t = json::Member(c.j, "type")) {
        if (t->is_array()) {
            for (const auto& e : *t) {
                std::uint8_t b = TypeBitOf(e);
                if (!b) return c.Bad("type", fmt::format("unknown type {}", Short(e)));
                n.types |= b;
            }
            // An empty list would leave types at 0, which EvalValueKeywords reads as no "type" at
            // all.
            if (t->empty()) return c.Bad("type", "must not be empty");
        } else {
            n.types = TypeBitOf(*t);
            if (!n.types) return c.Bad("type", fmt::format("unknown type {}", Short(*t)));
        }
    }
    if (const Json* e = json::Member(c.j, "enum")) {
        if (!e->is_array()) return c.Bad("enum", "must be an array");
        n.enum_values = e;
    }
    // A pointer keeps {"const":null} apart from an absent "const": the first points to a null
    // value, the second is a null pointer.
    if (c.since6()) n.const_value = json::Member(c.j, "const");
    return ok();
}

Status CompileNumberKeywords(KeywordCompiler& c) {
    Node& n = c.n;
    // The pairs carry pointers to the node's limits, so the loop body writes into the node itself.
    for (auto [keyword, limit] : {std::pair{"minimum", &n.minimum}, std::pair{"maximum", &n.maximum}}) {
        auto v = c.Number(keyword);
        KYV_TRY(v);
        limit->value = *v;
    }
    // Before draft 6 the exclusive keywords are booleans that modify minimum and maximum. A true
    // flag without its limit has no effect, since EvalNumber looks at the value first.
    if (!c.since6()) {
        for (auto [keyword, limit] :
             {std::pair{"exclusiveMinimum", &n.minimum}, std::pair{"exclusiveMaximum", &n.maximum}}) {
            const Json* v = json::Member(c.j, keyword);
            if (!v) continue;
            if (!v->is_boolean()) return c.Bad(keyword, "must be a boolean");
            limit->exclusive = v->get<bool>();
        }
    } else {
        // From draft 6 on they are numbers of their own, kept apart from minimum and maximum so
        // that both can apply to one instance.
        auto lo = c.Number("exclusiveMinimum");
        auto hi = c.Number("exclusiveMaximum");
        KYV_TRY(lo);
        KYV_TRY(hi);
        n.exclusive_minimum = *lo;
        n.exclusive_maximum = *hi;
    }
    auto m = c.Number("multipleOf");
    KYV_TRY(m);
    if (*m) {
        // Rejecting zero and negative divisors here means EvalNumber passes MultipleOf positive
        // ones.
        if (NumCmp(**m, Json(0)) <= 0) return c.Bad("multipleOf", "must be greater than 0");
        n.multiple_of = *m;
    }
    return ok();
}

Status CompileStringKeywords(KeywordCompiler& c) {
    Node& n = c.n;
    if (auto st = c.CountOf("minLength", n.min_length); !st) return st;
    if (auto st = c.CountOf("maxLength", n.max_length); !st) return st;
    if (const Json* p = json::Member(c.j, "pattern")) {
        if (!p->is_string()) return c.Bad("pattern", "must be a string");
        auto re = CompilePattern(p->get_ref<const std::string&>());
        if (!re) return c.Bad("pattern", re.error().message);
        n.pattern = *re;
        // The original text is kept for the failure message; the compiled expression is what gets
        // matched.
        n.pattern_text = &p->get_ref<const std::string&>();
    }
    if (const Json* f = json::Member(c.j, "format")) {
        if (!f->is_string()) return c.Bad("format", "must be a string");
        // A non-string "format" is an error even when formats are not asserted. In that case
        // n.format stays unset and EvalString skips the check.
        if (c.assert_format()) {
            n.format = FindFormat(c.d, f->get_ref<const std::string&>());
            n.format_name = &f->get_ref<const std::string&>();
        }
    }
    return ok();
}

// Checks the keywords that apply whatever the instance's type, in the order type, const, enum.
bool EvalValueKeywords(EvalCtx& ctx, const Node& n, const Json& inst) {
    if (n.types && !TypeMatches(n.types, inst, n.draft))
        return ctx.Fail(fmt::format("{} is not of type {}", Short(inst), TypeNames(n.types)));
    if (n.const_value && !JsonEqual(inst, *n.const_value))
        return ctx.Fail(fmt::format("{} is not {}", Short(inst), Short(*n.const_value)));
    if (n.enum_values) {
        // A match returns at once, so a check added after this block would be skipped for
        // instances that match the enum.
        for (const auto& v : *n.enum_values)
            if (JsonEqual(inst, v)) return true;
        return ctx.Fail(fmt::format("{} is not one of {}", Short(inst), Short(*n.enum_values)));
    }
    return true;
}

// Tests up to four limits and the divisor. NumCmp gives a negative, zero or positive result, as
// for instance minus limit: with minimum 0 and the exclusive flag, the instance 0 yields 0 and
// fails.
bool EvalNumber(EvalCtx& ctx, const Node& n, const Json& inst) {
    if (n.minimum.value) {
        int c = NumCmp(inst, *n.minimum.value);
        if (c < 0 || (c == 0 && n.minimum.exclusive))
            return ctx.Fail(fmt::format("{} is less than {}minimum {}", Short(inst),
                                        n.minimum.exclusive ? "exclusive " : "", Short(*n.minimum.value)));
    }
    if (n.maximum.value) {
        int c = NumCmp(inst, *n.maximum.value);
        if (c > 0 || (c == 0 && n.maximum.exclusive))
            return ctx.Fail(fmt::format("{} is greater than {}maximum {}", Short(inst),
                                        n.maximum.exclusive ? "exclusive " : "", Short(*n.maximum.value)));
    }
    if (n.exclusive_minimum && NumCmp(inst, *n.exclusive_minimum) <= 0)
        return ctx.Fail(fmt::format("{} is not greater than {}", Short(inst), Short(*n.exclusive_minimum)));
    if (n.exclusive_maximum && NumCmp(inst, *n.exclusive_maximum) >= 0)
        return ctx.Fail(fmt::format("{} is not less than {}", Short(inst), Short(*n.exclusive_maximum)));
    if (n.multiple_of && !MultipleOf(inst, *n.multiple_of))
        return ctx.Fail(fmt::format("{} is not a multiple of {}", Short(inst), Short(*n.multiple_of)));
    return true;
}

bool EvalString(EvalCtx& ctx, const Node& n, const Json& inst) {
    const auto& s = inst.get_ref<const std::string&>();
    if (n.min_length || n.max_length) {
        // Lengths count code points, not bytes: "é" in UTF-8 is two bytes but one character. The
        // count is skipped when no length limit is set.
        std::size_t len = unicode::CountCodePoints(s);
        if (n.min_length && len < *n.min_length)
            return ctx.Fail(fmt::format("string is shorter than {} characters", *n.min_length));
        if (n.max_length && len > *n.max_length)
            return ctx.Fail(fmt::format("string is longer than {} characters", *n.max_length));
    }
    // A search, not a full match: the pattern "b" accepts "abc".
    if (n.pattern && !re2::RE2::PartialMatch(s, *n.pattern))
        return ctx.Fail(fmt::format("string does not match pattern {}", Short(Json(*n.pattern_text))));
    if (n.format && !n.format(s)) return ctx.Fail(fmt::format("{} is not a valid {}", Short(inst), *n.format_name));
    return true;
}

}  // namespace kyv::core::schema::detail
