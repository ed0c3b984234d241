// Throughput of the core's framing and time to the initialize answer, measured over real pipes.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/json.h"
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

std::unique_ptr<kyv::process::Child> Start() {
    kyv::process::Options o;
    o.argv = {KYV_CORE_BIN, "--stdio"};
    o.env = std::vector<std::string>{};
    o.pipe_stderr = false;
    auto c = kyv::process::Child::Spawn(o);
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

}  // namespace

// With no argument every measure runs; "startup", "small" or "large" runs one.
int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string_view only = argc > 1 ? argv[1] : "";
    if (only.empty() || only == "startup") Startup(50);
    if (only.empty() || only == "small") Throughput(1024, 200000);
    if (only.empty() || only == "large") Throughput(1024 * 1024, argc > 2 ? std::atoi(argv[2]) : 1000);
    return 0;
}
