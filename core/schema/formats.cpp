/*
 * Decides whether a string satisfies a named format, and turns ECMA-262 patterns into RE2 objects.
 * FindFormat picks a check by draft and name from a constant table; each check is a plain function
 * from a string view to a bool. Larger checks are built from smaller ones: date-time from date and
 * time, email from the host and address checks, URIs from the IPv6 check, and "regex" from
 * CompilePattern. The only lasting state is one ICU converter, created on first use; while it is
 * unavailable, names that need it are refused.
 */
#include "core/schema/formats.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <unicode/uidna.h>

#include "common/unicode.h"
#include "core/schema/icu.h"

namespace kyv::core::schema::detail {
namespace {

// ECMA-262 WhiteSpace and LineTerminator, as the body of an RE2 character class.
constexpr std::string_view kEcmaSpace =
    "\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}"
    "\\x{3000}\\x{feff}";

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

std::string_view LongPropertyName(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kNames{{
        {"Letter", "L"},
        {"digit", "Nd"},
        {"Lowercase_Letter", "Ll"},
        {"Uppercase_Letter", "Lu"},
        {"Titlecase_Letter", "Lt"},
        {"Modifier_Letter", "Lm"},
        {"Other_Letter", "Lo"},
        {"Mark", "M"},
        {"Number", "N"},
        {"Decimal_Number", "Nd"},
        {"Letter_Number", "Nl"},
        {"Other_Number", "No"},
        {"Punctuation", "P"},
        {"Symbol", "S"},
        {"Separator", "Z"},
        {"Space_Separator", "Zs"},
        {"Other", "C"},
    }};
    // Names outside the table go on unchanged, and RE2 decides whether it knows them. A category
    // prefix is stripped and the rest looked up again, so "gc=Letter" gives "L", while
    // "Script=Greek" gives "Greek" directly.
    for (const auto& [long_name, short_name] : kNames)
        if (long_name == name) return short_name;
    if (name.starts_with("Script=")) return name.substr(7);
    if (name.starts_with("sc=")) return name.substr(3);
    if (name.starts_with("General_Category=")) return LongPropertyName(name.substr(17));
    if (name.starts_with("gc=")) return LongPropertyName(name.substr(3));
    return name;
}

}  // namespace

std::string TranslatePattern(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    // Tracks whether the scan is inside a bracket class, where ".", "(" and "[" are literal and
    // must not be rewritten.
    bool in_class = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            char e = p[i + 1];
            if (e == 's') {
                // RE2's own \s covers ASCII only. Inside a class the set is spliced in without
                // brackets, because a nested "[" would be read as a literal character.
                if (in_class) out += kEcmaSpace;
                else out.append("[").append(kEcmaSpace).append("]");
                ++i;
                continue;
            }
            if (e == 'S' && !in_class) {
                out.append("[^").append(kEcmaSpace).append("]");
                ++i;
                continue;
            }
            if (e == 'u' && i + 2 < p.size() && p[i + 2] == '{') {
                std::size_t close = p.find('}', i + 3);
                if (close != std::string_view::npos) {
                    out.append("\\x{").append(p.substr(i + 3, close - i - 3)).append("}");
                    i = close;
                    continue;
                }
            }
            if (e == 'u' && i + 5 < p.size() && IsHex(p[i + 2]) && IsHex(p[i + 3]) && IsHex(p[i + 4]) &&
                IsHex(p[i + 5])) {
                unsigned cp = 0;
                for (int k = 2; k <= 5; ++k) cp = cp * 16 + HexValue(p[i + k]);
                std::size_t used = 6;
                // A surrogate pair written as two escapes is one code point.
                if (cp >= 0xD800 && cp <= 0xDBFF && i + 11 < p.size() && p[i + 6] == '\\' && p[i + 7] == 'u' &&
                    IsHex(p[i + 8]) && IsHex(p[i + 9]) && IsHex(p[i + 10]) && IsHex(p[i + 11])) {
                    unsigned lo = 0;
                    for (int k = 8; k <= 11; ++k) lo = lo * 16 + HexValue(p[i + k]);
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        used = 12;
                    }
                }
                out += fmt::format("\\x{{{:x}}}", cp);
                // The loop's own increment consumes the last character of the escape.
                i += used - 1;
                continue;
            }
            if (e == 'c' && i + 2 < p.size() && IsAlpha(p[i + 2])) {
                // A control escape keeps the low five bits of the letter: "\cJ" and "\cj" have
                // codes 74 and 106, and both give 10, the line feed.
                out += fmt::format("\\x{{{:x}}}", static_cast<unsigned>(p[i + 2]) % 32);
                i += 2;
                continue;
            }
            if ((e == 'p' || e == 'P') && i + 2 < p.size() && p[i + 2] == '{') {
                std::size_t close = p.find('}', i + 3);
                if (close != std::string_view::npos) {
                    out.append("\\").append(1, e).append("{");
                    out.append(LongPropertyName(p.substr(i + 3, close - i - 3))).append("}");
                    i = close;
                    continue;
                }
            }
            if (e == '/') {
                out += '/';
                ++i;
                continue;
            }
            // Both characters are copied and skipped together, so an escaped "[" or "]" cannot
            // switch `in_class`, and an escaped backslash does not start another escape.
            out += c;
            out += e;
            ++i;
            continue;
        }
        if (in_class) {
            if (c == ']') in_class = false;
            out += c;
            continue;
        }
        if (c == '[') {
            in_class = true;
            out += c;
            // A leading "]" or "^]" is literal in RE2 but closes the class in ECMA; keep ECMA's meaning.
            if (i + 1 < p.size() && p[i + 1] == '^') {
                out += '^';
                ++i;
            }
            continue;
        }
        if (c == '.') {
            // ECMA's dot excludes four line terminators, while RE2's excludes only the line feed.
            out += "[^\\n\\r\\x{2028}\\x{2029}]";
            continue;
        }
        // A named group gets RE2's older spelling, so "(?<y>a)" becomes "(?P<y>a)". "(?<=" and
        // "(?<!" are look-behind, not names; they stay as they are, and RE2 refuses them.
        if (c == '(' && p.substr(i).starts_with("(?<") && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
            out += "(?P<";
            i += 2;
            continue;
        }
        out += c;
    }
    return out;
}

namespace {

// Escapes that ECMA-262 defines; RE2 knows more (\\A, \\z, \\Q, \\C, ...) that a schema must not rely on.
bool EscapesAreEcma(std::string_view p) {
    static constexpr std::string_view kLetters = "dDwWsSbBfnrtvcxupPk";
    static constexpr std::string_view kSyntax = "^$\\.*+?()[]{}|/-";
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '\\') continue;
        // The step moves onto the escaped character, so in an escaped backslash followed by "A"
        // the "A" is not taken for an escape. A backslash at the very end is refused.
        if (++i >= p.size()) return false;
        char e = p[i];
        // Passing here does not mean the pattern compiles. "\k" and "\1" are valid ECMA and go
        // through, but RE2 has no backreferences and reports them as errors.
        bool ok = kLetters.find(e) != std::string_view::npos || kSyntax.find(e) != std::string_view::npos ||
                  IsDigit(e) || static_cast<unsigned char>(e) >= 0x80 || (!IsAlpha(e) && e > 0x20);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Result<std::shared_ptr<const re2::RE2>> CompilePattern(std::string_view ecma) {
    // The test must see the original text, because the translated pattern contains escapes such as
    // "\x{a0}" that the schema's author never wrote.
    if (!EscapesAreEcma(ecma)) return fail("invalid pattern: escape not defined by ECMA-262");
    re2::RE2::Options opts;
    // RE2 logs each bad pattern by default; here the error goes back to the caller instead.
    opts.set_log_errors(false);
    opts.set_encoding(re2::RE2::Options::EncodingUTF8);
    auto re = std::make_shared<re2::RE2>(TranslatePattern(ecma), opts);
    if (!re->ok()) return fail("invalid pattern: " + re->error());
    return std::shared_ptr<const re2::RE2>(std::move(re));
}

namespace {

// ---- dates and times (RFC 3339) ----

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* value) {
    // Reads exactly `n` digits with no sign or spaces. `value` is written only on success, so
    // callers must not read it after a false.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!IsDigit(s[pos + i])) return false;
        v = v * 10 + (s[pos + i] - '0');
    }
    *value = v;
    return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool CheckDate(std::string_view s) {
    int y, m, d;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    if (!Digits(s, 0, 4, &y) || !Digits(s, 5, 2, &m) || !Digits(s, 8, 2, &d)) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays. For "2024-02-29" the limit is 28 + 1 = 29 and
    // the date passes; for "2023-02-30" it is 28 and the date fails.
    if (m < 1 || m > 12 || d < 1) return false;
    int max = kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
    return d <= max;
}

bool CheckTime(std::string_view s) {
    int h, mi, sec;
    // The shortest accepted form has nine characters, such as "12:00:00Z", because the offset is
    // mandatory.
    if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
    if (!Digits(s, 0, 2, &h) || !Digits(s, 3, 2, &mi) || !Digits(s, 6, 2, &sec)) return false;
    // Second 60 passes for now; whether it can be a leap second is known only once the offset has
    // been read.
    if (h > 23 || mi > 59 || sec > 60) return false;
    std::size_t i = 8;
    if (i < s.size() && s[i] == '.') {
        std::size_t start = ++i;
        while (i < s.size() && IsDigit(s[i])) ++i;
        // A decimal point needs at least one digit after it.
        if (i == start) return false;
    }
    if (i >= s.size()) return false;
    int off_h = 0, off_m = 0, sign = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        if (i + 1 != s.size()) return false;
    } else if (s[i] == '+' || s[i] == '-') {
        sign = s[i] == '+' ? 1 : -1;
        // A numeric offset is exactly six characters and must end the string, as in "+05:30".
        if (s.size() != i + 6 || s[i + 3] != ':') return false;
        if (!Digits(s, i + 1, 2, &off_h) || !Digits(s, i + 4, 2, &off_m)) return false;
        if (off_h > 23 || off_m > 59) return false;
    } else {
        return false;
    }
    if (sec == 60) {
        // A leap second exists only at 23:59:60 UTC.
        int minutes = h * 60 + mi - sign * (off_h * 60 + off_m);
        // The remainder of a negative number is negative in C++, hence the added day. For
        // "00:59:60+01:00" the UTC minute is 59 - 60 = -1, which becomes 1439, that is 23:59, so
        // the leap second is accepted.
        minutes = ((minutes % 1440) + 1440) % 1440;
        if (minutes != 23 * 60 + 59) return false;
    }
    return true;
}

bool CheckDateTime(std::string_view s) {
    // The date has a fixed width of ten, so the separator can only be at index 10. An empty time
    // after it is refused by CheckTime.
    if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return false;
    return CheckDate(s.substr(0, 10)) && CheckTime(s.substr(11));
}

bool CheckDuration(std::string_view s) {
    if (s.size() < 2 || s[0] != 'P') return false;
    std::size_t i = 1;
    // Advances the shared index `i` past a run of digits and tells whether there was at least one.
    // The values are not computed, so their length cannot overflow anything.
    auto number = [&]() {
        std::size_t start = i;
        while (i < s.size() && IsDigit(s[i])) ++i;
        return i > start;
    };
    // Week form stands alone.
    {
        std::size_t save = i;
        if (number() && i < s.size() && s[i] == 'W') return i + 1 == s.size();
        // The digits read in the attempt at a week form belong to the first date unit, so the
        // index goes back before they are read again.
        i = save;
    }
    bool any = false;
    // Units in their fixed order, each at most once, none skipped between two that are given
    // (P1Y2D and PT1H2S are refused); the date part ends at 'T'.
    auto part = [&](std::string_view units, bool date) {
        std::size_t next = 0;
        bool started = false;
        while (i < s.size() && !(date && s[i] == 'T')) {
            if (!number() || i >= s.size()) return false;
            // The search starts after the last unit used, so a repeated or earlier unit is not
            // found. The first unit may be any of them: "P2D" finds index 2 with `started` still
            // false.
            std::size_t u = units.find(s[i], next);
            if (u == std::string_view::npos || (started && u != next)) return false;
            started = true;
            next = u + 1;
            ++i;
            any = true;
        }
        return true;
    };
    if (!part("YMD", true)) return false;
    // The date part returns true only at the end or at 'T', so a remaining character must be 'T'.
    // "PT" with nothing after it is refused.
    if (i < s.size()) {
        ++i;  // 'T'
        if (i >= s.size() || !part("HMS", false)) return false;
    }
    return any;
}

// ---- internet names and addresses ----

bool CheckIpv4(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        int v = 0;
        while (i < s.size() && IsDigit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
        std::size_t len = i - start;
        // Leading zeros are refused, though "0" alone is fine. At most three digits are read, so
        // `v` stays below 1000; a fourth digit then fails the test for a dot.
        if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
        ++parts;
        if (i == s.size()) break;
        if (s[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

bool CheckIpv6(std::string_view s) {
    if (s.empty()) return false;
    int groups = 0;
    bool compressed = false;
    std::size_t i = 0;
    // A leading "::" is taken here because a group in the loop must start with a digit. "::" alone
    // is the all-zero address.
    if (s.starts_with("::")) {
        compressed = true;
        i = 2;
        if (i == s.size()) return true;
    } else if (s[0] == ':') {
        return false;
    }
    while (i < s.size()) {
        std::size_t start = i;
        while (i < s.size() && IsHex(s[i]) && i - start < 5) ++i;
        std::size_t len = i - start;
        if (i < s.size() && s[i] == '.') {
            // Embedded IPv4 takes the last two groups.
            if (!CheckIpv4(s.substr(start))) return false;
            groups += 2;
            i = s.size();
            break;
        }
        if (len == 0 || len > 4) return false;
        ++groups;
        if (i == s.size()) break;
        if (s[i] != ':') return false;
        ++i;
        if (i < s.size() && s[i] == ':') {
            if (compressed) return false;
            compressed = true;
            ++i;
            if (i == s.size()) break;
        } else if (i == s.size()) {
            return false;  // trailing single colon
        }
    }
    // "::" has to stand for at least one group, so at most seven may be written beside it. Without
    // it all eight are needed.
    return compressed ? groups < 8 : groups == 8;
}

// One converter for the process; ICU allows concurrent conversions on it.
UIDNA* Idna() {
    // A function-local static is initialised once, even when several threads arrive together. A
    // failure is kept as well: later calls get the same null and do not try again.
    static UIDNA* const idna = []() -> UIDNA* {
        const IdnaCalls* icu = Icu();
        if (icu == nullptr) return nullptr;
        UErrorCode st = U_ZERO_ERROR;
        UIDNA* u = icu->open_uts46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_CHECK_CONTEXTO |
                                       UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES,
                                   &st);
        return U_FAILURE(st) ? nullptr : u;
    }();
    return idna;
}

// Code points that IDNA2008 disallows by exception although UTS #46 lets them through.
bool HasDisallowedException(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        auto d = unicode::DecodeAt(utf8, i);
        i += d.width;
        char32_t cp = d.cp;
        if (cp == 0x0640 || cp == 0x07FA || cp == 0x302E || cp == 0x302F || (cp >= 0x3031 && cp <= 0x3035) ||
            cp == 0x303B)
            return true;
    }
    return false;
}

// Converts a name or label to its Unicode form; none when IDNA processing reports an error.
std::optional<std::string> IdnaToUnicode(std::string_view s, bool label) {
    UIDNA* idna = Idna();
    if (!idna) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // An output that does not fit makes ICU report an overflow error, which U_FAILURE catches, so
    // a cut-off name is never accepted.
    std::string buf(std::max<std::size_t>(s.size() * 4 + 16, 256), '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    auto convert = label ? Icu()->label_to_unicode : Icu()->name_to_unicode;
    int32_t n = convert(idna, s.data(), static_cast<int32_t>(s.size()), buf.data(), static_cast<int32_t>(buf.size()),
                        &info, &status);
    // `status` tells of a failed call, while faults in the name itself are reported only in
    // `info.errors`, so both must be tested.
    if (U_FAILURE(status) || info.errors != 0 || n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    // Runs on the decoded form, so a disallowed code point hidden inside an "xn--" label is found
    // too.
    if (HasDisallowedException(buf)) return std::nullopt;
    return buf;
}

bool CheckHostnameLabel(std::string_view label, bool a_labels) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!IsAlpha(c) && !IsDigit(c) && c != '-') return false;
    // "--" in the 3rd and 4th position is reserved for A-labels, which must decode to a valid U-label.
    if (a_labels && label.size() >= 4 && label.substr(2, 2) == "--") {
        // With `a_labels`, "ab--cd" is refused outright and an "xn--" label must decode. Without
        // it both pass as ordinary letters, digits and hyphens.
        if ((label[0] != 'x' && label[0] != 'X') || (label[1] != 'n' && label[1] != 'N')) return false;
        return IdnaToUnicode(label, true).has_value();
    }
    return true;
}

// Drafts 4 and 6 take host names as RFC 1123 writes them; later drafts also check A-labels.
bool CheckHostnameLabels(std::string_view s, bool a_labels) {
    if (s.empty() || s.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty label fails, which refuses "a..b", a leading dot and a trailing dot.
        if (!CheckHostnameLabel(label, a_labels)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool CheckHostname(std::string_view s) { return CheckHostnameLabels(s, true); }
bool CheckRfc1123Hostname(std::string_view s) { return CheckHostnameLabels(s, false); }

bool CheckIdnHostname(std::string_view s) {
    if (s.empty() || !unicode::IsValidUtf8(s)) return false;
    // Bounds the work and the buffer before ICU sees the name. The exact limits on names and
    // labels are applied to the ASCII form below.
    if (s.size() > 1024) return false;
    UIDNA* idna = Idna();
    if (!idna) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::string buf(std::max<std::size_t>(s.size() * 4 + 16, 256), '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = Icu()->name_to_ascii(idna, s.data(), static_cast<int32_t>(s.size()), buf.data(),
                                     static_cast<int32_t>(buf.size()), &info, &status);
    if (U_FAILURE(status) || info.errors != 0 || n <= 0) return false;
    // Both directions must succeed. The lengths of 63 and 253 count ASCII characters, so
    // CheckHostname gets the converted name and not the original.
    return IdnaToUnicode(s, false).has_value() &&
           CheckHostname(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

bool IsAtext(char c) {
    return IsAlpha(c) || IsDigit(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool CheckEmailDomain(std::string_view domain, bool idn) {
    // An address literal holds IPv6 only behind the "IPv6:" tag; any other content must be IPv4.
    // "[]" is too short for this branch and fails as a host name.
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
        std::string_view lit = domain.substr(1, domain.size() - 2);
        if (lit.starts_with("IPv6:")) return CheckIpv6(lit.substr(5));
        return CheckIpv4(lit);
    }
    return idn ? CheckIdnHostname(domain) : CheckHostname(domain);
}

bool CheckEmailImpl(std::string_view s, bool idn) {
    // The last "@" is the separator, because a quoted local part may contain one itself, as in
    // "a@b" within quotes, while no accepted domain can.
    std::size_t at = s.rfind('@');
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view local = s.substr(0, at);
    std::string_view domain = s.substr(at + 1);
    if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
        for (std::size_t i = 1; i + 1 < local.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(local[i]);
            if (c == '\\') {
                // The backslash must escape a character before the closing quote. In a local part
                // made of a quote, a backslash and a quote, it would escape the closing quote
                // itself.
                if (i + 2 >= local.size()) return false;
                ++i;
                continue;
            }
            if (c == '"' || c < 0x20 || c == 0x7f) return false;
            if (c >= 0x80 && !idn) return false;
        }
    } else {
        // The local part is not empty here, since an "@" at index 0 was refused, so front and back
        // are valid.
        if (local.front() == '.' || local.back() == '.') return false;
        char prev = 0;
        for (char c : local) {
            if (c == '.' && prev == '.') return false;
            bool ok = IsAtext(c) || c == '.' || (idn && static_cast<unsigned char>(c) >= 0x80);
            if (!ok) return false;
            prev = c;
        }
        if (idn && !unicode::IsValidUtf8(local)) return false;
    }
    return CheckEmailDomain(domain, idn);
}

bool CheckEmail(std::string_view s) { return CheckEmailImpl(s, false); }
bool CheckIdnEmail(std::string_view s) { return CheckEmailImpl(s, true); }

// ---- URIs and IRIs (RFC 3986 / RFC 3987) ----

bool IsUnreserved(char c) {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

class UriChecker {
public:
    UriChecker(std::string_view s, bool iri) : s_(s), iri_(iri) {}

    bool Absolute() {
        std::size_t colon = SchemeEnd();
        if (colon == std::string_view::npos) return false;
        return Rest(colon + 1, false);
    }
    bool Reference() {
        std::size_t colon = SchemeEnd();
        if (colon != std::string_view::npos) return Rest(colon + 1, false);
        return Rest(0, true);
    }

private:
    std::size_t SchemeEnd() const {
        if (s_.empty() || !IsAlpha(s_[0])) return std::string_view::npos;
        for (std::size_t i = 1; i < s_.size(); ++i) {
            char c = s_[i];
            if (c == ':') return i;
            // Any other character before the first colon means that there is no scheme. "a/b:c"
            // stops at the slash and is then checked as a relative reference.
            if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::string_view::npos;
        }
        return std::string_view::npos;
    }

    // One character (or percent escape, or non-ASCII code point for IRIs) of a component at i;
    // advances i. `extra` lists the component's extra allowed ASCII characters.
    bool Char(std::size_t& i, std::string_view extra) const {
        char c = s_[i];
        if (c == '%') {
            // The bound is the whole string, not the component. An escape still cannot cross a
            // component's end, because the delimiters there are not hex digits.
            if (i + 2 >= s_.size() || !IsHex(s_[i + 1]) || !IsHex(s_[i + 2])) return false;
            i += 3;
            return true;
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            if (!iri_) return false;
            auto d = unicode::DecodeAt(s_, i);
            // A replacement character of width 1 marks a byte that did not decode. U+FFFD really
            // written in the text takes three bytes and is accepted.
            if (d.cp == unicode::kReplacement && d.width == 1) return false;
            i += d.width;
            return true;
        }
        if (IsUnreserved(c) || IsSubDelim(c) || extra.find(c) != std::string_view::npos) {
            ++i;
            return true;
        }
        return false;
    }

    bool Component(std::size_t& i, std::size_t end, std::string_view extra) const {
        while (i < end)
            if (!Char(i, extra)) return false;
        return true;
    }

    bool Rest(std::size_t i, bool relative) const {
        std::size_t hash = s_.find('#', i);
        std::size_t end_frag = s_.size();
        std::size_t end_hier = hash == std::string_view::npos ? s_.size() : hash;
        std::size_t q = s_.find('?', i);
        // A "?" after the "#" belongs to the fragment. In "a#b?c" there is no query, and the path
        // ends at the "#".
        if (q != std::string_view::npos && q > end_hier) q = std::string_view::npos;
        std::size_t end_path = q == std::string_view::npos ? end_hier : q;

        std::size_t p = i;
        if (s_.substr(p, end_path - p).starts_with("//")) {
            p += 2;
            std::size_t auth_end = s_.find('/', p);
            if (auth_end == std::string_view::npos || auth_end > end_path) auth_end = end_path;
            if (!Authority(s_.substr(p, auth_end - p))) return false;
            p = auth_end;
        } else if (relative) {
            // The first segment of a relative path must not look like a scheme.
            std::size_t seg_end = s_.find('/', p);
            if (seg_end == std::string_view::npos || seg_end > end_path) seg_end = end_path;
            // Without this, "1a:b" would pass: its first character is a digit, so it has no
            // scheme, and a colon is otherwise allowed in a path.
            if (s_.substr(p, seg_end - p).find(':') != std::string_view::npos) return false;
        }
        if (!Component(p, end_path, ":@/")) return false;
        if (q != std::string_view::npos) {
            std::size_t qi = q + 1;
            if (!Component(qi, end_hier, ":@/?")) return false;
        }
        if (hash != std::string_view::npos) {
            std::size_t fi = hash + 1;
            if (!Component(fi, end_frag, ":@/?")) return false;
        }
        return true;
    }

    bool Authority(std::string_view a) const {
        // Splitting at the last "@" leaves an earlier one in the user part, where it is not an
        // allowed character, so "a@b@c" is refused.
        std::size_t at = a.rfind('@');
        std::string_view host_port = a;
        if (at != std::string_view::npos) {
            UriChecker sub(a.substr(0, at), iri_);
            std::size_t i = 0;
            if (!sub.Component(i, at, ":")) return false;
            host_port = a.substr(at + 1);
        }
        std::string_view host = host_port;
        // An IPv6 address contains colons, so the bracketed form is handled before the search for
        // a port.
        if (host_port.starts_with("[")) {
            std::size_t close = host_port.find(']');
            if (close == std::string_view::npos) return false;
            std::string_view lit = host_port.substr(1, close - 1);
            bool future = !lit.empty() && (lit[0] == 'v' || lit[0] == 'V');
            if (!future && !CheckIpv6(lit)) return false;
            std::string_view rest = host_port.substr(close + 1);
            if (!rest.empty()) {
                if (rest[0] != ':') return false;
                for (char c : rest.substr(1))
                    if (!IsDigit(c)) return false;
            }
            return true;
        }
        std::size_t colon = host_port.rfind(':');
        if (colon != std::string_view::npos) {
            for (char c : host_port.substr(colon + 1))
                if (!IsDigit(c)) return false;
            host = host_port.substr(0, colon);
        }
        UriChecker sub(host, iri_);
        std::size_t i = 0;
        return sub.Component(i, host.size(), "");
    }

    // Only a view is kept, so the checker must not outlive the string; the checks above use it
    // within one expression.
    std::string_view s_;
    bool iri_;
};

bool CheckUri(std::string_view s) { return UriChecker(s, false).Absolute(); }
bool CheckUriReference(std::string_view s) { return UriChecker(s, false).Reference(); }
bool CheckIri(std::string_view s) { return unicode::IsValidUtf8(s) && UriChecker(s, true).Absolute(); }
bool CheckIriReference(std::string_view s) { return unicode::IsValidUtf8(s) && UriChecker(s, true).Reference(); }

bool CheckUriTemplate(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '{') {
            std::size_t close = s.find('}', i);
            if (close == std::string_view::npos) return false;
            std::string_view expr = s.substr(i + 1, close - i - 1);
            if (!expr.empty() && std::string_view("+#./;?&=,!@|").find(expr[0]) != std::string_view::npos)
                expr.remove_prefix(1);
            // Both "{}" and an operator without a variable, such as "{+}", are refused.
            if (expr.empty()) return false;
            std::size_t start = 0;
            // The comparison includes the end, so the empty name after a trailing comma, as in
            // "{a,}", is looked at and refused.
            while (start <= expr.size()) {
                std::size_t comma = expr.find(',', start);
                std::string_view varspec = expr.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                           : comma - start);
                // A variable takes either "*" or a length, not both. In "{a:3*}" the star is
                // removed and the colon left in "a:3" fails the character test below.
                if (varspec.ends_with("*")) {
                    varspec.remove_suffix(1);
                } else if (std::size_t colon = varspec.find(':'); colon != std::string_view::npos) {
                    std::string_view len = varspec.substr(colon + 1);
                    // Allows lengths from 1 to 9999 without a leading zero.
                    if (len.empty() || len.size() > 4 || len[0] == '0') return false;
                    for (char d : len)
                        if (!IsDigit(d)) return false;
                    varspec = varspec.substr(0, colon);
                }
                if (varspec.empty() || varspec.front() == '.' || varspec.back() == '.' ||
                    varspec.find("..") != std::string_view::npos)
                    return false;
                for (std::size_t k = 0; k < varspec.size(); ++k) {
                    char v = varspec[k];
                    if (v == '%') {
                        if (k + 2 >= varspec.size() || !IsHex(varspec[k + 1]) || !IsHex(varspec[k + 2])) return false;
                        k += 2;
                    } else if (!IsAlpha(v) && !IsDigit(v) && v != '_' && v != '.') {
                        return false;
                    }
                }
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
            i = close;
            continue;
        }
        if (c < 0x21 || c == 0x7f || c == '}' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '|')
            return false;
        // The index is not moved past the escape, since its two hex digits are also valid as plain
        // characters.
        if (c == '%' && (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))) return false;
    }
    return true;
}

// ---- pointers, identifiers, patterns ----

bool CheckJsonPointer(std::string_view s) {
    // The empty pointer names the whole document. A "~" has a meaning only as "~0" or "~1", so any
    // other use is refused.
    if (s.empty()) return true;
    if (s[0] != '/') return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
    return true;
}

bool CheckRelativeJsonPointer(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // At least one digit is needed, and a leading zero is allowed only as "0" itself: "0", "1/a"
    // and "2#" pass, "01" does not.
    if (i == 0 || (i > 1 && s[0] == '0')) return false;
    std::string_view rest = s.substr(i);
    return rest == "#" || CheckJsonPointer(rest);
}

bool CheckUuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // With the length fixed at 36, these four places must hold dashes and the other 32 hex
        // digits. The version and variant digits are not looked at.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
    }
    return true;
}

// A string counts as a regex only when RE2 can compile it, so one with look-ahead is refused.
bool CheckRegex(std::string_view s) { return CompilePattern(s).has_value(); }

struct FormatEntry {
    std::string_view name;
    FormatCheck check;
    // The first draft that knows the name. FindFormat compares it with "<" and ">=", so the Draft
    // enumerators must stay in order of age.
    Draft since;
};

constexpr FormatEntry kFormats[] = {
    {"date-time", CheckDateTime, Draft::k4},
    {"email", CheckEmail, Draft::k4},
    {"hostname", CheckHostname, Draft::k4},
    {"ipv4", CheckIpv4, Draft::k4},
    {"ipv6", CheckIpv6, Draft::k4},
    {"uri", CheckUri, Draft::k4},
    {"regex", CheckRegex, Draft::k4},
    {"uri-reference", CheckUriReference, Draft::k6},
    {"uri-template", CheckUriTemplate, Draft::k6},
    {"json-pointer", CheckJsonPointer, Draft::k6},
    {"date", CheckDate, Draft::k7},
    {"time", CheckTime, Draft::k7},
    {"iri", CheckIri, Draft::k7},
    {"iri-reference", CheckIriReference, Draft::k7},
    {"idn-email", CheckIdnEmail, Draft::k7},
    {"idn-hostname", CheckIdnHostname, Draft::k7},
    {"relative-json-pointer", CheckRelativeJsonPointer, Draft::k7},
    {"duration", CheckDuration, Draft::k2019_09},
    {"uuid", CheckUuid, Draft::k2019_09},
};

}  // namespace

FormatCheck FindFormat(Draft draft, std::string_view name) {
    // Must come before the table search, whose entry for "hostname" also covers the older drafts
    // and would apply the check with A-labels.
    if (name == "hostname" && draft < Draft::k7) return CheckRfc1123Hostname;
    // Names are unique in the table, so the first match decides. A format newer than the draft
    // gives null, just like an unknown name: "uuid" in draft 7 has no check.
    for (const auto& f : kFormats)
        if (f.name == name) return draft >= f.since ? f.check : nullptr;
    return nullptr;
}

}  // namespace kyv::core::schema::detail
