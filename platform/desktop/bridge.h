#pragma once
// The loopback HTTP bridge between the page and the application: assets by GET, calls by POST
// with JSON arguments, events as a server-sent-event stream. Every request must carry the bridge's
// own Host, calls also the page's Origin; every one that acts or gives out data (calls, events,
// what the middleware answers) also the per-launch secret as the page sends it itself: the
// kSecretHeader header, or on a GET the `token` argument (the start URL, the event stream). The
// page's own files need none. Anything else gets 403 without CORS headers, and the connection
// closes; a browser opening a page gets it as a short page that tells where the new address is.
// Every local process can reach the port, so a new connection waits apart, briefly and among a
// bounded number, until its first request head is whole; then a few polling threads serve it with
// bounded buffers and a deadline for each request. Calls run on a small pool of their own,
// or on the polling thread once their method has shown itself quick.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/embed.h"
#include "common/error.h"
#include "platform/desktop/application.h"

namespace kyv::platform::desktop {

// A GET as an asset middleware sees it; `path` is URL-decoded.
struct AssetRequest {
    std::string path;
    std::function<std::string(std::string_view name)> header;  // empty when absent
};

// An open regular file sent in place of a body: `length` bytes from `offset`.
struct FileBody {
    FileBody(int fd, uint64_t offset, uint64_t length) : fd(fd), offset(offset), length(length) {}
    ~FileBody();
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;
    int fd;
    uint64_t offset;
    uint64_t length;
};

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<const FileBody> file;  // when set, sent instead of `body`
};

// Answers a request itself, or returns nullopt to pass it on to the embedded files.
using AssetMiddleware = std::function<std::optional<AssetResponse>(const AssetRequest&)>;

// Serves the file `name` of the folder `dir` as a file server does: type from the extension or the
// content, Last-Modified and If-Modified-Since, one byte range. The file is opened relative to the
// folder without following a symbolic link and must be a regular file with no other name (a hard
// link may lead out of the folder); anything else, or a name holding "/" or a NUL byte, is 404
// "404 page not found".
AssetResponse ServeFile(const std::string& dir, std::string_view name, const AssetRequest& req);
// The content type of a file name by its extension; empty when unknown.
std::string_view ContentTypeByName(std::string_view name);

// The policy of every answer, the refusals of malformed requests included: scripts, workers and connections only from the page's own origin
// (WebAssembly for text recognition), images also from data and blob URLs, frames only from the
// origin or blob URLs, no plugins, no base URI, no form submissions.
inline constexpr char kPagePolicy[] =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; connect-src 'self'; "
    "img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "frame-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'";

struct BridgeOptions {
    int port = 0;                     // 0: any free port
    bool fallback_when_busy = true;   // a busy port falls back to a free one
    std::size_t max_body = 64u << 20;
    std::chrono::seconds ping_interval{15};
    // A new connection waits apart until its first request head is whole: it must be by this time,
    // and of at most `max_waiting` such connections a new one pushes out the oldest. Connections
    // that sent a head leave at once unless they hold the secret, so the page always finds room
    // among the `max_connections` (at most 120) the server works on: beyond them a whole head is
    // refused, unless it holds the secret; then it waits for room in turn. Connections whose first
    // head holds no secret take at most half of them, and get one answer each and a few seconds
    // to read it.
    std::chrono::milliseconds head_deadline{1000};
    unsigned max_waiting = 384;
    unsigned max_connections = 120;
    // A served connection's next request (line, headers and body) must arrive within this time
    // from the end of its previous answer, a first request's body from its head; an answer that
    // stalls this long is dropped too. A call's body that keeps coming is waited for: only a pause
    // this long between two of its parts ends it.
    std::chrono::seconds request_deadline{10};
    std::span<const embed::File> files;
    AssetMiddleware middleware;
    // The file that holds the start URL, named to a browser whose session ended.
    std::string address_file;
};

class Bridge {
public:
    Bridge(Application& app, BridgeOptions opts);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Binds 127.0.0.1 and serves on threads of its own; returns the start URL.
    Result<std::string> Start();
    void Stop();

    int port() const;
    const std::string& secret() const;
    std::string origin() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The header that carries the secret. Never a cookie: a browser sends a host's cookies to all of
// its ports, so another local program's server would receive them.
inline constexpr char kSecretHeader[] = "X-Kyv-Token";

// The Server-Timing entry of the page's document when the browser's fetch metadata show that the
// user or the page itself opened it: such a tab may ask the open tabs for the secret unasked.
inline constexpr char kOwnNavigation[] = "kyv-own-navigation";

// The port for a channel ("stable" 47311, "beta" 47312, "dev" 47313), replaced by KYV_UI_PORT
// when that holds a port number (0: any free port).
Result<int> DefaultPort(std::string_view channel);

}  // namespace kyv::platform::desktop
