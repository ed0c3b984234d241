/*
 * Decodes, checks, trims, repairs and quotes UTF-8 text without ever failing on bad input.
 * DecodeAt is the base of the scanning functions: they walk a string by adding the width it
 * returns. A byte that starts no valid sequence comes back as kReplacement with width 1, whereas a
 * real U+FFFD in the text has width 3, and callers use that difference to tell damage from
 * content. Functions returning a string_view point into their argument, which must outlive the
 * result.
 */
#include "common/unicode.h"

#include "common/scan.h"

namespace kyv::unicode {

// The caller must ensure i < s.size(), since the first byte is read unchecked. The width is at
// least 1, so loops that add it always advance.
Decoded DecodeAt(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c0 = b(i);
    if (c0 < 0x80) return {c0, 1};
    // The length test comes before the read, so a sequence cut off at the end of s is rejected
    // rather than read past.
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    // Lead bytes 0xC0 and 0xC1 could only encode values below 0x80 in overlong form, so the range
    // starts at 0xC2. For C3 A9, (0x03 << 6) | 0x29 gives U+00E9.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (cont(i + 1)) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        if (cont(i + 1) && cont(i + 2)) {
            char32_t cp = ((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
            // Below 0x800 the sequence is overlong, and 0xD800 to 0xDFFF are surrogates, which
            // UTF-8 may not carry.
            if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
        }
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            char32_t cp = ((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
            if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
        }
    }
    return {kReplacement, 1};
}

void AppendUtf8(std::string& out, char32_t cp) {
    // Surrogates and values beyond Unicode's last code point are replaced first, so the branches
    // below write only well-formed UTF-8.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool IsValidUtf8(std::string_view s) {
    // Jumps from one non-ASCII byte to the next, as ASCII needs no check. The loop ends once
    // scan::NonAscii returns s.size() or more.
    for (std::size_t i = scan::NonAscii(s, 0); i < s.size(); i = scan::NonAscii(s, i)) {
        auto d = DecodeAt(s, i);
        if (d.cp == kReplacement && d.width == 1) return false;
        i += d.width;
    }
    return true;
}

std::size_t CountCodePoints(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += DecodeAt(s, i).width;
    return n;
}

bool IsSpace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view TrimSpace(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        auto d = DecodeAt(s, start);
        if (!IsSpace(d.cp) || (d.cp == kReplacement && d.width == 1)) break;
        start += d.width;
    }
    std::size_t end = s.size();
    while (end > start) {
        // Step back to the start of the last code point.
        std::size_t k = end - 1;
        while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        auto d = DecodeAt(s, k);
        // The decoded width must reach exactly to end. In " \x80" the step back lands on the
        // space, whose width of 1 stops short of end, so the stray byte and the space both stay.
        if (k + d.width != end || !IsSpace(d.cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

std::string ToValidUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto d = DecodeAt(s, i);
        // Each bad byte grows to the three bytes EF BF BD, so the result can exceed the reserved
        // size. A genuine U+FFFD is copied unchanged.
        if (d.cp == kReplacement && d.width == 1) {
            AppendUtf8(out, kReplacement);
        } else {
            out.append(s.data() + i, d.width);
        }
        i += d.width;
    }
    return out;
}

std::string_view TruncateCodePoints(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // An n larger than the text returns all of it; an invalid byte uses up one of the n.
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += DecodeAt(s, i).width;
    return s.substr(0, i);
}

std::string Quote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = DecodeAt(s, i);
        char32_t c = d.cp;
        // Tested first because the final branch would otherwise copy the raw bad byte into the
        // output. The byte is taken from s, as d.cp no longer holds it.
        if (c == kReplacement && d.width == 1) {
            auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c < 0x80) {
            switch (c) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
            }
        } else if (c < 0xA0 || c == 0xAD || c == 0x2028 || c == 0x2029 || c == 0xFEFF || (c >= 0x200B && c <= 0x200F)) {
            // Controls and invisible format characters are written as escapes.
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
        } else {
            out.append(s.data() + i, d.width);
        }
        i += d.width;
    }
    out += '"';
    return out;
}

}  // namespace kyv::unicode
