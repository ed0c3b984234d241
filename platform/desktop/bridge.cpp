#include "platform/desktop/bridge.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <httplib.h>
#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"

namespace kyv::platform::desktop {
namespace {

constexpr std::string_view kNotFound = "404 page not found";

bool SameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// True when one of the Cookie headers holds <name>=<secret>.
bool HasSessionCookie(const httplib::Request& req, std::string_view name, std::string_view secret) {
    std::size_t n = req.get_header_value_count("Cookie");
    for (std::size_t i = 0; i < n; ++i) {
        std::string header = req.get_header_value("Cookie", i);
        std::string_view rest = header;
        while (!rest.empty()) {
            std::size_t semi = rest.find(';');
            std::string_view part = Trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            std::size_t eq = part.find('=');
            if (eq == std::string_view::npos || Trim(part.substr(0, eq)) != name) continue;
            if (SameSecret(Trim(part.substr(eq + 1)), secret)) return true;
        }
    }
    return false;
}

std::string HttpDate(time_t t) {
    struct tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::optional<time_t> ParseHttpDate(const std::string& s) {
    struct tm tm{};
    const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return timegm(&tm);
}

// Types for file heads the extension does not name.
std::string_view SniffType(std::string_view head) {
    auto starts = [&](std::string_view p) { return head.substr(0, p.size()) == p; };
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("\xff\xd8\xff")) return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "image/webp";
    if (starts("BM")) return "image/bmp";
    if (starts("%PDF-")) return "application/pdf";
    return "application/octet-stream";
}

// One "bytes=" range over a body of `size` bytes: [first, last], or nullopt when unusable.
std::optional<std::pair<std::size_t, std::size_t>> ParseRange(std::string_view h, std::size_t size) {
    if (h.substr(0, 6) != "bytes=" || size == 0) return std::nullopt;
    h.remove_prefix(6);
    if (h.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: answer whole
    std::size_t dash = h.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto num = [](std::string_view t) -> std::optional<std::size_t> {
        std::size_t v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
        return v;
    };
    std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
    if (a.empty()) {
        auto n = num(b);
        if (!n || *n == 0) return std::nullopt;
        return std::make_pair(size - std::min(*n, size), size - 1);
    }
    auto first = num(a);
    if (!first || *first >= size) return std::nullopt;
    if (b.empty()) return std::make_pair(*first, size - 1);
    auto last = num(b);
    if (!last || *last < *first) return std::nullopt;
    return std::make_pair(*first, std::min(*last, size - 1));
}

AssetResponse NotFound() { return AssetResponse{404, "text/plain; charset=utf-8", std::string(kNotFound), {}}; }

void Reply(httplib::Response& res, int status, const std::string& body, const char* type) {
    res.status = status;
    res.set_content(body, type);
}

void ReplyJson(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(json::Write(body), "application/json");
}

void Forbidden(httplib::Response& res) { Reply(res, 403, "forbidden", "text/plain; charset=utf-8"); }

// One server-sent-event subscriber: a bounded queue fed by the event bus.
struct Subscriber {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;
    static constexpr std::size_t kMaxQueued = 4096;  // a stalled page drops the oldest events
};

}  // namespace

std::string_view ContentTypeByName(std::string_view name) {
    static const std::unordered_map<std::string_view, std::string_view> types = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"}, {"json", "application/json"}, {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"}, {"svg", "image/svg+xml"}, {"png", "image/png"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"},
        {"bmp", "image/bmp"}, {"ico", "image/x-icon"}, {"avif", "image/avif"}, {"pdf", "application/pdf"},
        {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
        {"wasm", "application/wasm"}, {"gz", "application/gzip"}, {"xml", "text/xml; charset=utf-8"},
    };
    std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = types.find(ext);
    return it == types.end() ? std::string_view() : it->second;
}

AssetResponse ServeFile(const std::string& path, const AssetRequest& req) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return NotFound();
    std::string modified = HttpDate(st.st_mtim.tv_sec);
    if (req.header) {
        if (auto since = ParseHttpDate(req.header("If-Modified-Since")); since && st.st_mtim.tv_sec <= *since)
            return AssetResponse{304, "", "", {{"Last-Modified", modified}}};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return NotFound();
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return NotFound();
    std::string type(ContentTypeByName(path));
    if (type.empty()) type = SniffType(std::string_view(body).substr(0, 512));
    AssetResponse out{200, type, {}, {{"Last-Modified", modified}, {"Accept-Ranges", "bytes"}}};
    std::string range = req.header ? req.header("Range") : std::string();
    if (!range.empty()) {
        if (auto r = ParseRange(range, body.size())) {
            out.status = 206;
            out.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", r->first, r->second, body.size()));
            out.body = body.substr(r->first, r->second - r->first + 1);
            return out;
        }
    }
    out.body = std::move(body);
    return out;
}

Result<int> DefaultPort(std::string_view channel) {
    if (const char* env = std::getenv("KYV_UI_PORT"); env != nullptr && *env != '\0') {
        std::string_view v(env);
        int port = -1;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
        if (ec != std::errc() || p != v.data() + v.size() || port < 0 || port > 65535)
            return fail("KYV_UI_PORT: not a port number");
        return port;
    }
    if (channel == "stable") return 47311;
    if (channel == "beta") return 47312;
    if (channel == "dev") return 47313;
    return fail("unsupported release channel: " + std::string(channel));
}

struct Bridge::Impl {
    Application& app;
    BridgeOptions opts;
    std::string secret = RandomHex(64);
    httplib::Server server;
    std::unordered_map<std::string_view, const embed::File*> files;
    int port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    uint64_t subscription = 0;

    std::mutex subs_mu;
    std::vector<std::shared_ptr<Subscriber>> subs;

    Impl(Application& a, BridgeOptions o) : app(a), opts(std::move(o)) {
        for (const auto& f : opts.files) files.emplace(f.path, &f);
    }

    std::string host() const { return fmt::format("127.0.0.1:{}", port); }
    std::string origin() const { return "http://" + host(); }

    bool Authorized(const httplib::Request& req) const {
        if (req.get_header_value_count("Host") != 1 || req.get_header_value("Host") != host()) return false;
        // Cookies are not bound to a port: a page on another local port is same-site and sends
        // ours along. Any request another page started is refused, by its Origin or by the
        // browser's own account of where it came from.
        bool has_origin = req.has_header("Origin");
        if ((req.method == "POST" || has_origin) &&
            (req.get_header_value_count("Origin") != 1 || req.get_header_value("Origin") != origin()))
            return false;
        if (req.has_header("Sec-Fetch-Site")) {
            std::string site = req.get_header_value("Sec-Fetch-Site");
            if (site != "same-origin" && site != "none") return false;
        }
        if (HasSessionCookie(req, SessionCookieName(port), secret)) return true;
        return req.method == "GET" && req.get_param_value_count("token") == 1 &&
               SameSecret(req.get_param_value("token"), secret);
    }

    httplib::Server::HandlerResponse PreRoute(const httplib::Request& req, httplib::Response& res) {
        if (!Authorized(req)) {
            Forbidden(res);
            return httplib::Server::HandlerResponse::Handled;
        }
        // The body limit holds only for a stated length; a chunked body would be read whole.
        if (req.has_header("Transfer-Encoding")) {
            Reply(res, 411, "length required", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "GET" && req.has_param("token")) {
            // The start URL: trade the token for the cookie and a URL without it.
            res.status = 303;
            res.set_header("Location", "/");
            res.set_header("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", SessionCookieName(port), secret));
            res.set_header("Cache-Control", "no-store");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    void Call(const httplib::Request& req, httplib::Response& res) {
        auto body = json::Parse(req.body);
        if (!body) return ReplyJson(res, 400, {{"error", "invalid JSON: " + body.error().message}});
        if (!body->is_object()) return ReplyJson(res, 400, {{"error", "body must be a JSON object"}});
        const Json* name = json::Member(*body, "name");
        const Json* id = json::Member(*body, "id");
        const Json* args = json::Member(*body, "args");
        if ((name == nullptr) == (id == nullptr))
            return ReplyJson(res, 400, {{"error", "exactly one of \"name\" and \"id\" is required"}});
        static const Json kNoArgs = Json::array();
        if (args == nullptr || args->is_null()) args = &kNoArgs;
        if (!args->is_array()) return ReplyJson(res, 400, {{"error", "\"args\" must be an array"}});
        const BoundMethod* method = nullptr;
        if (name != nullptr) {
            if (!name->is_string()) return ReplyJson(res, 400, {{"error", "\"name\" must be a string"}});
            method = app.Find(name->get_ref<const std::string&>());
        } else {
            if (!id->is_number_unsigned() && !(id->is_number_integer() && id->get<int64_t>() >= 0))
                return ReplyJson(res, 400, {{"error", "\"id\" must be a 32-bit unsigned integer"}});
            uint64_t v = id->get<uint64_t>();
            if (v > UINT32_MAX) return ReplyJson(res, 400, {{"error", "\"id\" must be a 32-bit unsigned integer"}});
            method = app.FindByID(static_cast<uint32_t>(v));
        }
        if (method == nullptr) return ReplyJson(res, 404, {{"error", "unknown method"}});
        Result<Json> out = fail("internal error");
        try {
            out = method->fn(Args(*args));
        } catch (const std::exception& e) {
            out = fail(std::string("internal error: ") + e.what());
        }
        if (!out) return ReplyJson(res, 200, {{"error", out.error().message}});
        Json answer = Json::object();
        answer["result"] = std::move(*out);
        ReplyJson(res, 200, answer);
    }

    void Events(const httplib::Request&, httplib::Response& res) {
        auto sub = std::make_shared<Subscriber>();
        {
            std::lock_guard lk(subs_mu);
            subs.push_back(sub);
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, sub](std::size_t, httplib::DataSink& sink) {
                std::deque<std::string> out;
                {
                    std::unique_lock lk(sub->mu);
                    sub->cv.wait_for(lk, opts.ping_interval, [&] { return sub->closed || !sub->queue.empty(); });
                    if (sub->closed) return false;
                    out.swap(sub->queue);
                }
                if (out.empty()) out.push_back(": ping\n\n");
                for (const auto& m : out)
                    if (!sink.write(m.data(), m.size())) return false;
                return true;
            },
            [this, sub](bool) {
                std::lock_guard lk(subs_mu);
                std::erase(subs, sub);
            });
    }

    void Broadcast(const Event& ev) {
        Json msg = Json::object();
        msg["name"] = ev.name;
        msg["data"] = ev.data;
        std::string line = "data: " + json::Write(msg) + "\n\n";
        std::lock_guard lk(subs_mu);
        for (auto& s : subs) {
            std::lock_guard sl(s->mu);
            if (s->queue.size() >= Subscriber::kMaxQueued) s->queue.pop_front();
            s->queue.push_back(line);
            s->cv.notify_one();
        }
    }

    void Assets(const httplib::Request& req, httplib::Response& res) {
        AssetRequest areq{req.path, [&req](std::string_view n) { return req.get_header_value(std::string(n)); }};
        std::optional<AssetResponse> out;
        if (opts.middleware) out = opts.middleware(areq);
        if (!out) out = Embedded(req.path);
        res.status = out->status;
        for (auto& [k, v] : out->headers) res.set_header(k, v);
        if (out->status == 304)
            return;
        res.set_content(std::move(out->body), out->content_type.empty() ? "application/octet-stream" : out->content_type);
    }

    AssetResponse Embedded(const std::string& path) {
        std::string_view rel(path);
        while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
        const embed::File* f = nullptr;
        if (auto it = files.find(rel); !rel.empty() && it != files.end()) f = it->second;
        if (f == nullptr) {
            std::string_view last = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
            if (last.find('.') != std::string_view::npos) return NotFound();
            auto it = files.find("index.html");  // the page's router owns paths without a file
            if (it == files.end()) return NotFound();
            f = it->second;
        }
        std::string type(ContentTypeByName(f->path));
        AssetResponse out{200, type.empty() ? std::string(SniffType(f->data.substr(0, 512))) : type,
                          std::string(f->data), {}};
        out.headers.emplace_back("Cache-Control", f->path == "index.html" ? "no-cache" : "public, max-age=3600");
        return out;
    }
};

Bridge::Bridge(Application& app, BridgeOptions opts) : impl_(std::make_unique<Impl>(app, std::move(opts))) {}

Bridge::~Bridge() { Stop(); }

Result<std::string> Bridge::Start() {
    Impl& m = *impl_;
    auto& s = m.server;
    s.new_task_queue = [] { return new httplib::ThreadPool(32); };
    s.set_payload_max_length(m.opts.max_body);
    // Address reuse for restarts, but never a port shared with another listener.
    s.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    s.set_keep_alive_timeout(2);
    s.set_tcp_nodelay(true);
    s.set_pre_routing_handler([&m](const auto& req, auto& res) { return m.PreRoute(req, res); });
    // Browsers that send no Sec-Fetch-Site still keep other origins from embedding our answers.
    s.set_post_routing_handler([](const auto&, auto& res) { res.set_header("Cross-Origin-Resource-Policy", "same-origin"); });
    s.Post("/_kyv/call", [&m](const auto& req, auto& res) { m.Call(req, res); });
    s.Get("/_kyv/events", [&m](const auto& req, auto& res) { m.Events(req, res); });
    s.Get(".*", [&m](const auto& req, auto& res) { m.Assets(req, res); });
    s.set_exception_handler([](const auto&, auto& res, std::exception_ptr) {
        Reply(res, 500, "internal error", "text/plain; charset=utf-8");
    });

    bool bound = false;
    if (m.opts.port > 0) {
        bound = s.bind_to_port("127.0.0.1", m.opts.port);
        if (bound) m.port = m.opts.port;
        else if (!m.opts.fallback_when_busy) return fail(fmt::format("listen on 127.0.0.1:{}: port busy", m.opts.port));
    }
    if (!bound) {
        int p = s.bind_to_any_port("127.0.0.1");
        if (p <= 0) return fail("listen on 127.0.0.1: no free port");
        m.port = p;
    }
    m.subscription = m.app.Subscribe([&m](const Event& ev) { m.Broadcast(ev); });
    m.thread = std::thread([&s] { s.listen_after_bind(); });
    // Stop must see a running server, or it would not end the listening thread.
    for (int i = 0; i < 5000 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!s.is_running()) {
        Stop();
        return fail("listen on 127.0.0.1: server did not start");
    }
    return fmt::format("http://127.0.0.1:{}/?token={}", m.port, m.secret);
}

void Bridge::Stop() {
    Impl& m = *impl_;
    if (m.stopping.exchange(true)) return;
    if (m.subscription) m.app.Unsubscribe(m.subscription);
    {
        std::lock_guard lk(m.subs_mu);
        for (auto& sub : m.subs) {
            std::lock_guard sl(sub->mu);
            sub->closed = true;
            sub->cv.notify_all();
        }
    }
    m.server.stop();
    if (m.thread.joinable()) m.thread.join();
}

int Bridge::port() const { return impl_->port; }
std::string SessionCookieName(int port) { return fmt::format("kyv_session_{}", port); }

const std::string& Bridge::secret() const { return impl_->secret; }
std::string Bridge::origin() const { return impl_->origin(); }

}  // namespace kyv::platform::desktop
