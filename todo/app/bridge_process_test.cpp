// The real kyv-todo's bridge against hostile local clients: slow ones, floods, endless lines,
// links out of the attachments folder and repeated security headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"
#include "platform/desktop/bridge.h"
#include "platform/desktop/testing/raw_client.h"
#include "testing/fake_proxy.h"
#include "todo/app/testing/program.h"
#include "todo/release/release.h"

namespace kyv::todo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::desktop::testing::RawConn;
using platform::desktop::testing::StatusOf;
using Steady = std::chrono::steady_clock;

class BridgeProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("kyv-bridge-proc-" + RandomHex(8));
        auto p = testing::Program::Start(home_);
        ASSERT_TRUE(p) << p.error().message;
        program_ = std::move(*p);
        port_ = program_->port();
        token_ = program_->token();
    }
    void TearDown() override {
        if (program_) {
            EXPECT_EQ(program_->Stop(), 0);
        }
        fs::remove_all(home_);
    }

    std::string Host() const { return fmt::format("Host: 127.0.0.1:{}\r\n", port_); }
    std::string Secret() const { return fmt::format("{}: {}\r\n", platform::desktop::kSecretHeader, token_); }
    std::string Origin() const { return fmt::format("Origin: http://127.0.0.1:{}\r\n", port_); }
    static std::string Post(const std::string& headers, const std::string& body) {
        return fmt::format("POST /_kyv/call HTTP/1.1\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                           headers, body.size(), body);
    }
    std::string CallRequest() const {
        return Post(Host() + Secret() + Origin(), R"({"name":"taskdeck/controller.Controller.GetTodos","args":[]})");
    }
    // A figure of the program's /proc status in KiB: "VmRSS" now, "VmHWM" its peak.
    long StatusKiB(std::string_view field = "VmRSS") const {
        std::ifstream in(fmt::format("/proc/{}/status", program_->pid()));
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
                return std::stol(line.substr(field.size() + 1));
        return -1;
    }
    long RssKiB() const { return StatusKiB(); }
    // Starts the peak over from the present size.
    void ResetPeak() const { std::ofstream(fmt::format("/proc/{}/clear_refs", program_->pid())) << "5"; }
    fs::path DataDir() const { return home_ / "config" / release::Names().data_folder; }

    fs::path home_;
    std::unique_ptr<testing::Program> program_;
    int port_ = 0;
    std::string token_;
};

// Slow clients without the secret, each opened again as soon as the bridge drops it, hold 200
// connections all the time: a call on a new connection is still answered at once.
TEST_F(BridgeProcessTest, SlowClientsLeaveCallsAnswered) {
    std::vector<RawConn> slow;
    for (int i = 0; i < 200; ++i) {
        slow.emplace_back(port_);
        ASSERT_TRUE(slow.back().connected());
    }
    // A byte every 100 ms on each, a request head that never ends in time.
    const std::string dribble = "GET / HTTP/1.1\r\nX-Slow: " + std::string(100, 'a');
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int reopened = 0;
    std::thread sender([&] {
        std::unique_lock lk(mu);
        for (std::size_t i = 0; !done; ++i) {
            for (auto& c : slow) {
                if (c.ClosedWithin(0ms)) {
                    c = RawConn(port_);
                    ++reopened;
                }
                c.Send(dribble.substr(i % dribble.size(), 1));
            }
            cv.wait_for(lk, 100ms, [&] { return done; });
        }
    });
    Steady::duration slowest{};
    for (int i = 0; i < 12; ++i) {
        auto t0 = Steady::now();
        RawConn page(port_);
        EXPECT_TRUE(page.Send(CallRequest()));
        std::string answer = page.ReadAnswer(10s);
        slowest = std::max(slowest, Steady::now() - t0);
        EXPECT_EQ(StatusOf(answer), 200) << answer;
        EXPECT_NE(answer.find("{\"result\":[]}"), std::string::npos) << answer;
        std::this_thread::sleep_for(250ms);  // spread the calls over the slow clients' bytes
    }
    {
        std::lock_guard lk(mu);
        done = true;
    }
    cv.notify_all();
    sender.join();
    auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
    RecordProperty("slowest_call_ms", static_cast<int>(slowest_ms));
    EXPECT_LT(slowest_ms, 1000);
    EXPECT_GE(reopened, 200);  // the bridge did drop them, a second after each came
}

TEST_F(BridgeProcessTest, FloodsAndEndlessLinesLeaveMemoryFlat) {
    {
        RawConn warm(port_);
        ASSERT_TRUE(warm.Send(CallRequest()));
        ASSERT_EQ(StatusOf(warm.ReadAnswer()), 200);
    }
    const long idle = RssKiB();
    ASSERT_GT(idle, 0);
    std::atomic<bool> done{false};
    std::atomic<long> peak{idle};
    std::thread sampler([&] {
        while (!done) {
            long now = RssKiB();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(10ms);
        }
    });
    constexpr uint64_t kGiB = 1ull << 30;
    struct Case {
        std::string what;
        std::string head;
    };
    std::vector<Case> cases = {
        {"call without the secret", fmt::format("POST /_kyv/call HTTP/1.1\r\n{}{}Content-Length: {}\r\n\r\n", Host(), Origin(), kGiB)},
        {"page without the secret, then more", fmt::format("GET / HTTP/1.1\r\n{}\r\n", Host())},
        {"request line without a line feed", "GET /"},
        {"header line without a line feed", fmt::format("GET / HTTP/1.1\r\n{}X-Long: ", Host())},
    };
    std::vector<std::thread> clients;
    std::vector<uint64_t> sent(cases.size() * 4);
    for (std::size_t i = 0; i < sent.size(); ++i)
        clients.emplace_back([&, i] { sent[i] = RawConn(port_).Flood(cases[i / 4].head, kGiB, 'a'); });
    for (auto& t : clients) t.join();
    done = true;
    sampler.join();
    peak = std::max(peak.load(), RssKiB());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_LT(sent[i], kGiB / 16) << cases[i / 4].what << ": read on";
    EXPECT_LT(peak - idle, 20 * 1024) << "idle " << idle << " KiB, peak " << peak << " KiB";
    // The bridge still serves.
    RawConn after(port_);
    ASSERT_TRUE(after.Send(CallRequest()));
    EXPECT_EQ(StatusOf(after.ReadAnswer()), 200);
}

// The connections that wait in the kernel's queue of the listening port, not yet taken.
long Unaccepted(int port) {
    std::ifstream in("/proc/net/tcp");
    const std::string local = fmt::format("0100007F:{:04X}", port);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, address, remote, state, queues;
        f >> slot >> address >> remote >> state >> queues;
        if (address == local && state == "0A") return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// Whole request heads without the secret, each on a new connection, sent as fast as one process
// can, closed at once or with the last 200 held open. The server answers only so many at a time
// and the rest are refused at the door; a call made meanwhile waits its turn, the calls after the
// flood are as quick as before it, and SIGTERM still ends the program cleanly.
TEST_F(BridgeProcessTest, FloodsOfWholeHeadsLeaveCallsAnsweredAndTheProgramStoppable) {
    constexpr uint64_t kHeads = 100'000;
    constexpr int kThreads = 2;
    const std::string head = fmt::format("GET / HTTP/1.1\r\n{}\r\n", Host());
    auto call = [&](std::chrono::milliseconds timeout) {
        RawConn page(port_);
        return page.Send(CallRequest()) ? page.ReadAnswer(timeout) : std::string();
    };
    struct Form {
        std::string what;
        std::size_t hold;  // connections each flooding thread keeps open, its newest
    };
    for (const Form& f : {Form{"each connection closed at once", 0}, Form{"the last 200 held open", 200 / kThreads}}) {
        std::atomic<uint64_t> sent{0};
        const auto t0 = Steady::now();
        std::vector<std::thread> flooders;
        for (int t = 0; t < kThreads; ++t)
            flooders.emplace_back([&] {
                std::deque<RawConn> held;
                while (sent < kHeads && Steady::now() - t0 < 120s) {
                    RawConn k(port_);
                    if (!k.Send(head)) continue;
                    ++sent;
                    if (f.hold == 0) continue;
                    held.push_back(std::move(k));
                    if (held.size() > f.hold) held.pop_front();
                }
            });
        // A call while the heads pour in: it may wait, but it is answered.
        auto during = std::async(std::launch::async, [&] {
            while (sent < kHeads / 4 && Steady::now() - t0 < 120s) std::this_thread::sleep_for(1ms);
            return call(60s);
        });
        for (auto& t : flooders) t.join();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t0).count();
        std::printf("%s: %llu heads in %lld ms\n", f.what.c_str(), static_cast<unsigned long long>(sent.load()),
                    static_cast<long long>(took));
        RecordProperty(f.hold == 0 ? "closed_heads_per_s" : "held_heads_per_s", static_cast<int>(sent * 1000 / std::max<int64_t>(took, 1)));
        ASSERT_GE(sent.load(), kHeads) << f.what << ": the flood itself fell short";
        std::string answer = during.get();
        EXPECT_EQ(StatusOf(answer), 200) << f.what << ": the call during the flood\n" << answer;
        // The heads still queued for the door are taken first.
        for (auto until = Steady::now() + 60s; Unaccepted(port_) > 0 && Steady::now() < until;)
            std::this_thread::sleep_for(10ms);
        for (int i = 0; i < 10; ++i) {
            auto c0 = Steady::now();
            answer = call(10s);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - c0).count();
            EXPECT_EQ(StatusOf(answer), 200) << f.what << ": call " << i << " after the flood\n" << answer;
            EXPECT_NE(answer.find("{\"result\":[]}"), std::string::npos) << f.what << ": call " << i;
            EXPECT_LT(ms, 1000) << f.what << ": call " << i << " after the flood";
        }
    }
    const fs::path url_file = home_ / "run" / (release::Names().app_key + "-ui-url");
    ASSERT_TRUE(fs::exists(url_file));
    EXPECT_EQ(program_->Stop(), 0);
    program_.reset();
    EXPECT_FALSE(fs::exists(url_file));
}

// Local clients without the secret take what room the page's own files give them, for as long as
// they like: kept alive and asking for the page every 4 s, or reading the largest script 1 KiB every
// 4 s through a small receive buffer; each opens its connection again once the bridge dropped it.
// Meanwhile the page's calls and task images, each on a new connection, are answered within 3 s,
// and within a second once the clients are gone.
TEST_F(BridgeProcessTest, ClientsOfThePublicFilesLeaveThePageRoom) {
    fs::create_directories(DataDir() / "attachments");
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    std::ofstream(DataDir() / "attachments" / "shot.png", std::ios::binary) << png;
    auto get = [&](std::string_view target, const std::string& headers = {}) {
        return fmt::format("GET {} HTTP/1.1\r\n{}{}\r\n", target, Host(), headers);
    };
    auto body_of = [](const std::string& answer) { return answer.substr(std::min(answer.find("\r\n\r\n") + 4, answer.size())); };
    // The largest script the page names, fetched as a browser fetches it.
    std::string script;
    std::size_t script_size = 0;
    {
        RawConn k(port_);
        ASSERT_TRUE(k.Send(get("/")));
        const std::string index = k.ReadAnswer();
        ASSERT_EQ(StatusOf(index), 200) << index;
        for (std::size_t at = 0; (at = index.find("\"/assets/", at)) != std::string::npos;) {
            std::string path = index.substr(at + 1, index.find('"', at + 1) - at - 1);
            at += path.size();
            if (!path.ends_with(".js")) continue;
            RawConn s(port_);
            ASSERT_TRUE(s.Send(get(path)));
            const std::string answer = s.ReadAnswer();
            ASSERT_EQ(StatusOf(answer), 200) << path;
            if (body_of(answer).size() > script_size) script = path, script_size = body_of(answer).size();
        }
    }
    ASSERT_GT(script_size, 64u << 10) << "the largest script, " << script << ", fits the socket buffers";
    const std::vector<std::string> page = {CallRequest(), get("/attachments/shot.png", Secret())};
    auto ask = [&](std::size_t i, std::chrono::milliseconds timeout) {
        RawConn k(port_);
        std::string answer = k.Send(page[i % page.size()]) ? k.ReadAnswer(timeout) : std::string();
        if (i % page.size() == 1 && body_of(answer) != png) return "image: " + answer;
        if (i % page.size() == 0 && answer.find("{\"result\":[]}") == std::string::npos) return "call: " + answer;
        return std::string();
    };
    struct Form {
        std::string what;
        std::string request;
        bool slow_reader;  // reads its answer 1 KiB at a time; else reads it whole and asks again
    };
    constexpr int kClients = 130;
    constexpr std::chrono::milliseconds kEvery = 4s;
    for (const Form& f : {Form{"kept alive, asking for the page", get("/"), false},
                          Form{"reading the largest script slowly", get(script), true}}) {
        std::mutex mu;
        std::condition_variable cv;
        bool stop = false;
        int started = 0;  // clients that asked once
        std::size_t taken = 0;  // bytes the slow readers read
        std::thread clients([&] {
            std::vector<std::optional<RawConn>> conns(kClients);
            std::vector<Steady::time_point> due(kClients);
            std::vector<bool> asked(kClients);
            for (int i = 0; i < kClients; ++i) due[static_cast<std::size_t>(i)] = Steady::now() + kEvery * i / kClients;
            std::unique_lock lk(mu);
            while (!stop) {
                const auto now = Steady::now();
                for (std::size_t i = 0; i < conns.size(); ++i) {
                    auto& k = conns[i];
                    auto open = [&] {
                        k.emplace(port_, nullptr, f.slow_reader ? 4096 : 0);
                        k->Send(f.request);
                    };
                    // A slow reader is back as soon as it was dropped; one that asks, when it asks next.
                    if (k && f.slow_reader && k->Ended()) open();
                    if (k && !f.slow_reader && k->ClosedWithin(0ms)) k.reset();  // answers are read away
                    if (now < due[i]) continue;
                    if (!asked[i]) {
                        asked[i] = true;
                        ++started;
                    }
                    due[i] += kEvery;
                    if (k && f.slow_reader) taken += k->Take(1024);
                    else if (!k || !k->Send(f.request)) open();
                }
                cv.notify_all();
                cv.wait_for(lk, 100ms, [&] { return stop; });
            }
        });
        {
            std::unique_lock lk(mu);
            cv.wait(lk, [&] { return started == kClients; });
        }
        Steady::duration slowest{};
        std::size_t i = 0;
        for (const auto end = Steady::now() + 20s; Steady::now() < end; ++i) {
            const auto t0 = Steady::now();
            const std::string wrong = ask(i, 10s);
            const auto took = Steady::now() - t0;
            slowest = std::max(slowest, took);
            EXPECT_EQ(wrong, "") << f.what << ": request " << i << " during the load";
            EXPECT_LT(took, 3s) << f.what << ": request " << i << " took " << took / 1ms << " ms during the load";
            std::this_thread::sleep_for(200ms);
        }
        {
            std::lock_guard lk(mu);
            stop = true;
            if (f.slow_reader) {
                EXPECT_GT(taken, 0u) << f.what << ": the clients were answered";
            }
        }
        cv.notify_all();
        clients.join();
        std::printf("%s: %zu requests of the page, the slowest %lld ms\n", f.what.c_str(), i,
                    static_cast<long long>(slowest / 1ms));
        RecordProperty(f.slow_reader ? "slowest_during_slow_readers_ms" : "slowest_during_askers_ms", static_cast<int>(slowest / 1ms));
        for (std::size_t j = 0; j < 10; ++j) {
            const auto t0 = Steady::now();
            EXPECT_EQ(ask(j, 10s), "") << f.what << ": request " << j << " after the load";
            EXPECT_LT(Steady::now() - t0, 1s) << f.what << ": request " << j << " after the load";
        }
    }
}

// Large calls at once, as a user may start them: previews of big images, feedback videos. They may
// take memory while they run, but not much more than a few of them need, and the program gives it
// back within seconds.
TEST_F(BridgeProcessTest, BurstsOfLargeCallsGiveTheirMemoryBack) {
    kyv::testing::FakeProxy proxy;  // the uploads end at the network, after all their local work
    const std::string pro = "taskdeck-pro/pro/service.ProService.";
    ASSERT_TRUE(program_->Call(pro + "SaveNetworkConfig", Json::array({{{"proxyEnabled", true}, {"proxyUrl", proxy.url()}}})));
    const fs::path image = home_ / "big.png";
    {
        std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + RandomBytes((8 << 20) - 8);
        std::ofstream(image, std::ios::binary) << bytes;
    }
    const std::string preview =
        Post(Host() + Secret() + Origin(), json::Write(Json{{"name", "taskdeck/app.App.PreviewFile"}, {"args", {image.string()}}}));
    const std::string upload = Post(
        Host() + Secret() + Origin(),
        json::Write(Json{{"name", pro + "UploadFeedbackAttachment"},
                         {"args", {{{"filename", "clip.mp4"}, {"contentType", "video/mp4"}, {"data", Base64Encode(RandomBytes(45 << 20))}}}}}));
    // Calls at once, each on its own connection; the answers the page would get.
    auto burst = [&](const std::string& request, int n) {
        std::vector<std::string> answers(static_cast<std::size_t>(n));
        std::vector<std::thread> ts;
        for (int i = 0; i < n; ++i)
            ts.emplace_back([&, i] {
                RawConn k(port_);
                if (k.Send(request)) answers[static_cast<std::size_t>(i)] = k.ReadAnswer(120s);
            });
        for (auto& t : ts) t.join();
        return answers;
    };
    // Everything a burst loads once (libraries, the transport, the first arena pages) is in.
    for (const auto& a : burst(preview, 1)) ASSERT_NE(a.find("\"url\":\"data:image/png;base64,"), std::string::npos);
    for (const auto& a : burst(upload, 1)) ASSERT_NE(a.find("FEEDBACK_ATTACHMENT_NETWORK"), std::string::npos) << a.substr(0, 300);
    std::this_thread::sleep_for(3s);
    const long idle = RssKiB();
    ASSERT_GT(idle, 0);
    // The peaks allow for every call's text and its parsed arguments at once, and for two previews
    // being made; a copy more of each file would pass them.
    struct Burst {
        std::string what;
        const std::string& request;
        int calls;
        std::string answer_part;
        long peak_mib;
    };
    for (const Burst& b : {Burst{"16 previews of an 8 MiB image", preview, 16, "\"url\":\"data:image/png;base64,", 320},
                           Burst{"4 uploads of a 45 MiB video", upload, 4, "FEEDBACK_ATTACHMENT_NETWORK", 1024}}) {
        ResetPeak();
        for (const auto& a : burst(b.request, b.calls)) EXPECT_NE(a.find(b.answer_part), std::string::npos) << b.what;
        const long peak = StatusKiB("VmHWM");
        long now = RssKiB();
        for (auto until = Steady::now() + 10s; now > idle * 6 / 5 && Steady::now() < until; now = RssKiB())
            std::this_thread::sleep_for(200ms);
        std::printf("%s: idle %ld KiB, peak %ld KiB, after %ld KiB\n", b.what.c_str(), idle, peak, now);
        EXPECT_LE(now, idle * 6 / 5) << b.what << ": idle " << idle << " KiB, " << now << " KiB 10 s after the burst";
        EXPECT_LT(peak - idle, b.peak_mib << 10) << b.what << ": idle " << idle << " KiB, peak " << peak << " KiB";
    }
}

TEST_F(BridgeProcessTest, AttachmentLinksOutOfTheFolderAreRefused) {
    fs::path dir = DataDir() / "attachments";
    fs::create_directories(dir);
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    std::ofstream(dir / "real.png", std::ios::binary) << png;
    ASSERT_TRUE(fs::exists(DataDir() / "todos.db"));
    fs::create_symlink(DataDir() / "todos.db", dir / "link.png");
    fs::create_hard_link(DataDir() / "todos.db", dir / "hard.png");
    struct Case {
        std::string name;
        int status;
        std::string body;
    };
    for (const Case& c : std::vector<Case>{{"real.png", 200, png}, {"link.png", 404, "404 page not found"},
                                           {"hard.png", 404, "404 page not found"}}) {
        RawConn k(port_);
        ASSERT_TRUE(k.Send(fmt::format("GET /attachments/{} HTTP/1.1\r\n{}{}\r\n", c.name, Host(), Secret())));
        std::string answer = k.ReadAnswer();
        EXPECT_EQ(StatusOf(answer), c.status) << c.name << "\n" << answer;
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << c.name;
    }
}

TEST_F(BridgeProcessTest, RepeatedSecurityHeadersAreRefused) {
    const std::string base = Host() + Secret() + Origin();
    struct Case {
        std::string what;
        std::string headers;
        int status;
    };
    std::vector<Case> cases = {
        {"each once", base + "Sec-Fetch-Site: same-origin\r\n", 200},
        {"Host twice", Host() + base, 403},
        {"Origin twice", base + Origin(), 403},
        {"a foreign second Origin", base + "Origin: http://evil.example\r\n", 403},
        {"Sec-Fetch-Site twice", base + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", 403},
        {"Sec-Fetch-Site twice, same value", base + "sec-fetch-site: none\r\nSEC-FETCH-SITE: none\r\n", 403},
        {"the secret twice", base + Secret(), 403},
        {"a second, other secret", base + platform::desktop::kSecretHeader + ": other\r\n", 403},
    };
    for (const auto& c : cases) {
        RawConn k(port_);
        ASSERT_TRUE(k.Send(Post(c.headers, R"({"name":"taskdeck/controller.Controller.GetTodos"})")));
        std::string answer = k.ReadAnswer();
        EXPECT_EQ(StatusOf(answer), c.status) << c.what << "\n" << answer;
        if (c.status == 403) {
            EXPECT_TRUE(k.ClosedWithin(10s)) << c.what;
        }
    }
}

}  // namespace
}  // namespace kyv::todo::app
