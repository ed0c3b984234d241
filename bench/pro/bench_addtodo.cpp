// AddTodo with the extension started and an account signed in, on a database of 100,000 tasks,
// beside a bare INSERT and COMMIT of the same row on the same file: what the task write costs on
// top of SQLite's own (the owner row, the reads around the insert), and that it no longer waits on
// the credential store. The two are timed in turns, so drift of the machine hits both alike.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/clock.h"
#include "platform/desktop/application.h"
#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/db/todo_rows.h"
#include "todo/pro/account/testing/memory.h"
#include "todo/pro/pro.h"

using namespace kyv;
using namespace kyv::todo;
using Steady = std::chrono::steady_clock;

namespace {

constexpr double kGoal = 1.3;

model::Zido Row(int i, const Time& now) {
    model::Zido z;
    z.Content = fmt::format("task {}", i);
    z.UUID = fmt::format("bench-{:08d}", i);
    z.Username = "local";
    z.Priority = i % 3;
    z.CreatedAt = z.UpdatedAt = now;
    return z;
}

}  // namespace

int main(int argc, char** argv) {
    const int existing = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int writes = argc > 2 ? std::atoi(argv[2]) : 1000;
    auto home = bench::TempHome("kyv-bench-addtodo");
    auto db = db::InitializeDBAt(home.string(), "stable");
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().message.c_str());
        return 1;
    }
    platform::desktop::Application app;
    controller::Controller tasks(*db);

    // Signed in: a session and its cached profile as a previous run left them.
    pro::account::testing::MemSecrets secrets;
    pro::Options opts;
    opts.secrets = secrets.Ops();
    pro::proExt ext({app, tasks, *db, SystemClock::instance()}, opts);
    Time now = SystemClock::instance().Now();
    pro::account::session s{"at", now.Add(std::chrono::hours(1)), "rt", "dev-1", "ann@example.com"};
    secrets.Set(ext.accounts().sessionEntry(), json::Write(s.ToJson()));
    pro::store::Store st(*db);
    pro::account::cachedProfile profile{now, pro::account::Profile{"u-1", "ann@example.com", "Ann", "", ""}, "dev-1"};
    if (!st.AutoMigrate() || !st.settings.SetSetting(ext.accounts().profileKey(), json::Write(profile.ToJson())) ||
        !ext.Startup() || ext.accounts().Current().scope.empty()) {
        std::fprintf(stderr, "the extension did not start signed in\n");
        return 1;
    }

    // The existing tasks, owned by the account through the same hook.
    auto seeded = (*db)->WriteTx([&](db::Tx& tx) -> Status {
        for (int i = 0; i < existing; ++i) KYV_TRY(tx.Insert("todos", db::TodoInsertRow(Row(i, now))));
        return ok();
    });
    if (!seeded) {
        std::fprintf(stderr, "seed: %s\n", seeded.error().message.c_str());
        return 1;
    }

    // The bare write: the row AddTodo writes, as one INSERT in its own transaction, no hook.
    auto columns = db::TodoInsertRow(Row(0, now));
    std::string names, marks;
    for (const auto& [name, v] : columns) {
        names += (names.empty() ? "" : ", ") + name;
        marks += marks.empty() ? "?" : ", ?";
    }
    const std::string bare_sql = fmt::format("INSERT INTO todos ({}) VALUES ({})", names, marks);

    std::vector<double> add_us, bare_us;
    for (int i = 0; i < writes; ++i) {
        auto t0 = Steady::now();
        auto added = tasks.tasks.AddTodo(fmt::format(R"({{"content":"task {}","priority":{}}})", existing + i, i % 3));
        add_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        if (!added) {
            std::fprintf(stderr, "AddTodo: %s\n", added.error().message.c_str());
            return 1;
        }
        db::Values args;
        for (auto& [name, v] : db::TodoInsertRow(Row(existing + writes + i, SystemClock::instance().Now())))
            args.push_back(std::move(v));
        t0 = Steady::now();
        auto bare = (*db)->WriteTx([&](db::Tx& tx) -> Status {
            KYV_TRY(tx.Exec(bare_sql, args));
            return ok();
        });
        bare_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        if (!bare) {
            std::fprintf(stderr, "INSERT: %s\n", bare.error().message.c_str());
            return 1;
        }
    }
    double add = bench::Median(add_us), limit = bench::Median(bare_us);
    std::printf("tasks in the database:           %d (signed in)\n", existing);
    std::printf("AddTodo (n=%d):                median %.1f us, p90 %.1f us\n", writes, add, bench::Percentile(add_us, 0.9));
    std::printf("bare INSERT + COMMIT (n=%d):   median %.1f us, p90 %.1f us\n", writes, limit,
                bench::Percentile(bare_us, 0.9));
    std::printf("ratio:                           %.2fx (goal within %.1fx)\n", add / limit, kGoal);
    (void)(*db)->Close();
    std::filesystem::remove_all(home);
    return 0;
}
