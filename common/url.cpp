/*
 * Encodes and decodes percent escapes byte by byte, without regard to the text's character
 * encoding. Both encoders share Encode and differ only in the kept bytes and the treatment of a
 * space. Both decoders share EscapedByte but differ on a malformed escape: PercentDecode copies
 * the "%" through, while QueryUnescape rejects the whole value.
 */
#include "common/url.h"

namespace kyv::url {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of the escape at s[i] ("%XX"), or -1 when there is none.
int EscapedByte(std::string_view s, std::size_t i) {
    // Both digits must lie inside s: for "%4", i + 2 equals the size, so there is no escape. The
    // caller guarantees i < s.size().
    if (s[i] != '%' || i + 2 >= s.size()) return -1;
    int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

std::string Encode(std::string_view s, std::string_view keep, bool plus_for_space) {
    std::string out;
    out.reserve(s.size());
    // Unsigned, so that for bytes from 0x80 up c >> 4 stays within 0 to 15 as an index into kHex.
    for (unsigned char c : s) {
        if (Unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else if (plus_for_space && c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::string Escape(std::string_view s, std::string_view keep) { return Encode(s, keep, false); }

std::string QueryEscape(std::string_view s) { return Encode(s, {}, true); }

std::string PercentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (int b = EscapedByte(s, i); b >= 0) {
            out.push_back(static_cast<char>(b));
            // Skips the two digits; the loop's own ++i passes the "%". Decoded bytes are not
            // scanned again, so "%2541" gives "%41".
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%') {
            int b = EscapedByte(s, i);
            if (b < 0) return std::nullopt;
            out.push_back(static_cast<char>(b));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace kyv::url
