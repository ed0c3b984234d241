#pragma once
// Internal to the validator: URI references (RFC 3986 section 5) and JSON Pointer tokens, as
// "$id", "$ref" and their relatives need them.
#include <string>
#include <string_view>
#include <utility>

namespace kyv::core::schema::detail {

// Resolves a reference against a base. An empty base stands for the anonymous root document.
std::string ResolveUri(std::string_view base, std::string_view ref);

// {the URI without its fragment, the fragment without "#"}.
std::pair<std::string, std::string> SplitFragment(std::string_view uri);

// One JSON Pointer token: "~" as "~0", "/" as "~1".
std::string EscapePointerToken(std::string_view token);
// The reverse; "~" followed by anything but "0" or "1" stays as written.
std::string UnescapePointerToken(std::string_view token);

}  // namespace kyv::core::schema::detail
