// Task creation throughput and the latency of a revision-checked patch, on a real database file.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "todo/controller/controller.h"
#include "todo/db/init.h"

using namespace kyv;
using namespace kyv::todo;
using Steady = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int tasks = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int patches = argc > 2 ? std::atoi(argv[2]) : 2000;
    auto home = bench::TempHome("kyv-bench-tm");

    auto db = db::InitializeDBAt(home.string(), "stable");
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().message.c_str());
        return 1;
    }
    controller::Controller c(*db);

    std::vector<model::TodoResponse> created;
    created.reserve(static_cast<std::size_t>(tasks));
    auto start = Steady::now();
    for (int i = 0; i < tasks; ++i) {
        auto r = c.tasks.AddTodo(fmt::format(R"({{"content":"task {}","priority":{},"plannedDate":"2025-03-{:02d}"}})", i,
                                       i % 3, 1 + i % 28));
        if (!r) {
            std::fprintf(stderr, "AddTodo: %s\n", r.error().message.c_str());
            return 1;
        }
        created.push_back(std::move(*r));
    }
    double create_s = std::chrono::duration<double>(Steady::now() - start).count();

    std::mt19937 rng(42);
    std::uniform_int_distribution<std::size_t> pick(0, created.size() - 1);
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(patches));
    for (int i = 0; i < patches; ++i) {
        auto& t = created[pick(rng)];
        auto t0 = Steady::now();
        auto r = c.tasks.PatchTodoIfCurrent(std::to_string(t.ID), fmt::format(R"({{"content":"edited {}","priority":1}})", i),
                                      t.UpdatedAt);
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        if (!r) {
            std::fprintf(stderr, "PatchTodoIfCurrent: %s\n", r.error().message.c_str());
            return 1;
        }
        t = std::move(*r);
    }
    auto pct = [&](double p) { return bench::Percentile(micros, p); };

    std::printf("tasks created:              %d in %.2f s\n", tasks, create_s);
    std::printf("tasks created per second:   %.0f\n", tasks / create_s);
    std::printf("PatchTodoIfCurrent (n=%d):  median %.1f us, p90 %.1f us, p99 %.1f us\n", patches, pct(0.5), pct(0.9),
                pct(0.99));
    (void)(*db)->Close();
    std::filesystem::remove_all(home);
    return 0;
}
