// Throughput of the core's framing, time to the initialize answer, and the catalogue answer,
// measured over real pipes.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/json.h"
#include "core/app-server/message.h"
#include "core/testing/provider_answers.h"
#include "core/tools/catalog.h"
#include "platform/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using kyv::Json;

std::string Frame(std::string_view body) { return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body); }

// Reads whole frames from a pipe; gives the body length, or nothing at the end.
class FrameIn {
public:
    explicit FrameIn(int fd) : fd_(fd) {}
    std::optional<std::string> Next() {
        for (;;) {
            auto h = buf_.find("\r\n\r\n", pos_);
            if (h != std::string::npos) {
                std::size_t n = std::stoul(buf_.substr(pos_ + 16, h - pos_ - 16));
                if (buf_.size() >= h + 4 + n) {
                    std::string body = buf_.substr(h + 4, n);
                    pos_ = h + 4 + n;
                    if (pos_ > (1 << 22)) {
                        buf_.erase(0, pos_);
                        pos_ = 0;
                    }
                    return body;
                }
            }
            char chunk[1 << 16];
            ssize_t r = ::read(fd_, chunk, sizeof chunk);
            if (r <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(r));
        }
    }

private:
    int fd_;
    std::string buf_;
    std::size_t pos_ = 0;
};

std::string InitializeBody() {
    std::ifstream f(KYV_CORE_MANIFEST);
    std::stringstream ss;
    ss << f.rdbuf();
    Json m = *kyv::json::Parse(ss.str());
    Json b = m["binding"];
    Json pack = {{"profile", b["profile"]}, {"pack_id", b["pack"]["pack_id"]}, {"version", b["pack"]["version"]},
                 {"content_sha256", b["pack"]["content_sha256"]}, {"core_contract", b["core_contract"]},
                 {"tool_contract", b["tool_contract"]}};
    Json params = {{"product_core", {{"contract", b["contract"]}, {"profile", b["profile"]}, {"pack", pack}}}};
    return kyv::json::Write(Json{{"id", 1}, {"method", "initialize"}, {"params", params}});
}

std::unique_ptr<kyv::platform::process::Child> Start() {
    kyv::platform::process::Options o;
    o.argv = {KYV_CORE_BIN, "--stdio"};
    o.env = std::vector<std::string>{};
    o.pipe_stderr = false;
    auto c = kyv::platform::process::Child::Spawn(o);
    if (!c) {
        std::fprintf(stderr, "spawn: %s\n", c.error().message.c_str());
        std::exit(1);
    }
    return std::move(*c);
}

void Startup(int runs) {
    std::string init = Frame(InitializeBody());
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        auto c = Start();
        (void)c->WriteStdin(init);
        FrameIn in(c->stdout_fd());
        auto body = in.Next();
        auto t1 = Clock::now();
        if (!body || body->find("\"result\"") == std::string::npos) {
            std::fprintf(stderr, "initialize failed\n");
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        c->CloseStdin();
        c->Wait();
    }
    std::printf("start to initialize answer: median %.2f ms, p90 %.2f ms, min %.2f ms (%d runs)\n", kyv::bench::Median(ms),
                kyv::bench::Percentile(ms, 0.9), kyv::bench::Percentile(ms, 0), runs);
}

// Each request carries a trace of the body size; the core echoes it in its answer, so it reads
// and writes frames of about that size.
void Throughput(std::size_t body_size, int frames) {
    auto c = Start();
    (void)c->WriteStdin(Frame(InitializeBody()));
    FrameIn in(c->stdout_fd());
    if (!in.Next()) std::exit(1);
    std::string prefix = R"({"id":2,"method":"Initialize","trace":")";
    std::string body = prefix + std::string(body_size - prefix.size() - 2, 't') + "\"}";
    std::string frame = Frame(body);
    auto t0 = Clock::now();
    std::thread writer([&] {
        std::string batch;
        for (int i = 0; i < frames; ++i) {
            batch += frame;
            if (batch.size() >= (1u << 20) || i + 1 == frames) {
                (void)c->WriteStdin(batch);
                batch.clear();
            }
        }
    });
    std::size_t read_bytes = 0;
    for (int i = 0; i < frames; ++i) {
        auto b = in.Next();
        if (!b) std::exit(1);
        read_bytes += b->size();
    }
    auto secs = std::chrono::duration<double>(Clock::now() - t0).count();
    writer.join();
    c->CloseStdin();
    c->Wait();
    double mb = 1024.0 * 1024.0;
    std::printf("%7zu-byte bodies: %d frames in %.3f s: %.0f frames/s, read %.1f MB/s, written %.1f MB/s\n", body_size,
                frames, secs, frames / secs, static_cast<double>(frame.size()) * frames / mb / secs,
                static_cast<double>(read_bytes) / mb / secs);
}

// A complete "tool/session" call against an instant scripted host: a model round asking for a
// tool, the tool's dispatch, and a model round giving the answer, over the real pipes.
void ToolSession(int runs) {
    using kyv::core::testing::ProviderBody;
    using kyv::core::testing::ScriptedTurn;
    namespace model = kyv::core::model;
    constexpr double kGoalMs = 2.0;
    auto c = Start();
    (void)c->WriteStdin(Frame(InitializeBody()));
    FrameIn in(c->stdout_fd());
    if (!in.Next()) std::exit(1);
    Json scope = {{"product", "todo"}, {"environment", "production"}, {"principal", "p"}, {"resource", "todo-list"},
                  {"epoch", 1}};
    Json open = {{"scope", scope},
                 {"origin", "https://api.example.com"},
                 {"provider", {{"protocol", "openai_chat"}, {"model", "m"}, {"response_mode", "json"}}},
                 {"authorization", "managed"},
                 {"tools", Json::array({{{"name", "add_todo"}, {"description", "Adds a task"},
                                         {"parameters_schema", {{"type", "object"}}}}})}};
    (void)c->WriteStdin(Frame(kyv::json::Write(Json{{"id", 2}, {"method", "session/open"}, {"params", open}})));
    auto opened = kyv::json::Parse(in.Next().value_or("{}")).value_or(Json::object());
    std::string session = opened["result"].value("session_id", "");
    if (session.empty()) std::exit(1);
    const std::string ask = ProviderBody(model::WireProtocol::OpenAIChat, model::ResponseMode::Json,
                                         ScriptedTurn{"", {{"c1", "add_todo", R"({"title":"milk"})"}}, {}});
    const std::string done =
        ProviderBody(model::WireProtocol::OpenAIChat, model::ResponseMode::Json, ScriptedTurn{"Added.", {}, {}});
    auto answer = [&](const std::string& request, Json result) {
        Json r = *kyv::json::Parse(request);
        result["callback"] = r["params"]["callback"];
        (void)c->WriteStdin(Frame(kyv::json::Write(Json{{"id", r["id"]}, {"result", result}})));
    };
    auto completed = [](const std::string& body) {
        return Json{{"outcome", "completed"}, {"response", {{"status", 200}, {"response_mode", "json"}, {"body", body}}}};
    };
    Json budget = {{"context_tokens", 65536}, {"reserved_output_tokens", 4096}, {"max_output_tokens", 2048},
                   {"l2_tokens", 16384}};
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        Json call = {{"id", 100 + i},
                     {"method", "tool/session"},
                     {"params", {{"session_id", session}, {"scope", scope}, {"source", "task"},
                                 {"content", "Add milk"}, {"budget", budget}}}};
        auto t0 = Clock::now();
        (void)c->WriteStdin(Frame(kyv::json::Write(call)));
        answer(in.Next().value_or("{}"), completed(ask));
        answer(in.Next().value_or("{}"), Json{{"outcome", "succeeded"}, {"result", {{"id", i}}}});
        answer(in.Next().value_or("{}"), completed(done));
        auto result = in.Next();
        auto t1 = Clock::now();
        if (!result || result->find("\"tool_rounds\":2") == std::string::npos) {
            std::fprintf(stderr, "tool session failed: %s\n", result.value_or("<none>").c_str());
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    c->CloseStdin();
    c->Wait();
    double median = kyv::bench::Median(ms);
    std::printf("tool session round trip (2 model rounds, 1 dispatch): median %.3f ms, limit %.2f ms, ratio %.2f (%d runs)\n",
                median, kGoalMs, median / kGoalMs, runs);
}

// The model/catalog answer: built and written in process, then asked of the core over its pipes.
// Limits of the same run: parsing the same bytes, and a request the core refuses whose trace
// makes it read and write frames of the same size.
void Catalog(int runs) {
    auto micros = [runs](auto&& f) { return kyv::bench::MedianSeconds(runs, f) * 1e6; };
    std::string answer;
    double build_us = micros([&] {
        answer = kyv::core::app_server::WriteValue(kyv::core::app_server::CatalogToJson(kyv::core::tools::BuildCatalog()));
    });
    double parse_us = micros([&] {
        if (!kyv::json::Parse(answer)) std::exit(1);
    });
    std::printf("catalogue answer, %zu bytes: built and written %.1f us (median of %d); parsing the same bytes %.1f us;"
                " ratio %.2f\n",
                answer.size(), build_us, runs, parse_us, build_us / parse_us);

    auto c = Start();
    (void)c->WriteStdin(Frame(InitializeBody()));
    FrameIn in(c->stdout_fd());
    if (!in.Next()) std::exit(1);
    std::string ask = Frame(R"({"id":2,"method":"model/catalog","params":{},"trace":"t"})");
    // The refusal echoes the trace: a frame of the catalogue's size in each direction.
    std::string echo_prefix = R"({"id":3,"method":"Initialize","trace":")";
    std::string echo = Frame(echo_prefix + std::string(answer.size() - echo_prefix.size() - 2, 't') + "\"}");
    std::size_t got = 0;
    auto round_trip = [&](const std::string& frame) {
        (void)c->WriteStdin(frame);
        auto b = in.Next();
        if (!b) std::exit(1);
        got = b->size();
    };
    double cat_us = micros([&] { round_trip(ask); });
    std::size_t cat_size = got;
    double echo_us = micros([&] { round_trip(echo); });
    std::printf("catalogue over the pipes, %zu-byte frame: %.1f us (median of %d); same-size echo %.1f us (%zu-byte frame);"
                " ratio %.2f\n",
                cat_size, cat_us, runs, echo_us, got, cat_us / echo_us);
    c->CloseStdin();
    c->Wait();
}

}  // namespace

// With no argument every measure runs; "startup", "small", "large", "tool" or "catalog" runs one.
int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string_view only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "startup") Startup(50);
    if (only.empty() || only == "tool") ToolSession(1000);
    if (only.empty() || only == "small") Throughput(1024, 200000);
    if (only.empty() || only == "large") Throughput(1024 * 1024, argc > 2 ? std::atoi(argv[2]) : 1000);
    if (only.empty() || only == "catalog") Catalog(200);
    return 0;
}
