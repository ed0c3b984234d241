#pragma once
// The Unicode helpers both programs need, without ICU.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kyv::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; on invalid UTF-8 yields U+FFFD and width 1.
struct Decoded {
    char32_t cp;
    std::size_t width;
};
Decoded DecodeAt(std::string_view s, std::size_t i);
void AppendUtf8(std::string& out, char32_t cp);

bool IsValidUtf8(std::string_view s);
// Code points, counting each byte of invalid UTF-8 as one.
std::size_t CountCodePoints(std::string_view s);
// Property White_Space.
bool IsSpace(char32_t cp);
// Trims Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Replaces invalid UTF-8 with U+FFFD.
std::string ToValidUtf8(std::string_view s);
// A double-quoted, escaped form of a text for error messages: quotes and backslashes escaped,
// controls, invisible characters and invalid bytes as \x or \u escapes.
std::string Quote(std::string_view s);
// The first n code points (whole code points only).
std::string_view TruncateCodePoints(std::string_view s, std::size_t n);

}  // namespace kyv::unicode
