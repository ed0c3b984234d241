#pragma once
// Short names of the three wire formats for the catalogue's tables.
#include "core/app-server/catalog.h"

namespace kyv::core::tools {

using app_server::EndpointFormat;

inline constexpr EndpointFormat kChat = EndpointFormat::kOpenAIChat;
inline constexpr EndpointFormat kResponses = EndpointFormat::kOpenAIResponses;
inline constexpr EndpointFormat kAnthropic = EndpointFormat::kAnthropic;

}  // namespace kyv::core::tools
