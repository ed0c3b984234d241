#pragma once
// Internal to the validator: ECMA-262 patterns on RE2, and the "format" checks.
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "common/error.h"
#include "core/schema/schema.h"

namespace kyv::core::schema::detail {

// Rewrites an ECMA-262 pattern into RE2 syntax where the two differ (\s, \uXXXX, \cX, ".",
// long Unicode property names). Features RE2 lacks (look-around, back-references) are left as
// written, so RE2 refuses them.
std::string TranslatePattern(std::string_view ecma);

// Compiles a pattern for unanchored search.
Result<std::shared_ptr<const re2::RE2>> CompilePattern(std::string_view ecma);

using FormatCheck = bool (*)(std::string_view);

// The check for a format name in a draft, or nullptr when the draft does not define it
// (unknown formats only annotate).
FormatCheck FindFormat(Draft draft, std::string_view name);

}  // namespace kyv::core::schema::detail
