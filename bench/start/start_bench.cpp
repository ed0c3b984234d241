// kyv-todo started headless on a data folder of 100,000 tasks, from the start of the process to its
// first page served, beside `kyv-todo --build-info` (the same program loaded and ended at once),
// run by run in turn. The first start on the data is left out of the figure: it may build what
// later starts read. Then the same on an empty data folder each run (the database made anew),
// again beside `--build-info` in turn.
//   bench_start [tasks] [runs]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "bench/start/headless.h"
#include "bench/stats.h"
#include "common/crypto.h"
#include "todo/db/init.h"

namespace fs = std::filesystem;
using namespace kyv;
using namespace kyv::todo;
using Steady = std::chrono::steady_clock;

namespace {

using bench::Die;
using bench::ProgramOptions;
using bench::Stop;

// Tasks of every everyday shape: open and done, nested, in projects, with reminders and dates.
void Seed(const fs::path& home, int tasks) {
    auto db = db::InitializeDBAt((home / "cfg").string());
    if (!db) Die("database: " + db.error().message);
    auto seeded = (*db)->WriteTx([&](db::Tx& tx) -> Status {
        auto n = tx.Exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
            "INSERT INTO todos (content, uuid, username, created_at, updated_at, done_at, completion_time_unknown, "
            "parent_id, parent_uuid, project_uuid, priority, subtask_order, focus_order, focus_date, due_date, "
            "planned_date, reminder, is_only_local) "
            "SELECT 'task ' || i || ' about topic ' || (i % 97), 'bench-' || i, 'local', "
            "strftime('%Y-%m-%d %H:%M:%S+08:00', 1700000000 + i * 60, 'unixepoch'), "
            "strftime('%Y-%m-%d %H:%M:%S+08:00', 1700000000 + i * 60, 'unixepoch'), "
            "CASE WHEN i % 3 = 0 THEN strftime('%Y-%m-%d %H:%M:%S+08:00', 1700000000 + i * 90, 'unixepoch') END, "
            "false, CASE WHEN i % 10 = 1 THEN i END, CASE WHEN i % 10 = 1 THEN 'bench-' || (i - 1) ELSE '' END, "
            "'project-' || (i % 50), i % 3, 0, 0, '', CASE WHEN i % 7 = 0 THEN '2030-01-01' ELSE '' END, '', "
            "CASE WHEN i % 11 = 0 THEN '{\"kind\":\"absolute\",\"at\":\"2030-01-01T00:00:00Z\"}' END, false FROM n",
            {tasks});
        return n ? ok() : fail(n.error());
    });
    if (!seeded) Die("seed: " + seeded.error().message);
    (void)(*db)->Close();
}

std::unique_ptr<platform::process::Child> StartToFirstPage(const fs::path& home) {
    return bench::StartToFirstPage(home).child;
}

// The same program loaded, answering --build-info and ended.
void BuildInfo(const fs::path& home) {
    auto o = ProgramOptions(home, {"--build-info"});
    auto child = platform::process::Child::Spawn(o);
    if (!child) Die("spawn: " + child.error().message);
    char buf[4096];
    while (::read((*child)->stdout_fd(), buf, sizeof buf) > 0) {
    }
    if ((*child)->Wait() != 0) Die("--build-info failed");
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const int tasks = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
    fs::path home = fs::temp_directory_path() / ("kyv-bench-start-" + RandomHex(8));
    fs::create_directories(home / "cfg");
    Seed(home, tasks);
    std::unique_ptr<platform::process::Child> running;
    auto first = Steady::now();
    running = StartToFirstPage(home);
    double first_ms = std::chrono::duration<double, std::milli>(Steady::now() - first).count();
    Stop(running);
    // The clock stops at the page. The quit that follows is timed on its own, before the next
    // run starts, so no run overlaps another.
    std::vector<double> quits;
    auto quit = [&] {
        if (!running) return;
        auto t0 = Steady::now();
        Stop(running);
        quits.push_back(std::chrono::duration<double>(Steady::now() - t0).count());
    };
    auto p = bench::Alternate(runs, [&] { running = StartToFirstPage(home); }, [&] { BuildInfo(home); }, quit);
    quit();
    std::printf("kyv-todo headless, %d tasks (first start on them %.0f ms, left out), median of %d runs:\n", tasks,
                first_ms, runs);
    bench::PrintPaired("start to first page served", p, "limit: kyv-todo --build-info");
    std::printf("  goal: ratio 1.2\n");
    double quit_median = bench::Median(quits);
    bench::PrintPaired("quit after it (SIGTERM to exit)", {quit_median, p.limit, p.limit > 0 ? quit_median / p.limit : 0},
                       "limit: kyv-todo --build-info");

    // A new empty folder for every run, made before the clock starts.
    int fresh_runs = 0;
    fs::path fresh;
    auto fresh_start = [&] {
        fresh = home / ("empty-" + std::to_string(fresh_runs++));
        fs::create_directories(fresh / "cfg");
        running = StartToFirstPage(fresh);
    };
    auto empty = bench::Alternate(runs, fresh_start, [&] { BuildInfo(home); }, quit);
    quit();
    std::printf("kyv-todo headless, empty data folder (the database made at start), median of %d runs:\n", runs);
    bench::PrintPaired("start to first page served", empty, "limit: kyv-todo --build-info");
    std::printf("  goal: ratio 1.2\n");
    fs::remove_all(home);
    return 0;
}
