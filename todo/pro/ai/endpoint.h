#pragma once
// The one check of an assistant endpoint's base URL, and the provider name as the settings keep it.
#include <string>
#include <string_view>

#include "common/error.h"

namespace kyv::todo::pro::ai {

inline constexpr std::string_view kInvalidEndpoint =
    "invalid endpoint base; use an http(s) origin and path without credentials, query or fragment";

struct Endpoint {
    std::string origin;  // lower-case scheme "://" host with its port as written
    std::string path;    // as written, without trailing "/"; "" for none
    std::string scheme, host;
};

// Trims white space and every trailing "/", then accepts an http or https URL (scheme in any
// case) with a host, and with no user information, query, fragment or opaque part.
Result<Endpoint> splitOrigin(std::string_view base_url);
// splitOrigin for an own key's endpoint: plain http only to this machine, so that no key crosses
// a network in the clear. Refused with the same text.
Result<Endpoint> splitKeyOrigin(std::string_view base_url);

// Trimmed and in lower case; "custom" when that leaves nothing.
std::string normalizeProvider(std::string_view provider);
// Trimmed of white space, then of every trailing "/".
std::string trimBaseURL(std::string_view base_url);
std::string asciiLower(std::string_view s);

}  // namespace kyv::todo::pro::ai
