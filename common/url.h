#pragma once
// Percent-encoding of URL parts (RFC 3986) and of form values, one codec for both programs.
#include <optional>
#include <string>
#include <string_view>

namespace kyv::url {

// Every byte but the unreserved characters (letters, digits, "-", ".", "_", "~") and those in
// `keep` as %XX with upper-case hexadecimal digits.
std::string Escape(std::string_view s, std::string_view keep = {});
// A form value: as Escape, with a space as "+".
std::string QueryEscape(std::string_view s);

// %XX escapes decoded; a "%" not followed by two hexadecimal digits stays as written.
std::string PercentDecode(std::string_view s);
// A form value decoded, "+" as a space; nullopt when a "%" lacks its two hexadecimal digits.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace kyv::url
