#pragma once
// Context keys under which the host hands a host request's details to the code it calls.
#include <string_view>

namespace kyv::todo::pro::corehost {

// A model request's attempt number (int64_t): 1 for the first send, higher after the core
// refreshed its authorisation.
inline constexpr std::string_view kRefreshKey = "corehost.refresh-attempt";
// The DispatchID of a tool call.
inline constexpr std::string_view kDispatchKey = "corehost.dispatch";

}  // namespace kyv::todo::pro::corehost
