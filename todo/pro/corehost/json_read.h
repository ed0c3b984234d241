#pragma once
// Reading records from the core's JSON and from manifests: a member that is absent or null keeps
// its zero value, a member of another type is an error naming it.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace kyv::todo::pro::corehost {

// "member \"key\": expected a <want>"
std::string TypeText(std::string_view key, std::string_view want);
// `what` must be an object; with `known` given, holding no other member.
Status RequireObject(const Json& j, std::string_view what, std::initializer_list<std::string_view> known = {});

// "member \"key\": expected a string" (an integer, an unsigned integer, a boolean).
Error MemberTypeError(const Json& value, std::string_view key, std::string_view want);
// The members of these records: kRead.Member(obj, "key", field).
inline constexpr json::FieldReader kRead{&MemberTypeError};
Status ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out);

// The JSON text with the white space between its tokens removed; everything else, escapes
// included, stays as written. `text` must be valid JSON.
std::string Compact(std::string_view text);
// The text of the member `key` of the object that `text` holds (the last one when repeated), or
// "" when it has none. `text` must be valid JSON.
std::string_view RawMember(std::string_view text, std::string_view key);

}  // namespace kyv::todo::pro::corehost
