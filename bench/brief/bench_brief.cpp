// The assistant's task features, each beside its limit measured in the same run:
//  - LoadDailyBrief as the page calls it, on a database of 100,000 tasks, beside a bare SELECT of
//    the same rows (goal within 3x);
//  - planning a 10,000-task project's analysis batches beside serialising its snapshot once (goal
//    within 2x).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/clock.h"
#include "platform/desktop/application.h"
#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/db/todo_rows.h"
#include "todo/pro/account/testing/memory.h"
#include "todo/pro/analysis/analysis.h"
#include "todo/pro/pro.h"

using namespace kyv;
using namespace kyv::todo;

namespace {

// Each row follows from its index alone, so every run seeds the same table. Priorities cycle
// through 0, 1 and 2. Every seventh row has the focus date and every fifth the due date, so row 35
// has both and row 36 neither. With 100,000 rows, 14,286 are focused, 20,000 are due, and 31,428
// carry at least one of the two dates.
model::Zido Row(int i, const Time& now, const std::string& day) {
    model::Zido z;
    z.Content = fmt::format("task {} of the bench, with a title of ordinary length", i);
    z.UUID = fmt::format("bench-{:08d}", i);
    z.Username = "local";
    z.Priority = i % 3;
    if (i % 7 == 0) z.FocusDate = day;
    if (i % 5 == 0) z.DueDate = day;
    z.CreatedAt = z.UpdatedAt = now;
    return z;
}

}  // namespace

int main(int argc, char** argv) {
    const int existing = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int project_tasks = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 7;
    auto home = bench::TempHome("kyv-bench-brief");
    auto db = db::InitializeDBAt(home.string(), "stable");
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().message.c_str());
        return 1;
    }
    platform::desktop::Application app;
    controller::Controller tasks(*db);
    pro::account::testing::MemSecrets secrets;
    pro::Options opts;
    opts.secrets = secrets.Ops();
    pro::proExt ext({app, tasks, *db, SystemClock::instance()}, opts);
    if (!ext.Startup()) {
        std::fprintf(stderr, "the extension did not start\n");
        return 1;
    }
    auto services = ext.Services();
    // The service has to be bound before Find can look its method up by name. The result is
    // checked twice below, for the method itself and for its text form, because the timed call
    // goes through text_fn.
    if (!app.Bind(std::move(services[0]))) return 1;
    const auto* load = app.Find("taskdeck-pro/pro/service.ProService.LoadDailyBrief");
    if (!load || !load->text_fn) {
        std::fprintf(stderr, "LoadDailyBrief is not bound as text\n");
        return 1;
    }

    const Time now = SystemClock::instance().Now();
    // The same local date goes into the seeded rows and into the call's argument, so the brief is
    // asked for the day that the focus and due dates name.
    const std::string day = now.Local().Date();
    // One transaction holds all the inserts, so seeding does not pay for a commit per row. The
    // first failing insert ends the loop through KYV_TRY and its error reaches the check below.
    auto seeded = (*db)->WriteTx([&](db::Tx& tx) -> Status {
        for (int i = 0; i < existing; ++i) KYV_TRY(tx.Insert("todos", db::TodoInsertRow(Row(i, now, day))));
        return ok();
    });
    if (!seeded) {
        std::fprintf(stderr, "seed: %s\n", seeded.error().message.c_str());
        return 1;
    }

    const Json args = Json::array({day});
    std::size_t answer = 0, rows = 0;
    auto brief = bench::Alternate(
        runs,
        [&] {
            auto r = load->text_fn(platform::desktop::Args(args));
            // A failed call leaves 0 here, which the check after the timing turns into exit code
            // 1.
            answer = r ? r->size() : 0;
        },
        [&] {
            // The count starts again on each run; otherwise seven runs over 100,000 rows would
            // report 700,000.
            rows = 0;
            (void)(*db)->Read<int>([&](db::Tx& tx) -> Result<int> {
                // The callback only counts, so this side pays for fetching the rows and builds
                // nothing from them.
                KYV_TRY(tx.Query("SELECT * FROM todos WHERE deleted_at IS NULL AND archived_at IS NULL", {},
                                 [&](const db::Row&) -> Status {
                                     ++rows;
                                     return ok();
                                 }));
                return 0;
            });
        });
    if (answer == 0) {
        std::fprintf(stderr, "LoadDailyBrief failed\n");
        return 1;
    }
    std::printf("tasks in the database: %d (answer %zu bytes, %zu rows selected bare)\n", existing, answer, rows);
    bench::PrintPaired("LoadDailyBrief, as the page calls it", brief, "bare SELECT of the rows");
    std::printf("  goal: within 3x\n");

    // A project of many tasks, in memory.
    controller::ProjectSnapshot snap;
    snap.Project.UUID = "p-bench";
    snap.Project.Name = "Bench project";
    snap.Project.Goal = "measure the planning";
    for (int i = 0; i < project_tasks; ++i) {
        model::TodoResponse t;
        t.ID = static_cast<uint64_t>(i + 1);
        t.UUID = fmt::format("bench-{:08d}", i);
        // The characters <, > and & make the Html escaping of the serialising side do real work on
        // each title.
        t.Content = fmt::format("step {} of the project <with> a title & some text", i);
        t.ProjectUUID = snap.Project.UUID;
        t.CreatedAt = "2026-12-16 09:00:00";
        t.UpdatedAt = "2026-12-16T09:00:00Z";
        snap.Tasks.push_back(std::move(t));
    }
    std::size_t batches = 0, bytes = 0;
    auto plan = bench::Alternate(
        runs,
        [&] {
            // Only the number of batches is kept, and a failed plan shows as 0 batches in the
            // printed line.
            auto b = pro::analysis::planProjectAnalysis(snap);
            batches = b ? b->size() : 0;
        },
        [&] { bytes = json::Write(snap.ToJson(), {.escaping = json::Escaping::Html}).size(); });
    std::printf("project tasks: %d (%zu batches, snapshot %zu bytes)\n", project_tasks, batches, bytes);
    bench::PrintPaired("planning the analysis batches", plan, "serialising the snapshot once");
    std::printf("  goal: within 2x\n");

    (void)(*db)->Close();
    // The database is closed first, so its files are no longer in use when the directory goes.
    std::filesystem::remove_all(home);
    return 0;
}
