// Throughput of the core's framing, time to the initialize answer, and the catalogue answer,
// measured over real pipes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/json.h"
#include "common/framing.h"
#include "core/app-server/message.h"
#include "core/app-server/server.h"
#include "core/app-server/session_open.h"
#include "core/runtime/product_call.h"
#include "core/testing/provider_answers.h"
#include "core/tools/catalog.h"
#include "platform/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using kyv::Json;

std::string Frame(std::string_view body) { return fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body); }

// Reads whole frames from a pipe: the header through a buffer, the body straight into its string,
// so the reader costs about what `cat` costs per byte.
class FrameIn {
public:
    explicit FrameIn(int fd) : fd_(fd) {}
    std::optional<std::string> Next() {
        // What was read is dropped once it is used up, not frame by frame: moving the rest of a
        // large read down for every small frame would cost more than the frames.
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
        std::size_t h, from = pos_;
        while ((h = buf_.find("\r\n\r\n", from)) == std::string::npos) {
            buf_.erase(0, pos_);
            pos_ = 0;
            from = buf_.size() >= 3 ? buf_.size() - 3 : 0;
            if (!Fill()) return std::nullopt;
        }
        std::size_t n = std::strtoul(buf_.c_str() + pos_ + 16, nullptr, 10);
        std::string body(n, '\0');
        std::size_t have = std::min(n, buf_.size() - (h + 4));
        std::memcpy(body.data(), buf_.data() + h + 4, have);
        pos_ = h + 4 + have;
        while (have < n) {
            ssize_t r = ::read(fd_, body.data() + have, n - have);
            if (r <= 0) return std::nullopt;
            have += static_cast<std::size_t>(r);
        }
        return body;
    }

private:
    bool Fill() {
        char chunk[1 << 16];
        ssize_t r = ::read(fd_, chunk, sizeof chunk);
        if (r <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(r));
        return true;
    }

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

std::unique_ptr<kyv::platform::process::Child> Start(std::vector<std::string> argv = {KYV_CORE_BIN, "--stdio"}) {
    kyv::platform::process::Options o;
    o.argv = std::move(argv);
    o.env = std::vector<std::string>{};
    o.pipe_stderr = false;
    auto c = kyv::platform::process::Child::Spawn(o);
    if (!c) {
        std::fprintf(stderr, "spawn: %s\n", c.error().message.c_str());
        std::exit(1);
    }
    return std::move(*c);
}

// From the start of a program to its first answer frame, in milliseconds.
double StartToAnswer(const std::vector<std::string>& argv, const std::string& init) {
    auto t0 = Clock::now();
    auto c = Start(argv);
    (void)c->WriteStdin(init);
    FrameIn in(c->stdout_fd());
    auto body = in.Next();
    auto t1 = Clock::now();
    if (!body || body->find("\"result\"") == std::string::npos) {
        std::fprintf(stderr, "%s: no answer\n", argv[0].c_str());
        std::exit(1);
    }
    c->CloseStdin();
    c->Wait();
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The core's start beside programs that only answer one frame, taken in turn so that all four
// see the same load.
void Startup(int runs) {
    std::string init = Frame(InitializeBody());
    struct Program {
        const char* name;
        std::vector<std::string> argv;
        std::vector<double> ms;
    } programs[] = {
        {"core, start to initialize answer", {KYV_CORE_BIN, "--stdio"}, {}},
        {"limit: trivial C++ program, same frame", {KYV_TRIVIAL_BIN}, {}},
        {"limit: same, with the core's libraries (RE2, fmt, OpenSSL)", {KYV_TRIVIAL_LIBS_BIN}, {}},
        {"same, with those the core loaded before (+ ICU)", {KYV_TRIVIAL_FORMER_BIN}, {}},
    };
    for (auto& p : programs) (void)StartToAnswer(p.argv, init);  // warm the page cache
    for (int i = 0; i < runs; ++i)
        for (auto& p : programs) p.ms.push_back(StartToAnswer(p.argv, init));
    for (const auto& p : programs)
        std::printf("%-58s median %6.2f ms, p90 %6.2f ms, min %6.2f ms (%d runs)\n", p.name,
                    kyv::bench::Median(p.ms), kyv::bench::Percentile(p.ms, 0.9), kyv::bench::Percentile(p.ms, 0),
                    runs);
    double core = kyv::bench::Median(programs[0].ms);
    std::printf("ratio core / trivial %.2f, core / trivial with the core's libraries %.2f (goal: under 8 ms)\n",
                core / kyv::bench::Median(programs[1].ms), core / kyv::bench::Median(programs[2].ms));
}

// Processor seconds a process has used so far: all its threads, and its busiest thread, which
// bounds a pipeline's throughput on a quiet machine.
struct CpuUse {
    double total = 0, busiest = 0;
};
CpuUse CpuOf(pid_t pid) {
    CpuUse use;
    static const double kTick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream f(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The fields after the command name, which ends at the last ')'.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
        if (fields.size() < 13) continue;
        double secs = (std::stod(fields[11]) + std::stod(fields[12])) / kTick;  // utime, stime
        use.total += secs;
        use.busiest = std::max(use.busiest, secs);
    }
    return use;
}

struct StreamRun {
    double secs = 0;
    CpuUse cpu;
};

// Sends `frames` frames through a program and reads its `frames` answers. The core refuses each
// request and echoes its trace, so it reads and writes frames of about the same size; `cat` sends
// back the very frames.
StreamRun Stream(bool core, const std::string& frame, int frames) {
    auto c = core ? Start() : Start({"/bin/cat"});
    // The core asks for 1 MiB pipes; `cat` gets the same, so both move bytes through equal pipes.
    if (!core)
        for (int fd : {c->stdin_fd(), c->stdout_fd()}) (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    FrameIn in(c->stdout_fd());
    if (core) {
        (void)c->WriteStdin(Frame(InitializeBody()));
        if (!in.Next()) std::exit(1);
    }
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
    for (int i = 0; i < frames; ++i)
        if (!in.Next()) std::exit(1);
    StreamRun run{std::chrono::duration<double>(Clock::now() - t0).count(), CpuOf(c->pid())};
    writer.join();
    c->CloseStdin();
    c->Wait();
    return run;
}

// The core's framing beside `cat` through the same pipes and the same client, in turns. Wall
// time is what a user sees; processor time per MiB (all threads, and the busiest one, which bounds
// the throughput of a quiet machine) holds still when other work shares the machine.
void Throughput(std::size_t body_size, int frames, int rounds = 7) {
    std::string prefix = R"({"id":2,"method":"Initialize","trace":")";
    std::string body = prefix + std::string(body_size - prefix.size() - 2, 't') + "\"}";
    std::string frame = Frame(body);
    double mib = static_cast<double>(body.size()) * frames / (1 << 20);
    std::vector<double> mb[2], busiest[2], total[2], ratio;
    for (int r = 0; r < rounds; ++r) {
        double secs[2];
        for (int k = 0; k < 2; ++k) {
            StreamRun run = Stream(k == 0, frame, frames);
            secs[k] = run.secs;
            mb[k].push_back(static_cast<double>(body.size()) * frames / 1e6 / run.secs);
            busiest[k].push_back(run.cpu.busiest * 1e3 / mib);
            total[k].push_back(run.cpu.total * 1e3 / mib);
        }
        ratio.push_back(secs[0] / secs[1]);
    }
    // The work the core cannot leave out, in one thread and in memory: parsing each frame,
    // answering it and writing the answer's frame.
    namespace app = kyv::core::app_server;
    auto state = app::BuildCoreState({.run_product_call = [](app::CoreState&, const app::Request&) {
        return app::Response{};
    }});
    if (!state) std::exit(1);
    std::string answers;
    double work_secs = kyv::bench::MedianSeconds(rounds, [&] {
        for (int i = 0; i < frames; ++i) {
            auto msg = app::ParseMessage(body);
            if (!msg) std::exit(1);
            app::ResponseText text = app::WriteResponseParts(app::HandleRequest(**state, std::get<app::Request>(*msg)).response);
            answers.clear();
            answers += kyv::framing::Header(text.head.size() + text.trace.size() + text.tail.size());
            answers.append(text.head).append(text.trace).append(text.tail);
        }
    });
    using kyv::bench::Median;
    std::printf("%7zu-byte bodies, %d frames each way, median of %d:\n", body_size, frames, rounds);
    std::printf("  floor: the core's own work on each frame in one thread, in memory (parse, answer, write): "
                "%.2f us per frame, %.0f MB/s\n", work_secs * 1e6 / frames, static_cast<double>(body.size()) * frames / 1e6 / work_secs);
    // Ratios of times (the core's time over cat's): how many times longer the same bytes take.
    std::printf("  wall:      core %6.0f MB/s; limit: cat through the same pipes %6.0f MB/s; ratio %.2f (goal: 3)\n",
                Median(mb[0]), Median(mb[1]), Median(ratio));
    std::printf("  busiest thread: core %.3f ms/MiB (%.0f MB/s); limit: cat %.3f ms/MiB (%.0f MB/s); ratio %.2f\n",
                Median(busiest[0]), 1.048576e3 / Median(busiest[0]), Median(busiest[1]), 1.048576e3 / Median(busiest[1]),
                Median(busiest[0]) / Median(busiest[1]));
    std::printf("  all threads:    core %.3f ms/MiB; cat %.3f ms/MiB\n", Median(total[0]), Median(total[1]));
}

// Passes a turn between two threads `handoffs` times, each waking the other through a mutex and a
// condition variable as the core's threads do: the price of the handoffs between the core's
// threads that a session makes and an echo does not.
class Handoffs {
public:
    Handoffs() : other_([this] { Run(1); }) {}
    ~Handoffs() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        other_.join();
    }
    void Pass(int handoffs) {
        std::unique_lock lock(mu_);
        left_ = handoffs;
        turn_ = 1;
        cv_.notify_all();
        for (;;) {
            cv_.wait(lock, [&] { return left_ <= 0 || turn_ == 0; });
            if (left_ <= 0) return;
            --left_;
            turn_ = 1;
            cv_.notify_all();
        }
    }

private:
    void Run(int me) {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || (left_ > 0 && turn_ == me); });
            if (stop_) return;
            --left_;
            turn_ = 1 - me;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    int left_ = 0, turn_ = 0;
    bool stop_ = false;
    std::thread other_;
};

// A host that answers at once, in memory: each request the core would write is written, and each
// answer the host would send is parsed and read, as the core's loop and call thread do.
class InstantHost final : public kyv::core::runtime::ModelTransport, public kyv::core::runtime::DomainToolDispatcher {
public:
    // The answer frames' bodies: the model rounds' in turn, and the dispatch's.
    InstantHost(std::vector<std::string> rounds, std::string dispatched)
        : rounds_(std::move(rounds)), dispatched_(std::move(dispatched)) {}

    kyv::core::runtime::TransportOutcome Send(const kyv::core::runtime::TransportRequest& r,
                                              const std::atomic<bool>&) override {
        Write(kyv::core::runtime::kTransportMethod, kyv::core::runtime::TransportParams(r));
        return kyv::core::runtime::ReadTransportAnswer(Read(rounds_[next_round_++ % rounds_.size()]));
    }
    kyv::core::runtime::ToolDispatchOutcome Dispatch(const kyv::core::runtime::ToolDispatchRequest& r,
                                                     const std::atomic<bool>&) override {
        Write(kyv::core::runtime::kDispatchMethod, kyv::core::runtime::DispatchParams(r));
        return kyv::core::runtime::ReadDispatchAnswer(Read(dispatched_));
    }
    std::size_t written = 0;

private:
    void Write(std::string_view method, Json params) {
        namespace app = kyv::core::app_server;
        written += app::WriteRequest(app::Request{int64_t{1'000'000'001}, std::string(method), std::move(params), {}}).size();
    }
    static Json Read(const std::string& body) {
        auto msg = kyv::core::app_server::ParseMessage(body);
        if (!msg) std::exit(1);
        return std::move(*std::get<kyv::core::app_server::Response>(*msg).result);
    }
    std::vector<std::string> rounds_;
    std::string dispatched_;
    std::size_t next_round_ = 0;
};

// The core's own work for one session in one thread, in memory: the call's frame parsed, its
// params read, the rounds and the dispatch built and written, the answers parsed and read, and the
// call's answer written; microseconds, median of `runs`. `call_body_of` gives the call's body for a
// session id.
template <class CallBody>
double SessionWork(int runs, const Json& open, CallBody call_body_of, std::vector<std::string> rounds,
                   std::string dispatched) {
    namespace app = kyv::core::app_server;
    namespace rt = kyv::core::runtime;
    auto callbacks = std::make_shared<app::CallbackRecords>();
    app::SessionTable table(callbacks);
    auto host = std::make_shared<app::HostRequests>(app::HostRequests{std::make_shared<app::HostRpc>(), callbacks});
    auto opened = app::OpenSession(open, app::PackProfile::kTodo, host, table);
    if (!opened) std::exit(1);
    std::string call_body = call_body_of((*opened)["session_id"].get<std::string>());
    InstantHost instant(std::move(rounds), std::move(dispatched));
    rt::TokenEstimator estimator;
    rt::RunnerFn runner = [&](app::ProductSession& s, const rt::CallInput& in, rt::CallKind) {
        return rt::RunToolSession(s, in, rt::RunnerPorts{instant, instant, estimator});
    };
    std::size_t answered = 0;
    double secs = kyv::bench::MedianSeconds(runs, [&] {
        auto msg = app::ParseMessage(call_body);
        if (!msg) std::exit(1);
        app::Response r = rt::RunProductCall(std::get<app::Request>(*msg), 3, table, runner);
        answered = app::WriteResponse(r).size();
    });
    if (answered == 0 || instant.written == 0) std::exit(1);
    return secs * 1e6;
}

// A complete "tool/session" call against an instant scripted host: a model round asking for a
// tool, the tool's dispatch, and a model round giving the answer, over the real pipes.
void ToolSession(int runs) {
    using kyv::core::testing::ProviderBody;
    using kyv::core::testing::ScriptedTurn;
    namespace model = kyv::core::model;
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
    auto completed = [](const std::string& body) {
        return Json{{"outcome", "completed"}, {"response", {{"status", 200}, {"response_mode", "json"}, {"body", body}}}};
    };
    Json budget = {{"context_tokens", 65536}, {"reserved_output_tokens", 4096}, {"max_output_tokens", 2048},
                   {"l2_tokens", 16384}};
    auto call_of = [&](int id, const std::string& session_id) {
        return Json{{"id", id},
                    {"method", "tool/session"},
                    {"params", {{"session_id", session_id}, {"scope", scope}, {"source", "task"},
                                {"content", "Add milk"}, {"budget", budget}}}};
    };
    // A frame of `size` bytes that the core refuses, echoing its trace: an exchange of the same
    // bytes with none of the session's work.
    auto echo_frame = [](std::size_t size) {
        std::string prefix = R"({"id":3,"method":"Initialize","trace":")";
        return Frame(prefix + std::string(size > prefix.size() + 2 ? size - prefix.size() - 2 : 0, 't') + "\"}");
    };
    // The session's four exchanges as echoes: each carries the larger of the exchange's two frames
    // both ways.
    std::vector<std::string> echoes;
    // Beyond what an echo does (the reader to the loop, which answers), a session hands the turn
    // between the core's threads no more: the reader gives the call and each of the three answers
    // to the call's thread, which writes its host requests and its answer itself.
    constexpr int kHandoffs = 0;
    Handoffs handoffs;
    std::vector<double> session_ms, echo_ms, ratios, floor_ms, floor_ratios;
    for (int i = 0; i < runs; ++i) {
        Json call = call_of(100 + i, session);
        std::vector<std::size_t> sent, received;
        auto send = [&](const std::string& body) {
            sent.push_back(body.size());
            (void)c->WriteStdin(Frame(body));
        };
        auto next = [&] {
            std::string body = in.Next().value_or("{}");
            received.push_back(body.size());
            return body;
        };
        auto reply = [&](const std::string& request, Json result) {
            Json r = *kyv::json::Parse(request);
            result["callback"] = r["params"]["callback"];
            send(kyv::json::Write(Json{{"id", r["id"]}, {"result", result}}));
        };
        auto t0 = Clock::now();
        send(kyv::json::Write(call));
        reply(next(), completed(ask));
        reply(next(), Json{{"outcome", "succeeded"}, {"result", {{"id", i}}}});
        reply(next(), completed(done));
        std::string result = next();
        auto t1 = Clock::now();
        if (result.find("\"tool_rounds\":2") == std::string::npos) {
            std::fprintf(stderr, "tool session failed: %s\n", result.c_str());
            std::exit(1);
        }
        if (echoes.empty()) {
            std::printf("tool session frames (to the core / back):");
            for (std::size_t k = 0; k < sent.size(); ++k) {
                std::printf(" %zu/%zu", sent[k], received[k]);
                echoes.push_back(echo_frame(std::max(sent[k], received[k])));
            }
            std::printf(" bytes\n");
        }
        auto t2 = Clock::now();
        for (const auto& e : echoes) {
            (void)c->WriteStdin(e);
            if (!in.Next()) std::exit(1);
        }
        auto t3 = Clock::now();
        session_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        echo_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
        ratios.push_back(session_ms.back() / echo_ms.back());
        auto t4 = Clock::now();
        handoffs.Pass(kHandoffs);
        floor_ms.push_back(echo_ms.back() + std::chrono::duration<double, std::milli>(Clock::now() - t4).count());
        floor_ratios.push_back(floor_ms.back() / echo_ms.back());
    }
    c->CloseStdin();
    c->Wait();
    std::vector<std::string> rounds;
    for (const std::string& body : {ask, done})
        rounds.push_back(kyv::json::Write(Json{{"id", 1'000'000'001}, {"result", completed(body)}}));
    double work_us = SessionWork(runs, open, [&](const std::string& id) { return kyv::json::Write(call_of(100, id)); },
                                 std::move(rounds),
                                 kyv::json::Write(Json{{"id", 1'000'000'002},
                                                       {"result", {{"outcome", "succeeded"}, {"result", {{"id", 1}}}}}}));
    std::printf("tool session round trip (2 model rounds, 1 dispatch): median %.3f ms; limit: four echo exchanges of "
                "the same frames %.3f ms; ratio %.2f (goal: 2; %d runs, alternated)\n",
                kyv::bench::Median(session_ms), kyv::bench::Median(echo_ms), kyv::bench::Median(ratios), runs);
    std::printf("  floor: the echoes plus the %d thread handoffs of the core's thread model %.3f ms; ratio %.2f\n",
                kHandoffs, kyv::bench::Median(floor_ms), kyv::bench::Median(floor_ratios));
    std::printf("  floor with the core's own work on the session (in one thread, in memory: frames parsed and written, "
                "rounds built and read: %.1f us) %.3f ms; ratio %.2f\n",
                work_us, kyv::bench::Median(floor_ms) + work_us / 1e3,
                (kyv::bench::Median(floor_ms) + work_us / 1e3) / kyv::bench::Median(echo_ms));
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
    if (only.empty() || only == "startup") Startup(argc > 2 ? std::atoi(argv[2]) : 50);
    if (only.empty() || only == "tool") ToolSession(1000);
    if (only.empty() || only == "small") Throughput(1024, argc > 2 ? std::atoi(argv[2]) : 30000);
    if (only.empty() || only == "large") Throughput(1024 * 1024, argc > 2 ? std::atoi(argv[2]) : 500);
    if (only.empty() || only == "catalog") Catalog(200);
    return 0;
}
