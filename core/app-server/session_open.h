#pragma once
// session/open: reading its params, the checks a session must pass, and the session record.
// Also the reader of the session reference of session/close and session/cancel.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "core/app-server/session.h"

namespace kyv::core::app_server {

struct Limits {
    uint64_t max_tool_rounds = 8;
    uint32_t max_auth_refreshes = 1;
    uint64_t host_timeout_ms = 300000;
};
inline constexpr uint64_t kMaxToolRoundsCap = 16;
inline constexpr uint32_t kMaxAuthRefreshesCap = 3;
inline constexpr uint64_t kHostTimeoutCapMs = 600000;

struct WireConfig {
    WireProtocol protocol = WireProtocol::OpenAIChat;
    std::string model;
    ResponseMode response_mode = ResponseMode::Json;
};

struct SessionOpenParams {
    ProductScope scope;
    std::string origin;
    WireConfig provider;
    AuthorizationMode authorization = AuthorizationMode::kManaged;
    std::vector<ProductToolDeclaration> tools;
    Limits limits;  // after defaults and caps
};

struct SessionReference {
    std::string session_id;
    ProductScope scope;
};

// Strict readers: an object of exactly the listed members, or an array of them in order.
std::optional<ProductScope> DeserializeProductScope(const Json& v);
std::optional<ResponseMode> DeserializeResponseMode(const Json& v);
std::optional<SessionOpenParams> ReadSessionOpenParams(const Json& v);

// Whether the text is exactly the ASCII origin of an http(s) URL (trailing "/" allowed).
bool OriginMatchesUrl(std::string_view origin);

// Checks the params against the profile and assembles the session; the error is the refusal reason.
Result<std::shared_ptr<ProductSession>> BuildSession(const SessionOpenParams& p, PackProfile profile,
                                                     HostBridge bridge, SessionTable& table);

// The whole of session/open: the result object or the refusal reason.
Result<Json> OpenSession(const std::optional<Json>& params, PackProfile profile,
                         const std::shared_ptr<HostRequests>& host, SessionTable& table);

// The params of session/close and session/cancel, or the refusal reason.
Result<SessionReference> ParseSessionRefParams(const std::optional<Json>& params);

}  // namespace kyv::core::app_server
