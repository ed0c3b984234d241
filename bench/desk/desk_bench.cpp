// Bridge figures: calls per second and median latency of a small Controller read over real HTTP
// on 127.0.0.1, and the time from starting kyv-todo to the first page it serves.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <unistd.h>

#include "bench/stats.h"
#include "common/crypto.h"
#include "platform/desktop/bridge.h"
#include "platform/process/process.h"

#include "todo/controller/controller.h"
#include "todo/controller/controller_bindings.h"
#include "todo/db/init.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace kyv;
using namespace kyv::todo;
using namespace kyv::platform;

namespace {

struct Target {
    std::string call_body;
    std::string what;
};

void BenchCalls(desktop::Application& app, const Target& t) {
    desktop::Bridge bridge(app, {});
    if (!bridge.Start()) {
        std::puts("bridge did not start");
        return;
    }
    httplib::Headers h = {{"Cookie", desktop::SessionCookieName(bridge.port()) + "=" + bridge.secret()}, {"Origin", bridge.origin()}};
    // One client in sequence: latency.
    httplib::Client cli("127.0.0.1", bridge.port());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);
    std::vector<double> lat;
    for (int i = 0; i < 2000; ++i) {
        auto t0 = Steady::now();
        auto r = cli.Post("/_kyv/call", h, t.call_body, "application/json");
        auto t1 = Steady::now();
        if (!r || r->status != 200 || r->body.find("\"result\"") == std::string::npos) {
            std::printf("call failed: %s\n", r ? r->body.c_str() : "no answer");
            return;
        }
        if (i >= 100) lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::printf("%s, 1 client: median %.1f us, p90 %.1f us, %.0f calls/s\n", t.what.c_str(), bench::Median(lat),
                bench::Percentile(lat, 0.9), 1e6 / bench::Median(lat));
    // Four clients at once: throughput.
    for (int clients : {4}) {
        const int per = 1500;
        auto t0 = Steady::now();
        std::vector<std::thread> ts;
        for (int c = 0; c < clients; ++c)
            ts.emplace_back([&] {
                httplib::Client k("127.0.0.1", bridge.port());
                k.set_keep_alive(true);
                k.set_tcp_nodelay(true);
                for (int i = 0; i < per; ++i) k.Post("/_kyv/call", h, t.call_body, "application/json");
            });
        for (auto& th : ts) th.join();
        double secs = std::chrono::duration<double>(Steady::now() - t0).count();
        std::printf("%s, %d clients: %.0f calls/s\n", t.what.c_str(), clients, clients * per / secs);
    }
}

void BenchStartup() {
    std::vector<double> times;
    for (int run = 0; run < 10; ++run) {
        fs::path home = fs::temp_directory_path() / ("kyv-bench-" + RandomHex(8));
        fs::create_directories(home);
        process::Options o;
        o.argv = {KYV_TODO_BIN};
        o.env = std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "cfg").string(),
                                         "XDG_RUNTIME_DIR=" + home.string(), "KYV_UI=headless", "KYV_UI_PORT=0"};
        auto t0 = Steady::now();
        auto child = process::Child::Spawn(o);
        if (!child) return;
        std::string line;
        char c;
        while (read((*child)->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
        auto pos = line.find("127.0.0.1:");
        if (pos == std::string::npos) {
            std::printf("no start URL: %s\n", line.c_str());
            return;
        }
        int port = std::stoi(line.substr(pos + 10));
        std::string token = line.substr(line.find("token=") + 6);
        httplib::Client cli("127.0.0.1", port);
        cli.set_tcp_nodelay(true);
        auto r = cli.Get(("/?token=" + token).c_str());
        auto page = cli.Get("/", {{"Cookie", desktop::SessionCookieName(port) + "=" + token}});
        auto t1 = Steady::now();
        if (!r || r->status != 303 || !page || page->status != 200) {
            std::puts("first page not served");
            return;
        }
        if (run > 0) times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());  // first run warms caches
        kill((*child)->pid(), SIGTERM);
        (*child)->Wait();
        fs::remove_all(home);
    }
    std::printf("process start to first page served (fresh data folder, headless): median %.1f ms over %zu runs\n",
                bench::Median(times), times.size());
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    desktop::Application app;
    fs::path dir = fs::temp_directory_path() / ("kyv-bench-db-" + RandomHex(8));
    auto db = db::InitializeDBAt(dir.string());
    if (!db) {
        std::printf("database: %s\n", db.error().message.c_str());
        return 1;
    }
    controller::Controller ctrl(*db);
    for (int i = 0; i < 20; ++i) (void)ctrl.tasks.AddTodo(R"({"content":"task )" + std::to_string(i) + R"("})");
    if (!app.Bind(controller::ControllerService(ctrl))) return 1;
    BenchCalls(app, {R"({"name":"taskdeck/controller.Controller.GetTodos","args":[]})", "Controller.GetTodos (20 tasks)"});
    fs::remove_all(dir);
    BenchStartup();
    return 0;
}
