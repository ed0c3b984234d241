#include <filesystem>
#include <set>

#include "todo/controller/controller.h"
#include "todo/utils/logger.h"

namespace kyv::todo::controller {

std::mutex& Controller::ImageLock() {
    static std::mutex mu;
    return mu;
}

void Controller::removeImageFile(std::string_view name) {
    std::lock_guard lock(ImageLock());
    removeUnreferencedImage(name);
}

Result<std::set<std::string>> Controller::ReferencedImageNames() {
    // Every live task row (any owner, archived included) counts.
    std::set<std::string> names;
    auto st = db_->ReadTx([&](db::Tx& tx) -> Status {
        return tx.Query("SELECT images FROM todos WHERE deleted_at IS NULL AND images IS NOT NULL", {},
                        [&](const db::Row& r) -> Status {
                            auto j = json::Parse(r.Text(0));
                            if (!j || !j->is_array()) return ok();
                            for (const Json& e : *j)
                                if (e.is_string()) names.insert(e.get<std::string>());
                            return ok();
                        });
    });
    if (!st) return fail(st.error());
    return names;
}

void Controller::removeUnreferencedImage(std::string_view name) {
    auto names = ReferencedImageNames();
    bool referenced = names && names->contains(std::string(name));
    if (!names || referenced || !IsAttachmentName(name)) return;
    auto dir = AttachmentsDir();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(*dir) / std::string(name), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        utils::Error("failed to remove image ", std::string(name), ": ", ec.message());
}

}  // namespace kyv::todo::controller
