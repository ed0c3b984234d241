/*
 * Turns JSON text into Json values and Json values into text, with control over nesting, repeated
 * names, broken UTF-8, escaping and number style. Reading is a recursive descent with one forward
 * cursor; the first failure is stored with its line and column, and false travels up to the entry
 * point. Writing recurses over the value and appends to one string. ParseTaking wraps the reader
 * to keep one long string in the caller's own buffer. The skipping functions find where a string
 * or value ends in raw text without checking it, and FieldReader moves values into typed fields,
 * leaving a field alone on null.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <expected>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "common/scan.h"
#include "common/unicode.h"

namespace kyv::json {

std::string ReadError::message() const {
    if (line == 0) return description;
    return fmt::format("{} at line {} column {}", description, line, column);
}

namespace {

// Parser for one text, run once. The parse methods start with pos_ on the first byte of their
// construct and leave it just past the last one; when one returns false, err_ is already set and
// the callers only have to return false too.
class Reader {
public:
    Reader(std::string_view text, const ReadOptions& opts) : s_(text), opts_(opts) {}

    // Accepts exactly one value with whitespace around it. Empty or blank text is an end-of-input
    // error, and anything after the value is refused, so "1 2" fails at the 2.
    std::expected<Json, ReadError> run() {
        skip_ws();
        if (pos_ >= s_.size()) return error("EOF while parsing a value");
        Json v;
        if (!value(v, 0)) return std::unexpected(err_);
        skip_ws();
        if (pos_ != s_.size()) return error("trailing characters");
        return v;
    }

private:
    // Lets run, which returns an expected, fail in one step as the bool methods do.
    std::unexpected<ReadError> error(std::string desc) {
        fail(std::move(desc));
        return std::unexpected(err_);
    }

    // Records a failure at pos_, so a caller that has moved past the offending byte must set pos_
    // back first. Only the first failure is kept. The position is counted from the start of the
    // text here, which spares successful reads any line counting.
    bool fail(std::string desc) {
        if (failed_) return false;
        failed_ = true;
        // Position of the offending byte: line and column counted from 1.
        std::size_t p = std::min(pos_, s_.size());
        std::size_t line = 1, col = 0;
        for (std::size_t i = 0; i < p; ++i) {
            if (s_[i] == '\n') {
                ++line;
                col = 0;
            } else {
                ++col;
            }
        }
        // At the end of the text there is no offending byte, so the column stays on the last one:
        // "[1" fails at column 2. Column 0, in empty text or right after a line feed, becomes 1.
        if (p < s_.size()) ++col;
        if (col == 0) col = 1;
        err_ = ReadError{std::move(desc), line, col};
        return false;
    }

    void skip_ws() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else {
                break;
            }
        }
    }

    // Stops on the first byte that differs, which is where the error then points. What follows the
    // word is left to the caller: "truex" matches here and is refused at the x.
    bool literal(std::string_view word) {
        for (std::size_t k = 0; k < word.size(); ++k) {
            if (pos_ >= s_.size()) return fail("EOF while parsing a value");
            if (s_[pos_] != word[k]) return fail("expected ident");
            ++pos_;
        }
        return true;
    }

    // Chooses the parser by the first byte. `depth` is the number of containers already open
    // around this value; only objects and arrays add to it, so scalars never hit the limit.
    bool value(Json& out, std::size_t depth) {
        if (pos_ >= s_.size()) return fail("EOF while parsing a value");
        char c = s_[pos_];
        switch (c) {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
            case '"': {
                std::string str;
                if (!string(str)) return false;
                out = std::move(str);
                return true;
            }
            case 't':
                if (!literal("true")) return false;
                out = true;
                return true;
            case 'f':
                if (!literal("false")) return false;
                out = false;
                return true;
            case 'n':
                if (!literal("null")) return false;
                out = nullptr;
                return true;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number(out);
                return fail("expected value");
        }
    }

    bool object(Json& out, std::size_t depth) {
        // Checked before the brace is consumed, so the error points at the brace that goes too
        // deep.
        if (depth > opts_.max_depth) return fail("recursion limit exceeded");
        ++pos_;
        out = Json::object();
        // Refers into `out`, which must therefore not be assigned again while members are being
        // added.
        auto& members = out.get_ref<Json::object_t&>();
        // A repeat is looked for among the members while they are few, and through a map of
        // name -> position once there are many: most objects are small, and a map costs an
        // allocation per member.
        constexpr std::size_t kLinear = 16;
        std::unordered_map<std::string, std::size_t> seen;
        // Returns a position among the members. The qualified operator[] is the underlying
        // vector's, which takes an index; ordered_map's own takes a key.
        auto find = [&](const std::string& key) -> std::optional<std::size_t> {
            if (members.size() < kLinear) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    if (members.Container::operator[](i).first == key) return i;
                return std::nullopt;
            }
            // The map is filled on the first lookup that finds 16 members, that is for the 17th
            // name, and is kept up to date from then on where members are added.
            if (seen.empty())
                for (std::size_t i = 0; i < members.size(); ++i) seen.emplace(members.Container::operator[](i).first, i);
            auto it = seen.find(key);
            if (it == seen.end()) return std::nullopt;
            return it->second;
        };
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[pos_] != '"') return fail("key must be a string");
            // Kept so that a duplicate is reported at its name, although pos_ is past the value by
            // then.
            std::size_t key_pos = pos_;
            std::string key;
            if (!string(key)) return false;
            skip_ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[pos_] != ':') return fail("expected `:`");
            ++pos_;
            skip_ws();
            Json v;
            if (!value(v, depth)) return false;
            // The lookup runs after the value is read, so a broken value under a repeated name is
            // reported as a broken value.
            if (auto at = find(key)) {
                if (!opts_.allow_duplicates) {
                    pos_ = key_pos;
                    return fail(fmt::format("duplicate field `{}`", key));
                }
                // The last value wins but keeps the first one's place: {"a":1,"b":2,"a":3} gives
                // a=3, then b=2.
                members.Container::operator[](*at).second = std::move(v);
            } else {
                // Must come before the member is added: size() is still the index it will get, and
                // the name is about to be moved away.
                if (!seen.empty()) seen.emplace(key, members.size());
                // Bypass ordered_map's linear lookup: uniqueness is already checked above.
                members.Container::emplace_back(std::move(key), std::move(v));
            }
            skip_ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[pos_] == ',') {
                ++pos_;
                skip_ws();
                // Gives a closing brace after a comma its own message; without this the loop would
                // report "key must be a string".
                if (pos_ < s_.size() && s_[pos_] == '}') return fail("trailing comma");
                continue;
            }
            if (s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return fail("expected `,` or `}`");
        }
    }

    // Same depth rule and comma handling as object. Text that ends after an item gives "EOF while
    // parsing a list"; text that ends after "[" or a comma fails inside value with its message
    // instead.
    bool array(Json& out, std::size_t depth) {
        if (depth > opts_.max_depth) return fail("recursion limit exceeded");
        ++pos_;
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_ws();
            Json v;
            if (!value(v, depth)) return false;
            items.push_back(std::move(v));
            skip_ws();
            if (pos_ >= s_.size()) return fail("EOF while parsing a list");
            if (s_[pos_] == ',') {
                ++pos_;
                skip_ws();
                if (pos_ < s_.size() && s_[pos_] == ']') return fail("trailing comma");
                continue;
            }
            if (s_[pos_] == ']') {
                ++pos_;
                return true;
            }
            return fail("expected `,` or `]`");
        }
    }

    // Reads four hex digits, either case, first digit highest: "00e9" gives 0xE9. With fewer than
    // four bytes left the error goes to the end of the text; with a bad digit pos_ stays on it.
    // `out` is set only on success.
    bool hex4(uint32_t& out) {
        if (pos_ + 4 > s_.size()) {
            pos_ = s_.size();
            return fail("EOF while parsing a string");
        }
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[pos_];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return fail("invalid escape");
            }
            ++pos_;
        }
        out = v;
        return true;
    }

    // Decodes a literal into UTF-8 at the end of `out`. Each round copies a plain run and then
    // deals with the one byte that stopped it: closing quote, control character, non-ASCII byte or
    // reverse solidus.
    bool string(std::string& out) {
        ++pos_;  // opening quote
        for (;;) {
            // Copy a run of plain bytes at once.
            std::size_t run = scan::JsonSpecial(s_, pos_);
            out.append(s_.data() + pos_, run - pos_);
            pos_ = run;
            if (pos_ >= s_.size()) return fail("EOF while parsing a string");
            // A byte that is no quote, no control character and below 0x80 is taken for a reverse
            // solidus further down without a test, so scan::JsonSpecial must not stop on anything
            // else.
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                auto d = unicode::DecodeAt(s_, pos_);
                // A replacement character of width 1 stands for a byte that does not decode. A
                // real U+FFFD in the text is the three bytes EF BF BD and is copied like any other
                // character.
                if (d.cp == unicode::kReplacement && d.width == 1 &&
                    !(s_.substr(pos_, 3) == "\xEF\xBF\xBD")) {
                    if (!opts_.replace_invalid_utf8) return fail("invalid unicode code point");
                    unicode::AppendUtf8(out, unicode::kReplacement);
                } else {
                    out.append(s_.data() + pos_, d.width);
                }
                pos_ += d.width;
                continue;
            }
            // Escape sequence.
            ++pos_;
            if (pos_ >= s_.size()) return fail("EOF while parsing a string");
            char e = s_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t lo = 0;
                        std::size_t save = pos_;
                        if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                            pos_ += 2;
                            if (!hex4(lo)) return false;
                        }
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            if (!opts_.replace_invalid_utf8) return fail("lone leading surrogate in hex escape");
                            pos_ = save;
                            cp = unicode::kReplacement;
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        if (!opts_.replace_invalid_utf8) return fail("unexpected end of hex escape");
                        cp = unicode::kReplacement;
                    }
                    unicode::AppendUtf8(out, cp);
                    break;
                }
                default:
                    // Back onto the unknown letter, which is the byte the error should point at.
                    --pos_;
                    return fail("invalid escape");
            }
        }
    }

    // Checks the JSON grammar by hand before converting, because std::from_chars also takes forms
    // JSON forbids, such as "01" or "1.". Integers are stored as int64 when negative and as uint64
    // otherwise; the rest become double.
    bool number(Json& out) {
        std::size_t start = pos_;
        bool neg = false;
        if (s_[pos_] == '-') {
            neg = true;
            ++pos_;
        }
        if (pos_ >= s_.size()) return fail("EOF while parsing a value");
        // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
        if (s_[pos_] == '0') {
            ++pos_;
            if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail("invalid number");
        } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        } else {
            return fail("invalid number");
        }
        bool is_float = false;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            is_float = true;
            ++pos_;
            std::size_t d = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            // No digit after the point: "1." at the end of the text is an end-of-input error,
            // "1.x" an invalid number. The exponent follows the same rule.
            if (d == pos_) return fail(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            std::size_t d = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            if (d == pos_) return fail(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
        }
        const char* b = s_.data() + start;
        const char* e = s_.data() + pos_;
        // An integer outside its 64-bit type is not an error; it falls through to the double
        // below, so 18446744073709551616 is read as a rounded floating-point number.
        if (!is_float) {
            if (neg) {
                int64_t v;
                auto r = std::from_chars(b, e, v);
                if (r.ec == std::errc() && r.ptr == e) {
                    out = v;
                    return true;
                }
            } else {
                uint64_t v;
                auto r = std::from_chars(b, e, v);
                if (r.ec == std::errc() && r.ptr == e) {
                    out = v;
                    return true;
                }
            }
        }
        double d;
        auto r = std::from_chars(b, e, d);
        // The error code is tested first because from_chars leaves `d` unset when the number is
        // out of range, as with 1e400.
        if (r.ec == std::errc::result_out_of_range || !std::isfinite(d)) {
            // The whole number is at fault, so the error points at its first byte.
            pos_ = start;
            return fail("number out of range");
        }
        if (r.ec != std::errc()) return fail("invalid number");
        out = d;
        return true;
    }

    std::string_view s_;
    // Held by reference: the options must live as long as the Reader, which Read ensures by using
    // it up within one expression.
    const ReadOptions& opts_;
    std::size_t pos_ = 0;
    bool failed_ = false;
    ReadError err_;
};

// Appends the shortest digits that read back as the same double; infinities and NaN have no JSON
// form and become null. The styles differ in where exponents begin and in how whole numbers look:
// 1e16 is 10000000000000000 in Shortest and 1e16 in ShortestPoint, and 1.0 is "1" or "1.0".
void AppendFloat(std::string& out, double d, FloatStyle style) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    double a = std::fabs(d);
    bool sci = style == FloatStyle::Shortest ? (a != 0 && (a < 1e-6 || a >= 1e21))
                                             : (a != 0 && (a < 1e-5 || a >= 1e16));
    // Fixed notation is used only from 1e-6 up to below 1e21, apart from zero, so the text stays
    // well under 64 bytes. Widening that range means checking this size again.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (sci) {
        // to_chars gives "1e+21" / "1e-07"; drop the exponent's leading zeros.
        auto epos = s.find('e');
        std::string mant = s.substr(0, epos);
        char sign = s[epos + 1];
        std::string exp = s.substr(epos + 2);
        while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
        // Shortest keeps the plus sign ("1e+21") and ShortestPoint drops it ("1e21"); a minus
        // stays in both ("1e-7").
        if (style == FloatStyle::Shortest) {
            s = mant + "e" + sign + exp;
        } else {
            s = mant + "e" + (sign == '-' ? "-" : "") + exp;
        }
    } else if (style == FloatStyle::ShortestPoint && s.find('.') == std::string::npos) {
        // Keeps a whole floating-point number distinguishable from an integer when the text is
        // read back.
        s += ".0";
    }
    out += s;
}

// Appends `v` recursively; `level` is its nesting depth and matters only for indentation. A
// negative indent gives compact text with no whitespace between tokens.
void WriteValue(std::string& out, const Json& v, const WriteOptions& o, int level) {
    auto newline = [&](int lvl) {
        if (o.indent < 0) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(lvl * o.indent), ' ');
    };
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += fmt::format("{}", v.get<int64_t>());
            return;
        // Kept apart from the signed case: values above INT64_MAX would come out negative through
        // int64_t.
        case Json::value_t::number_unsigned:
            out += fmt::format("{}", v.get<uint64_t>());
            return;
        case Json::value_t::number_float:
            AppendFloat(out, v.get<double>(), o.floats);
            return;
        case Json::value_t::string:
            AppendString(out, v.get_ref<const std::string&>(), o.escaping);
            return;
        case Json::value_t::binary:
            out += "null";
            return;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                newline(level + 1);
                WriteValue(out, item, o, level + 1);
            }
            // The closing bracket gets its own line only after at least one item, so an empty
            // array stays "[]" under indentation too.
            if (!first) newline(level);
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            out.push_back('{');
            const auto& members = v.get_ref<const Json::object_t&>();
            // Sorting pointers leaves the value itself untouched and copies no members. With
            // sort_keys the names go out in byte order, otherwise in their stored order.
            std::vector<const Json::object_t::value_type*> order;
            order.reserve(members.size());
            for (const auto& m : members) order.push_back(&m);
            if (o.sort_keys)
                std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
            bool first = true;
            for (const auto* m : order) {
                if (!first) out.push_back(',');
                first = false;
                newline(level + 1);
                AppendString(out, m->first, o.escaping);
                out.push_back(':');
                if (o.indent >= 0) out.push_back(' ');
                WriteValue(out, m->second, o, level + 1);
            }
            if (!first) newline(level);
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

// Keeps description and position apart for callers that need them; Parse folds both into one
// message.
std::expected<Json, ReadError> Read(std::string_view text, const ReadOptions& opts) {
    return Reader(text, opts).run();
}

Result<Json> Parse(std::string_view text, const ReadOptions& opts) {
    auto r = Read(text, opts);
    if (!r) return fail(r.error().message());
    return std::move(*r);
}

namespace {

// The value the taken string stands in for while the rest is read: text no literal holds as it is.
constexpr std::string_view kTakenMark = "\\u0000taken";
// What kTakenMark decodes to: one NUL and five letters, so the two must change together. The
// length is given explicitly because a view built from the literal alone would end at the NUL.
constexpr std::string_view kTakenValue{"\0taken", 6};

// Every string value equal to kTakenValue, at most two.
void FindTaken(Json& v, std::vector<Json*>& found) {
    // Two hits already tell the caller that the mark is ambiguous, so the search ends there. Only
    // values are examined, never member names.
    if (found.size() > 1) return;
    if (v.is_string()) {
        if (v.get_ref<const std::string&>() == kTakenValue) found.push_back(&v);
    } else if (v.is_array()) {
        for (auto& x : v) FindTaken(x, found);
    } else if (v.is_object()) {
        for (auto& [k, x] : v.items()) FindTaken(x, found);
    }
}

}  // namespace

// Gives the same result as Parse but spares the copy of one long string. That literal is cut out
// and a short mark put in its place, the small remainder is parsed, and `text`, trimmed to the
// literal's content, is moved into the marked spot. On that path `text` is left moved-from; on
// each fallback to Parse it is unchanged.
Result<Json> ParseTaking(std::string& text, std::size_t min_size, const ReadOptions& opts) {
    const std::string_view s = text;
    // The first string literal that long with plain bytes only: its quotes at `open` and `close`.
    // Outside literals, valid JSON has no quotation mark; any other text fails below as Parse fails.
    std::size_t open = std::string_view::npos, close = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t q = s.find('"', i);
        if (q == std::string_view::npos) break;
        std::size_t j = q + 1;
        bool plain = true;
        // Walks to the literal's closing quote. A reverse solidus is skipped along with the byte
        // after it, so an escaped quote does not end the literal.
        while ((j = scan::JsonSpecial(s, j)) < s.size() && s[j] != '"') {
            plain = false;
            j += s[j] == '\\' ? 2 : 1;
        }
        if (j >= s.size()) break;
        // Only a literal without escapes or non-ASCII bytes qualifies: its raw bytes are then
        // already its decoded value. Others are passed over and the search goes on behind them.
        if (plain && j - q - 1 >= min_size) {
            open = q;
            close = j;
            break;
        }
        i = j + 1;
    }
    if (open == std::string_view::npos) return Parse(text, opts);
    // A member name stays in the text: names are compared.
    if (std::size_t after = s.find_first_not_of(" \t\r\n", close + 1); after != std::string_view::npos && s[after] == ':')
        return Parse(text, opts);
    std::string rest;
    rest.reserve(open + 1 + kTakenMark.size() + (s.size() - close));
    rest.append(s.substr(0, open + 1)).append(kTakenMark).append(s.substr(close));
    auto doc = Read(rest, opts);
    std::vector<Json*> found;
    if (doc) FindTaken(*doc, found);
    // A failure is reported as the whole text's, and a mark the text held itself is not taken for it.
    if (!doc || found.size() != 1) return Parse(text, opts);
    // The tail goes first: `close` is an index into the untouched text, and the erase then moves
    // only the string's own bytes. The view `s` must not be used from here on.
    text.resize(close);
    text.erase(0, open + 1);
    *found.front() = std::move(text);
    // `found` points into this document, so the string has to be in place before the document is
    // moved out.
    return std::move(*doc);
}

void AppendString(std::string& out, std::string_view s, Escaping escaping) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy runs of bytes that need no escaping at once.
        std::size_t run = scan::JsonSpecial(s, i);
        // The scan does not stop at these three characters, so the run is cut short here. The
        // position found is relative to `i`.
        if (escaping == Escaping::Html) {
            std::size_t html = s.substr(i, run - i).find_first_of("<>&");
            if (html != std::string_view::npos) run = i + html;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20 || (escaping == Escaping::Html && (c == '<' || c == '>' || c == '&'))) {
                        out += "\\u00";
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        auto d = unicode::DecodeAt(s, i);
        // Width 1 marks a byte that does not decode, which is written as an escape; a genuine
        // U+FFFD is three bytes wide and is copied. Broken input thus still gives readable JSON.
        if (d.cp == unicode::kReplacement && d.width == 1) {
            out += "\\ufffd";
        } else if (escaping == Escaping::Html && (d.cp == 0x2028 || d.cp == 0x2029)) {
            out += d.cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.data() + i, d.width);
        }
        i += d.width;
    }
    out.push_back('"');
}

std::string Write(const Json& value, const WriteOptions& opts) {
    std::string out;
    WriteValue(out, value, opts, 0);
    return out;
}

// Objects that differ only in the order of their members give the same text.
std::string WriteSortedHtmlSafe(const Json& value) {
    return Write(value, WriteOptions{.sort_keys = true, .escaping = Escaping::Html});
}

std::size_t SkipWhitespace(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
}

// `i` must be on the opening quote. Returns the index just past the closing one, or the text's
// size if the literal never ends.
std::size_t SkipString(std::string_view t, std::size_t i) {
    // Quotation marks by memchr; one preceded by an odd run of reverse solidi is escaped.
    const char* p = t.data();
    for (std::size_t from = i + 1; from < t.size();) {
        const void* q = std::memchr(p + from, '"', t.size() - from);
        if (q == nullptr) break;
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - p);
        // Counts the reverse solidi right before the quote, never going back past the literal's
        // start. Two of them are an escaped solidus and the quote closes; one or three escape the
        // quote and the search goes on.
        std::size_t back = at;
        while (back > i + 1 && p[back - 1] == '\\') --back;
        if ((at - back) % 2 == 0) return at + 1;
        from = at + 1;
    }
    return t.size();
}

// Finds the end of the value starting at `i`, which must be its first byte and not whitespace.
// Nothing is validated: brackets are counted without matching their kinds, and a scalar runs to
// the next comma, closing bracket or whitespace. For "[1,[2]],3" the depth goes 1, 2, 1, 0 and the
// result is 7, the index of the comma.
std::size_t SkipValue(std::string_view t, std::size_t i) {
    if (i >= t.size()) return t.size();
    if (t[i] == '"') return SkipString(t, i);
    if (t[i] == '{' || t[i] == '[') {
        std::size_t depth = 0;
        while (i < t.size()) {
            char c = t[i];
            // Strings are skipped whole, so brackets inside them do not count.
            if (c == '"') {
                i = SkipString(t, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return t.size();
    }
    while (i < t.size() && std::string_view(",}] \t\r\n").find(t[i]) == std::string_view::npos) ++i;
    return i;
}

// Null means that there is no such member or that `obj` is no object; a member whose value is JSON
// null still gives a pointer. The pointer leads into `obj` and lasts only while that is left
// unchanged.
const Json* Member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    for (const auto& [k, v] : obj.get_ref<const Json::object_t&>())
        if (k == key) return &v;
    return nullptr;
}

namespace {

std::optional<int64_t> AsInt64(const Json& v) {
    // The unsigned case must come first: is_number_integer is true for unsigned values as well,
    // and one above INT64_MAX would wrap. Reader stores non-negative integers as unsigned, so this
    // is the usual path.
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

// Negative integers give nothing, and neither does a floating-point value, even a whole one such
// as 3.0.
std::optional<uint64_t> AsUint64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

}  // namespace

// A JSON null succeeds and leaves `out` as it was, so a default set beforehand survives; the other
// overloads keep this rule. Any other wrong type fails with the text mismatch_ builds, also
// without touching `out`.
Status FieldReader::Read(const Json& v, std::string_view key, std::string& out) const {
    if (v.is_null()) return ok();
    if (!v.is_string()) return fail(mismatch_(v, key, "string"));
    out = v.get<std::string>();
    return ok();
}

// Reads into a plain string first, so that a mismatch does not leave the optional engaged. Null
// does not reset an optional that already holds a value.
Status FieldReader::Read(const Json& v, std::string_view key, std::optional<std::string>& out) const {
    if (v.is_null()) return ok();
    std::string s;
    KYV_TRY(Read(v, key, s));
    out = std::move(s);
    return ok();
}

// Unsigned values are accepted up to INT64_MAX; larger ones and floating-point numbers are
// mismatches.
Status FieldReader::Read(const Json& v, std::string_view key, int64_t& out) const {
    if (v.is_null()) return ok();
    auto n = AsInt64(v);
    if (!n) return fail(mismatch_(v, key, "int64"));
    out = *n;
    return ok();
}

Status FieldReader::Read(const Json& v, std::string_view key, std::optional<int64_t>& out) const {
    if (v.is_null()) return ok();
    int64_t n = 0;
    KYV_TRY(Read(v, key, n));
    out = n;
    return ok();
}

// An integer too large for uint64 was already read as a double, so it ends up as a mismatch here
// and not as a wrapped value.
Status FieldReader::Read(const Json& v, std::string_view key, uint64_t& out) const {
    if (v.is_null()) return ok();
    auto n = AsUint64(v);
    if (!n) return fail(mismatch_(v, key, "uint64"));
    out = *n;
    return ok();
}

Status FieldReader::Read(const Json& v, std::string_view key, std::optional<uint64_t>& out) const {
    if (v.is_null()) return ok();
    uint64_t n = 0;
    KYV_TRY(Read(v, key, n));
    out = n;
    return ok();
}

// Nothing is converted: 0, 1 and "true" are mismatches.
Status FieldReader::Read(const Json& v, std::string_view key, bool& out) const {
    if (v.is_null()) return ok();
    if (!v.is_boolean()) return fail(mismatch_(v, key, "bool"));
    out = v.get<bool>();
    return ok();
}

// Names a value for an error message. Strings go through Write and so appear quoted and escaped,
// and floats keep their point, so 3.0 is not mistaken for an integer. Arrays and objects are named
// by kind only, which keeps the message short however large they are.
std::string DescribeUnexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", Write(v, WriteOptions{.floats = FloatStyle::ShortestPoint}));
        case Json::value_t::string: return "string " + Write(v);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string InvalidTypeText(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", DescribeUnexpected(v), expected);
}

}  // namespace kyv::json
