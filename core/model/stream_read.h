#pragma once
// A pull reader over one event's JSON text that builds no tree: it checks the text as it goes and
// hands out strings as spans of the text, decoded only into where they end up. It reads a strict
// subset of what the tree reader takes (valid UTF-8 already checked by the caller, no escaped or
// repeated member names, modest nesting and numbers); on anything else it gives up and the caller
// reads the text through the tree, which then decides, faults included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/scan.h"
#include "common/unicode.h"

namespace kyv::core::model::detail {

// A JSON string as it stands in the text, between its quotes.
struct TextSpan {
    std::string_view raw;
    bool escaped = false;  // holds a backslash: decode before use
    bool empty() const { return raw.empty(); }
};

// Appends the string's value.
inline void AppendText(std::string& out, const TextSpan& t) {
    if (!t.escaped) {
        out.append(t.raw);
        return;
    }
    std::string_view s = t.raw;
    std::size_t i = 0;
    auto hex4 = [&](std::size_t at) {
        uint32_t v = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            char c = s[k];
            v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return v;
    };
    while (i < s.size()) {
        std::size_t run = s.find('\\', i);
        if (run == std::string_view::npos) run = s.size();
        out.append(s.data() + i, run - i);
        if (run == s.size()) break;
        char e = s[run + 1];
        i = run + 2;
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t cp = hex4(i);
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {  // the reader saw its low half
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(i + 2) - 0xDC00);
                    i += 6;
                }
                unicode::AppendUtf8(out, cp);
                break;
            }
            default: out.push_back(e); break;  // '"', '\\', '/'
        }
    }
}

inline std::string TextOf(const TextSpan& t) {
    std::string out;
    AppendText(out, t);
    return out;
}

class EventCursor {
public:
    explicit EventCursor(std::string_view text) : s_(text) {}

    bool failed() const { return failed_; }
    // Gives up on the text; every later step fails too.
    bool fail() {
        failed_ = true;
        pos_ = s_.size();
        return false;
    }

    void ws() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }
    // The next byte after white space, or 0 at the end.
    char peek() {
        ws();
        return pos_ < s_.size() ? s_[pos_] : '\0';
    }
    bool at_end() {
        ws();
        return pos_ == s_.size();
    }

    bool null() {
        if (s_.substr(pos_, 4) != "null") return false;
        pos_ += 4;
        return true;
    }

    // A string at the cursor.
    bool text(TextSpan& out) {
        if (peek() != '"') return fail();
        std::size_t start = ++pos_;
        bool escaped = false;
        for (;;) {
            pos_ = scan::JsonSpecial(s_, pos_);
            if (pos_ >= s_.size()) return fail();
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') break;
            if (c >= 0x80) {  // valid UTF-8, checked by the caller
                ++pos_;
                continue;
            }
            if (c != '\\') return fail();  // a control character
            escaped = true;
            if (!escape()) return fail();
        }
        out = TextSpan{s_.substr(start, pos_ - start), escaped};
        ++pos_;
        return true;
    }

    // A string, or null as absent; anything else fails.
    bool optional_text(TextSpan& out, bool& present) {
        if (peek() == 'n') {
            present = false;
            return null() || fail();
        }
        present = true;
        return text(out);
    }

    // A non-negative integer that fits 32 bits, without fraction or exponent.
    bool u32(uint32_t& out) {
        ws();
        std::size_t start = pos_;
        uint64_t v = 0;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && pos_ - start < 11)
            v = v * 10 + static_cast<uint64_t>(s_[pos_++] - '0');
        std::size_t n = pos_ - start;
        if (n == 0 || n > 10 || (n > 1 && s_[start] == '0') || v > UINT32_MAX) return fail();
        if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) return fail();
        out = static_cast<uint32_t>(v);
        return true;
    }

    // An object's members: `member(key)` reads the value at the cursor. Names are plain (no
    // escapes) and unique; at most kMaxMembers of them.
    template <class Member>
    bool object(Member&& member) {
        if (peek() != '{') return fail();
        ++pos_;
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        std::string_view seen[kMaxMembers];
        std::size_t count = 0;
        for (;;) {
            TextSpan key;
            if (!text(key) || key.escaped || count == kMaxMembers) return fail();
            for (std::size_t k = 0; k < count; ++k)
                if (seen[k] == key.raw) return fail();
            seen[count++] = key.raw;
            if (peek() != ':') return fail();
            ++pos_;
            ws();
            if (!member(key.raw) || failed_) return fail();
            char c = peek();
            ++pos_;
            if (c == '}') return true;
            if (c != ',') return fail();
        }
    }

    // An array's items: `item(index)` reads the value at the cursor.
    template <class Item>
    bool array(Item&& item) {
        if (peek() != '[') return fail();
        ++pos_;
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        for (std::size_t i = 0;; ++i) {
            ws();
            if (!item(i) || failed_) return fail();
            char c = peek();
            ++pos_;
            if (c == ']') return true;
            if (c != ',') return fail();
        }
    }

    // Any value, checked and passed over.
    bool skip(std::size_t depth = 0) {
        switch (peek()) {
            case '{':
                if (depth >= kMaxDepth) return fail();
                return object([&](std::string_view) { return skip(depth + 1); });
            case '[':
                if (depth >= kMaxDepth) return fail();
                return array([&](std::size_t) { return skip(depth + 1); });
            case '"': {
                TextSpan unused;
                return text(unused);
            }
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return null() || fail();
            default: return number();
        }
    }

private:
    static constexpr std::size_t kMaxMembers = 24;
    static constexpr std::size_t kMaxDepth = 32;

    static bool hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

    bool hex4_at(std::size_t at, uint32_t& v) const {
        if (at + 4 > s_.size()) return false;
        v = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            char c = s_[k];
            if (!hex(c)) return false;
            v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return true;
    }

    // The escape at the cursor's backslash; surrogates only in whole pairs.
    bool escape() {
        if (pos_ + 1 >= s_.size()) return false;
        char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4_at(pos_, cp)) return false;
                pos_ += 4;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp < 0xD800 || cp > 0xDBFF) return true;
                uint32_t lo = 0;
                if (s_.substr(pos_, 2) != "\\u" || !hex4_at(pos_ + 2, lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                pos_ += 6;
                return true;
            }
            default: return false;
        }
    }

    bool word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) return fail();
        pos_ += w.size();
        return true;
    }

    // A number in JSON's grammar, short enough that any reading of it stays in range.
    bool number() {
        std::size_t start = pos_;
        auto digits = [&] {
            std::size_t d = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
            return pos_ - d;
        };
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        std::size_t first = pos_;
        std::size_t n = digits();
        if (n == 0 || (n > 1 && s_[first] == '0')) return fail();
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (digits() == 0) return fail();
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) return fail();
        return pos_ - start <= 15 || fail();
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace kyv::core::model::detail
