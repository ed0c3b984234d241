/*
 * Reads optional credentials from the environment for the builds that use them, then puts them on
 * a copy of each request bound for the stored origin. RoundTrip passes that copy to the next
 * transport, so the caller's own request keeps its headers.
 */
#include "todo/pro/update/access.h"

#include <cstdlib>
#include <utility>

#include "common/crypto.h"
#include "common/unicode.h"

namespace kyv::todo::pro::update {

namespace {

std::string TrimmedEnv(const char* name) {
    const char* v = std::getenv(name);
    return std::string(unicode::TrimSpace(v ? v : ""));
}

// Scheme, "://" and host (with its port) of the address equal the origin exactly.
bool SameOrigin(std::string_view url, std::string_view origin) {
    auto p = network::ParseURL(url);
    return p && p->scheme + "://" + p->HostPort() == origin;
}

}  // namespace

UpdateAccess UpdateAccess::ForBuild(std::string_view environment, std::string_view channel, std::string_view origin) {
    UpdateAccess a;
    a.origin = std::string(origin);
    if (environment == "sandbox")
        if (std::string basic = TrimmedEnv("KYV_TEST_ACCESS_BASIC"); !basic.empty()) a.basic = std::move(basic);
    if (channel == "dev")
        if (std::string token = TrimmedEnv("KYV_DEV_ACCESS_TOKEN"); !token.empty()) a.token = std::move(token);
    return a;
}

network::Request UpdateAccess::Apply(network::Request req) const {
    // An address that ParseURL can't read counts as another origin and leaves without credentials.
    if ((!basic && !token) || !SameOrigin(req.URL, origin)) return req;
    if (token) req.Set("Authorization", "Bearer " + *token);
    if (basic) {
        std::size_t colon = basic->find(':');
        // Both sides of the colon need text. "tester:" has 7 characters with the colon at 6, so 6
        // + 1 < 7 fails and a bearer set above stays.
        if (colon != std::string::npos && colon > 0 && colon + 1 < basic->size())
            req.Set("Authorization", "Basic " + Base64Encode(*basic));
    }
    return req;
}

Result<network::Response> UpdateAccess::RoundTrip(network::Transport& next, const network::Request& req) const {
    return next.RoundTrip(Apply(req));
}

}  // namespace kyv::todo::pro::update
