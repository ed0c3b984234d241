#pragma once
// The wire side of the account service: the client with its {"data"} / {"error"} envelope, the
// service's error type, the records of its endpoints, the base URL of the build environment, the
// storage scope that keeps sessions of different services apart, and this device's description.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "todo/pro/network/network.h"

namespace kyv::todo::pro::account {

// ErrNetwork, kept under the account package's own name.
inline constexpr std::string_view kNetworkCode = network::kNetworkCode;
inline bool IsNetwork(const Error& e) { return network::IsNetwork(e); }

// An error the service answered (or the package raised; Status 0). Its text is "code: message",
// and its Error::code the service's code.
struct ErrAPI final : ErrorDetail {
    std::string Code;
    std::string Message;
    int Status = 0;
    Error ToError() const;
};
Error APIError(std::string code, std::string message, int status = 0);
const ErrAPI* AsAPI(const Error& e);

// Typed members of the service's records: absent or null leaves the field alone, another type
// fails with "decode "<key>": expected a string" (or "an integer").
Error DecodeMismatch(const Json& v, std::string_view key, std::string_view want);
inline constexpr json::FieldReader kDecode{&DecodeMismatch};
inline Status DecodeString(const Json& j, std::string_view key, std::string& out) { return kDecode.Member(j, key, out); }
inline Status DecodeInt(const Json& j, std::string_view key, int64_t& out) { return kDecode.Member(j, key, out); }
Status DecodeObject(const Json& j);

inline constexpr std::size_t kMaxAnswer = 1 << 20;
inline constexpr std::chrono::seconds kRequestLimit{20};
inline constexpr std::string_view kRedirectRejected = "account redirect rejected";

struct flowStartResponse {
    std::string FlowID, LoginURL;
    int64_t ExpiresIn = 0;
    static Result<flowStartResponse> FromJson(const Json& j);
};
struct flowStatusResponse {
    std::string Status, Ticket, Client;
    int64_t ExpiresIn = 0;
    static Result<flowStatusResponse> FromJson(const Json& j);
};
struct DeviceInfo {
    std::string InstallationID, DeviceType, OSName, OSVersion, Architecture, AppVersion;
    Json ToJson() const;
};
struct ticketExchangeResponse {
    std::string AccessToken;
    int64_t AccessTokenExpiresIn = 0;
    std::string RefreshToken;
    int64_t RefreshTokenExpiresIn = 0;
    std::string DeviceID, Email;
    static Result<ticketExchangeResponse> FromJson(const Json& j);
};
struct refreshResponse {
    std::string AccessToken;
    int64_t AccessTokenExpiresIn = 0;
    std::string RefreshToken;
    static Result<refreshResponse> FromJson(const Json& j);
};
struct Profile {
    std::string UserID, Email, DisplayName, AvatarURL, PortalURL;
    Json ToJson() const;
    static Result<Profile> FromJson(const Json& j);
};

// Where the account manager keeps the installation id (the extension's store satisfies it).
class KV {
public:
    virtual ~KV() = default;
    virtual Result<std::string> GetSetting(std::string_view key) = 0;
    virtual Status SetSetting(std::string_view key, std::string_view value) = 0;
};

class Client {
public:
    // Trailing "/" removed; a private transport (no proxy settings, failures logged as warnings)
    // until the shared one is given; 20 s per request; redirects refused.
    static Client NewClient(std::string_view base_url);

    std::string BaseURL;
    std::string Environment = "sandbox";
    std::optional<Error> ConfigError;
    network::Client HTTP;
    std::string SiteAccessBasic;
    std::function<Result<std::string>(const Context&)> OnUnauthorized;

    struct Answer {
        int status = 0;
        std::string body;
    };
    // One request; the answer's first 1 MiB.
    Result<Answer> do_(const Context& ctx, std::string_view method, std::string_view path, const Json* request,
                       std::string_view access_token) const;
    // do_, one retry with a fresh token after a 401 to a request that carried one, then the
    // envelope decoded; `into` receives a present, non-null "data".
    Status call(const Context& ctx, std::string_view method, std::string_view path, const Json* request,
                std::string_view access_token, const std::function<Status(const Json& data)>& into) const;

    Result<flowStartResponse> StartDesktopFlow(const Context& ctx, std::string_view app_key) const;
    Result<flowStatusResponse> DesktopFlowStatus(const Context& ctx, std::string_view flow_id) const;
    Result<ticketExchangeResponse> ExchangeTicket(const Context& ctx, std::string_view flow_id, std::string_view ticket,
                                                  std::string_view device_name, const DeviceInfo* device) const;
    Result<refreshResponse> refreshSession(const Context& ctx, std::string_view refresh_token) const;
    Result<Profile> GetProfile(const Context& ctx, std::string_view access_token) const;

private:
    explicit Client(network::Client http) : HTTP(std::move(http)) {}
    template <class T>
    Result<T> callFor(const Context& ctx, std::string_view method, std::string_view path, const Json* request,
                      std::string_view access_token) const;
};

Error decodeError(int status, std::string_view body);
Status decodeResult(int status, std::string_view body, const std::function<Status(const Json& data)>& into);

// The service's base URL for the build environment; `override` is KYV_ACCOUNT_BASE_URL.
Result<std::string> EnvironmentBaseURL(std::string_view environment, std::string_view override_url);
// The account address override of this process (KYV_ACCOUNT_BASE_URL), "" without one.
const char* AccountOverride();
// The service's base URL of this build's environment with the override, "" when refused.
std::string accountBaseURL();
// "<environment>.<16 hex digits of SHA-256 of the base URL>" and ".<channel>" off stable.
std::string storageScope(std::string_view environment, std::string_view base_url, std::string_view channel);

// This device without its installation id.
DeviceInfo localDeviceInfo();
// The operating system's "major.minor.build" and the device type "computer".
std::pair<std::string, std::string> systemDeviceDetails();
// The installation id of the storage scope (made once and kept through `kv`) with this device.
// `mu` is the account manager's lock, held for the whole operation.
Result<DeviceInfo> installationInfo(kyv::Mutex& mu, KV* kv, std::string_view storage_scope) KYV_EXCLUDES(mu);

// A path segment with everything but unreserved characters and "$&+,:;=@" escaped.
std::string PathEscape(std::string_view s);

}  // namespace kyv::todo::pro::account
