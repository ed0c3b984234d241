#pragma once
// API: the one client of the sync service. Every request carries the protocol, bearer and
// generation headers; a 401 answer is repeated once with a refreshed token; a 429 answer closes
// its path (the path without its query) until the later of the server's Retry-After (at most
// 300 s away) and any deadline already stored, and such a path fails at once until then.
// Answers are read up to 8 MiB and decoded from {"data": ..., "error": {"code", "message"}}.
// No error text carries a URL, a token or a key.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "todo/pro/network/network.h"
#include "todo/pro/sync/keys.h"

namespace kyv::todo::pro::sync {

inline constexpr std::string_view kBasePath = "/api/v1/products/todo/sync";
inline constexpr std::string_view kProtocolHeader = "X-KYV-Sync-Protocol";
inline constexpr std::string_view kGenerationHeader = "X-KYV-Sync-Generation";
inline constexpr std::string_view kProtocolVersion = "4";
// Answers are read up to this many bytes; a longer one is cut there (and then fails to decode).
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kRateLimited = "RATE_LIMIT_EXCEEDED";
inline constexpr std::string_view kRateLimitedText = "sync requests are temporarily rate limited";
inline constexpr std::string_view kNotLoggedIn = "not logged in";
inline constexpr std::string_view kTransportOperation = "云同步";
inline constexpr std::string_view kReadOperation = "云同步读取响应";
inline constexpr std::string_view kInvalidAccountSettings = "invalid account sync settings";

// The error of a failed exchange that got an answer, and of the client's own rate limit. Its text
// is "<Code>: <Message>"; callers compare Code or Status.
struct ServerError final : ErrorDetail {
    std::string Code;  // "BAD_RESPONSE", "HTTP_ERROR", "RATE_LIMIT_EXCEEDED" or the server's code
    std::string Message;
    int Status = 0;
    Time RetryAt;  // set for "RATE_LIMIT_EXCEEDED" only
    Error ToError() const;
};
const ServerError* AsServerError(const Error& e);
bool IsServerCode(const Error& e, std::string_view code);

// The account's bearer tokens: a usable one, and a fresh one after the service refused one.
class TokenSource {
public:
    virtual ~TokenSource() = default;
    virtual Result<std::string> AccessToken(const Context& ctx) = 0;
    virtual Result<std::string> RefreshRejectedAccessToken(const Context& ctx) = 0;
};

// ---- wire records ----

struct PushOp {
    std::string UUID;
    int64_t Rev = 0;
    int64_t BaseRev = 0;
    std::string OperationID;
    std::string Op;  // "upsert" or "delete"
    std::string Content;
    int64_t ContentSize = 0;
    Json ToJson() const;
};

struct AttachmentConfirmation {
    std::string SHA256;
    int64_t Size = 0;
    std::string Mime;
    std::string ItemUUID;
    Json ToJson() const;
};

struct PushResult {
    std::map<std::string, int64_t> Accepted;      // uuid -> revision applied
    std::map<std::string, std::string> Outcomes;  // "<uuid>:<rev>" -> "applied" or "stale_rev"
    std::map<std::string, bool> Stale;            // uuid -> true
};

struct RemoteChange {
    std::string UUID;
    int64_t Rev = 0;
    std::string Content;
};
struct RemoteTombstone {
    int64_t Rev = 0;
    std::string UUID;
};
struct AttachmentMeta {
    std::string SHA256;
    int64_t Size = 0;
    std::string Mime;
    std::string ItemUUID;
};
struct PullPage {
    std::vector<RemoteChange> Changes;
    std::vector<RemoteTombstone> Tombstones;
    std::vector<AttachmentMeta> AttachmentsMeta;
    int64_t NextCursor = 0;
    bool HasMore = false;
};

struct PresignResponse {
    std::string ObjectKey;
    std::string Method;
    std::string PutURL;
    int64_t ExpiresIn = 0;
    std::vector<std::pair<std::string, std::string>> Headers;
};

struct DownloadURLResponse {
    std::string ObjectKey;
    std::string GetURL;
    int64_t ExpiresIn = 0;
};

// The account's storage: bytes stored and allowed, objects stored, largest object and objects allowed.
struct Usage {
    int64_t UsedBytes = 0;
    int64_t QuotaBytes = 0;
    int64_t ObjectCount = 0;
    int64_t MaxObjectBytes = 0;
    int64_t MaxObjectCount = 0;
    bool operator==(const Usage&) const = default;
};

// The passphrase envelope and the rescue envelope the service holds.
struct Keys {
    Envelope Passphrase;
    Envelope Rescue;
};

struct ProtocolSupport {
    int64_t Minimum = 0;
    int64_t Supported = 0;
};

struct AccountKey {
    DEK Key;
    std::string Generation;
};

class API {
public:
    // `base_url` is the account service's address without a trailing "/"; `http` the client of
    // every request (the shared transport, 30 s, redirects refused); `tokens` may be null (then
    // every request fails with "not logged in").
    API(std::string base_url, network::Client http, std::shared_ptr<TokenSource> tokens, Clock& clock);
    API(const API&) = delete;
    API& operator=(const API&) = delete;

    // One exchange on a path below the base path: the answer's "data" (null when absent).
    Result<Json> call(const Context& ctx, std::string_view method, std::string_view path, const Json* body);

    Result<Keys> GetKeys(const Context& ctx);
    Result<PushResult> Push(const Context& ctx, std::string_view device_id, const std::vector<PushOp>& ops,
                            const std::vector<AttachmentConfirmation>& confirmations);
    Result<PullPage> Pull(const Context& ctx, int64_t cursor, int64_t limit);
    Result<PresignResponse> PresignPut(const Context& ctx, std::string_view object_id, int64_t size,
                                       std::string_view mime, std::string_view item_uuid);
    Result<DownloadURLResponse> DownloadURL(const Context& ctx, std::string_view object_id);
    Result<sync::Usage> Usage(const Context& ctx);
    Status Reset(const Context& ctx);
    Result<ProtocolSupport> NegotiateProtocol(const Context& ctx);

    // The account-managed key: "GET" reads it; "POST" asks for it, handing over `key_text` when
    // not empty. The answered key and generation.
    Result<AccountKey> fetchAccountKey(const Context& ctx, std::string_view method, std::string_view key_text);
    // The same, and the answered generation becomes the read generation.
    Result<DEK> accountKey(const Context& ctx, std::string_view method, std::string_view key_text);
    // The server's sync setting: "GET" reads it, "PUT" sets it to `enabled`; the answered value.
    Result<bool> accountSettings(const Context& ctx, std::string_view method, bool enabled);

    // The HTTP client of every request, the object transfers included.
    const network::Client& http() const { return http_; }

    std::string Generation() const;
    void SetGeneration(std::string generation);
    // The generation last reported by a keys or account-key answer becomes the current one.
    void BindReadGeneration();
    std::string ReadGeneration() const;

private:
    struct Reply {
        int status = 0;
        std::string body;
    };
    Result<Reply> send(const Context& ctx, std::string_view method, std::string_view path, const std::string* body,
                       const std::string& token);
    ServerError limit(const std::string& key, const std::string& retry_after);
    void setReadGeneration(std::string generation);

    std::string base_url_;
    network::Client http_;
    std::shared_ptr<TokenSource> tokens_;
    Clock& clock_;
    std::mutex retryMu_;
    std::map<std::string, Time, std::less<>> retryUntil_;
    mutable std::shared_mutex generationMu_;
    std::string generation_;
    std::string readGeneration_;
};

// The longest a 429 closes a path, and the default when its Retry-After cannot be read.
inline constexpr std::chrono::seconds kLongestRetry{300};
// The rate-limit deadline a Retry-After value sets at `now`: at most kLongestRetry away.
Time RetryDeadline(std::string_view retry_after, const Time& now);

}  // namespace kyv::todo::pro::sync
