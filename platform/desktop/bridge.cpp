#include "platform/desktop/bridge.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"
#include "platform/desktop/gate.h"
#include "platform/desktop/session_page.h"

namespace kyv::platform::desktop {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kText = "text/plain; charset=utf-8";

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

// True when a whole request head holds the secret: as the page's header or, in its target, as the
// start URL's token (also the event stream's, which cannot send headers).
bool HeadHoldsSecret(std::string_view head, std::string_view secret) {
    std::size_t eol = head.find("\r\n");
    std::string_view target = head.substr(0, eol);
    target = target.substr(target.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    std::size_t query = target.find('?');
    for (std::string_view args = query == std::string_view::npos ? "" : target.substr(query + 1); !args.empty();) {
        std::string_view arg = args.substr(0, args.find('&'));
        if (arg.starts_with("token=") && SameSecret(arg.substr(6), secret)) return true;
        args.remove_prefix(std::min(arg.size() + 1, args.size()));
    }
    constexpr std::string_view kName = kSecretHeader;
    for (std::size_t pos = eol + 2, end; (end = head.find("\r\n", pos)) != std::string_view::npos && end > pos; pos = end + 2) {
        std::string_view line = head.substr(pos, end - pos);
        if (line.size() > kName.size() && line[kName.size()] == ':' && strncasecmp(line.data(), kName.data(), kName.size()) == 0 &&
            SameSecret(Trim(line.substr(kName.size() + 1)), secret))
            return true;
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

AssetResponse NotFound() { return AssetResponse{404, std::string(kText), std::string(kNotFound), {}, nullptr}; }

// Closes a descriptor on every way out.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Runs calls off the polling threads, so a slow method holds no connection but its own. Threads
// are made only when every one is busy, up to a limit, and then stay.
class Workers {
public:
    explicit Workers(std::size_t max) : max_(max) {}
    ~Workers() { Stop(); }

    void Submit(std::function<void()> job) {
        std::lock_guard lk(mu_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { Loop(); });
        else cv_.notify_one();
    }

    // Runs what was submitted, then ends the threads.
    void Stop() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    void Loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            lk.lock();
        }
    }

    const std::size_t max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stop_ = false;
};

// A header the checks read, counted: a repeated one is refused.
struct Seen {
    int count = 0;
    std::string value;
    void Note(const char* v) {
        if (count++ == 0 && v != nullptr) value = v;
    }
    bool Is(std::string_view v) const { return count == 1 && value == v; }
};

struct SecurityHeaders {
    Seen host, origin, site, secret;
    bool transfer_encoding = false;
};

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* h = static_cast<SecurityHeaders*>(cls);
    if (strcasecmp(key, "Host") == 0) h->host.Note(value);
    else if (strcasecmp(key, "Origin") == 0) h->origin.Note(value);
    else if (strcasecmp(key, "Sec-Fetch-Site") == 0) h->site.Note(value);
    else if (strcasecmp(key, kSecretHeader) == 0) h->secret.Note(value);
    else if (strcasecmp(key, "Transfer-Encoding") == 0) h->transfer_encoding = true;
    return MHD_YES;
}

MHD_Result CollectToken(void* cls, MHD_ValueKind, const char* key, const char* value) {
    if (std::strcmp(key, "token") == 0) static_cast<Seen*>(cls)->Note(value != nullptr ? value : "");
    return MHD_YES;
}

// The headers of every answer. Browsers that send no Sec-Fetch-Site still keep other origins from
// embedding our answers; model output or a previewed file shown by the page can never load or run
// outside code; no answer is read as another type than it names.
// The start URL and the event stream's carry the secret: no answer lets a URL go out as a Referer.
constexpr std::pair<const char*, const char*> kSecurityHeaders[] = {
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy", kPagePolicy},
    {"X-Content-Type-Options", "nosniff"},
};

// Queues an answer. `close` ends the connection after it without reading what follows; an answer
// queued before the body arrived closes it anyway.
MHD_Result Queue(MHD_Connection* c, MHD_Response* r, int status, bool close = false) {
    if (r == nullptr) return MHD_NO;
    for (const auto& [name, value] : kSecurityHeaders) MHD_add_response_header(r, name, value);
    if (close) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(status), r);
    MHD_destroy_response(r);
    return queued;
}

MHD_Response* StaticBody(std::string_view data) {
    return MHD_create_response_from_buffer(data.size(), const_cast<char*>(data.data()), MHD_RESPMEM_PERSISTENT);
}

MHD_Response* OwnedBody(std::string body) {
    auto* s = new std::string(std::move(body));
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        s->size(), s->data(), [](void* p) { delete static_cast<std::string*>(p); }, s);
    if (r == nullptr) delete s;
    return r;
}

void Header(MHD_Response* r, const char* name, std::string_view value) {
    if (r != nullptr) MHD_add_response_header(r, name, std::string(value).c_str());
}

// A fixed text answer; refusals close the connection.
MHD_Result Text(MHD_Connection* c, int status, std::string_view text, bool close) {
    MHD_Response* r = StaticBody(text);
    Header(r, MHD_HTTP_HEADER_CONTENT_TYPE, kText);
    return Queue(c, r, status, close);
}

MHD_Response* JsonBody(std::string text) {
    MHD_Response* r = OwnedBody(std::move(text));
    Header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    Header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    return r;
}

Result<int> Listen(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    // Address reuse for restarts, but never a port shared with another listener.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        return fail(std::strerror(err));
    }
    return fd;
}

int BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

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

FileBody::~FileBody() {
    if (fd >= 0) ::close(fd);
}

AssetResponse ServeFile(const std::string& dir, std::string_view name, const AssetRequest& req) {
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return NotFound();
    Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) return NotFound();
    // Non-blocking, so that a named pipe cannot hold the thread in open.
    Fd file{::openat(folder.fd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat st{};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return NotFound();
    int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return NotFound();
    std::string modified = HttpDate(st.st_mtim.tv_sec);
    if (req.header) {
        if (auto since = ParseHttpDate(req.header("If-Modified-Since")); since && st.st_mtim.tv_sec <= *since)
            return AssetResponse{304, "", "", {{"Last-Modified", modified}}, nullptr};
    }
    std::string type(ContentTypeByName(name));
    if (type.empty()) {
        char head[512];
        ssize_t n = ::pread(file.fd, head, sizeof head, 0);
        if (n < 0) return NotFound();
        type = SniffType(std::string_view(head, static_cast<std::size_t>(n)));
    }
    AssetResponse out{200, type, {}, {{"Last-Modified", modified}, {"Accept-Ranges", "bytes"}}, nullptr};
    auto size = static_cast<std::size_t>(st.st_size);
    std::pair<std::size_t, std::size_t> span{0, size};  // offset, length
    std::string range = req.header ? req.header("Range") : std::string();
    if (!range.empty()) {
        if (auto r = ParseRange(range, size)) {
            out.status = 206;
            out.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", r->first, r->second, size));
            span = {r->first, r->second - r->first + 1};
        }
    }
    out.file = std::make_shared<FileBody>(std::exchange(file.fd, -1), span.first, span.second);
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
    // One accepted socket; while a request is on its way it must arrive by `deadline`.
    struct Conn {
        int fd;
        std::atomic<Steady::rep> deadline{0};  // 0: no request on its way
        bool escaped_nul = false;  // the request on its way has "%00" in its target
    };
    // One event-stream subscriber. Its connection is suspended while there is nothing to send, so a
    // stream holds no thread; an event or a ping resumes it.
    struct Subscriber {
        Impl* owner = nullptr;
        std::mutex mu;
        MHD_Connection* conn = nullptr;  // null once the stream has ended
        std::deque<std::string> queue;
        std::string out;  // the message being written, from `written`
        std::size_t written = 0;
        bool suspended = false;
        bool ping = false;
        bool closed = false;
        static constexpr std::size_t kMaxQueued = 4096;  // a stalled page drops the oldest events

        // Resumes the stream when it waits; the caller holds `mu`.
        void Wake() {
            if (!suspended) return;
            suspended = false;
            MHD_resume_connection(conn);
        }
    };

    // Where a method runs. A call thread keeps a slow method (a dialog, the network) from holding a
    // polling thread and every connection on it, but handing a call over costs more thread switches
    // than a quick call takes. So a method runs on the polling thread once it has answered quickly
    // several times in a row on call threads, and never again once it was slow there.
    struct Pace {
        std::atomic<int> quick_runs{0};
        std::atomic<bool> was_slow_inline{false};
    };

    enum class Route { kCall, kEvents, kAsset };
    // A request that passed the checks; a call's body is gathered until it is whole.
    struct Request {
        Route route;
        bool holds_secret;
        std::string body;
        bool answered;
    };

    static constexpr unsigned kPollingThreads = 2;
    // A polling thread of the library takes at most 128 events from one wait and, after a full
    // batch, waits again with the timeout it had (up to the request deadline) however much is left
    // to do: one thread must never watch that many sockets, its wake-up descriptor included.
    static constexpr unsigned kMaxServed = 120;
    // A connection that has shown no secret gets one answer and no more than this to read it:
    // the page's own files are read in far less, and a slow reader holds no place for long.
    static constexpr auto kPublicAnswer = std::chrono::seconds(5);
    static constexpr std::size_t kMaxWorkers = 16;
    static constexpr auto kQuickCall = std::chrono::milliseconds(2);
    static constexpr int kQuickRunsToInline = 8;
    static constexpr std::size_t kInlineParse = 64 << 10;
    // A first request's line and headers, and its header lines, cookies and query arguments: more
    // is refused before the server reads it. The server's buffer per connection holds the head and
    // a record of each of those, so what the gate lets pass always fits; a larger buffer would be
    // mapped for each connection on its own, which costs more than the request.
    static constexpr std::size_t kMaxHead = 16 << 10;
    static constexpr std::size_t kMaxFields = 200;
    static constexpr std::size_t kConnectionMemory = 32 << 10;

    Application& app;
    BridgeOptions opts;
    std::string secret = RandomHex(64);
    std::unordered_map<std::string_view, const embed::File*> files;
    int port = 0;
    std::string host, origin;  // of the bound port
    MHD_Daemon* daemon = nullptr;
    std::unique_ptr<detail::Gate> gate;
    Workers workers{kMaxWorkers};
    std::atomic<bool> stopping{false};
    uint64_t subscription = 0;

    // Calls in flight and event streams; `closing` refuses new ones while Stop waits them out.
    std::mutex mu;
    std::condition_variable calls_done;
    int calls_in_flight = 0;
    bool closing = false;
    std::vector<std::shared_ptr<Subscriber>> subs;

    std::shared_mutex pace_mu;
    std::unordered_map<const BoundMethod*, Pace> paces;

    // Open connections for the deadline, watched by one thread that also sends the pings.
    std::mutex conns_mu;
    std::condition_variable conns_cv;
    std::unordered_set<Conn*> conns;
    std::atomic<bool> watcher_sleeps_long{false};
    bool watcher_stop = false;
    std::thread watcher;

    Impl(Application& a, BridgeOptions o) : app(a), opts(std::move(o)) {
        for (const auto& f : opts.files) files.emplace(f.path, &f);
    }

    enum class Access { kRefused, kPublic, kSecret };

    // The secret comes only as the page sends it itself: its header, or the token argument of a
    // GET (the start URL, the event stream). Nothing the browser adds on its own counts (a cookie
    // would reach every port of the host). A secret offered wrong or twice is refused even where
    // none is needed, so a stale start URL is told that its session ended.
    Access Check(std::string_view method, const SecurityHeaders& h, const Seen& token) const {
        if (!h.host.Is(host)) return Access::kRefused;
        // Any request another page started is refused, by its Origin or by the browser's own
        // account of where it came from.
        if ((method == "POST" || h.origin.count > 0) && !h.origin.Is(origin)) return Access::kRefused;
        if (h.site.count > 0 && !h.site.Is("same-origin") && !h.site.Is("none")) return Access::kRefused;
        if (h.secret.count == 0 && token.count == 0) return Access::kPublic;
        if (h.secret.count > 1 || token.count > 1 || (token.count > 0 && method != "GET" && method != "HEAD"))
            return Access::kRefused;
        if (h.secret.count == 1 && !SameSecret(h.secret.value, secret)) return Access::kRefused;
        if (token.count == 1 && !SameSecret(token.value, secret)) return Access::kRefused;
        return Access::kSecret;
    }

    // A tab that offers a secret not the program's (an old start URL, or a page whose secret was
    // refused asking with an empty token) is told that the program started again; any other tab
    // without a session, that it has none. Both pages say where the address is (on the bridge's own
    // Host only); the rest get "forbidden".
    MHD_Result Refuse(MHD_Connection* c, std::string_view method, const SecurityHeaders& h) const {
        auto value = [c](const char* name) -> std::string_view {
            const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
            return v != nullptr ? v : "";
        };
        if ((method == "GET" || method == "HEAD") && h.host.Is(host) &&
            IsDocumentNavigation(value("Sec-Fetch-Mode"), value("Sec-Fetch-Dest"), h.site.count == 1 ? h.site.value : "",
                                 value(MHD_HTTP_HEADER_ACCEPT))) {
            const char* token = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
            NoSession why = token != nullptr && !SameSecret(token, secret) ? NoSession::kStartedAgain : NoSession::kNotInThisTab;
            MHD_Response* r = OwnedBody(NoSessionPage(why, value(MHD_HTTP_HEADER_ACCEPT_LANGUAGE), PageTheme::kSystem, opts.address_file));
            Header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
            Header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
            return Queue(c, r, 403, true);
        }
        return Text(c, 403, "forbidden", true);
    }

    // The page a tab without a session frames over itself, by its cause, in the language and
    // theme the page asks for (by default the browser's).
    MHD_Result SessionPage(MHD_Connection* c, std::string_view name) const {
        std::optional<NoSession> why = SessionPageCause(name);
        if (!why) return Text(c, 404, kNotFound, true);
        auto lookup = [c](MHD_ValueKind kind, const char* key) -> std::string_view {
            const char* v = MHD_lookup_connection_value(c, kind, key);
            return v != nullptr ? v : "";
        };
        std::string_view lang = lookup(MHD_GET_ARGUMENT_KIND, "lang");
        if (lang.empty()) lang = lookup(MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_LANGUAGE);
        MHD_Response* r = OwnedBody(NoSessionPage(*why, lang, PageThemeNamed(lookup(MHD_GET_ARGUMENT_KIND, "theme")), opts.address_file));
        Header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
        Header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        return Queue(c, r, 200, true);
    }

    MHD_Result Handle(MHD_Connection* c, std::string_view url, std::string_view method, const char* upload,
                      std::size_t* upload_size, void** req_cls) {
        if (*req_cls == nullptr) return Begin(c, url, method, req_cls);
        auto* r = static_cast<Request*>(*req_cls);
        if (*upload_size > 0) {
            // Only calls have a body, and its stated length was checked before it was read.
            if (r->route != Route::kCall || r->body.size() + *upload_size > opts.max_body) return MHD_NO;
            r->body.append(upload, *upload_size);
            *upload_size = 0;
            // The page's body may take longer than the deadline as a whole (tens of MiB on a busy
            // machine) as long as it keeps coming; only the secret's holder gets this far.
            if (Conn* k = ConnOf(c)) Expect(k, opts.request_deadline);
            return MHD_YES;
        }
        if (r->answered) return MHD_NO;  // called again without an answer: give the connection up
        r->answered = true;
        if (r->holds_secret) Received(c);  // the others keep the deadline of their answer
        switch (r->route) {
        case Route::kCall: return Dispatch(c, std::move(r->body));
        case Route::kEvents: return Events(c);
        case Route::kAsset: return Assets(c, url, r->holds_secret);
        }
        return MHD_NO;
    }

    // Checks a request once its headers are in, before any of its body is read. An answer given
    // now ends the connection after it; an accepted request is answered once it is whole.
    MHD_Result Begin(MHD_Connection* c, std::string_view url, std::string_view method, void** req_cls) {
        SecurityHeaders h;
        MHD_get_connection_values(c, MHD_HEADER_KIND, CollectHeader, &h);
        Seen token;
        MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, CollectToken, &token);
        Access access = Check(method, h, token);
        if (Conn* k = ConnOf(c); k != nullptr && access != Access::kSecret) Expect(k, kPublicAnswer);
        if (access == Access::kRefused) return Refuse(c, method, h);
        // The library cuts the target at an escaped NUL byte: a path from it would be another one.
        if (Conn* k = ConnOf(c); k != nullptr && std::exchange(k->escaped_nul, false))
            return Text(c, 400, "bad request", true);
        // The body limit holds only for a stated length; a chunked body would be read whole.
        if (h.transfer_encoding) return Text(c, 411, "length required", true);
        bool get = method == "GET" || method == "HEAD";
        if (get && url.starts_with(kSessionPages)) return SessionPage(c, url.substr(kSessionPages.size()));
        Route route;
        if (method == "POST" && url == "/_kyv/call") route = Route::kCall;
        else if (get && url == "/_kyv/events") route = Route::kEvents;
        else if (get) route = Route::kAsset;
        else return Text(c, 404, kNotFound, true);
        // Calls and events act and give out data: only the page may; its own files are no secret.
        // The routes of the middleware are checked as they are answered.
        if (access != Access::kSecret && route != Route::kAsset) return Refuse(c, method, h);
        uint64_t length = 0;
        if (const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
            std::string_view s(v);
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), length);
            if (ec != std::errc() || p != s.data() + s.size()) return Text(c, 400, "bad request", true);
        }
        if (length > (route == Route::kCall ? opts.max_body : 0)) return Text(c, 413, "request body too large", true);
        auto* r = new Request{route, access == Access::kSecret, {}, false};
        r->body.reserve(static_cast<std::size_t>(length));
        *req_cls = r;
        return MHD_YES;
    }

    // A call's method and arguments, or the answer when there is nothing to run.
    struct CallPlan {
        Json body;  // owns what `args` points into
        const Json* args = nullptr;
        const BoundMethod* method = nullptr;
        int status = 200;
        Json answer;
        std::string answer_text;  // the answer already written, when not empty
        // The answer's text; the plan gives it up (an answer may be tens of MiB).
        std::string TakeBody() {
            if (!answer_text.empty()) return std::move(answer_text);
            std::string text = json::Write(answer);
            answer = Json();
            body = Json();
            return text;
        }
    };

    // Plans the call of the body `text`; a long body is given up to the arguments (see ParseTaking).
    std::unique_ptr<CallPlan> Plan(std::string& text) const {
        auto plan = std::make_unique<CallPlan>();
        auto error = [&plan](int status, std::string message) {
            plan->status = status;
            plan->answer = Json{{"error", std::move(message)}};
            return std::move(plan);
        };
        auto body = text.size() > kInlineParse ? json::ParseTaking(text, kInlineParse) : json::Parse(text);
        if (!body) return error(400, "invalid JSON: " + body.error().message);
        if (!body->is_object()) return error(400, "body must be a JSON object");
        plan->body = std::move(*body);
        const Json* name = json::Member(plan->body, "name");
        const Json* id = json::Member(plan->body, "id");
        const Json* args = json::Member(plan->body, "args");
        if ((name == nullptr) == (id == nullptr)) return error(400, "exactly one of \"name\" and \"id\" is required");
        static const Json kNoArgs = Json::array();
        if (args == nullptr || args->is_null()) args = &kNoArgs;
        if (!args->is_array()) return error(400, "\"args\" must be an array");
        const BoundMethod* method = nullptr;
        if (name != nullptr) {
            if (!name->is_string()) return error(400, "\"name\" must be a string");
            method = app.Find(name->get_ref<const std::string&>());
        } else {
            if (!id->is_number_unsigned() && !(id->is_number_integer() && id->get<int64_t>() >= 0))
                return error(400, "\"id\" must be a 32-bit unsigned integer");
            uint64_t v = id->get<uint64_t>();
            if (v > UINT32_MAX) return error(400, "\"id\" must be a 32-bit unsigned integer");
            method = app.FindByID(static_cast<uint32_t>(v));
        }
        if (method == nullptr) return error(404, "unknown method");
        plan->method = method;
        plan->args = args;
        return plan;
    }

    // Runs the planned method; answers whether it was quick.
    bool Run(CallPlan& plan) const {
        auto t0 = Steady::now();
        Result<Json> out = fail("internal error");
        Result<std::string> text = fail("internal error");
        const bool as_text = static_cast<bool>(plan.method->text_fn);
        try {
            if (as_text) {
                text = plan.method->text_fn(Args(*plan.args));
            } else {
                out = plan.method->fn(Args(*plan.args));
            }
        } catch (const std::exception& e) {
            out = fail(std::string("internal error: ") + e.what());
            text = fail(out.error());
        } catch (...) {
            out = fail("internal error");
            text = fail(out.error());
        }
        bool quick = Steady::now() - t0 < kQuickCall;
        if (as_text && text) {
            plan.answer_text.reserve(text->size() + 11);
            plan.answer_text = "{\"result\":";
            plan.answer_text += *text;
            plan.answer_text.push_back('}');
        } else if (as_text || !out) {
            plan.answer = Json{{"error", (as_text ? text.error() : out.error()).message}};
        } else {
            plan.answer = Json::object();
            plan.answer["result"] = std::move(*out);
        }
        return quick;
    }

    Pace& PaceOf(const BoundMethod* m) {
        {
            std::shared_lock lk(pace_mu);
            if (auto it = paces.find(m); it != paces.end()) return it->second;
        }
        std::lock_guard lk(pace_mu);
        return paces[m];  // nodes stay put
    }

    MHD_Result Dispatch(MHD_Connection* c, std::string body) {
        // A long body is parsed on a call thread too.
        std::unique_ptr<CallPlan> plan = body.size() <= kInlineParse ? Plan(body) : nullptr;
        if (plan && plan->method == nullptr) return Queue(c, JsonBody(plan->TakeBody()), plan->status);
        Pace* pace = plan ? &PaceOf(plan->method) : nullptr;
        if (pace && !pace->was_slow_inline && pace->quick_runs >= kQuickRunsToInline) {
            if (!Run(*plan)) pace->was_slow_inline = true;
            return Queue(c, JsonBody(plan->TakeBody()), plan->status);
        }
        {
            std::lock_guard lk(mu);
            if (closing) return Text(c, 503, "shutting down", true);
            ++calls_in_flight;
        }
        MHD_suspend_connection(c);
        workers.Submit([this, c, plan = std::shared_ptr<CallPlan>(std::move(plan)), body = std::move(body)]() mutable {
            if (!plan) {
                plan = Plan(body);
                std::string().swap(body);  // the arguments hold what the call needs of it, or took it
            }
            if (plan->method != nullptr) {
                bool quick = Run(*plan);
                Pace& pace = PaceOf(plan->method);
                if (quick) ++pace.quick_runs;
                else pace.quick_runs = 0;
            }
            Queue(c, JsonBody(plan->TakeBody()), plan->status);
            MHD_resume_connection(c);
            std::lock_guard lk(mu);
            --calls_in_flight;
            calls_done.notify_all();
        });
        return MHD_YES;
    }

    MHD_Result Events(MHD_Connection* c) {
        auto sub = std::make_shared<Subscriber>();
        sub->owner = this;
        sub->conn = c;
        {
            std::lock_guard lk(mu);
            if (closing) return Text(c, 503, "shutting down", true);
            subs.push_back(sub);
        }
        MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, ReadEvents, sub.get(), EventsEnded);
        if (r == nullptr) {
            EventsEnded(sub.get());
            return MHD_NO;
        }
        Header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
        Header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        Header(r, "X-Accel-Buffering", "no");
        // The stream stays open while it waits; pings keep showing that the page is there.
        MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
        return Queue(c, r, 200);
    }

    static ssize_t ReadEvents(void* cls, uint64_t, char* buf, size_t max) {
        auto* sub = static_cast<Subscriber*>(cls);
        std::lock_guard lk(sub->mu);
        std::size_t n = 0;
        while (n < max) {
            if (sub->written == sub->out.size()) {
                if (!sub->queue.empty()) {
                    sub->out = std::move(sub->queue.front());
                    sub->queue.pop_front();
                } else if (sub->ping && n == 0) {
                    sub->out = ": ping\n\n";
                } else {
                    break;
                }
                sub->written = 0;
                sub->ping = false;
            }
            std::size_t k = std::min(max - n, sub->out.size() - sub->written);
            std::memcpy(buf + n, sub->out.data() + sub->written, k);
            sub->written += k;
            n += k;
        }
        if (n > 0) return static_cast<ssize_t>(n);
        if (sub->closed) return MHD_CONTENT_READER_END_OF_STREAM;
        sub->suspended = true;
        MHD_suspend_connection(sub->conn);
        return 0;
    }

    static void EventsEnded(void* cls) {
        auto* sub = static_cast<Subscriber*>(cls);
        Impl* self = nullptr;
        {
            std::lock_guard lk(sub->mu);
            sub->closed = true;
            sub->conn = nullptr;
            self = sub->owner;
        }
        std::lock_guard lk(self->mu);
        std::erase_if(self->subs, [sub](const auto& s) { return s.get() == sub; });
    }

    // Every subscriber, without holding the list's lock while streams are woken.
    std::vector<std::shared_ptr<Subscriber>> Subscribers() {
        std::lock_guard lk(mu);
        return subs;
    }

    void Broadcast(const Event& ev) {
        Json msg = Json::object();
        msg["name"] = ev.name;
        msg["data"] = ev.data;
        std::string line = "data: " + json::Write(msg) + "\n\n";
        for (auto& s : Subscribers()) {
            std::lock_guard sl(s->mu);
            if (s->closed) continue;
            if (s->queue.size() >= Subscriber::kMaxQueued) s->queue.pop_front();
            s->queue.push_back(line);
            s->Wake();
        }
    }

    void Ping() {
        for (auto& s : Subscribers()) {
            std::lock_guard sl(s->mu);
            if (s->closed) continue;
            s->ping = true;
            s->Wake();
        }
    }

    // The page's own files go to anyone (they hold no secret); what the middleware answers (the
    // user's data) only to the page, and without the secret nothing but those files.
    MHD_Result Assets(MHD_Connection* c, std::string_view url, bool holds_secret) {
        AssetRequest req{std::string(url), [c](std::string_view n) {
                             const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, std::string(n).c_str());
                             return v != nullptr ? std::string(v) : std::string();
                         }};
        if (opts.middleware && holds_secret) {
            if (std::optional<AssetResponse> out = opts.middleware(req)) return SendAsset(c, std::move(*out));
        }
        const embed::File* f = Embedded(url);
        if (f == nullptr && !holds_secret) {
            SecurityHeaders h;
            MHD_get_connection_values(c, MHD_HEADER_KIND, CollectHeader, &h);
            return Refuse(c, "GET", h);
        }
        if (f == nullptr) return Text(c, 404, kNotFound, false);
        MHD_Response* r = StaticBody(f->data);
        std::string type(ContentTypeByName(f->path));
        Header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type.empty() ? SniffType(f->data.substr(0, 512)) : type);
        Header(r, MHD_HTTP_HEADER_CACHE_CONTROL, f->path == "index.html" ? "no-cache" : "public, max-age=3600");
        // The browser's own account of where the navigation came from (the checks let in only the
        // page itself and the user): the page may ask its open tabs for the session without a
        // click. A browser that sends none may have been sent here by any site.
        if (f->path == "index.html" && MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Sec-Fetch-Site") != nullptr)
            Header(r, "Server-Timing", kOwnNavigation);
        return Queue(c, r, 200, !holds_secret);
    }

    static MHD_Result SendAsset(MHD_Connection* c, AssetResponse out) {
        MHD_Response* r = nullptr;
        if (out.status == 304) {
            r = StaticBody({});
        } else if (out.file) {
            int fd = ::fcntl(out.file->fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return Text(c, 500, "internal error", true);
            r = MHD_create_response_from_fd_at_offset64(out.file->length, fd, out.file->offset);
            if (r == nullptr) ::close(fd);
        } else {
            r = OwnedBody(std::move(out.body));
        }
        if (out.status != 304)
            Header(r, MHD_HTTP_HEADER_CONTENT_TYPE, out.content_type.empty() ? "application/octet-stream" : out.content_type);
        for (const auto& [k, v] : out.headers) Header(r, k.c_str(), v);
        return Queue(c, r, out.status);
    }

    const embed::File* Embedded(std::string_view path) const {
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        if (auto it = files.find(path); !path.empty() && it != files.end()) return it->second;
        std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
        if (last.find('.') != std::string_view::npos || path.starts_with("_kyv/")) return nullptr;
        auto it = files.find("index.html");  // the page's router owns paths without a file, not the bridge's own
        return it == files.end() ? nullptr : it->second;
    }

    // ---- connections and their deadline ----

    static Conn* ConnOf(MHD_Connection* c) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info != nullptr ? static_cast<Conn*>(info->socket_context) : nullptr;
    }

    // The request is whole: no deadline while it is answered.
    void Received(MHD_Connection* c) {
        if (Conn* k = ConnOf(c)) k->deadline = 0;
    }

    // The connection waits for a (next) request, or for the end of an answer, which must come
    // within `within`.
    void Expect(Conn* k, Steady::duration within) {
        k->deadline = (Steady::now() + within).time_since_epoch().count();
        if (watcher_sleeps_long.exchange(false)) {
            std::lock_guard lk(conns_mu);
            conns_cv.notify_one();
        }
    }

    void Connection(MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            auto* k = new Conn{info != nullptr ? info->connect_fd : -1};
            *socket_context = k;
            {
                std::lock_guard lk(conns_mu);
                conns.insert(k);
            }
            Expect(k, opts.request_deadline);
        } else {
            int fd = -1;
            if (auto* k = static_cast<Conn*>(*socket_context)) {
                fd = k->fd;
                // The library closes the socket only after this, so the watcher never touches a
                // reused descriptor.
                {
                    std::lock_guard lk(conns_mu);
                    conns.erase(k);
                }
                delete k;
                *socket_context = nullptr;
            }
            gate->Released(fd);
        }
    }

    void Completed(MHD_Connection* c, void** req_cls) {
        delete static_cast<Request*>(*req_cls);
        *req_cls = nullptr;
        if (Conn* k = ConnOf(c)) Expect(k, opts.request_deadline);
    }

    // Ends connections whose request is late (the library sees them closed), and pings streams.
    void Watch() {
        auto tick = std::min<Steady::duration>(std::chrono::seconds(1), opts.request_deadline / 4);
        auto next_ping = Steady::now() + opts.ping_interval;
        std::unique_lock lk(conns_mu);
        while (!watcher_stop) {
            // Set before the scan: a deadline set after it wakes this thread (under the lock).
            watcher_sleeps_long = true;
            auto now = Steady::now();
            bool waiting = false;
            for (Conn* k : conns) {
                Steady::rep d = k->deadline;
                if (d == 0) continue;
                if (d > now.time_since_epoch().count()) waiting = true;
                else if (k->fd >= 0 && k->deadline.compare_exchange_strong(d, 0)) ::shutdown(k->fd, SHUT_RDWR);
            }
            if (waiting) watcher_sleeps_long = false;
            if (now >= next_ping) {
                next_ping = now + opts.ping_interval;
                lk.unlock();
                Ping();
                lk.lock();
                continue;
            }
            conns_cv.wait_until(lk, waiting ? std::min(now + tick, next_ping) : next_ping);
        }
    }

    // Decodes %XX escapes as the library does, noting an escaped NUL byte for the request's checks.
    static size_t Unescape(void*, MHD_Connection* c, char* s) {
        for (const char* p = std::strchr(s, '%'); p != nullptr; p = std::strchr(p + 1, '%')) {
            if (p[1] == '0' && p[2] == '0') {
                if (Conn* k = ConnOf(c)) k->escaped_nul = true;
                break;
            }
        }
        return MHD_http_unescape(s);
    }

    static MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                const char* upload, size_t* upload_size, void** req_cls) {
        auto* self = static_cast<Impl*>(cls);
        try {
            return self->Handle(c, url, method, upload, upload_size, req_cls);
        } catch (...) {
            return *upload_size > 0 ? MHD_NO : Text(c, 500, "internal error", true);
        }
    }
    static void OnConnection(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
        static_cast<Impl*>(cls)->Connection(c, socket_context, code);
    }
    static void OnCompleted(void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode) {
        static_cast<Impl*>(cls)->Completed(c, req_cls);
    }
};

Bridge::Bridge(Application& app, BridgeOptions opts) : impl_(std::make_unique<Impl>(app, std::move(opts))) {}

Bridge::~Bridge() { Stop(); }

Result<std::string> Bridge::Start() {
    Impl& m = *impl_;
    Result<int> fd = fail("");
    if (m.opts.port > 0) {
        fd = Listen(m.opts.port);
        if (!fd && !m.opts.fallback_when_busy) return fail(fmt::format("listen on 127.0.0.1:{}: port busy", m.opts.port));
    }
    if (!fd) fd = Listen(0);
    if (!fd) return fail("listen on 127.0.0.1: " + fd.error().message);
    m.port = BoundPort(*fd);
    m.host = fmt::format("127.0.0.1:{}", m.port);
    m.origin = "http://" + m.host;
    auto deadline = static_cast<unsigned>(m.opts.request_deadline.count());
    // The server takes connections only from the gate, once their first head is whole, and no more
    // than `served` at a time: the gate counts them until the library reports them closed. The
    // library's own limit must never be reached. It is split among the polling threads, and a
    // handed connection counts against its thread's share only once that thread takes it up, so a
    // burst passes the check at hand-off; the thread then refuses the excess but keeps a lock held
    // on that path, and waits on it for good at its next connection (and so does stopping). So
    // each thread's share holds every connection the gate lets through, and one more: the library
    // reports a connection closed a moment before it stops counting it.
    const unsigned served = std::min(m.opts.max_connections, Impl::kMaxServed);
    m.daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET, 0,
        nullptr, nullptr, &Impl::OnRequest, &m,
        MHD_OPTION_THREAD_POOL_SIZE, Impl::kPollingThreads,
        MHD_OPTION_CONNECTION_LIMIT, (served + 1) * Impl::kPollingThreads,
        MHD_OPTION_CONNECTION_TIMEOUT, deadline,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, Impl::kConnectionMemory,
        MHD_OPTION_UNESCAPE_CALLBACK, &Impl::Unescape, &m,
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::OnConnection, &m,
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::OnCompleted, &m,
        MHD_OPTION_END);
    if (m.daemon == nullptr) {
        ::close(*fd);
        return fail("listen on 127.0.0.1: server did not start");
    }
    std::string refusal_headers;
    for (const auto& [name, value] : kSecurityHeaders) refusal_headers += fmt::format("{}: {}\r\n", name, value);
    m.gate = std::make_unique<detail::Gate>(
        *fd,
        detail::GateOptions{.max_waiting = m.opts.max_waiting, .head_deadline = m.opts.head_deadline,
                            .max_head = Impl::kMaxHead, .max_fields = Impl::kMaxFields,
                            .max_handed = served, .max_public = (served + 1) / 2, .answer_headers = refusal_headers,
                            .holds_secret = [&m](std::string_view head) { return HeadHoldsSecret(head, m.secret); }},
        [&m](int conn, const sockaddr* addr, socklen_t len) {
            // On failure the library has closed the connection and reports nothing of it.
            return MHD_add_connection(m.daemon, conn, addr, len) == MHD_YES;
        });
    if (auto st = m.gate->Start(); !st) {
        m.gate.reset();
        MHD_stop_daemon(m.daemon);
        m.daemon = nullptr;
        return fail("listen on 127.0.0.1: " + st.error().message);
    }
    m.subscription = m.app.Subscribe([&m](const Event& ev) { m.Broadcast(ev); });
    m.watcher = std::thread([&m] { m.Watch(); });
    return fmt::format("http://127.0.0.1:{}/?token={}", m.port, m.secret);
}

void Bridge::Stop() {
    Impl& m = *impl_;
    if (m.stopping.exchange(true)) return;
    if (m.subscription) m.app.Unsubscribe(m.subscription);
    if (m.gate) m.gate->Stop();
    if (m.daemon != nullptr) {
        // The library must see no suspended connection when it stops: streams end, calls finish.
        {
            std::lock_guard lk(m.mu);
            m.closing = true;
        }
        for (auto& s : m.Subscribers()) {
            std::lock_guard sl(s->mu);
            s->closed = true;
            s->Wake();
        }
        {
            std::unique_lock lk(m.mu);
            m.calls_done.wait(lk, [&m] { return m.calls_in_flight == 0; });
        }
        MHD_stop_daemon(m.daemon);
        m.daemon = nullptr;
    }
    {
        std::lock_guard lk(m.conns_mu);
        m.watcher_stop = true;
    }
    m.conns_cv.notify_all();
    if (m.watcher.joinable()) m.watcher.join();
    m.workers.Stop();
}

int Bridge::port() const { return impl_->port; }

const std::string& Bridge::secret() const { return impl_->secret; }
std::string Bridge::origin() const { return impl_->origin; }

}  // namespace kyv::platform::desktop
