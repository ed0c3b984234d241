// Two computers of one user as the real programs (the sandbox build, each in its own keyring
// session, signed in against the local fake account and sync services): 10,000 tasks made on A
// reach B. Each figure beside a limit measured in the same run:
//   the span of A's pushes at the service   (goal under 5 s)  vs  the engine's own push of the same
//   the span of B's pulls at the service    (goal under 5 s)  vs  the engine's own pull of the same
//                                                                 tasks (bench_sync_flow, run now)
//   the idle loop's processor time per minute, A and B, at 10,000 synced tasks
//                                            (within 1.2x)    vs  twenty whole capture passes alone
//                                                                 (each reading and comparing every task)
//   bench_sync_programs [tasks] [idle seconds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "bench/stats.h"
#include "bench/sync/tasks.h"
#include "testing/fake_service.h"
#include "testing/fake_sync.h"
#include "todo/db/init.h"
#include "todo/pro/sync/testing/programs.h"

using namespace kyv;
namespace fs = std::filesystem;
using kyv::todo::pro::sync::testing::Computer;
using kyv::todo::pro::sync::testing::kPro;
using kyv::todo::pro::sync::testing::kTasks;
using kyv::testing::FakeSync;
using Steady = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

void Must(const Status& st, const char* what) {
    if (!st) Die(std::string(what) + ": " + st.error().message);
}

Json Call(Computer& c, const std::string& name, Json args = Json::array()) {
    auto r = c.Call(name, std::move(args));
    if (!r) Die(name + ": " + r.error().message);
    return *r;
}

template <class F>
void Until(F&& done, std::chrono::seconds limit, const char* what) {
    for (auto end = Steady::now() + limit; !done(); std::this_thread::sleep_for(std::chrono::milliseconds(500)))
        if (Steady::now() > end) Die(std::string("timed out: ") + what);
}

// Tasks as the task manager stores them, unowned: the first account that syncs claims them.
void SeedTasks(const fs::path& home, int n) {
    auto db = todo::db::InitializeDBAt((home / "config").string(), "stable");
    if (!db) Die("database: " + db.error().message);
    Must(bench::WriteTasks(**db, n), "tasks");
    (void)(*db)->Close();
}

// From the first request of `token` on `path` to the end of the last, in seconds, over the
// exchanges that began before `before`.
double Span(FakeSync& sync, const std::string& path, const std::string& token, Steady::time_point before) {
    std::optional<Steady::time_point> first, last;
    for (const auto& e : sync.Exchanges()) {
        if (e.path != FakeSync::kBase + path || e.token != token || e.begun > before) continue;
        if (!first || e.begun < *first) first = e.begun;
        if (!last || e.ended > *last) last = e.ended;
    }
    return first ? std::chrono::duration<double>(*last - *first).count() : 0;
}

// The program's own process below its keyring session: the one running `bin` in the session
// the wrapper leads.
pid_t ProgramPid(pid_t session, const std::string& bin) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec) != fs::canonical(bin) || ec) continue;
        if (::getsid(std::stoi(name)) == session) return std::stoi(name);
    }
    return -1;
}

// The processor time (user and system) the process used so far, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The engine's own figures from bench_sync_flow over as many tasks: its line's first number.
double EngineFigure(const std::string& output, const std::string& line) {
    auto at = output.find(line);
    if (at == std::string::npos) Die("bench_sync_flow printed no \"" + line + "\":\n" + output);
    return std::stod(output.substr(at + line.size()));
}

// A figure beside its limit; `goal` an absolute bound (0: the ratio's bound of 1.2).
void Line(const std::string& what, double ours, const std::string& limit_what, double limit, double goal,
          const char* unit) {
    const double ratio = limit > 0 ? ours / limit : 0;
    const bool missed = goal > 0 ? ours > goal : ratio > 1.2;
    std::printf("%-44s %9.3f %s   %-28s %9.3f %s   ratio %5.2f   (goal: %s)%s\n", what.c_str(), ours, unit,
                limit_what.c_str(), limit, unit, ratio,
                goal > 0 ? fmt::format("under {:.0f} {}", goal, unit).c_str() : "ratio within 1.2", missed ? "  MISSED" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const int tasks = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    ::setenv("KYV_TODO_SANDBOX_BIN", KYV_TODO_SANDBOX_BIN, 0);
    ::setenv("KYV_KEYRING_SESSION", KYV_KEYRING_SESSION, 0);
    const std::string bin = std::getenv("KYV_TODO_SANDBOX_BIN");
    auto root = bench::TempHome("kyv-bench-sync-programs");

    // The engine's own sync of as many tasks, on this machine now.
    std::string engine;
    {
        FILE* p = ::popen(fmt::format("'{}' {}", BENCH_SYNC_FLOW, tasks).c_str(), "r");
        if (!p) Die("bench_sync_flow did not start");
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) engine.append(buf, n);
        if (::pclose(p) != 0) Die("bench_sync_flow failed:\n" + engine);
    }
    const double engine_push = EngineFigure(engine, "A: push (s)");
    const double engine_pull = EngineFigure(engine, "B: pull (s)");
    const double engine_capture_ms = EngineFigure(engine, "A: whole capture pass (ms)");

    kyv::testing::FakeService svc;
    FakeSync sync(svc);
    kyv::todo::pro::sync::testing::SignInService sign_in(svc, sync);
    Computer a(root / "a", root / "a-keyring"), b(root / "b", root / "b-keyring");
    sign_in.Watch(a.home);
    sign_in.Watch(b.home);
    SeedTasks(a.home, tasks);

    // A signs in, turns sync on and pushes its tasks by itself.
    Must(a.Start(svc.url()), "start A");
    Must(a.SignIn(), "sign in A");
    const std::string a_token = "at-1", b_token = "at-2";
    Call(a, kPro + "CompleteSyncEnable");
    Until([&] { return static_cast<int>(sync.Records("u-1").size()) >= tasks; }, std::chrono::seconds(300), "A's push");
    Until([&] { return Call(a, kPro + "SyncSettingsState")["pendingOps"] == 0; }, std::chrono::seconds(60), "A's queue");
    const double push = Span(sync, "/conditional-push", a_token, Steady::now());

    // B signs in afterwards, fetches the key and pulls them all.
    Must(b.Start(svc.url()), "start B");
    Must(b.SignIn(), "sign in B");
    // Watched at the service, so that listing B's tasks does not slow its pulls: their pages came
    // and B has been quiet for a while; then B shows every task.
    auto pulled = [&] {
        std::size_t pages = 0;
        Steady::time_point last{};
        for (const auto& e : sync.Exchanges())
            if (e.path == FakeSync::kBase + "/pull" && e.token == b_token) {
                ++pages;
                last = std::max(last, e.ended);
            }
        return static_cast<int>(pages) * 500 >= tasks && Steady::now() - last > std::chrono::milliseconds(1500) &&
               static_cast<int>(Call(b, kTasks + "GetTodos").size()) >= tasks;
    };
    Until(pulled, std::chrono::seconds(300), "B's pull");
    const double pull = Span(sync, "/pull", b_token, Steady::now());

    std::printf("%d tasks from program A to program B through the fake service\n", tasks);
    Line("A: span of its pushes at the service (s)", push, "engine's push, same tasks", engine_push, 5, "s");
    Line("B: span of its pulls at the service (s)", pull, "engine's pull, same tasks", engine_pull, 5, "s");

    // Idle: both synced, nothing changes. The loop's processor time over the window, per minute.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const pid_t pa = ProgramPid(a.program->pid(), bin), pb = ProgramPid(b.program->pid(), bin);
    if (pa < 0 || pb < 0) Die("the programs' processes were not found");
    const std::size_t pushes_before = sync.Exchanges().size();
    const double a0 = CpuSeconds(pa), b0 = CpuSeconds(pb);
    const auto t0 = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double minutes = std::chrono::duration<double>(Steady::now() - t0).count() / 60;
    const double a_cpu = (CpuSeconds(pa) - a0) / minutes * 1000, b_cpu = (CpuSeconds(pb) - b0) / minutes * 1000;
    int idle_pushes = 0;
    auto seen = sync.Exchanges();
    for (std::size_t i = pushes_before; i < seen.size(); ++i) idle_pushes += seen[i].path == FakeSync::kBase + "/conditional-push";
    const double twenty = 20 * engine_capture_ms;
    Line("A: idle loop, processor time per minute (ms)", a_cpu, "twenty whole capture passes", twenty, 0, "ms");
    Line("B: idle loop, processor time per minute (ms)", b_cpu, "twenty whole capture passes", twenty, 0, "ms");
    if (idle_pushes) std::printf("idle programs pushed %d times\n", idle_pushes);

    a.Stop();
    b.Stop();
    fs::remove_all(root);
    return idle_pushes ? 1 : 0;
}
