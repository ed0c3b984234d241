/*
 * Runs each controller test on its own configuration folder and offers shortcuts for filling and
 * inspecting the database. SetUp redirects XDG_CONFIG_HOME to a numbered case folder before asking
 * for the configuration path, so the database opens there. Add goes through the controller, while
 * Seed and SeedProject insert rows with plain SQL and can therefore set up states directly, such
 * as a null creation time or an archived row.
 */
#include "todo/controller/testing/fixture.h"

#include "platform/paths/paths.h"

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace kyv::todo::controller::testing {

const std::string& TestHome() {
    // The lambda runs once, on the first call, and the process id keeps test programs running at
    // the same time in separate folders.
    static const std::string home = [] {
        auto p = std::filesystem::temp_directory_path() / ("kyv-controller-home-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p / "config");
        ::setenv("HOME", p.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (p / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (p / "cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (p / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (p / "run").c_str(), 1);
        return p.string();
    }();
    return home;
}

namespace {
// Set before main so the daily logger never sees the real home; removed at exit.
struct HomeGuard {
    HomeGuard() { (void)TestHome(); }
    ~HomeGuard() {
        std::error_code ec;
        std::filesystem::remove_all(TestHome(), ec);
    }
} g_home_guard;
int g_counter = 0;
}  // namespace

// As the application's start-up does: the database of the configuration folder and a Controller
// over it, nothing else; only the clock is a fake one.
void ControllerTest::SetUp() {
    dir_ = std::filesystem::path(TestHome()) / ("case-" + std::to_string(g_counter++));
    // The counter restarts at 0 in each process, so a folder left by a killed run with the same
    // process id could otherwise be picked up again.
    std::filesystem::remove_all(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    auto config = platform::paths::UserConfigDir();
    ASSERT_TRUE(config) << config.error().message;
    auto db = db::InitializeDBAt(*config);
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
    clock_ = std::make_unique<FakeClock>(*Time::ParseRFC3339("2025-03-01T09:05:07.5+08:00"));
    c_ = std::make_unique<Controller>(db_, clock_.get());
}

void ControllerTest::TearDown() {
    // The controller holds the database and the clock, so it goes first.
    c_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
    std::filesystem::remove_all(dir_);
}

void ControllerTest::Sql(std::string_view sql, const db::Values& args) {
    auto st = db_->WriteTx([&](db::Tx& tx) -> Status {
        auto n = tx.Exec(sql, args);
        KYV_TRY(n);
        return ok();
    });
    ASSERT_TRUE(st) << st.error().message;
}

std::string ControllerTest::One(std::string_view sql, const db::Values& args) {
    std::string out = "<none>";
    auto st = db_->ReadTx([&](db::Tx& tx) {
        return tx.QueryRow(sql, args, [&](const db::Row& r) -> Status {
            out = r.IsNull(0) ? "NULL" : r.Text(0);
            return ok();
        });
    });
    if (!st && !db::IsNotFound(st.error())) ADD_FAILURE() << st.error().message;
    return out;
}

model::TodoResponse ControllerTest::Add(std::string_view draft) {
    auto r = c_->tasks.AddTodo(draft);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : model::TodoResponse{};
}

int64_t ControllerTest::Seed(const SeedRow& row) {
    static int seq = 0;
    std::string created = row.created;
    // Rows without a given time are one second apart in seeding order: the first gets 1740000001,
    // which is 2025-02-20 05:20:01 at +08:00. The sequence runs on across the cases of a process,
    // so tests can rely on the order but not on exact times.
    if (created.empty()) created = Time::Unix(1740000000 + ++seq, 0, 8 * 3600).DBText();
    // The text "NULL" asks for a null creation time, as an empty one already means a generated
    // time.
    db::Value created_v = created == "NULL" ? db::Value(nullptr) : db::Value(created);
    db::Value parent_id = nullptr;
    std::string parent_uuid;
    if (!row.parent.empty()) {
        parent_uuid = "u-" + row.parent;
        parent_id = static_cast<int64_t>(std::stoll(One("SELECT id FROM todos WHERE uuid = ?", {parent_uuid})));
    }
    // Shared by updated_at, done_at and archived_at, so freshly seeded rows all have the same
    // Token.
    std::string stamp = "2025-02-20 08:00:00+08:00";
    Sql("INSERT INTO todos (content, uuid, username, created_at, updated_at, completion_time_unknown, parent_uuid, "
        "parent_id, project_uuid, done_at, archived_at, priority, subtask_order, focus_order, focus_date, due_date, "
        "planned_date, is_only_local) VALUES (?, ?, 'local', ?, ?, false, ?, ?, ?, ?, ?, ?, 0, 0, '', '', '', false)",
        {row.content, "u-" + row.content, created_v, stamp, parent_uuid, parent_id, row.project,
         row.done ? db::Value(stamp) : db::Value(nullptr), row.archived ? db::Value(stamp) : db::Value(nullptr),
         row.priority ? db::Value(*row.priority) : db::Value(nullptr)});
    return std::stoll(One("SELECT id FROM todos WHERE uuid = ?", {"u-" + row.content}));
}

// The row must exist with a readable updated_at. Read the token again after a write that changes
// that column.
std::string ControllerTest::Token(int64_t id) {
    return Time::ParseDB(One("SELECT updated_at FROM todos WHERE id = ?", {id}))->RFC3339Nano();
}

// The uuid doubles as the project's name and is returned so it can go straight into a SeedRow's
// project.
std::string ControllerTest::SeedProject(std::string_view uuid, bool archived) {
    Sql("INSERT INTO projects (created_at, updated_at, uuid, name, goal, sort_order, archived_at, pending) VALUES "
        "('2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00', ?, ?, '', 1, ?, false)",
        {std::string(uuid), std::string(uuid), archived ? db::Value("2025-01-02 00:00:00+00:00") : db::Value(nullptr)});
    return std::string(uuid);
}

}  // namespace kyv::todo::controller::testing
