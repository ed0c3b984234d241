// Bridge figures over real HTTP on 127.0.0.1: calls per second and median latency for 1, 4 and 16
// clients beside a bare server of the same library answering the same bytes; a small Controller
// read; the time from starting kyv-todo to the first page it serves; and kyv-todo's memory after
// paging 100,000 tasks through its bridge.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <microhttpd.h>
#include <unistd.h>

#include "bench/stats.h"
#include "common/crypto.h"
#include "common/json.h"
#include "platform/desktop/bridge.h"
#include "platform/desktop/testing/raw_client.h"
#include "platform/process/process.h"

#include "todo/controller/controller.h"
#include "todo/controller/controller_bindings.h"
#include "todo/db/init.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace kyv;
using namespace kyv::todo;
using namespace kyv::platform;
using platform::desktop::testing::RawConn;
using platform::desktop::testing::StatusOf;

namespace {

// Result of one Drive: the rate counts the calls of all clients together, while the median is over
// single calls, in microseconds.
struct Load {
    double calls_per_second = 0;
    double median_us = 0;
};

// `clients` connections, each sending `request` and reading its answer in turn for `span`.
Load Drive(int port, const std::string& request, int clients, std::chrono::milliseconds span) {
    // Each thread appends only to its own inner vector and the outer one keeps its size while they
    // run, so no lock is needed. The vectors are read only after the joins.
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    std::atomic<bool> failed{false};
    std::vector<std::thread> ts;
    auto start = Steady::now();
    auto end = start + span;
    for (int c = 0; c < clients; ++c)
        ts.emplace_back([&, c] {
            // Connecting happens inside the measured wall time but outside the single latencies.
            RawConn k(port);
            // The deadline is checked only between calls, so a call begun just before it still
            // finishes and counts. One client's failure stops the others at their next check.
            while (!failed && Steady::now() < end) {
                auto t0 = Steady::now();
                if (!k.Send(request) || StatusOf(k.ReadAnswer()) != 200) {
                    failed = true;
                    return;
                }
                lat[static_cast<std::size_t>(c)].push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
            }
        });
    for (auto& t : ts) t.join();
    // Measured after the joins instead of using `span`, because the last calls may run past the
    // deadline.
    double secs = std::chrono::duration<double>(Steady::now() - start).count();
    // A failed call ends the whole program, so no rate is reported from a run that was cut short.
    if (failed) {
        std::puts("a call failed");
        std::exit(1);
    }
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    // Four clients with 5,000 calls each in 1.0 s give 20,000 calls/s, and the median is taken
    // over all 20,000 samples.
    return {static_cast<double>(all.size()) / secs, bench::Median(all)};
}

// The same library with nothing of the bridge: reads the request whole, answers fixed bytes.
class BareServer {
public:
    // The daemon is handed `this` and its threads may call Answer as soon as it starts, so `body_`
    // is filled first and the object must stay at its address until it is destroyed.
    BareServer(std::string body) : body_(std::move(body)) {
        daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &Answer, this,
                                   MHD_OPTION_THREAD_POOL_SIZE, 2u, MHD_OPTION_SOCK_ADDR, Loopback(), MHD_OPTION_END);
    }
    // Stopping the daemon ends its threads before the members are destroyed, so no answer can
    // still be reading `body_`.
    ~BareServer() {
        if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    }
    // Gives the port the system picked, or 0 when the daemon did not start; BenchCalls takes 0 as
    // failure.
    int port() const {
        const MHD_DaemonInfo* info = daemon_ != nullptr ? MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT) : nullptr;
        return info != nullptr ? info->port : 0;
    }

private:
    // The address is static because the daemon gets only a pointer to it. Its port stays zero,
    // which makes the system choose a free one, and the address limits the server to this machine.
    static const sockaddr* Loopback() {
        static sockaddr_in a = [] {
            sockaddr_in s{};
            s.sin_family = AF_INET;
            s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return s;
        }();
        return reinterpret_cast<const sockaddr*>(&a);
    }
    // libmicrohttpd calls this several times for one request: first with the headers, then with
    // pieces of the body, and last with an upload size of zero, when the answer is queued.
    static MHD_Result Answer(void* cls, MHD_Connection* c, const char*, const char*, const char*, const char*,
                             size_t* upload_size, void** req_cls) {
        // Only its address matters, as a non-null mark that the headers were seen. It is never
        // written, so all connections can share it.
        static int seen;
        if (*req_cls == nullptr) {
            *req_cls = &seen;
            return MHD_YES;
        }
        // Setting the size to zero reports the piece as consumed. The answer has to wait for the
        // call that brings no more data.
        if (*upload_size > 0) {
            *upload_size = 0;
            return MHD_YES;
        }
        auto* self = static_cast<BareServer*>(cls);
        // The response points into `body_` without copying it, which holds because `body_` never
        // changes and outlives the daemon.
        MHD_Response* r = MHD_create_response_from_buffer(self->body_.size(), self->body_.data(), MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(r, "Cache-Control", "no-store");
        MHD_add_response_header(r, "Content-Type", "application/json");
        MHD_add_response_header(r, "Cross-Origin-Resource-Policy", "same-origin");
        MHD_Result q = MHD_queue_response(c, 200, r);
        // Drops only this function's reference; the queued response is kept by the library until
        // it has been sent.
        MHD_destroy_response(r);
        return q;
    }
    std::string body_;
    MHD_Daemon* daemon_ = nullptr;
};

// The length is the body's size in bytes, so `{"a":1}` gives 7. No Connection header is sent, and
// HTTP/1.1 then keeps the connection open, which Drive needs to send its next call on it.
std::string CallRequest(int port, const std::string& secret, const std::string& body) {
    return fmt::format("POST /_kyv/call HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nOrigin: http://127.0.0.1:{0}\r\n"
                       "{4}: {1}\r\nContent-Type: application/json\r\nContent-Length: {2}\r\n\r\n{3}",
                       port, secret, body.size(), body, desktop::kSecretHeader);
}

void BenchCalls(desktop::Application& app) {
    desktop::Bridge bridge(app, {});
    if (!bridge.Start()) {
        std::puts("bridge did not start");
        return;
    }
    const std::string& secret = bridge.secret();
    // The bare server is sent these same bytes, with the bridge's port and secret in them, so both
    // servers receive requests of equal size.
    const std::string echo = CallRequest(bridge.port(), secret, R"({"name":"taskdeck/bench.Bench.Echo","args":["ping"]})");
    BareServer bare(R"({"result":"ping"})");
    if (bare.port() == 0) {
        std::puts("bare server did not start");
        return;
    }
    std::puts("Echo call, bridge beside a bare server of the same library (median of 3 runs of 1 s each):");
    // The two servers take turns within each run, so a change in the machine's load touches both.
    // Three client counts, three runs and two servers of one second each make about 18 seconds.
    for (int clients : {1, 4, 16}) {
        std::vector<double> b_rate, b_lat, m_rate, m_lat;
        for (int run = 0; run < 3; ++run) {
            Load m = Drive(bare.port(), echo, clients, std::chrono::milliseconds(1000));
            Load b = Drive(bridge.port(), echo, clients, std::chrono::milliseconds(1000));
            m_rate.push_back(m.calls_per_second), m_lat.push_back(m.median_us);
            b_rate.push_back(b.calls_per_second), b_lat.push_back(b.median_us);
        }
        // The ratio is bare over bridge, so higher is worse for the bridge: 13,000 against 10,000
        // calls/s gives 1.30x, just at the goal.
        double br = bench::Median(b_rate), mr = bench::Median(m_rate);
        std::printf("  %2d client%s: bridge %6.0f calls/s, median %6.1f us | bare %6.0f calls/s, median %6.1f us | "
                    "bare/bridge %.2fx (goal <= 1.30x)%s\n",
                    clients, clients == 1 ? " " : "s", br, bench::Median(b_lat), mr, bench::Median(m_lat), mr / br,
                    clients == 1 ? fmt::format("; goal > 5000 calls/s: {}", br > 5000 ? "met" : "missed").c_str() : "");
    }
    // Reads the 20 tasks that main adds before it calls BenchCalls.
    const std::string todos =
        CallRequest(bridge.port(), secret, R"({"name":"taskdeck/controller.Controller.GetTodos","args":[]})");
    Load t = Drive(bridge.port(), todos, 1, std::chrono::milliseconds(1000));
    std::printf("Controller.GetTodos (20 tasks), 1 client: %.0f calls/s, median %.1f us\n", t.calls_per_second, t.median_us);
}

// The home, configuration and runtime folders all lie under `home`, so each caller can discard a
// run by deleting one folder. BenchPagingMemory seeds `home / "cfg"`, which must stay the same
// path as XDG_CONFIG_HOME here.
process::Options ProgramOptions(const fs::path& home) {
    process::Options o;
    o.argv = {KYV_TODO_BIN};
    o.env = std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "cfg").string(),
                                     "XDG_RUNTIME_DIR=" + home.string(), "KYV_UI=headless", "KYV_UI_PORT=0"};
    return o;
}

// The port and secret of a started program's start URL; port 0 when it printed none.
std::pair<int, std::string> StartURL(process::Child& child) {
    // Reads one byte at a time so that nothing past the first line is taken from the pipe. It
    // blocks until the program prints a line or closes its output.
    std::string line;
    char c;
    while (read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    auto pos = line.find("127.0.0.1:");
    if (pos == std::string::npos) {
        std::printf("no start URL: %s\n", line.c_str());
        return {0, ""};
    }
    return {std::stoi(line.substr(pos + 10)), line.substr(line.find("token=") + 6)};
}

void BenchStartup() {
    std::vector<double> times;
    for (int run = 0; run < 10; ++run) {
        // A new folder for each run makes every start create its data from nothing.
        fs::path home = fs::temp_directory_path() / ("kyv-bench-" + RandomHex(8));
        fs::create_directories(home);
        auto t0 = Steady::now();
        auto child = process::Child::Spawn(ProgramOptions(home));
        if (!child) return;
        auto [port, token] = StartURL(**child);
        if (port == 0) return;
        httplib::Client cli("127.0.0.1", port);
        // Sends small writes at once, so that Nagle's algorithm adds no delay to the measured
        // time.
        cli.set_tcp_nodelay(true);
        auto page = cli.Get(("/?token=" + token).c_str());
        // Taken once the whole page has arrived, so the time covers the launch, the wait for the
        // start URL, the connection and the request.
        auto t1 = Steady::now();
        if (!page || page->status != 200) {
            std::puts("first page not served");
            return;
        }
        // Ten runs therefore give nine samples.
        if (run > 0) times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());  // first run warms caches
        // The program is stopped and waited for before its folder is removed, so it cannot write
        // there during the removal.
        kill((*child)->pid(), SIGTERM);
        (*child)->Wait();
        fs::remove_all(home);
    }
    std::printf("process start to first page served (fresh data folder, headless): median %.1f ms over %zu runs\n",
                bench::Median(times), times.size());
}

// Reads the resident size from a line such as `VmRSS:   46080 kB`; stol skips the spaces and stops
// before the unit. The result is -1 when the process or the line is not there.
long RssKiB(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void BenchPagingMemory() {
    constexpr int kTasks = 100000;
    fs::path home = fs::temp_directory_path() / ("kyv-bench-" + RandomHex(8));
    fs::create_directories(home / "cfg");
    {
        // The inner block releases this handle before the program is started on the same folder.
        auto db = db::InitializeDBAt((home / "cfg").string());
        if (!db) {
            std::printf("database: %s\n", db.error().message.c_str());
            return;
        }
        // One statement in one transaction makes all the rows. The recursive part counts from 0 to
        // the parameter minus 1, so 3 would give 0, 1 and 2. Creation times lie 60 seconds apart
        // and priorities cycle through 0, 1 and 2.
        auto seeded = (*db)->WriteTx([](db::Tx& tx) -> Status {
            auto n = tx.Exec(
                "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
                "INSERT INTO todos (content, uuid, username, created_at, updated_at, completion_time_unknown, "
                "parent_uuid, project_uuid, priority, subtask_order, focus_order, focus_date, due_date, planned_date, "
                "is_only_local) "
                "SELECT 'task ' || i || ' about topic ' || (i % 97), 'bench-' || i, 'local', "
                "strftime('%Y-%m-%d %H:%M:%S+08:00', 1700000000 + i * 60, 'unixepoch'), "
                "strftime('%Y-%m-%d %H:%M:%S+08:00', 1700000000 + i * 60, 'unixepoch'), false, '', '', i % 3, 0, 0, "
                "'', '', '', false FROM n",
                {kTasks});
            return n ? ok() : fail(n.error());
        });
        if (!seeded) {
            std::printf("seed: %s\n", seeded.error().message.c_str());
            return;
        }
    }
    auto child = process::Child::Spawn(ProgramOptions(home));
    if (!child) return;
    auto [port, token] = StartURL(**child);
    if (port == 0) return;
    RawConn k(port);
    // Fetches the page that starts at `cursor`, null meaning the first one. Any failure, whether
    // in sending, status, parsing or a missing result, comes back as nullopt.
    auto page = [&](const Json& cursor) -> std::optional<Json> {
        Json call{{"name", "taskdeck/controller.Controller.GetActiveTodoPage"}, {"args", Json::array({cursor})}};
        if (!k.Send(CallRequest(port, token, json::Write(call)))) return std::nullopt;
        std::string answer = k.ReadAnswer(std::chrono::seconds(30));
        // If the blank line is missing, npos + 4 wraps round to 3, and the min keeps the start
        // inside a shorter or empty answer, where substr would otherwise throw.
        auto body = json::Parse(answer.substr(std::min(answer.size(), answer.find("\r\n\r\n") + 4)));
        if (StatusOf(answer) != 200 || !body || !body->contains("result")) return std::nullopt;
        return (*body)["result"];
    };
    // One page is fetched and dropped first, so the idle figure is that of a program that has
    // already opened its data and served a call.
    if (!page(nullptr)) {
        std::puts("paging failed");
        return;
    }
    long idle = RssKiB((*child)->pid());
    std::size_t rows = 0;
    int pages = 0;
    auto t0 = Steady::now();
    // Starts again from the first page and hands each `next` back unchanged until it is null. Only
    // the row count is kept here.
    for (Json cursor = nullptr;;) {
        auto p = page(cursor);
        if (!p) {
            std::puts("paging failed");
            return;
        }
        rows += (*p)["rows"].size();
        ++pages;
        cursor = (*p)["next"];
        if (cursor.is_null()) break;
    }
    double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    // Must be read while the program still runs. It is the size at the end of paging, not the
    // peak.
    long after = RssKiB((*child)->pid());
    // Sizes go from KiB to MB by 1024, so 46,080 gives 45.0 MB and 0.75x of the goal.
    std::printf("kyv-todo paging %zu tasks through the bridge (%d pages in %.2f s): RSS %.1f MB after "
                "(goal < 60 MB, %.2fx of it), %.1f MB idle before\n",
                rows, pages, secs, after / 1024.0, after / 1024.0 / 60, idle / 1024.0);
    kill((*child)->pid(), SIGTERM);
    (*child)->Wait();
    fs::remove_all(home);
}

}  // namespace

int main() {
    // A peer that closes its end then makes a write fail instead of ending the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    desktop::Application app;
    fs::path dir = fs::temp_directory_path() / ("kyv-bench-db-" + RandomHex(8));
    auto db = db::InitializeDBAt(dir.string());
    if (!db) {
        std::printf("database: %s\n", db.error().message.c_str());
        return 1;
    }
    controller::Controller ctrl(*db);
    // The raw string pieces join into `{"content":"task 0"}` for the first task.
    for (int i = 0; i < 20; ++i) (void)ctrl.tasks.AddTodo(R"({"content":"task )" + std::to_string(i) + R"("})");
    if (!app.Bind(controller::ControllerService(ctrl))) return 1;
    // Hands back its first argument as it came, so the call with `ping` has the result that the
    // bare server sends as fixed text.
    auto echo = [](const desktop::Args& a) -> Result<Json> { return a.raw(0); };
    if (!app.Bind({"taskdeck/bench.Bench", {{"Echo", echo}}, nullptr})) return 1;
    BenchCalls(app);
    // The folder goes only after BenchCalls, the last user of the controller; the two benchmarks
    // below make their own folders.
    fs::remove_all(dir);
    BenchStartup();
    BenchPagingMemory();
    return 0;
}
