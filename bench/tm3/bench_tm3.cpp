// Task images, the reminder engine and the daily brief at scale, each beside the floor measured in
// the same run: the same bytes written with write(2) and fsync, the same SQL run bare.
//   bench_tm3 [tasks] [runs]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/crypto.h"
#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/db/todo_rows.h"
#include "todo/reminders/reminders.h"

using namespace kyv;
using namespace kyv::todo;

namespace {

double Ms(int runs, const std::function<Status()>& fn) {
    return 1000 * bench::MedianSeconds(runs, [&] {
        if (auto st = fn(); !st) {
            std::fprintf(stderr, "failed: %s\n", st.error().message.c_str());
            std::exit(1);
        }
    });
}

void Line(const char* what, double ms, const char* floor_what, double floor_ms) {
    std::printf("  %-44s %9.2f ms   %-34s %9.2f ms   ratio %6.2f\n", what, ms, floor_what, floor_ms,
                floor_ms > 0 ? ms / floor_ms : 0);
}

// A PNG head and `size` bytes in all.
std::string Png(std::size_t size) {
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    s.resize(size, 'x');
    return s;
}

// The floor of storing an image: the same bytes to a new file, synced.
Status PlainWrite(const std::filesystem::path& dir, const std::string& bytes) {
    std::string path = (dir / ("plain-" + RandomHex(8))).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail("open");
    bool good = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return good ? ok() : fail("write");
}

Status Seed(db::DB& database, int tasks, int with_reminders, const Time& now) {
    // Every (tasks / with_reminders)-th task carries a reminder an hour before `now`.
    std::string reminder = model::TaskReminder{"absolute", now.Add(std::chrono::hours(-1)), 0, "", ""}.ToText();
    int every = tasks / with_reminders;
    return database.WriteTx([&](db::Tx& tx) -> Status {
        KYV_TRY(tx.Exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
            "INSERT INTO todos (id, content, uuid, username, created_at, updated_at, completion_time_unknown, "
            "parent_uuid, project_uuid, done_at, priority, subtask_order, focus_order, focus_date, due_date, "
            "planned_date, is_only_local, reminder) "
            "SELECT i + 1, 'task ' || i, 'bench-' || i, 'local', "
            "strftime('%Y-%m-%d %H:%M:%S+00:00', 1700000000 + i * 60, 'unixepoch'), "
            "strftime('%Y-%m-%d %H:%M:%S+00:00', 1700000000 + i * 60, 'unixepoch'), false, '', '', "
            "CASE WHEN i % 5 = 1 AND i % ? <> 0 THEN strftime('%Y-%m-%d %H:%M:%S+00:00', 1700000000 + i * 60, "
            "'unixepoch') END, i % 3, 0, 0, '', '', '', false, CASE WHEN i % ? = 0 THEN ? END FROM n",
            {tasks, every, every, reminder}));
        KYV_TRY(tx.Exec("ANALYZE"));
        return ok();
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int tasks = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 11;
    const int with_reminders = 1000;
    auto home = bench::TempHome("kyv-bench-tm3");
    auto opened = db::InitializeDBAt(home.string(), "stable");
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
        return 1;
    }
    db::DB& database = **opened;
    FakeClock clock(*Time::ParseRFC3339("2025-03-01T10:00:00Z"));
    controller::Controller c(*opened, &clock);
    Time now = clock.Now();
    if (auto st = Seed(database, tasks, with_reminders, now); !st) {
        std::fprintf(stderr, "seed: %s\n", st.error().message.c_str());
        return 1;
    }
    std::printf("%d tasks, %d of them with a reminder due; medians over %d runs\n\n", tasks, with_reminders, runs);

    // ---- images ----
    auto dir = c.core.AttachmentsDir();
    if (!dir) return 1;
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{10} << 20}) {
        std::string bytes = Png(size);
        std::string payload = "data:image/png;base64," + Base64Encode(bytes);
        double save = Ms(runs, [&]() -> Status {
            auto name = c.images.SaveTodoImage(payload);
            KYV_TRY(name);
            std::filesystem::remove(std::filesystem::path(*dir) / *name);
            return ok();
        });
        double plain = Ms(runs, [&] { return PlainWrite(*dir, bytes); });
        Line(fmt::format("SaveTodoImage {} MiB (base64 payload)", size >> 20).c_str(), save,
             "write+fsync of the bytes", plain);
    }

    // ---- the engine: every due reminder already sent, as in every step after the first ----
    int sent = 0;
    reminders::Engine engine(&database, [&](const reminders::Notice& n) {
        sent += static_cast<int>(n.Tasks.size());
        return Status();
    }, nullptr);
    auto first = std::chrono::steady_clock::now();
    if (auto st = engine.Step(now); !st || sent != with_reminders) {
        std::fprintf(stderr, "first step sent %d: %s\n", sent, st ? "" : st.error().message.c_str());
        return 1;
    }
    double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
    double step = Ms(runs, [&] { return engine.Step(now); });
    double candidates = Ms(runs, [&] {
        return database.ReadTx([&](db::Tx& tx) {
            return tx.Query("SELECT " + db::TodoColumns() +
                                " FROM todos WHERE username = ? AND archived_at IS NULL AND done_at IS NULL AND "
                                "completion_time_unknown = false AND reminder IS NOT NULL AND deleted_at IS NULL "
                                "ORDER BY id",
                            {"local"}, [](const db::Row&) { return ok(); });
        });
    });
    Line("engine step, 1,000 due and sent (goal 20 ms)", step, "its candidate SELECT bare", candidates);
    std::printf("  %-44s %9.2f ms   (1,000 notified in one notice)\n", "engine step that sends them", first_ms);

    // ---- the daily brief ----
    double brief = Ms(runs, [&]() -> Status {
        auto ctx = c.focus.GetDailyBriefContext(now.Local().Date());
        KYV_TRY(ctx);
        return ok();
    });
    double all_rows = Ms(runs, [&] {
        return database.ReadTx([&](db::Tx& tx) {
            return tx.Query("SELECT " + db::TodoColumns() + " FROM todos WHERE username = ? AND deleted_at IS NULL "
                            "ORDER BY uuid",
                            {"local"}, [](const db::Row&) { return ok(); });
        });
    });
    Line(fmt::format("GetDailyBriefContext at {} tasks", tasks).c_str(), brief, "its SELECT bare", all_rows);

    (void)database.Close();
    std::filesystem::remove_all(home);
    return 0;
}
