#include "todo/controller/controller.h"

#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "platform/paths/paths.h"
#include "todo/controller/rows.h"
#include "todo/release/release.h"

namespace kyv::controller {

QueryFilter MatchNoTask() {
    return [] { return db::Condition{"0", {}}; };
}

std::optional<int64_t> ParseTaskID(std::string_view id) {
    if (id.empty() || id.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // Row ids are signed 64-bit in the database; a larger value names no row.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
}

Controller::Controller(std::shared_ptr<db::DB> db, Clock* clock) : db_(std::move(db)), clock_(clock) {}

void Controller::SetMaterialScope(QueryFilter f) {
    std::lock_guard lock(mu_);
    material_scope_ = std::move(f);
}

void Controller::SetReminderScope(QueryFilter f) {
    std::lock_guard lock(mu_);
    reminder_scope_ = std::move(f);
}

namespace {

db::Condition LocalScope(const QueryFilter& f) {
    db::Condition c = rows::LocalOwner();
    if (f) {
        db::Condition extra = f();
        c.sql += " AND (" + extra.sql + ")";
        for (auto& a : extra.args) c.args.push_back(std::move(a));
    }
    return c;
}

}  // namespace

db::Condition Controller::MaterialQuery() const {
    QueryFilter f;
    {
        std::lock_guard lock(mu_);
        f = material_scope_;
    }
    return LocalScope(f);
}

db::Condition Controller::ReminderQuery() const {
    QueryFilter f;
    {
        std::lock_guard lock(mu_);
        f = reminder_scope_;
    }
    return LocalScope(f);
}

Result<std::string> Controller::AttachmentsDir() const {
    auto config = paths::UserConfigDir();
    if (!config) return fail(config.error());
    std::string dir = (std::filesystem::path(*config) / release::Names().data_folder / "attachments").string();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(Error(ec.message()));
    return dir;
}

// ---- shared handles ----

namespace {
std::mutex g_shared_mu;
std::shared_ptr<db::DB> g_db;
std::shared_ptr<Controller> g_controller;
}  // namespace

std::shared_ptr<db::DB> SharedDB() {
    std::lock_guard lock(g_shared_mu);
    return g_db;
}
void SetSharedDB(std::shared_ptr<db::DB> db) {
    std::lock_guard lock(g_shared_mu);
    g_db = std::move(db);
}
std::shared_ptr<Controller> SharedController() {
    std::lock_guard lock(g_shared_mu);
    return g_controller;
}
void SetSharedController(std::shared_ptr<Controller> c) {
    std::lock_guard lock(g_shared_mu);
    g_controller = std::move(c);
}

}  // namespace kyv::controller
