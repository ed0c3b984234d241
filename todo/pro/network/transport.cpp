// The transport on libcurl. Each request runs on its caller's thread through a multi handle, so
// the answer's body can be pulled piece by piece after RoundTrip returns. Idle (multi, easy)
// pairs are pooled per inner transport and keep their connections open between requests; a pair
// is used by one thread at a time, as libcurl wants.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/error.h"
#include "todo/pro/network/network.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::network {

namespace {

using Steady = std::chrono::steady_clock;
using TClass = TransportError::Class;

constexpr std::size_t kMaxIdlePairs = 32;
// Above this much unread body the transfer pauses until the caller reads.
constexpr std::size_t kBufferHigh = 256 * 1024;
// The most an answer's head (status line and headers) may hold.
constexpr std::size_t kMaxHead = 256 * 1024;

enum Stage : int { kConnect, kDNS, kTCP, kTLS, kResponse };
const char* StageName(int s) {
    switch (s) {
        case kDNS: return "dns";
        case kTCP: return "tcp";
        case kTLS: return "tls";
        case kResponse: return "response";
        default: return "connect";
    }
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
void EnsureGlobal() { static CurlGlobal g; }

TClass ClassOf(CURLcode c) {
    switch (c) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return TClass::DNS;
        case CURLE_OPERATION_TIMEDOUT: return TClass::Timeout;
        case CURLE_PEER_FAILED_VERIFICATION: return TClass::UnknownAuthority;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED: return TClass::TLS;
        default: return TClass::Other;
    }
}

// Interrupts a wait on a multi handle from another thread (a cancelled context).
struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
    void Wake() {
        std::lock_guard lk(mu);
        if (multi) curl_multi_wakeup(multi);
    }
    void Detach() {
        std::lock_guard lk(mu);
        multi = nullptr;
    }
};

}  // namespace

struct Pair {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    ~Pair() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};

// One set of settings with its pooled connections.
class Inner {
public:
    Inner(Config cfg, std::string ca_file, std::chrono::milliseconds connect_timeout)
        : cfg_(std::move(cfg)), proxy_(TrimmedProxy(cfg_)), ca_file_(std::move(ca_file)),
          connect_timeout_(connect_timeout) {}

    std::unique_ptr<Pair> Take() {
        {
            std::lock_guard lk(mu_);
            if (!idle_.empty()) {
                auto p = std::move(idle_.back());
                idle_.pop_back();
                return p;
            }
        }
        // The library's global set-up waits for the first request rather than holding up the
        // program's start.
        EnsureGlobal();
        auto p = std::make_unique<Pair>();
        p->multi = curl_multi_init();
        p->easy = curl_easy_init();
        if (!p->multi || !p->easy) return nullptr;
        return p;
    }
    void Give(std::unique_ptr<Pair> p) {
        std::lock_guard lk(mu_);
        if (closed_ || idle_.size() >= kMaxIdlePairs) return;  // the pair and its connection close here
        idle_.push_back(std::move(p));
    }
    void CloseIdle() {
        std::vector<std::unique_ptr<Pair>> drop;
        std::lock_guard lk(mu_);
        drop.swap(idle_);
    }
    // No more pairs return to the pool: those in use close when their request ends.
    void Retire() {
        std::vector<std::unique_ptr<Pair>> drop;
        std::lock_guard lk(mu_);
        closed_ = true;
        drop.swap(idle_);
    }

    const Config& config() const { return cfg_; }
    bool proxy() const { return cfg_.ProxyEnabled; }
    const std::string& proxy_url() const { return proxy_; }
    const std::string& ca_file() const { return ca_file_; }
    std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }

private:
    static std::string TrimmedProxy(const Config& c) {
        if (!c.ProxyEnabled) return {};
        std::string s = c.ProxyURL;
        auto sp = [](unsigned char ch) { return std::isspace(ch) != 0; };
        while (!s.empty() && sp(s.back())) s.pop_back();
        std::size_t i = 0;
        while (i < s.size() && sp(s[i])) ++i;
        return s.substr(i);
    }
    Config cfg_;
    std::string proxy_;
    std::string ca_file_;
    std::chrono::milliseconds connect_timeout_;
    std::mutex mu_;
    std::vector<std::unique_ptr<Pair>> idle_;
    bool closed_ = false;
};

// One request in flight and its body.
class Pipe {
public:
    Pipe(std::shared_ptr<Inner> inner, std::unique_ptr<Pair> pair, const Request& req)
        : inner_(std::move(inner)), pair_(std::move(pair)), ctx_(req.Ctx), method_(req.Method), url_(req.URL),
          body_(req.BodyAt ? std::string() : req.Body), body_at_(req.BodyAt), body_size_(req.BodySize) {
        errbuf_[0] = 0;
    }
    ~Pipe() { Finish(); }

    Status Start(const Request& req) {
        CURL* e = pair_->easy;
        curl_easy_reset(e);
        curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // The user's proxy or none; never the environment's (an empty string turns them off).
        curl_easy_setopt(e, CURLOPT_PROXY, inner_->proxy_url().c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(inner_->connect_timeout().count()));
        if (!inner_->ca_file().empty()) curl_easy_setopt(e, CURLOPT_CAINFO, inner_->ca_file().c_str());
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);

        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Pipe::OnWrite);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Pipe::OnHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &Pipe::OnResolve);
        curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, this);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Pipe::OnOpenSocket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Pipe::OnTLS);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Pipe::OnPrereq);
        curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

        bool has_body = !body_.empty() || body_at_ || method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
        if (method_ == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (method_ == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            if (method_ != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
        }
        if (has_body && method_ != "GET" && method_ != "HEAD" && body_at_) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_READFUNCTION, &Pipe::OnRead);
            curl_easy_setopt(e, CURLOPT_READDATA, this);
            curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Pipe::OnSeek);
            curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_size_));
        } else if (has_body && method_ != "GET" && method_ != "HEAD") {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        }
        bool accept = false, ctype = false;
        for (const auto& [k, v] : req.Header) {
            if (k.empty() || k.find_first_of(":\r\n") != std::string::npos || v.find_first_of("\r\n") != std::string::npos)
                return fail(RequestErrorText(method_, url_, "invalid header field"));
            std::string line = v.empty() ? k + ";" : k + ": " + v;
            headers_ = curl_slist_append(headers_, line.c_str());
            std::string lk = k;
            std::transform(lk.begin(), lk.end(), lk.begin(), [](unsigned char c) { return std::tolower(c); });
            accept |= lk == "accept";
            ctype |= lk == "content-type";
        }
        // Only what the caller asks for: no default Accept, form type or 100-continue wait.
        if (!accept) headers_ = curl_slist_append(headers_, "Accept:");
        if (!ctype) headers_ = curl_slist_append(headers_, "Content-Type:");
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

        waker_ = std::make_shared<Waker>();
        waker_->multi = pair_->multi;
        reg_ = ctx_.on_done([w = waker_] { w->Wake(); });
        if (curl_multi_add_handle(pair_->multi, e) != CURLM_OK) return fail("curl: cannot add the transfer");
        added_ = true;
        started_ = Steady::now();
        return ok();
    }

    // Runs the transfer until the answer's head is in (or it ended).
    Status AwaitHead() {
        return Pump([this] { return head_done_; });
    }

    int stage() const { return stage_.load(); }
    Steady::duration elapsed() const { return Steady::now() - started_; }
    int status() const { return status_; }
    Headers TakeHeaders() { return std::move(head_); }

    Result<std::size_t> Read(char* out, std::size_t n) {
        if (n == 0) return 0;
        while (off_ >= buf_.size()) {
            if (failed_) return fail(*failed_);
            if (done_) return 0;
            buf_.clear();
            off_ = 0;
            if (paused_) {
                paused_ = false;
                curl_easy_pause(pair_->easy, CURLPAUSE_CONT);
                continue;
            }
            KYV_TRY(Pump([this] { return off_ < buf_.size(); }));
        }
        std::size_t k = std::min(n, buf_.size() - off_);
        std::memcpy(out, buf_.data() + off_, k);
        off_ += k;
        return k;
    }

    // Ends the transfer (closing its connection when unfinished) and returns the pair.
    void Finish() {
        if (!pair_) return;
        reg_ = Context::Registration();
        if (waker_) waker_->Detach();
        if (added_) curl_multi_remove_handle(pair_->multi, pair_->easy);
        added_ = false;
        // The handle must keep no pointer into this request (error buffer, callbacks, body).
        curl_easy_reset(pair_->easy);
        if (headers_) curl_slist_free_all(headers_);
        headers_ = nullptr;
        inner_->Give(std::move(pair_));
    }

private:
    template <class Cond>
    Status Pump(Cond cond) {
        while (!cond()) {
            if (failed_) return fail(*failed_);
            if (done_) return ok();
            if (auto e = ctx_.err()) {
                bool deadline = e->message == kDeadlineExceeded;
                Fail(MakeTransportError(RequestErrorText(method_, url_, e->message),
                                        deadline ? TClass::DeadlineExceeded : TClass::Cancelled));
                return fail(*failed_);
            }
            int running = 0;
            if (curl_multi_perform(pair_->multi, &running) != CURLM_OK) {
                Fail(MakeTransportError(RequestErrorText(method_, url_, "transfer failed"), TClass::Other));
                return fail(*failed_);
            }
            int q = 0;
            while (CURLMsg* m = curl_multi_info_read(pair_->multi, &q)) {
                if (m->msg != CURLMSG_DONE) continue;
                CURLcode rc = m->data.result;
                if (rc == CURLE_OK) {
                    done_ = true;
                } else {
                    std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
                    Fail(MakeTransportError(RequestErrorText(method_, url_, detail), ClassOf(rc)));
                }
            }
            if (cond() || done_ || failed_) continue;
            long wait_ms = 1000;
            if (auto dl = ctx_.deadline()) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Steady::now()).count();
                wait_ms = std::clamp<long>(static_cast<long>(left) + 1, 0, wait_ms);
            }
            curl_multi_poll(pair_->multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
        }
        return ok();
    }

    void Fail(Error e) {
        if (!failed_) failed_ = std::move(e);
        // The transfer cannot go on; its connection closes when the pair is given back.
        if (added_) curl_multi_remove_handle(pair_->multi, pair_->easy);
        added_ = false;
    }

    static size_t OnWrite(char* data, size_t size, size_t n, void* p) {
        auto* self = static_cast<Pipe*>(p);
        std::size_t len = size * n;
        if (self->buf_.size() - self->off_ >= kBufferHigh) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (self->off_ > 0 && self->off_ == self->buf_.size()) {
            self->buf_.clear();
            self->off_ = 0;
        }
        self->buf_.append(data, len);
        return len;
    }

    static size_t OnRead(char* buf, size_t size, size_t n, void* p) {
        auto* self = static_cast<Pipe*>(p);
        std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(size * n, self->body_size_ - self->body_sent_));
        if (want == 0) return 0;
        std::size_t got = self->body_at_(self->body_sent_, buf, want);
        if (got == 0 || got > want) return CURL_READFUNC_ABORT;
        self->body_sent_ += got;
        return got;
    }
    static int OnSeek(void* p, curl_off_t offset, int origin) {
        auto* self = static_cast<Pipe*>(p);
        if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > self->body_size_) return CURL_SEEKFUNC_FAIL;
        self->body_sent_ = static_cast<uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
        auto* self = static_cast<Pipe*>(p);
        std::size_t len = size * n;
        if (self->head_done_) return len;  // trailers
        self->head_bytes_ += len;
        if (self->head_bytes_ > kMaxHead) return 0;  // ends the transfer: a head that never ends
        std::string_view line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            self->head_.clear();
            std::size_t sp = line.find(' ');
            self->status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        } else if (line.empty()) {
            // 1xx answers are followed by the real one.
            if (self->status_ >= 200 || self->status_ == 101) self->head_done_ = true;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
            while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
            self->head_.emplace_back(std::string(line.substr(0, colon)), std::string(v));
        }
        return len;
    }

    static int OnResolve(void*, void*, void* p) {
        static_cast<Pipe*>(p)->stage_.store(kDNS);
        return 0;
    }
    static curl_socket_t OnOpenSocket(void* p, curlsocktype, struct curl_sockaddr* a) {
        static_cast<Pipe*>(p)->stage_.store(kTCP);
        return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    }
    static CURLcode OnTLS(CURL*, void*, void* p) {
        static_cast<Pipe*>(p)->stage_.store(kTLS);
        return CURLE_OK;
    }
    static int OnPrereq(void* p, char*, char*, int, int) {
        static_cast<Pipe*>(p)->stage_.store(kResponse);
        return CURL_PREREQFUNC_OK;
    }

    std::shared_ptr<Inner> inner_;
    std::unique_ptr<Pair> pair_;
    Context ctx_;
    std::string method_, url_, body_;
    std::function<std::size_t(uint64_t, char*, std::size_t)> body_at_;
    uint64_t body_size_ = 0, body_sent_ = 0;
    curl_slist* headers_ = nullptr;
    char errbuf_[CURL_ERROR_SIZE];
    std::shared_ptr<Waker> waker_;
    Context::Registration reg_;
    bool added_ = false;
    Steady::time_point started_;

    std::atomic<int> stage_{kConnect};
    int status_ = 0;
    Headers head_;
    std::size_t head_bytes_ = 0;
    bool head_done_ = false;
    std::string buf_;
    std::size_t off_ = 0;
    bool paused_ = false;
    bool done_ = false;
    std::optional<Error> failed_;
};

Body::Body(std::unique_ptr<Pipe> p) : p_(std::move(p)) {}
Body::~Body() = default;

Result<std::size_t> Body::Read(char* buf, std::size_t n) {
    if (!p_) return fail("http: read on closed response body");
    return p_->Read(buf, n);
}

Result<std::string> Body::ReadAll(std::size_t limit) {
    std::string out;
    char chunk[16384];
    while (out.size() < limit) {
        auto r = Read(chunk, std::min(sizeof chunk, limit - out.size()));
        KYV_TRY(r);
        if (*r == 0) break;
        out.append(chunk, *r);
    }
    return out;
}

void Body::Close() { p_.reset(); }

Transport::Transport(Loader load, Reporter report) : load_(std::move(load)), report_(std::move(report)) {}

Transport::~Transport() = default;

void Transport::SetCAFile(std::string path) {
    std::lock_guard lk(mu_);
    ca_file_ = std::move(path);
    if (active_) active_->Retire();
    active_.reset();
}

uint64_t Transport::Builds() const {
    std::lock_guard lk(mu_);
    return builds_;
}

void Transport::CloseIdleConnections() {
    std::lock_guard lk(mu_);
    if (active_) active_->CloseIdle();
}

Result<Response> Transport::RoundTrip(const Request& req) {
    Config cfg;
    if (load_) {
        auto c = load_();
        KYV_TRY(c);
        cfg = std::move(*c);
    }
    KYV_TRY(Validate(cfg));

    std::shared_ptr<Inner> inner;
    {
        std::lock_guard lk(mu_);
        if (!active_ || active_->config().ProxyEnabled != cfg.ProxyEnabled ||
            active_->config().ProxyURL != cfg.ProxyURL) {
            // Requests still running on the old one finish on it; its idle connections close now.
            if (active_) active_->Retire();
            active_ = std::make_shared<Inner>(cfg, ca_file_, connect_timeout_);
            ++builds_;
        }
        inner = active_;
    }

    auto parts = ParseURL(req.URL);
    std::string path = parts ? parts->path : "/";
    const bool proxy = cfg.ProxyEnabled;
    auto report_failure = [&](const Error& err, int stage, Steady::duration elapsed) -> Error {
        Failure f = failure(err, "连接服务", proxy);
        Diagnostic d{requestOperation(path), StageName(stage), f.Kind, proxy,
                     std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0};
        if (report_) {
            report_(d);
        } else {
            utils::Warn("Zido HTTP failure", {{"operation", d.Operation}, {"stage", d.Stage}, {"kind", d.Kind},
                                              {"proxy", d.Proxy}, {"elapsed_ms", d.ElapsedMillis}});
        }
        return f.ToError();
    };

    auto pair = inner->Take();
    if (!pair) return fail(report_failure(Error("curl: out of memory"), kConnect, {}));
    auto pipe = std::make_unique<Pipe>(inner, std::move(pair), req);
    if (auto st = pipe->Start(req); !st) return fail(report_failure(st.error(), kConnect, {}));
    if (auto st = pipe->AwaitHead(); !st) return fail(report_failure(st.error(), pipe->stage(), pipe->elapsed()));

    Response res;
    res.Status = pipe->status();
    res.Header = pipe->TakeHeaders();
    res.URL = req.URL;
    auto elapsed = pipe->elapsed();
    res.body = std::make_unique<Body>(std::move(pipe));
    if (res.Status >= 400 && report_)
        report_({requestOperation(path), "response", "http_status", proxy,
                 std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), res.Status});
    return res;
}

namespace {

// The address a Location header names, resolved against the request's.
Result<std::string> ResolveLocation(const std::string& base, const std::string& loc) {
    CURLU* u = curl_url();
    if (!u) return fail("out of memory");
    std::string out;
    bool good = curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
                curl_url_set(u, CURLUPART_URL, loc.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    char* s = nullptr;
    if (good && curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
        out = s;
        curl_free(s);
    } else {
        good = false;
    }
    curl_url_cleanup(u);
    if (!good) return fail("failed to parse Location header");
    return out;
}

}  // namespace

Result<Response> Client::Do(Request req) const {
    if (timeout_.count() > 0) req.Ctx = Context::WithTimeout(req.Ctx, timeout_);
    std::vector<std::string> via;
    for (;;) {
        auto res = transport_->RoundTrip(req);
        if (!res) return res;
        int s = res->Status;
        bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
        std::string loc = res->Get("Location");
        if (!redirect || loc.empty() || !rule_) return res;
        auto next_url = ResolveLocation(req.URL, loc);
        res->body->Close();
        if (!next_url) return fail(RequestErrorText(req.Method, req.URL, next_url.error().message));
        Request next = req;
        next.URL = *next_url;
        if (s == 301 || s == 302 || s == 303) {
            if (req.Method != "GET" && req.Method != "HEAD") next.Method = "GET";
            if (next.Method == "GET") {
                next.Body.clear();
                next.BodyAt = nullptr;
                next.BodySize = 0;
                std::erase_if(next.Header, [](const auto& kv) {
                    std::string k = kv.first;
                    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
                    return k == "content-type" || k == "content-length";
                });
            }
        }
        via.push_back(req.URL);
        if (auto st = rule_(next, via); !st)
            return fail(Error(RequestErrorText(next.Method, next.URL, st.error().message), std::string(kRedirectRefusedCode)));
        req = std::move(next);
    }
}

}  // namespace kyv::todo::pro::network
