#pragma once
// The access the update service's test and internal sites ask of the requests sent to them: HTTP
// Basic for the sandbox environment's gateway, a bearer token on the dev channel. Only requests to
// the update service's own origin carry them; a stable production build carries neither.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "todo/pro/network/network.h"

namespace kyv::todo::pro::update {

struct UpdateAccess {
    std::string origin;                // the update service's base address
    std::optional<std::string> basic;  // "user:password" of the gateway (sandbox)
    std::optional<std::string> token;  // bearer token of the internal site (dev channel)

    // From KYV_TEST_ACCESS_BASIC (sandbox only) and KYV_DEV_ACCESS_TOKEN (dev channel only),
    // spaces trimmed; empty values add nothing.
    static UpdateAccess ForBuild(std::string_view environment, std::string_view channel, std::string_view origin);

    // The request as it leaves: the bearer token first, then Basic, which replaces it.
    network::Request Apply(network::Request req) const;
    // Sends it through `next` with the access applied.
    Result<network::Response> RoundTrip(network::Transport& next, const network::Request& req) const;
};

}  // namespace kyv::todo::pro::update
