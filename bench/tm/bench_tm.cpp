// Task creation and the revision-checked patch on a real database file, each beside its limit
// measured in the same run, in turn: the same row inserted in a transaction of its own, the same
// columns updated under the same revision condition in a transaction of its own.
//   bench_tm [tasks] [patches]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/clock.h"
#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/db/todo_rows.h"

using namespace kyv;
using namespace kyv::todo;
using Steady = std::chrono::steady_clock;

namespace {

// Ends the whole run at the first failure, so that no median includes a step that did not do its
// work. std::exit does not return to main, whose closing steps are then skipped.
void Must(const Status& st, const char* what) {
    if (!st) {
        std::fprintf(stderr, "%s: %s\n", what, st.error().message.c_str());
        std::exit(1);
    }
}

double Micros(Steady::time_point t0) { return std::chrono::duration<double, std::micro>(Steady::now() - t0).count(); }

}  // namespace

// Both sides work on the same open database, so they share its file and settings. The first phase
// fills created and bare with equally many rows, and the second picks its rows from them. The
// ratios are only printed: a slow result does not change the exit code.
int main(int argc, char** argv) {
    const int tasks = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int patches = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int chunk = 500;  // tasks created one way, then the other
    auto home = bench::TempHome("kyv-bench-tm");
    auto db = db::InitializeDBAt(home.string(), "stable");
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().message.c_str());
        return 1;
    }
    controller::Controller c(*db);

    // ---- creation: AddTodo beside the same row inserted bare, chunk by chunk ----
    std::vector<model::TodoResponse> created;
    // Reserved up front because the push_back calls below fall inside the timed spans, where a
    // reallocation would count as task time.
    created.reserve(static_cast<std::size_t>(tasks));
    std::vector<int64_t> bare;  // the rows made the bare way, which the bare updates change
    bare.reserve(static_cast<std::size_t>(tasks));
    std::vector<double> add_us, insert_us, ratios;
    int made = 0;
    while (made < tasks) {
        // The last chunk may be shorter: 1,200 tasks run as 500, 500 and 200. The times are
        // therefore divided by n, not by chunk.
        int n = std::min(chunk, tasks - made);
        auto t0 = Steady::now();
        for (int i = made; i < made + n; ++i) {
            // The doubled braces are literal ones to fmt. Task 29 gets priority 2 and the date
            // 2025-03-02; days stay within 1 to 28.
            auto r = c.tasks.AddTodo(fmt::format(R"({{"content":"task {}","priority":{},"plannedDate":"2025-03-{:02d}"}})",
                                                 i, i % 3, 1 + i % 28));
            Must(r ? ok() : fail(r.error()), "AddTodo");
            created.push_back(std::move(*r));
        }
        add_us.push_back(Micros(t0) / n);
        t0 = Steady::now();
        for (int i = made; i < made + n; ++i) {
            // Content, priority and date follow the same formulas as the AddTodo loop for the same
            // i, so both sides store matching values.
            model::Zido z;
            z.Content = fmt::format("task {}", i);
            z.Priority = i % 3;
            z.PlannedDate = fmt::format("2025-03-{:02d}", 1 + i % 28);
            z.UUID = fmt::format("bare-{}", i);
            z.Username = "local";
            z.CreatedAt = z.UpdatedAt = SystemClock::instance().Now();
            // One Write per row, so each insert pays for its own commit.
            auto id = (*db)->Write<int64_t>([&](db::Tx& tx) { return tx.Insert("todos", db::TodoInsertRow(z)); });
            Must(id ? ok() : fail(id.error()), "insert");
            bare.push_back(*id);
        }
        insert_us.push_back(Micros(t0) / n);
        // Each ratio pairs neighbouring chunks, made while the table had nearly the same size. The
        // median of these is printed, not the ratio of the medians: 10/5, 12/4 and 20/10 give 2,
        // while the medians 12 and 5 would give 2.4.
        ratios.push_back(add_us.back() / insert_us.back());
        made += n;
    }
    std::printf("%d tasks made by AddTodo and %d the bare way, %d at a time in turn\n", tasks, tasks, chunk);
    std::printf("  %-44s %9.1f us   %-40s %9.1f us   ratio %5.2f\n", "AddTodo per task (median of the chunks)",
                bench::Median(add_us), "the same row inserted in its own tx", bench::Median(insert_us),
                bench::Median(ratios));

    // ---- the revision-checked patch beside the same update bare, one after the other ----
    std::mt19937 rng(42);
    // The bounds are inclusive, hence the minus one. The range also fits bare, which has as many
    // rows, and needs at least one task.
    std::uniform_int_distribution<std::size_t> pick(0, created.size() - 1);
    std::vector<double> patch_us, update_us;
    std::vector<double> pair_ratios;
    for (int i = 0; i < patches; ++i) {
        // A reference, because the patched task is written back into created below.
        auto& t = created[pick(rng)];
        auto t0 = Steady::now();
        auto r = c.tasks.PatchTodoIfCurrent(std::to_string(t.ID),
                                            fmt::format(R"({{"content":"edited {}","priority":1}})", i), t.UpdatedAt);
        patch_us.push_back(Micros(t0));
        Must(r ? ok() : fail(r.error()), "PatchTodoIfCurrent");
        // The same task can be picked again, and its next patch must carry the revision this one
        // produced.
        t = std::move(*r);

        int64_t u = bare[pick(rng)];
        std::string stored;
        // The revision is read before the clock starts, as the patch also has its own at hand in
        // memory. It is kept as the stored text, so that the comparison in the UPDATE sees the
        // same value.
        Must((*db)->ReadTx([&](db::Tx& tx) {
            return tx.QueryRow("SELECT updated_at FROM todos WHERE id = ?", {u},
                               [&](const db::Row& row) {
                                   stored = row.Text(0);
                                   return ok();
                               });
        }), "read revision");
        t0 = Steady::now();
        Must((*db)->WriteTx([&](db::Tx& tx) -> Status {
            auto n = tx.Exec("UPDATE todos SET content = ?, priority = ?, updated_at = ? WHERE id = ? AND updated_at = ?",
                             {fmt::format("bare {}", i), 1, SystemClock::instance().Now(), u, stored});
            KYV_TRY(n);
            // A revision that no longer matches is no SQL error: the UPDATE just changes 0 rows,
            // so the count has to be checked.
            return *n == 1 ? ok() : fail("changed");
        }), "update");
        update_us.push_back(Micros(t0));
        // One ratio per pair, taken back to back, so a slow spell of the machine tends to weigh on
        // both sides.
        pair_ratios.push_back(patch_us.back() / update_us.back());
    }
    std::printf("  %-44s %9.1f us   %-40s %9.1f us   ratio %5.2f\n",
                fmt::format("PatchTodoIfCurrent (n={})", patches).c_str(), bench::Median(patch_us),
                "the same update in its own tx", bench::Median(update_us), bench::Median(pair_ratios));
    // The tail is shown for the patch alone; a median would hide a few slow commits.
    std::printf("  %-44s %9.1f us p90, %.1f us p99\n", "PatchTodoIfCurrent", bench::Percentile(patch_us, 0.9),
                bench::Percentile(patch_us, 0.99));
    (void)(*db)->Close();
    // Removed after Close, once the database is done with its files.
    std::filesystem::remove_all(home);
    return 0;
}
