/*
 * Turns the base URL of an assistant endpoint into an origin and a path, and refuses unsuitable
 * ones with one fixed text. splitOrigin trims and takes the address apart by hand, then lets the
 * network layer's parser confirm the result. splitKeyOrigin builds on it and adds the loopback
 * rule for plain http.
 */
#include "todo/pro/ai/endpoint.h"

#include <algorithm>
#include <cctype>

#include "common/unicode.h"
#include "todo/pro/corehost/egress.h"
#include "todo/pro/network/network.h"

namespace kyv::todo::pro::ai {

std::string asciiLower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: tolower is undefined for the negative values that plain
    // char may give for bytes above 0x7f.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string trimBaseURL(std::string_view base_url) {
    std::string_view s = unicode::TrimSpace(base_url);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

std::string normalizeProvider(std::string_view provider) {
    std::string p = asciiLower(unicode::TrimSpace(provider));
    return p.empty() ? "custom" : p;
}

Result<Endpoint> splitOrigin(std::string_view base_url) {
    auto invalid = [] { return fail(std::string(kInvalidEndpoint)); };
    const std::string text = trimBaseURL(base_url);
    // Runs after trimming, so outer white space is forgiven while a space or control character
    // inside is refused.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return invalid();
    std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return invalid();
    Endpoint e;
    e.scheme = asciiLower(std::string_view(text).substr(0, colon));
    if (e.scheme != "http" && e.scheme != "https") return invalid();
    // "scheme:" without "//" is an opaque URL.
    if (text.compare(colon + 1, 2, "//") != 0) return invalid();
    std::string_view rest = std::string_view(text).substr(colon + 3);
    if (rest.find_first_of("?#") != std::string_view::npos) return invalid();
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) e.path = std::string(rest.substr(slash));
    // Only the authority is searched; an "@" in the path is allowed.
    if (authority.find('@') != std::string_view::npos) return invalid();

    std::string_view host = authority, port;
    bool has_port = false;
    // Colons inside brackets belong to the address: "[::1]:8080" gives host "::1" and port "8080".
    if (!host.empty() && host.front() == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return invalid();
        std::string_view after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!after.empty()) {
            if (after.front() != ':') return invalid();
            has_port = true;
            port = after.substr(1);
        }
    } else if (std::size_t c = host.rfind(':'); c != std::string_view::npos) {
        has_port = true;
        port = host.substr(c + 1);
        host = host.substr(0, c);
    }
    if (host.empty()) return invalid();
    if (has_port && !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return invalid();
    e.host = std::string(host);
    // Built from the authority as written, so brackets, port and letter case survive; only the
    // scheme is lowered.
    e.origin = e.scheme + "://" + std::string(authority);
    // What cannot go out as a request address is no endpoint either.
    auto parsed = network::ParseURL(e.origin + e.path);
    if (!parsed || parsed->host.empty()) return invalid();
    return e;
}

Result<Endpoint> splitKeyOrigin(std::string_view base_url) {
    auto e = splitOrigin(base_url);
    KYV_TRY(e);
    if (e->scheme == "http" && !corehost::IsLoopbackHost(e->host)) return fail(std::string(kInvalidEndpoint));
    return e;
}

}  // namespace kyv::todo::pro::ai
