/*
 * Answers each HTTP request from scripts the test has set, and keeps a log of what came in. The
 * catch-all routes send every request to Dispatch, which records it under mu_, wakes waiters, then
 * picks an answer: a queued one-time reply, else a handler, else a standing reply, else the
 * longest matching prefix handler, else 404. The setters, the log readers and Dispatch share mu_,
 * so scripts may change while requests run. The port is bound before the listening thread starts,
 * and the destructor stops the server before it joins.
 */
#include "testing/fake_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

namespace kyv::testing {

namespace {
// The lambda takes unsigned char because tolower is undefined for negative char values.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
// Prefix scripts use the same form, so a prefix matches only its own method.
std::string Key(const std::string& method, const std::string& path) { return method + " " + path; }
}  // namespace

// When names differ only in case, map order decides which is first, not arrival: "X-A" sorts
// before "x-a".
std::string Recorded::Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (Lower(k) == Lower(name)) return v;
    return {};
}

FakeService::FakeService() {
    auto any = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
    for (const char* pattern : {".*"}) {
        server_.Get(pattern, any);
        server_.Post(pattern, any);
        server_.Put(pattern, any);
        server_.Delete(pattern, any);
        server_.Patch(pattern, any);
        server_.Options(pattern, any);
    }
    // Without it every small answer waits out the client's delayed acknowledgement.
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    ListenOn(server_, thread_);
}

void ListenOn(httplib::Server& server, std::thread& thread) {
    // The thread holds only a reference, so the server must live until the thread is joined.
    thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
    server_.stop();
    thread_.join();
}

void FakeService::Reply(const std::string& method, const std::string& path, Canned c) {
    std::lock_guard lk(mu_);
    always_[Key(method, path)] = std::move(c);
}
void FakeService::Reply(const std::string& method, const std::string& path, int status, std::string body) {
    Reply(method, path, Canned{status, std::move(body)});
}
// A queue used up is skipped, and the request falls through to the other scripts.
void FakeService::ReplyOnce(const std::string& method, const std::string& path, Canned c) {
    std::lock_guard lk(mu_);
    once_[Key(method, path)].push_back(std::move(c));
}
void FakeService::ReplyOnce(const std::string& method, const std::string& path, int status, std::string body) {
    ReplyOnce(method, path, Canned{status, std::move(body)});
}
void FakeService::Handle(const std::string& method, const std::string& path, Handler h) {
    std::lock_guard lk(mu_);
    handlers_[Key(method, path)] = std::move(h);
}

void FakeService::HandlePrefix(const std::string& method, const std::string& prefix, Handler h) {
    std::lock_guard lk(mu_);
    prefixes_[Key(method, prefix)] = std::move(h);
}

std::vector<Recorded> FakeService::Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
}
std::size_t FakeService::Count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
}
// A timeout is not reported as such: the caller must compare the returned count with n.
std::size_t FakeService::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return seen_.size() >= n; });
    return seen_.size();
}
void FakeService::ClearRequests() {
    std::lock_guard lk(mu_);
    seen_.clear();
}

void FakeService::Dispatch(const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    std::size_t q = req.target.find('?');
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.body = req.body;
    std::string key = Key(r.method, r.path);
    std::optional<Canned> canned;
    Handler handler;
    {
        std::lock_guard lk(mu_);
        // Logged before an answer is chosen, so unscripted requests count too, and a waiter may
        // wake before the reply is sent.
        seen_.push_back(r);
        if (auto it = once_.find(key); it != once_.end() && !it->second.empty()) {
            canned = std::move(it->second.front());
            it->second.pop_front();
        } else if (auto h = handlers_.find(key); h != handlers_.end()) {
            // Copied so that it runs after mu_ is released; a handler may then add scripts or
            // sleep without blocking other requests.
            handler = h->second;
        } else if (auto a = always_.find(key); a != always_.end()) {
            canned = a->second;
        } else {
            // For "GET /objects/ab", the key "GET /objects/" (13 characters) beats "GET /" (5).
            std::size_t best = 0;
            for (const auto& [k, h] : prefixes_)
                if (key.starts_with(k) && k.size() > best) {
                    best = k.size();
                    handler = h;
                }
        }
    }
    cv_.notify_all();
    if (handler) return handler(r, res);
    if (!canned) canned = Canned{404, R"({"error":{"code":"NOT_FOUND","message":"no script"}})"};
    res.status = canned->status;
    for (const auto& [k, v] : canned->headers) res.set_header(k, v);
    res.set_content(canned->body, canned->content_type);
}

}  // namespace kyv::testing
