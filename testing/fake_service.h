#pragma once
// A scriptable fake of one of the maker's HTTP services (the account service, and later the sync,
// update and hosted model services) on 127.0.0.1 with a port the kernel picks. It records every
// request it receives. Use:
//
//   testing::FakeService svc;                         // listening once constructed
//   svc.Reply("POST", "/api/v1/auth/refresh", 200, R"({"data":{...}})");   // every such request
//   svc.ReplyOnce("GET", "/api/v1/auth/me", 401, R"({"error":{...}})");     // queued, used first
//   svc.Handle("GET", "/slow", [](const testing::Recorded& r, httplib::Response& res) { ... });
//   svc.HandlePrefix("GET", "/objects/", ...);        // every path that begins so (the longest wins)
//   ... svc.url() is "http://127.0.0.1:<port>" ...
//   auto seen = svc.Requests();                       // in arrival order
//
// A request no script matches gets 404 {"error":{"code":"NOT_FOUND","message":"no script"}}.
// Paths are matched exactly, without the query string; exact scripts come before prefix handlers.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace kyv::testing {

struct Recorded {
    std::string method;
    std::string path;    // decoded, as scripts match it
    std::string target;  // the request target as sent (still escaped, with the query)
    std::string query;  // the raw text after "?", "" when none
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    std::string Header(const std::string& name) const;  // first value, any case; "" when none
};

struct Canned {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

// Runs `server` (already bound) on `thread` and returns once it accepts, so that a stop() that
// follows is seen by the listening loop.
void ListenOn(httplib::Server& server, std::thread& thread);

class FakeService {
public:
    using Handler = std::function<void(const Recorded& req, httplib::Response& res)>;

    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void Reply(const std::string& method, const std::string& path, Canned c);
    void Reply(const std::string& method, const std::string& path, int status, std::string body);
    void ReplyOnce(const std::string& method, const std::string& path, Canned c);
    void ReplyOnce(const std::string& method, const std::string& path, int status, std::string body);
    void Handle(const std::string& method, const std::string& path, Handler h);
    void HandlePrefix(const std::string& method, const std::string& prefix, Handler h);

    std::vector<Recorded> Requests() const;
    std::size_t Count() const;
    // Blocks until at least n requests arrived (or the timeout passed); the count seen.
    std::size_t WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    void ClearRequests();
    // Answers one request from the scripts (what the listener does; other servers may share the scripts).
    void Dispatch(const httplib::Request& req, httplib::Response& res);

private:

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Recorded> seen_;
    std::map<std::string, std::deque<Canned>> once_;
    std::map<std::string, Canned> always_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, Handler> prefixes_;  // by method and prefix
};

}  // namespace kyv::testing
