#pragma once
// The loopback HTTP bridge between the page and the application: assets by GET, calls by POST
// with JSON arguments, events as a server-sent-event stream. Every request must carry the
// per-launch secret (cookie, or the token once on the start URL) and the bridge's own Host; calls
// also the page's Origin. Anything else gets 403 without CORS headers.
#include <chrono>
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

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request itself, or returns nullopt to pass it on to the embedded files.
using AssetMiddleware = std::function<std::optional<AssetResponse>(const AssetRequest&)>;

// Serves one file as a file server does: type from the extension or the content, Last-Modified
// and If-Modified-Since; 404 "404 page not found" when it is not a readable regular file.
AssetResponse ServeFile(const std::string& path, const AssetRequest& req);
// The content type of a file name by its extension; empty when unknown.
std::string_view ContentTypeByName(std::string_view name);

struct BridgeOptions {
    int port = 0;                     // 0: any free port
    bool fallback_when_busy = true;   // a busy port falls back to a free one
    std::size_t max_body = 64u << 20;
    std::chrono::seconds ping_interval{15};
    std::span<const embed::File> files;
    AssetMiddleware middleware;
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

// The session cookie's name: cookies are not bound to a port, so each port gets its own name and
// bridges of two channels opened in one browser keep their sessions apart.
std::string SessionCookieName(int port);

// The port for a channel ("stable" 47311, "beta" 47312, "dev" 47313), replaced by KYV_UI_PORT
// when that holds a port number (0: any free port).
Result<int> DefaultPort(std::string_view channel);

}  // namespace kyv::platform::desktop
