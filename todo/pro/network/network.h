#pragma once
// The one kind of HTTP transport every request to the maker's services and to model providers
// goes through: the user's proxy setting applied afresh per request (never the system's or the
// environment's), failures classified for the user, and a diagnostic per failure or error status.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace kyv::todo::pro::network {

// Proxy settings, stored as JSON in the settings row "network_proxy".
struct Config {
    bool ProxyEnabled = false;
    std::string ProxyURL;

    Json ToJson() const;
    // Strict: an object with a boolean "proxyEnabled" and a string "proxyUrl" (either may be absent).
    static Result<Config> FromJson(const Json& j);
    bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kProxyMissingText = "代理已开启，请填写代理地址";
inline constexpr std::string_view kProxyInvalidText = "请输入有效的 HTTP 或 HTTPS 代理地址，不包含账号密码、路径或查询参数";
inline constexpr std::string_view kProxyMalformedText = "代理地址格式不正确";
Status Validate(const Config& c);

// The parts of an absolute URL as curl reads it; nullopt when it does not parse or holds a control
// byte (NUL included). The scheme is
// lower-cased, the host has no brackets; `user` is set for any user information; `port` is the
// port as written ("" when none).
struct URLParts {
    std::string scheme, host, port, path;
    bool user = false, query = false, fragment = false;
    // The host with its written port, an IPv6 address in brackets: "[::1]:8080".
    std::string HostPort() const;
};
std::optional<URLParts> ParseURL(std::string_view url);

// ErrNetwork: every Failure carries this code, so any caller can ask whether an error was a
// network failure with err.is(kNetworkCode) (its text is kNetworkText).
inline constexpr std::string_view kNetworkCode = "network";
inline constexpr std::string_view kNetworkText = "network error";
bool IsNetwork(const Error& e);

// A classified transport error.
struct Failure final : ErrorDetail {
    std::string Operation;  // what was being done, for the user
    std::string Kind;       // "cancelled", "dns", "timeout", "tls", "connection" (or "read")
    bool Proxy = false;
    Error Cause;

    const Error* cause() const override { return &Cause; }
    std::string Text() const;
    // The error value: Text() as its message, kNetworkCode as its code, this as its detail.
    Error ToError() const;
};
const Failure* AsFailure(const Error& e);
// The user text of a kind ("" for a kind outside the table).
std::string_view KindText(std::string_view kind);

// Puts the caller's operation name on a failure: a copy of the Failure in the chain with the new
// operation, or a new one classified from `err` without proxy.
Error Wrap(const Error& err, std::string_view operation);
Failure failure(const Error& err, std::string_view operation, bool proxy);

// Detail of the errors the transport raises itself, for classification.
struct TransportError final : ErrorDetail {
    enum class Class { Cancelled, DeadlineExceeded, DNS, Timeout, TLS, UnknownAuthority, Other };
    Class cls = Class::Other;
};
Error MakeTransportError(std::string message, TransportError::Class cls);

// The diagnostic operation name of a request path.
std::string requestOperation(std::string_view path);

struct Diagnostic {
    std::string Operation;
    std::string Stage;  // "connect", "dns", "tcp", "tls" or "response"
    std::string Kind;   // the failure kind, or "http_status"
    bool Proxy = false;
    int64_t ElapsedMillis = 0;
    int Status = 0;
};
// "Zido HTTP failure operation=%s stage=%s kind=%s proxy=%t elapsed_ms=%d status=%d"
std::string DiagnosticLine(const Diagnostic& d);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string Method = "GET";
    std::string URL;  // absolute http:// or https:// address
    Headers Header;
    std::string Body;
    // A body sent from its source instead of `Body`, for one too large to hold twice: `BodySize`
    // bytes, of which BodyAt(offset, buf, max) writes up to `max` from `offset` and says how many
    // (0 fails the request). The source must outlive the answer.
    std::function<std::size_t(uint64_t offset, char* buf, std::size_t max)> BodyAt;
    uint64_t BodySize = 0;
    Context Ctx = Context::Background();

    // The first value of a header (names compare without regard to case).
    std::string Get(std::string_view name) const;
    void Set(std::string name, std::string value);  // replaces every value of that name
};

class Pipe;

// The streamed body of an answer. Reads pull data from the connection on the calling thread and
// honour the request's context. A read error happens after RoundTrip and reaches the caller
// as is; callers classify it with Wrap. Close (or destruction) discards the rest.
class Body {
public:
    explicit Body(std::unique_ptr<Pipe> p);
    ~Body();
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;

    // Up to n bytes; 0 at the end of the body.
    Result<std::size_t> Read(char* buf, std::size_t n);
    // At most `limit` bytes; the rest is left unread.
    Result<std::string> ReadAll(std::size_t limit);
    void Close();

private:
    std::unique_ptr<Pipe> p_;
};

struct Response {
    int Status = 0;
    Headers Header;
    std::unique_ptr<Body> body;
    // The request this answers (for redirects and error texts).
    std::string URL;
    std::string Get(std::string_view name) const;
};

class Inner;

// The proxy-aware transport. Any number of requests run at once from any thread.
class Transport {
public:
    using Loader = std::function<Result<Config>()>;
    using Reporter = std::function<void(const Diagnostic&)>;

    Transport(Loader load = nullptr, Reporter report = nullptr);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Extra trust anchors (a PEM file) beside the system's, for tests against a local TLS fake.
    void SetCAFile(std::string path);

    Result<Response> RoundTrip(const Request& req);
    void CloseIdleConnections();
    // How many inner transports were built so far (a proxy change builds a new one).
    uint64_t Builds() const;

private:
    Loader load_;
    Reporter report_;
    mutable std::mutex mu_;
    Config config_;
    std::shared_ptr<Inner> active_;
    std::string ca_file_;
    std::chrono::milliseconds connect_timeout_{30000};
    uint64_t builds_ = 0;
};

// An HTTP client over a transport: an overall time limit per request (body reads included) and
// a redirect rule. Without a rule redirects are not followed: the 3xx answer is returned.
class Client {
public:
    // Given the next request and the requests so far; an error stops and is returned.
    using RedirectRule = std::function<Status(const Request& next, const std::vector<std::string>& via)>;

    Client(std::shared_ptr<Transport> t, std::chrono::milliseconds timeout, RedirectRule rule = nullptr)
        : transport_(std::move(t)), timeout_(timeout), rule_(std::move(rule)) {}

    Result<Response> Do(Request req) const;
    const std::shared_ptr<Transport>& transport() const { return transport_; }
    void SetTransport(std::shared_ptr<Transport> t) { transport_ = std::move(t); }
    std::chrono::milliseconds timeout() const { return timeout_; }

private:
    std::shared_ptr<Transport> transport_;
    std::chrono::milliseconds timeout_;
    RedirectRule rule_;
};

// The code of the error a redirect rule's refusal ends a request with.
inline constexpr std::string_view kRedirectRefusedCode = "redirect_refused";
// A rule that refuses every redirect with `text`.
Client::RedirectRule RefuseRedirects(std::string text);

// "<Method> \"<url without query or fragment>\": <detail>", the form of request errors; a URL's
// query may hold secrets and never reaches an error text.
std::string RequestErrorText(std::string_view method, std::string_view url, std::string_view detail);
std::string RedactURL(std::string_view url);

}  // namespace kyv::todo::pro::network
