#pragma once
// Internal to the validator: JSON values as the keywords see them. Numbers compare by value across
// integer and float kinds; objects compare without regard to member order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace kyv::core::schema::detail {

// -1, 0 or 1 as a is below, equal to or above b; both are numbers.
int NumCmp(const Json& a, const Json& b);
bool JsonEqual(const Json& a, const Json& b);
// Consistent with JsonEqual: equal values hash alike.
std::size_t JsonHash(const Json& j);
// Whether arrays and objects nest deeper than `limit`; iterative, so any depth is safe to ask about.
bool NestsDeeper(const Json& root, std::size_t limit);
// A value for a message, bounded in size whatever the instance holds.
std::string Short(const Json& j);
// A non-negative whole count ("minLength": 2, also 2.0).
std::optional<std::uint64_t> Count(const Json& j);

}  // namespace kyv::core::schema::detail
