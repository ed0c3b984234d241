// Task images, the reminder engine and the daily brief at scale, each beside its limit measured in
// the same run, run by run in turn: the same bytes written with write(2) and fsync, the same SQL run
// bare, the same ledger writes, the same rows written as JSON by the sqlite3 shell.
//   bench_tm3 [tasks] [runs]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/crypto.h"
#include "common/json.h"
#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/db/todo_rows.h"
#include "todo/reminders/reminders.h"

extern char** environ;

using namespace kyv;
using namespace kyv::todo;

namespace {

// Runs `fn`; a failure ends the program.
void Must(const Status& st, const char* what) {
    if (!st) {
        std::fprintf(stderr, "%s: %s\n", what, st.error().message.c_str());
        std::exit(1);
    }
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

// The file behind the handle.
std::string FileOf(db::DB& database) {
    std::string file;
    Must(database.ReadTx([&](db::Tx& tx) {
        return tx.Query("SELECT file FROM pragma_database_list WHERE name = 'main'", {}, [&](const db::Row& r) {
            file = r.Text(0);
            return ok();
        });
    }), "database file");
    return file;
}

// The sqlite3 shell writing a query's rows as JSON to /dev/null; its exit status.
int Shell(const std::string& file, const std::string& sql) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"sqlite3", "-readonly", "-json", file, sql};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Prints the plan of a query; false when a step of it reads `todos` whole.
bool PrintPlan(db::DB& database, const db::Condition& q) {
    bool scan = false;
    Must(database.ReadTx([&](db::Tx& tx) {
        return tx.Query("EXPLAIN QUERY PLAN " + q.sql, q.args, [&](const db::Row& r) -> Status {
            std::string detail = r.Text(3);
            std::printf("      %s\n", detail.c_str());
            if (detail.starts_with("SCAN todos")) scan = true;
            return ok();
        });
    }), "plan");
    return !scan;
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
    Must(Seed(database, tasks, with_reminders, now), "seed");
    std::printf("%d tasks, %d of them with a reminder due; medians over %d runs, each figure and its limit in turn\n\n",
                tasks, with_reminders, runs);

    // ---- a later start: the database's opening and repairs, beside an empty database's ----
    auto empty_home = home / "empty";
    (void)db::InitializeDBAt(empty_home.string(), "stable");
    auto reopen = [](const std::filesystem::path& at) {
        auto again = db::InitializeDBAt(at.string(), "stable");
        Must(again ? (*again)->Close() : fail(again.error()), "reopen");
    };
    auto start = bench::Alternate(runs, [&] { reopen(home); }, [&] { reopen(empty_home); });
    bench::PrintPaired(fmt::format("opening the database again, {} tasks", tasks), start, "the same with no task");

    // ---- images ----
    auto dir = c.core.AttachmentsDir();
    if (!dir) return 1;
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{10} << 20}) {
        std::string bytes = Png(size);
        std::string payload = "data:image/png;base64," + Base64Encode(bytes);
        auto p = bench::Alternate(
            runs, [&] { Must(c.images.SaveTodoImage(payload) ? ok() : fail("save"), "SaveTodoImage"); },
            [&] { Must(PlainWrite(*dir, bytes), "plain write"); },
            [&] {
                // Each save lands in a folder as empty as the plain write's.
                for (const auto& e : std::filesystem::directory_iterator(*dir)) std::filesystem::remove(e.path());
            });
        bench::PrintPaired(fmt::format("SaveTodoImage {} MiB (goal 1.5)", size >> 20), p, "write+fsync of the bytes");
        // The floor under it: the payload must be decoded before its bytes can be written.
        auto floor = bench::Alternate(
            runs, [&] { Must(c.images.SaveTodoImage(payload) ? ok() : fail("save"), "SaveTodoImage"); },
            [&] {
                auto decoded = Base64Decode(std::string_view(payload).substr(payload.find(',') + 1));
                Must(decoded ? PlainWrite(*dir, *decoded) : fail("decode"), "decode and write");
            },
            [&] {
                for (const auto& e : std::filesystem::directory_iterator(*dir)) std::filesystem::remove(e.path());
            });
        bench::PrintPaired(fmt::format("SaveTodoImage {} MiB", size >> 20), floor,
                           "the same with the base64 decoding");
    }

    // ---- the reminder engine ----
    int sent = 0;
    reminders::Sender send = [&](const reminders::Notice& n) {
        sent += static_cast<int>(n.Tasks.size());
        return Status();
    };
    reminders::Engine engine(&database, send, nullptr);
    const db::Condition candidates = reminders::CandidateQuery({"1", {}}, true);
    std::printf("  plan of the candidate query:\n");
    bool indexed = PrintPlan(database, candidates);
    std::printf("      => %s\n", indexed ? "index only" : "FULL SCAN of todos");

    // A step that sends all of them, beside the same ledger rows written in two transactions and
    // the same notice sent.
    std::vector<std::string> keys;
    reminders::Notice notice;
    auto clear_ledger = [&] {
        Must(database.WriteTx([](db::Tx& tx) -> Status {
            KYV_TRY(tx.Exec("DELETE FROM task_reminder_deliveries"));
            return ok();
        }), "clear ledger");
    };
    clear_ledger();
    Must(engine.Step(now), "first step");
    if (sent != with_reminders) {
        std::fprintf(stderr, "first step sent %d\n", sent);
        return 1;
    }
    Must(database.ReadTx([&](db::Tx& tx) {
        return tx.Query("SELECT key FROM task_reminder_deliveries ORDER BY key", {}, [&](const db::Row& r) {
            keys.push_back(r.Text(0));
            return ok();
        });
    }), "keys");
    auto due = engine.Due(now);
    Must(due ? ok() : fail(due.error()), "due");
    notice.Tasks = *due;
    Time at = now.Add(std::chrono::hours(-1));
    // The step's own row writes, bare: the claims in one transaction, the send, the outcomes in another.
    auto bare_writes = [&] {
        Must(database.WriteTx([&](db::Tx& tx) -> Status {
            for (std::size_t i = 0; i < keys.size(); ++i)
                KYV_TRY(tx.Exec("INSERT INTO task_reminder_deliveries (key, uuid, at, state, attempts, retry_at, "
                                "updated_at) VALUES (?, ?, ?, 'dispatching', 1, ?, ?)",
                                {keys[i], notice.Tasks[i].UUID, at, Time(), now}));
            return ok();
        }), "claims");
        Must(send(notice), "send");
        Must(database.WriteTx([&](db::Tx& tx) -> Status {
            for (const auto& k : keys)
                KYV_TRY(tx.Exec("UPDATE task_reminder_deliveries SET state = ?, retry_at = ?, updated_at = ? "
                                "WHERE key = ?",
                                {"sent", Time(), now, k}));
            return ok();
        }), "outcomes");
    };
    auto sending = bench::Alternate(
        runs,
        [&] {
            int before = sent;
            Must(engine.Step(now), "sending step");
            if (sent - before != with_reminders) Must(fail("not all sent"), "sending step");
        },
        bare_writes, clear_ledger);
    bench::PrintPaired("engine step sending 1,000 (goal 2)", sending, "the same row writes, 2 tx, and the send");
    // The floor under it: a step must also find the due tasks and read the rows the notice carries.
    std::string full = fmt::format("SELECT {} FROM todos WHERE todos.id IN (SELECT value FROM json_each(?))",
                                   db::TodoColumns());
    Json ids = Json::array();
    for (const auto& t : notice.Tasks) ids.push_back(t.ID);
    std::string id_list = json::Write(ids);
    auto sending_floor = bench::Alternate(
        runs,
        [&] { Must(engine.Step(now), "sending step"); },
        [&] {
            Must(database.ReadTx([&](db::Tx& tx) -> Status {
                KYV_TRY(tx.Query(candidates.sql, candidates.args, [](const db::Row&) { return ok(); }));
                return tx.Query(full, {id_list}, [](const db::Row& r) -> Status {
                    auto t = db::ScanTodo(r);
                    return t ? ok() : fail(t.error());
                });
            }), "reads");
            bare_writes();
        },
        clear_ledger);
    bench::PrintPaired("engine step sending 1,000", sending_floor, "the same with its reads bare");

    // Every later step: all of them due and already sent.
    auto steady = bench::Alternate(
        runs, [&] { Must(engine.Step(now), "step"); },
        [&] {
            Must(database.ReadTx([&](db::Tx& tx) {
                return tx.Query(candidates.sql, candidates.args, [](const db::Row&) { return ok(); });
            }), "candidates");
        });
    bench::PrintPaired("engine step, 1,000 due and sent (goal 1.3)", steady, "its candidate query bare");

    // ---- the daily brief ----
    std::string day = now.Local().Date();
    std::string file = FileOf(database);
    std::string rows = fmt::format(
        "SELECT {} FROM todos WHERE todos.username = 'local' AND todos.deleted_at IS NULL AND (todos.archived_at IS "
        "NULL OR (todos.done_at IS NOT NULL AND todos.completion_time_unknown = false)) ORDER BY todos.uuid",
        db::TodoColumns());
    std::size_t answer = 0;
    auto brief_text = [&] {
        auto text = c.focus.GetDailyBriefContextText(day);
        Must(text ? ok() : fail(text.error()), "brief");
        answer = text->size();
    };
    auto shell = bench::Alternate(runs, brief_text, [&] {
        if (Shell(file, rows) != 0) Must(fail("the sqlite3 shell failed"), "shell");
    });
    bench::PrintPaired(fmt::format("GetDailyBriefContext as JSON, {} tasks (goal 1.5)", tasks), shell,
                       "the sqlite3 shell writing its rows as JSON");
    auto bare = bench::Alternate(runs, brief_text, [&] {
        Must(database.ReadTx([&](db::Tx& tx) { return tx.Query(rows, {}, [](const db::Row&) { return ok(); }); }),
             "select");
    });
    bench::PrintPaired(fmt::format("GetDailyBriefContext as JSON ({:.1f} MB)", static_cast<double>(answer) / 1e6), bare,
                       "its SELECT bare");

    (void)database.Close();
    std::filesystem::remove_all(home);
    return indexed ? 0 : 1;
}
