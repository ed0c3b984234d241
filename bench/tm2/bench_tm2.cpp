// Task lists, moves and archive at scale: 100,000 tasks across 50 projects (with subtasks,
// completed and archived rows) on a real database file, first without planner statistics and then
// after ANALYZE. Prints medians beside the plainest read of the same rows, the query plans and the
// VM steps per row; exits 1 on a full scan, a Bloom filter or too many steps.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/error.h"
#include "common/json.h"
#include "todo/controller/controller.h"
#include "todo/controller/rows.h"
#include "todo/db/init.h"

using namespace kyv;
using namespace kyv::todo;
using Steady = std::chrono::steady_clock;

namespace {

// Runs `fn` `runs` times and answers the median in milliseconds; a failure ends the program.
double Measure(int runs, const std::function<Status()>& fn) {
    return 1000 * bench::MedianSeconds(runs, [&] {
        if (auto st = fn(); !st) {
            std::fprintf(stderr, "failed: %s\n", st.error().message.c_str());
            std::exit(1);
        }
    });
}

// Prints the plan of one query and whether any step scans `todos` whole.
bool PrintPlan(db::DB& database, std::string_view name, const db::Condition& q) {
    bool full_scan = false;
    std::printf("\n-- plan: %.*s\n", static_cast<int>(name.size()), name.data());
    auto st = database.ReadTx([&](db::Tx& tx) {
        return tx.Query("EXPLAIN QUERY PLAN " + q.sql, q.args, [&](const db::Row& r) -> Status {
            std::string detail = r.Text(3);
            std::printf("   %s\n", detail.c_str());
            // A step that walks a copy of `todos` (under any of the queries' aliases) without an index.
            for (std::string_view alias : {"todos", "par", "ch", "p", "c", "t"})
                if (detail == fmt::format("SCAN {}", alias)) full_scan = true;
            // A Bloom filter is built by reading its whole table, on every run of the query.
            if (detail.find("BLOOM FILTER") != std::string::npos) full_scan = true;
            return ok();
        });
    });
    if (!st) std::printf("   plan failed: %s\n", st.error().message.c_str());
    std::printf("   => %s\n", full_scan ? "FULL SCAN of todos or Bloom filter" : "index use only");
    return !full_scan;
}

Status Seed(db::DB& database, int tasks, int projects) {
    return database.WriteTx([&](db::Tx& tx) -> Status {
        for (int p = 0; p < projects; ++p) {
            auto n = tx.Exec(
                "INSERT INTO projects (created_at, updated_at, uuid, name, goal, sort_order, pending) VALUES "
                "('2025-01-01 00:00:00+08:00', '2025-01-01 00:00:00+08:00', ?, ?, '', ?, false)",
                {fmt::format("project-{}", p), fmt::format("Project {}", p), p + 1});
            if (!n) return fail(n.error());
        }
        // Groups of ten rows: a parent (i % 10 == 0) with three subtasks, six top-level tasks.
        // 40% of the rows are done; a quarter of the done top-level rows are archived.
        auto n = tx.Exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
            "INSERT INTO todos (id, content, uuid, username, created_at, updated_at, completion_time_unknown, "
            "parent_uuid, parent_id, project_uuid, done_at, archived_at, priority, subtask_order, focus_order, "
            "focus_date, due_date, planned_date, is_only_local) "
            "SELECT i + 1, 'task ' || i || ' about topic ' || (i % 97), 'bench-' || i, 'local', "
            "strftime('%Y-%m-%d %H:%M:%S+08:00', 1700000000 + i * 60, 'unixepoch'), "
            "strftime('%Y-%m-%d %H:%M:%S+08:00', 1700000000 + i * 60, 'unixepoch'), false, "
            "CASE WHEN i % 10 BETWEEN 1 AND 3 THEN 'bench-' || (i - i % 10) ELSE '' END, "
            "CASE WHEN i % 10 BETWEEN 1 AND 3 THEN i - i % 10 + 1 END, "
            "'project-' || ((i / 10) % ?), "
            "CASE WHEN i % 5 IN (1, 4) THEN strftime('%Y-%m-%d %H:%M:%S+08:00', 1700000000 + i * 60 + 30, "
            "'unixepoch') END, "
            "CASE WHEN i % 20 = 4 THEN strftime('%Y-%m-%d %H:%M:%S+08:00', 1700000000 + i * 60 + 40, 'unixepoch') END, "
            "i % 3, i % 10, 0, '', '', '', false FROM n",
            {tasks, projects});
        if (!n) return fail(n.error());
        return ok();
    });
}

// The most VM steps a list page may take per row it returns, whatever the plan: the pages read
// each row and a few index entries around it, never a whole table.
constexpr double kMaxStepsPerRow = 200;

// Times the list pages on the database as it stands, each beside the same rows read the plainest
// way in the same run, and checks their plans and VM steps.
void Lists(db::DB& database, controller::Controller& c, int runs,
                                                  const char* phase, bool& good) {
    namespace rows = controller::rows;
    std::printf("\n== %s ==\n", phase);
    // Every cursor of the active list, to time a page from its middle.
    std::vector<std::optional<controller::ActiveTodoCursor>> cursors{std::nullopt};
    std::size_t active_rows = 0;
    for (;;) {
        auto page = c.pages.GetActiveTodoPage(cursors.back());
        if (!page) {
            std::fprintf(stderr, "active page: %s\n", page.error().message.c_str());
            std::exit(1);
        }
        active_rows += page->Rows.size();
        if (!page->Next) break;
        cursors.push_back(page->Next);
    }
    auto middle = cursors[cursors.size() / 2];
    std::printf("active list: %zu rows in %zu pages\n", active_rows, cursors.size());

    auto as_status = [](const auto& r) -> Status {
        if (!r) return fail(r.error());
        return ok();
    };
    // VM steps per returned row of one call.
    auto steps = [&](const char* name, std::size_t rows_out, const std::function<void()>& fn) {
        int64_t before = database.VmSteps();
        fn();
        double per_row = static_cast<double>(database.VmSteps() - before) / static_cast<double>(std::max<std::size_t>(rows_out, 1));
        std::printf("  %-40s %8.0f VM steps per row%s\n", name, per_row, per_row > kMaxStepsPerRow ? "  TOO MANY" : "");
        if (per_row > kMaxStepsPerRow) good = false;
    };
    (void)c.pages.GetActiveTodoPage(std::nullopt);  // untimed: the first call after the walk warms the caches
    double first_ms = Measure(runs, [&] { return as_status(c.pages.GetActiveTodoPage(std::nullopt)); });
    double first_json_ms = Measure(runs, [&]() -> Status {
        auto p = c.pages.GetActiveTodoPage(std::nullopt);
        if (!p) return fail(p.error());
        if (p->ToJsonText().empty()) return fail("empty page");  // the text the bridge sends
        return ok();
    });
    double middle_ms = Measure(runs, [&] { return as_status(c.pages.GetActiveTodoPage(middle)); });
    // The limit: the same rows by a plain keyset read of the same columns, on the same handle.
    std::string plain = fmt::format("SELECT {} FROM todos WHERE todos.username = ? AND todos.archived_at IS NULL AND "
                                    "todos.deleted_at IS NULL ORDER BY todos.created_at, todos.id LIMIT ?",
                                    rows::TodoColumns());
    double plain_ms = Measure(runs, [&] {
        return database.ReadTx([&](db::Tx& tx) {
            return tx.Query(plain, {"local", controller::kActivePageSize + 1}, [](const db::Row& r) -> Status {
                for (int i = 0; i < rows::TodoColumnCount(); ++i) (void)r.Text(i);
                return ok();
            });
        });
    });
    controller::TodoListScope search{.Project = std::nullopt, .Search = "Topic 42", .Priority = std::nullopt,
                                     .Flat = false};
    std::size_t completed_total = 0, completed_rows = 0;
    auto completed_page = [&] {
        auto p = c.pages.GetCompletedTodoPage({search, 0, 0});
        if (!p) {
            std::fprintf(stderr, "completed page: %s\n", p.error().message.c_str());
            std::exit(1);
        }
        completed_total = static_cast<std::size_t>(p->Total);
        completed_rows = p->Rows.size() + p->Related.size();
    };
    // The limit: one scan of the same done rows with the same search, counting the matches, as the
    // page read them before the content index.
    db::Condition scan = rows::And({rows::scopedTodos(search, false), rows::filterTodos(search),
                                    {rows::DoneSql("todos"), {}}});
    scan.sql = fmt::format("SELECT COUNT(*) FROM {} WHERE {}", rows::kListSource, scan.sql);
    auto completed = bench::Alternate(runs, completed_page, [&] {
        (void)database.ReadTx([&](db::Tx& tx) { return tx.QueryRow(scan.sql, scan.args, [](const db::Row&) { return ok(); }); });
    });
    controller::TodoListScope project_scope{.Project = "project-7", .Search = "", .Priority = std::nullopt,
                                            .Flat = false};
    double completed_project_ms = Measure(runs, [&] { return as_status(c.pages.GetCompletedTodoPage({project_scope, 40, 0})); });
    double archive_page_ms = Measure(runs, [&] { return as_status(c.pages.GetArchivedTodoPage({{}, 100, 0})); });

    std::printf("medians over %d runs:\n", runs);
    std::printf("  first active page (256 rows):            %8.2f ms   plain keyset read %6.2f ms   ratio %5.2f\n",
                first_ms, plain_ms, first_ms / plain_ms);
    std::printf("  first active page with its JSON:         %8.2f ms   plain keyset read %6.2f ms   ratio %5.2f\n",
                first_json_ms, plain_ms, first_json_ms / plain_ms);
    std::printf("  middle active page (%zu of %zu):          %8.2f ms\n", cursors.size() / 2 + 1, cursors.size(),
                middle_ms);
    bench::PrintPaired(fmt::format("completed page, search \"Topic 42\" ({}; goal 10 ms)", completed_total), completed,
                       "one scan of the done rows with the search");
    std::printf("  completed page, one project, offset 40:  %8.2f ms\n", completed_project_ms);
    std::printf("  archive page, offset 100:                %8.2f ms\n", archive_page_ms);

    steps("first active page", controller::kActivePageSize, [&] { (void)c.pages.GetActiveTodoPage(std::nullopt); });
    steps("middle active page", controller::kActivePageSize, [&] { (void)c.pages.GetActiveTodoPage(middle); });
    // A search reads at most the done rows once, so the completed page is held to the steps of one
    // such scan.
    int64_t scan0 = database.VmSteps();
    (void)database.ReadTx([&](db::Tx& tx) { return tx.QueryRow(scan.sql, scan.args, [](const db::Row&) { return ok(); }); });
    int64_t page0 = database.VmSteps();
    (void)c.pages.GetCompletedTodoPage({search, 0, 0});
    double scan_steps = static_cast<double>(page0 - scan0), page_steps = static_cast<double>(database.VmSteps() - page0);
    bool one_pass = page_steps <= 1.5 * scan_steps + kMaxStepsPerRow * static_cast<double>(completed_rows);
    std::printf("  %-40s %8.0f VM steps, one scan %0.f, ratio %.2f%s\n", "completed page with search", page_steps,
                scan_steps, page_steps / scan_steps, one_pass ? "" : "  MORE THAN ONE PASS");
    good &= one_pass;

    good &= PrintPlan(database, "first active page", rows::ActivePageQuery(std::nullopt));
    good &= PrintPlan(database, "middle active page", rows::ActivePageQuery(middle));
    good &= PrintPlan(database, "completed list pass with a search too short for the content index",
                      rows::CompletedPass({.Project = std::nullopt, .Search = "42", .Priority = std::nullopt, .Flat = false}));
    good &= PrintPlan(database, "completed list pass with search, through the content index",
                      rows::CompletedSearchPass(search, *rows::SearchMatch(search)));
    good &= PrintPlan(database, "archive page", rows::ArchivePageSelect({}, 100));
}

}  // namespace

int main(int argc, char** argv) {
    const int tasks = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 11;
    auto home = bench::TempHome("kyv-bench-tm2");
    auto opened = db::InitializeDBAt(home.string(), "stable");
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
        return 1;
    }
    db::DB& database = **opened;
    controller::Controller c(*opened);

    auto t0 = Steady::now();
    if (auto st = Seed(database, tasks, 50); !st) {
        std::fprintf(stderr, "seed: %s\n", st.error().message.c_str());
        return 1;
    }
    double seed_s = std::chrono::duration<double>(Steady::now() - t0).count();
    std::printf("seeded %d tasks across 50 projects in %.2f s (one transaction)\n", tasks, seed_s);

    bool good = true;
    Lists(database, c, runs, "without statistics", good);
    (void)database.WriteTx([](db::Tx& tx) -> Status {
        if (auto n = tx.Exec("ANALYZE"); !n) return fail(n.error());
        return ok();
    });
    Lists(database, c, runs, "with statistics (after ANALYZE)", good);

    // Moves of 1,000 open top-level tasks, back and forth between two projects.
    // The ids and revision tokens of the first 1,000 top-level, unarchived rows of one state.
    auto pick = [&](bool done) {
        std::vector<std::pair<uint64_t, std::string>> out;
        (void)database.ReadTx([&](db::Tx& tx) {
            return tx.Query(fmt::format("SELECT id, updated_at FROM todos WHERE parent_uuid = '' AND archived_at IS NULL "
                                        "AND done_at IS {} NULL AND id % 10 > 3 ORDER BY id LIMIT 1000",
                                        done ? "NOT" : ""),
                            {}, [&](const db::Row& r) -> Status {
                                out.emplace_back(static_cast<uint64_t>(r.Int(0)),
                                                 Time::ParseDB(r.Text(1))->RFC3339Nano());
                                return ok();
                            });
        });
        return out;
    };
    auto batch = pick(false);
    int flip = 0;
    double move_ms = Measure(runs, [&]() -> Status {
        Json items = Json::array();
        for (const auto& [id, rev] : batch) items.push_back(Json{{"id", id}, {"updatedAt", rev}});
        auto r = c.moves.MoveTodos(json::Write(Json{{"items", items}, {"projectUuid", fmt::format("project-{}", flip++ % 2)}}));
        if (!r) return fail(r.error());
        for (std::size_t i = 0; i < batch.size(); ++i) batch[i].second = r->Tasks[i].UpdatedAt;
        return ok();
    });

    // Archives of 1,000 done top-level tasks; each run restores them before the next.
    auto done = pick(true);
    std::vector<double> archive_ms;
    for (int i = 0; i < runs; ++i) {
        Json items = Json::array();
        for (const auto& [id, rev] : done) items.push_back(Json{{"id", id}, {"updatedAt", rev}});
        std::string req = json::Write(Json{{"items", items}});
        auto a0 = Steady::now();
        auto r = c.archive.ArchiveTodos(req);
        archive_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - a0).count());
        if (!r || r->IDs.size() != done.size()) {
            std::fprintf(stderr, "archive: %s\n", r ? "wrong count" : r.error().message.c_str());
            return 1;
        }
        std::vector<uint64_t> ids;
        for (const auto& d : done) ids.push_back(d.first);
        auto restored = c.archive.RestoreArchivedTodos(ids);
        if (!restored) {
            std::fprintf(stderr, "restore: %s\n", restored.error().message.c_str());
            return 1;
        }
        (void)database.ReadTx([&](db::Tx& tx) -> Status {
            for (auto& d : done)
                (void)tx.QueryRow("SELECT updated_at FROM todos WHERE id = ?", {static_cast<int64_t>(d.first)},
                                  [&](const db::Row& row) -> Status {
                                      d.second = Time::ParseDB(row.Text(0))->RFC3339Nano();
                                      return ok();
                                  });
            return ok();
        });
    }

    std::printf("\nmedians over %d runs (with statistics):\n", runs);
    std::printf("  move of %zu tasks:                      %8.2f ms\n", batch.size(), move_ms);
    std::printf("  archive of %zu tasks:                   %8.2f ms\n", done.size(), bench::Median(archive_ms));

    db::Condition graph{"SELECT id, uuid, parent_uuid FROM todos INDEXED BY idx_todos_user_created WHERE username = ? "
                        "AND deleted_at IS NULL ORDER BY username, archived_at, created_at, id",
                        {"local"}};
    good &= PrintPlan(database, "task graph of moves and archive (every live row of the user)", graph);
    db::Condition write{"UPDATE todos SET archived_at = ?, updated_at = ? WHERE id IN (?, ?)", {"x", "y", 1, 2}};
    good &= PrintPlan(database, "archive chunk write", write);
    std::printf("\nlist queries: %s\n", good ? "index use only, VM steps within bounds" : "FAILED the plan check");

    (void)database.Close();
    std::filesystem::remove_all(home);
    return good ? 0 : 1;
}
