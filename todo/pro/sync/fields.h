#pragma once
// Reading sync records from JSON as every peer writes them: a member name matches exactly, else
// without regard to letter case; unknown members are ignored; an absent or null member leaves the
// field as it was; a value of the wrong kind, or a number outside the field's range, fails with
// "json: cannot unmarshal <kind> into field "<name>" of type <type>".
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace kyv::todo::pro::sync::fields {

// The member of an object by name; null when absent (or when `obj` is no object).
const Json* Find(const Json& obj, std::string_view name);
Error TypeError(const Json& v, std::string_view name, std::string_view type);

Status Str(const Json& obj, std::string_view name, std::string& out);
Status Int(const Json& obj, std::string_view name, int64_t& out);
Status Bool(const Json& obj, std::string_view name, bool& out);
// An RFC 3339 instant.
Status Instant(const Json& obj, std::string_view name, std::optional<Time>& out);
Status Instant(const Json& obj, std::string_view name, Time& out);
// A list of texts; null leaves it absent.
Status Strings(const Json& obj, std::string_view name, std::optional<std::vector<std::string>>& out);
// A nested object or array; null when absent or null.
Result<const Json*> Object(const Json& obj, std::string_view name, std::string_view type);
Result<const Json*> Array(const Json& obj, std::string_view name, std::string_view type);

// An object whose members are renamed to the given spellings where they match without regard to
// case, for readers that match names exactly.
Json Canonical(const Json& obj, std::initializer_list<std::string_view> names);

}  // namespace kyv::todo::pro::sync::fields
