/*
 * Holds what the task areas share: strict task ids, the response form of a task, the two scope
 * filters and the clean-up of attachment files. A scope query copies its filter under the lock,
 * then joins that filter's condition to the local owner's. Image removal first gathers the names
 * still in use from the database and deletes a file only when its name is not among them. That
 * check and the deletion belong together under the image lock.
 */
#include "todo/controller/core.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "common/json.h"
#include "platform/paths/paths.h"
#include "todo/controller/rows.h"
#include "todo/release/release.h"
#include "todo/utils/logger.h"

namespace kyv::todo::controller {

// "0" is false for every row, so a query that includes it returns nothing.
QueryFilter MatchNoTask() {
    return [] { return db::Condition{"0", {}}; };
}

std::optional<int64_t> ParseTaskID(std::string_view id) {
    // The largest unsigned 64-bit value has 20 digits, so longer text cannot fit.
    if (id.empty() || id.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap unnoticed. For
        // 18446744073709551616 the last step has v = 1844674407370955161 and d = 6; the limit is
        // 1844674407370955160, so it is refused, while a last digit of 5 passes.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    // Row ids are signed 64-bit in the database; a larger value names no row.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
}

// ---- records out ----

bool IsAttachmentName(std::string_view name) {
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The first character must be a letter or digit, which rules out ".hidden" and "..". With no
    // slash or backslash allowed later, a name cannot point into another folder.
    if (name.empty() || !alnum(name[0])) return false;
    for (char c : name.substr(1))
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

std::string_view ImageExtension(std::string_view content_type) {
    if (content_type == "image/png") return "png";
    if (content_type == "image/jpeg") return "jpg";
    if (content_type == "image/webp") return "webp";
    if (content_type == "image/gif") return "gif";
    return {};
}

// Copies the task and hands the copy to the moving overload, so the caller's record stays intact.
model::TodoResponse TodoResponseOf(const model::Zido& t, const Time& now) { return TodoResponseOf(model::Zido(t), now); }

model::TodoResponse TodoResponseOf(model::Zido&& t, const Time& now) {
    model::TodoResponse r;
    // Worked out before the leading fields (the deadline among them) move.
    r.IsDone = t.IsDone();
    r.IsExpired = t.IsExpired(now);
    static_cast<model::TodoLeadingFields&>(r) = std::move(static_cast<model::TodoLeadingFields&>(t));
    r.UpdatedAt = t.UpdatedAt.RFC3339Nano();
    r.Due = t.Due;
    r.Priority = t.Priority;
    r.ParentID = t.ParentID;
    r.DoneAt = t.DoneAt;
    r.ID = t.ID;
    r.Content = std::move(t.Content);
    r.CreatedAt = t.CreatedAt.DateTime();
    r.UUID = std::move(t.UUID);
    // Names that fail the check are left out silently; a task without an image list gives an empty
    // one.
    if (t.Images)
        for (const auto& name : *t.Images)
            if (IsAttachmentName(name)) r.Images.push_back(name);
    return r;
}

// ---- the core ----

Core::Core(std::shared_ptr<db::DB> db, Clock* clock) : db_(std::move(db)), clock_(clock) {}

void Core::SetMaterialScope(QueryFilter f) {
    std::lock_guard lock(mu_);
    material_scope_ = std::move(f);
}

void Core::SetReminderScope(QueryFilter f) {
    std::lock_guard lock(mu_);
    reminder_scope_ = std::move(f);
}

namespace {

db::Condition LocalScope(const QueryFilter& f) {
    db::Condition c = rows::LocalOwner();
    if (f) {
        db::Condition extra = f();
        // The brackets keep an OR inside the filter from reaching past the owner condition. The
        // arguments are appended after the owner's, in the order of their placeholders.
        c.sql += " AND (" + extra.sql + ")";
        for (auto& a : extra.args) c.args.push_back(std::move(a));
    }
    return c;
}

}  // namespace

// The member is read only once the lock is held. The caller then runs the copy unlocked, so a
// filter may call back into the core without deadlock.
QueryFilter Core::filter(const QueryFilter& f) const {
    std::lock_guard lock(mu_);
    return f;
}

db::Condition Core::MaterialQuery() const { return LocalScope(filter(material_scope_)); }
db::Condition Core::ReminderQuery() const { return LocalScope(filter(reminder_scope_)); }

db::Condition Core::ReminderFilter() const {
    QueryFilter f = filter(reminder_scope_);
    return f ? f() : db::Condition{"1", {}};
}

// ---- attachment files ----

Result<std::string> Core::AttachmentsDir() const {
    auto config = platform::paths::UserConfigDir();
    KYV_TRY(config);
    std::string dir = (std::filesystem::path(*config) / release::Names().data_folder / "attachments").string();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(Error(ec.message()));
    return dir;
}

std::mutex& Core::ImageLock() {
    static std::mutex mu;
    return mu;
}

// The mutex is not recursive, so a caller that already holds ImageLock must call
// removeUnreferencedImage instead.
void Core::removeImageFile(std::string_view name) {
    std::lock_guard lock(ImageLock());
    removeUnreferencedImage(name);
}

Result<std::set<std::string>> Core::ReferencedImageNames() {
    // Every live task row (any owner, archived included) counts.
    std::set<std::string> names;
    auto st = db_->ReadTx([&](db::Tx& tx) -> Status {
        return tx.Query("SELECT images FROM todos WHERE deleted_at IS NULL AND images IS NOT NULL", {},
                        [&](const db::Row& r) -> Status {
                            auto j = json::Parse(r.Text(0));
                            // A row whose text is not a JSON array adds no names and does not stop
                            // the scan.
                            if (!j || !j->is_array()) return ok();
                            for (const Json& e : *j)
                                if (e.is_string()) names.insert(e.get<std::string>());
                            return ok();
                        });
    });
    KYV_TRY(st);
    return names;
}

void Core::removeUnreferencedImage(std::string_view name) {
    auto names = ReferencedImageNames();
    bool referenced = names && names->contains(std::string(name));
    // When the names could not be read the file is kept, because it may still be in use.
    if (!names || referenced || !IsAttachmentName(name)) return;
    auto dir = AttachmentsDir();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(*dir) / std::string(name), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        utils::Error("failed to remove image ", std::string(name), ": ", ec.message());
}

}  // namespace kyv::todo::controller
