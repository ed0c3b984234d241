#pragma once
// Every model request of the assistant leaves the machine here. The core prepares a provider
// request; send() holds the host's own rules for it: only the three provider paths and two
// response modes, only two headers from the core, a fixed origin, credentials added here and
// never by the core, a size cap, and no redirects.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "todo/pro/corehost/keys.h"
#include "todo/pro/network/network.h"

namespace kyv::todo::pro::corehost {

inline constexpr std::string_view kKindManaged = "managed";
inline constexpr std::string_view kKindByok = "byok";
inline constexpr std::string_view kKindCatalog = "catalog";

inline constexpr std::string_view kProviderOperation = "连接 AI 模型服务";
inline constexpr std::string_view kRedirectsRejected = "product transport redirects are rejected";
// The largest provider answer handed to the core.
inline constexpr std::size_t kMaxResponseBody = 16 * 1024 * 1024;

// The bearer token of a hosted request. The request's context carries its attempt number under
// kRefreshKey: from 2 on, the provider refused the last token and a fresh one is wanted.
class TokenSource {
public:
    virtual ~TokenSource() = default;
    virtual Result<std::string> Token(const Context& ctx) = 0;
};

// How one core's provider requests are sent.
struct TransportConfig {
    std::string Kind;      // "managed", "byok" or "catalog" (no network at all)
    std::string Origin;    // scheme "://" host[:port]
    std::string BasePath;  // put before the provider path
    std::shared_ptr<TokenSource> Tokens;  // "managed"
    std::string ProductKey;               // "managed": sent as X-KYV-Product
    std::function<Status(const Context&)> CheckConsent;  // optional, before each request
    std::string APIKey;                   // "byok"
    // The client to send with; without one, a fresh client on a transport of its own that
    // refuses every redirect.
    std::optional<network::Client> HTTP;
};

// A provider request as the core prepared it.
struct WireRequest {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // JSON text
    std::string response_mode;
};

struct RawResponse {
    int status = 0;
    std::string response_mode;
    std::string body;
};

// Sends one provider request; any refusal is returned as an error before anything goes out.
Result<RawResponse> send(const TransportConfig& cfg, const Context& ctx, const WireRequest* wire,
                         std::string_view idempotency_key, std::chrono::milliseconds timeout);

// The version-5-style UUID of a request key, sent as Idempotency-Key of a hosted request.
std::string idempotencyUUID(std::string_view key);

// Whether a URL host names this machine ("localhost", 127.0.0.0/8, ::1).
bool IsLoopbackHost(std::string_view host);

}  // namespace kyv::todo::pro::corehost
