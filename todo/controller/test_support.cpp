/*
 * Gives controller tests a private home folder per process and a fresh database per case. Static
 * initialisation points HOME and the XDG variables into a temporary folder; SetUp then builds
 * database, fake clock and controller in that order, and TearDown drops the controller before
 * closing the database it works on. Sql, One and Add act on that database and report failures to
 * the test framework.
 */
#include "todo/controller/test_support.h"

#include <cstdlib>
#include <unistd.h>

namespace kyv::controller::testing {

const std::string& TestHome() {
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
        // TestHome's string was completed before this guard's constructor ended, so it is
        // destroyed later and is still valid here. The error_code overload keeps a failed removal
        // from throwing out of a destructor.
        std::filesystem::remove_all(TestHome(), ec);
    }
} g_home_guard;
int g_counter = 0;
}  // namespace

void ControllerTest::SetUp() {
    dir_ = std::filesystem::path(TestHome()) / ("case-" + std::to_string(g_counter++));
    std::filesystem::remove_all(dir_);
    auto db = db::InitializeDBAt(dir_.string(), "stable");
    ASSERT_TRUE(db) << db.error().message;
    db_ = *db;
    clock_ = std::make_unique<FakeClock>(*Time::ParseRFC3339("2025-03-01T09:05:07.5+08:00"));
    c_ = std::make_unique<Controller>(db_, clock_.get());
    c_->SetMaterialScope(nullptr);
    c_->SetReminderScope(nullptr);
    c_->SetAttachmentsDir((dir_ / "attachments").string());
}

void ControllerTest::TearDown() {
    c_.reset();
    // db_ is null when SetUp stopped at its assertion, since the framework still runs TearDown
    // then.
    if (db_) (void)db_->Close();
    db_.reset();
    std::filesystem::remove_all(dir_);
}

void ControllerTest::Sql(std::string_view sql, const db::Values& args) {
    auto st = db_->WriteTx([&](db::Tx& tx) -> Status {
        auto n = tx.Exec(sql, args);
        if (!n) return fail(n.error());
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
    auto r = c_->AddTodo(draft);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : model::TodoResponse{};
}

}  // namespace kyv::controller::testing
