/*
 * Turns a prepared provider request into one HTTP POST and hands back the status and body of the
 * answer. send() works in a fixed order: it checks the kind, path and mode, joins the address and
 * compares its host with the origin, filters the core's headers, adds the credential for the kind,
 * asks for consent and then sends. Any of these steps can end the call with an error before the
 * client is used. The helpers serve single steps: trimming slashes for the address, testing the
 * host for plain http, deriving the id of a hosted request and masking the credential in read
 * errors.
 */
#include "todo/pro/corehost/egress.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <arpa/inet.h>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/unicode.h"
#include "common/uuid.h"

namespace kyv::todo::pro::corehost {
namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 0x7f.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The provider path brings its own leading slash, so "/v1/" becomes "/v1" and "/" becomes empty.
// The result is a view into the argument's storage.
std::string_view TrimTrailingSlashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Every occurrence of a secret in an error text becomes "***".
std::string Redact(std::string text, std::string_view secret) {
    // find() matches an empty string at position 0 again and again, so without this the loop below
    // would never end.
    if (secret.empty()) return text;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
    return text;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
    if (Lower(host) == "localhost") return true;
    in_addr v4{};
    std::string h(host);
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::string idempotencyUUID(std::string_view key) {
    std::string input("kyv-managed-idempotency-v1");
    input.push_back('\0');
    input.append(key);
    auto digest = Sha1(input);
    uuid::Bytes b{};
    // SHA-1 gives 20 bytes and a UUID holds 16, so the last four are dropped.
    std::copy_n(digest.begin(), b.size(), b.begin());
    // The high half of byte 6 becomes the version, 5, and the top two bits of byte 8 the variant,
    // binary 10. For the key "k1" these bytes come out as 5a and 9a, the start of the third and
    // fourth groups.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x50);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    return uuid::Format(b);
}

Result<RawResponse> send(const TransportConfig& cfg, const Context& ctx, const WireRequest* wire,
                         std::string_view idempotency_key, std::chrono::milliseconds timeout) {
    if (cfg.Kind == kKindCatalog) return fail("catalogue transport cannot access the network");
    if (!wire) return fail("missing provider wire");
    static constexpr std::array<std::string_view, 3> kPaths = {"/chat/completions", "/responses", "/messages"};
    if (std::find(kPaths.begin(), kPaths.end(), wire->path) == kPaths.end())
        return fail(fmt::format("refusing non-provider path {}", unicode::Quote(wire->path)));
    if (wire->response_mode != "json" && wire->response_mode != "sse")
        return fail(fmt::format("refusing unknown response mode {}", unicode::Quote(wire->response_mode)));

    std::string address = std::string(TrimTrailingSlashes(cfg.Origin)) + std::string(TrimTrailingSlashes(cfg.BasePath)) + wire->path;
    auto url = network::ParseURL(address);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return fail("transport endpoint is not an http(s) URL");
    // The host (with its port) must be the whole rest of the origin, so that neither the origin
    // nor the paths after it can name another one.
    std::string_view origin = TrimTrailingSlashes(cfg.Origin);
    std::size_t sep = origin.find("://");
    std::string_view origin_host = sep == std::string_view::npos ? std::string_view() : origin.substr(sep + 3);
    if (url->HostPort() != origin_host) return fail("transport endpoint escaped the pinned origin");

    network::Client client = cfg.HTTP ? *cfg.HTTP
                                      : network::Client(std::make_shared<network::Transport>(), timeout,
                                                        network::RefuseRedirects(std::string(kRedirectsRejected)));
    // A client taken from the config does not know this call's timeout, so the request carries it
    // in its context.
    Context bounded = Context::WithTimeout(ctx, timeout);

    network::Request req;
    req.Method = "POST";
    req.URL = address;
    req.Body = wire->body;
    req.Ctx = bounded;
    auto headers = wire->headers;
    // Sorting a copy makes the first refused header the same in whatever order the core listed
    // them.
    std::sort(headers.begin(), headers.end());
    for (const auto& [name, value] : headers) {
        std::string lower = Lower(name);
        if (lower == "content-type") {
            if (value != "application/json") return fail("invalid core content type");
            req.Set("Content-Type", value);
        } else if (lower == "anthropic-version") {
            if (wire->path != "/messages" || value != "2023-06-01") return fail("invalid core protocol header");
            req.Set("Anthropic-Version", value);
        } else {
            return fail(fmt::format("refusing core header {}", unicode::Quote(name)));
        }
    }
    // Covers a wire without a content type; a value that passed the loop is this same one.
    req.Set("Content-Type", "application/json");
    req.Set("Accept", wire->response_mode == "sse" ? "text/event-stream" : "application/json");

    std::string secret;
    if (cfg.Kind == kKindByok) {
        if (cfg.APIKey.empty()) return fail("byok transport has no api key");
        // A key in the clear may only travel to this machine.
        if (url->scheme == "http" && !IsLoopbackHost(url->host))
            return fail("byok transport refuses plain http to a host other than this machine");
        secret = cfg.APIKey;
        if (wire->path == "/messages") req.Set("X-Api-Key", cfg.APIKey);
        else req.Set("Authorization", "Bearer " + cfg.APIKey);
    } else if (cfg.Kind == kKindManaged) {
        if (!cfg.Tokens) return fail("managed transport has no account token source");
        auto token = cfg.Tokens->Token(ctx);
        KYV_TRY(token);
        secret = std::string(unicode::TrimSpace(*token));
        if (secret.empty()) return fail("managed account token is empty");
        req.Set("Authorization", "Bearer " + secret);
        if (!cfg.ProductKey.empty()) req.Set("X-KYV-Product", cfg.ProductKey);
        if (!idempotency_key.empty()) req.Set("Idempotency-Key", idempotencyUUID(idempotency_key));
    } else {
        return fail(fmt::format("unknown transport kind {}", unicode::Quote(cfg.Kind)));
    }
    // Consent is asked last, when the token is already fetched and the request is complete.
    if (cfg.CheckConsent) KYV_TRY(cfg.CheckConsent(bounded));

    auto res = client.Do(std::move(req));
    if (!res) return fail(network::Wrap(res.error(), kProviderOperation));
    Result<std::string> body = std::string();
    if (res->body) {
        // Reading one byte past the limit tells a body of exactly 16777216 bytes, which is
        // accepted, from a longer one.
        body = res->body->ReadAll(kMaxResponseBody + 1);
        res->body->Close();
    }
    if (!body) return fail("product transport read failed: " + Redact(body.error().message, secret));
    if (body->size() > kMaxResponseBody) return fail("product transport response exceeds 16MiB");
    // The provider's status is not judged here: a 401 is returned as a result just like a 200.
    return RawResponse{res->Status, wire->response_mode, std::move(*body)};
}

}  // namespace kyv::todo::pro::corehost
