#pragma once
// A fake model provider on 127.0.0.1 with a port the kernel picks. It answers the three wire
// formats under any base path: POST .../chat/completions, .../responses and .../messages, in JSON
// or, when the request accepts "text/event-stream", as server-sent events written in flushed
// chunks. Answers are scripted one by one (status, headers, delay, a body of a given size, a cut
// connection, waiting for other requests); without a script it answers the turn "pong". Every
// request is logged. Use:
//
//   testing::FakeProvider p;                        // listening once constructed
//   p.Next({.turn = {.text = "hello"}});            // the next answer
//   p.Next({.status = 302, .headers = {{"Location", "/elsewhere"}}});
//   ... p.url() is "http://127.0.0.1:<port>" ...
//   auto seen = p.Requests();
//
// In instant mode every request gets a fixed small answer at once and nothing is logged, for
// measuring what a client costs.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "core/testing/provider_answers.h"
#include "testing/fake_service.h"

namespace kyv::testing {

class FakeProvider {
public:
    struct Script {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::chrono::milliseconds delay{0};
        core::testing::ScriptedTurn turn{.text = "pong"};
        std::optional<std::string> body;      // sent as it is instead of the turn
        std::optional<std::size_t> filler;    // a JSON string body of this many bytes
        bool cut = false;                     // announces the body, sends half of it, closes
        // Answers only once this many requests are being served at once (or after 20 s).
        int together = 0;
    };

    FakeProvider();
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void Next(Script s);
    void SetInstant(bool on);
    std::vector<Recorded> Requests() const;
    // The most requests that were being served at once.
    int MostAtOnce() const;

private:
    void Serve(const httplib::Request& req, httplib::Response& res);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int serving_ = 0, most_ = 0;
    std::deque<Script> scripts_;
    std::vector<Recorded> seen_;
    bool instant_ = false;
};

}  // namespace kyv::testing
