#pragma once
// Identifiers the core makes (session ids, traces, dispatch ids): one form, one counter.
#include <string>

namespace kyv::core::app_server {

// "kyv-", whole Unix seconds, then sub-second nanoseconds XOR the next counter value,
// each lower-case hexadecimal zero-padded to at least 8 digits.
std::string NewIdentifier();

}  // namespace kyv::core::app_server
