/*
 * Answers each POST from the front of a queue of scripts, or from a default Script when the queue
 * is empty. Tests fill the queue while Serve() empties it on httplib's threads, so mu_ guards the
 * queue, log, counters and instant flag. Serve() logs the request, takes its script, may wait for
 * other requests, then builds the body in the format that the path and Accept header select. The
 * body leaves whole, cut halfway, or one chunk per event.
 */
#include "testing/provider/fake_provider.h"

#include <algorithm>
#include <memory>

#include "common/json.h"

namespace kyv::testing {
namespace {

using core::model::ResponseMode;
using core::model::WireProtocol;

std::optional<WireProtocol> ProtocolOfPath(const std::string& path) {
    if (path.ends_with("/chat/completions")) return WireProtocol::OpenAIChat;
    if (path.ends_with("/responses")) return WireProtocol::OpenAIResponses;
    if (path.ends_with("/messages")) return WireProtocol::AnthropicMessages;
    return std::nullopt;
}

// Server-sent events split where each event ends, so that each goes out in a chunk of its own.
std::vector<std::string> Events(const std::string& body) {
    // Each piece keeps its blank line: "a\n\nb" becomes "a\n\n" and "b". A tail without one is
    // still a piece, and an empty body gives none.
    std::vector<std::string> out;
    for (std::size_t at = 0; at < body.size();) {
        std::size_t end = body.find("\n\n", at);
        end = end == std::string::npos ? body.size() : end + 2;
        out.push_back(body.substr(at, end - at));
        at = end;
    }
    return out;
}

}  // namespace

FakeProvider::FakeProvider() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    server_.set_tcp_nodelay(true);
    server_.set_payload_max_length(64 * 1024 * 1024);
    // The port is bound before ListenOn, so url() is usable once the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ListenOn(server_, thread_);
}

FakeProvider::~FakeProvider() {
    server_.stop();
    thread_.join();
}

void FakeProvider::Next(Script s) {
    std::lock_guard lk(mu_);
    scripts_.push_back(std::move(s));
}

void FakeProvider::SetInstant(bool on) {
    std::lock_guard lk(mu_);
    instant_ = on;
}

std::vector<Recorded> FakeProvider::Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
}

int FakeProvider::MostAtOnce() const {
    std::lock_guard lk(mu_);
    return most_;
}

void FakeProvider::Serve(const httplib::Request& req, httplib::Response& res) {
    auto protocol = ProtocolOfPath(req.path);
    ResponseMode mode = req.get_header_value("Accept") == "text/event-stream" ? ResponseMode::Sse : ResponseMode::Json;
    Script s;
    {
        std::unique_lock lk(mu_);
        if (instant_) {
            // Instant mode returns before the log, the queue and the counters, and builds its body
            // only once, whatever the path.
            static const std::string kJson = core::testing::ProviderBody(
                WireProtocol::OpenAIChat, ResponseMode::Json, core::testing::ScriptedTurn{.text = "pong"});
            res.set_content(kJson, "application/json");
            return;
        }
        Recorded r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        r.body = req.body;
        seen_.push_back(std::move(r));
        if (!scripts_.empty()) {
            s = std::move(scripts_.front());
            scripts_.pop_front();
        }
        most_ = std::max(most_, ++serving_);
        cv_.notify_all();
        // The wait releases mu_, which lets other requests in to raise serving_. With together = 2
        // the first request counts 1 and waits for a second; the default 0 passes at once.
        cv_.wait_for(lk, std::chrono::seconds(20), [&] { return serving_ >= s.together; });
    }
    // Lowers the count on every return below. httplib runs content providers after the handler, so
    // a request no longer counts while such a body is sent.
    struct Served {
        FakeProvider* p;
        ~Served() {
            std::lock_guard lk(p->mu_);
            --p->serving_;
        }
    } served{this};
    if (s.delay.count() > 0) std::this_thread::sleep_for(s.delay);
    res.status = s.status;
    for (const auto& [k, v] : s.headers) res.set_header(k, v);
    // These answers carry no body: anything after the head would be read as the next answer.
    if (s.status == 204 || s.status == 304) return;
    std::string body;
    if (s.filler) {
        // The quotes count towards the size: a filler of 10 gives 8 letters between them. Below 2
        // the body is still the two quotes.
        body = "\"" + std::string(*s.filler >= 2 ? *s.filler - 2 : 0, 'x') + "\"";
    } else if (s.body) {
        body = *s.body;
    } else if (protocol) {
        body = core::testing::ProviderBody(*protocol, mode, s.turn);
    } else {
        // An unknown path overrides the scripted status, and the script has been used up by then.
        res.status = 404;
        body = R"({"error":{"message":"unknown path"}})";
    }
    const char* type = mode == ResponseMode::Sse && !s.body && !s.filler ? "text/event-stream" : "application/json";
    if (s.cut) {
        auto whole = std::make_shared<std::string>(std::move(body));
        res.set_content_provider(whole->size(), type, [whole](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;  // the rest never comes: the connection closes
            sink.write(whole->data(), whole->size() / 2);
            return true;
        });
        return;
    }
    if (std::string(type) == "text/event-stream") {
        auto events = std::make_shared<std::vector<std::string>>(Events(body));
        res.set_chunked_content_provider(type, [events](std::size_t, httplib::DataSink& sink) {
            for (const auto& e : *events) sink.write(e.data(), e.size());
            sink.done();
            return true;
        });
        return;
    }
    res.set_content(std::move(body), type);
}

}  // namespace kyv::testing
