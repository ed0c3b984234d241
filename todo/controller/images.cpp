#include <filesystem>

#include "todo/controller/controller.h"
#include "todo/utils/logger.h"

namespace kyv::controller {

std::mutex& Controller::ImageLock() {
    static std::mutex mu;
    return mu;
}

void Controller::removeImageFile(std::string_view name) {
    std::lock_guard lock(ImageLock());
    removeUnreferencedImage(name);
}

void Controller::removeUnreferencedImage(std::string_view name) {
    // A file stays while any live task row (any owner, archived included) still names it.
    bool referenced = false;
    auto st = db_->ReadTx([&](db::Tx& tx) -> Status {
        return tx.Query("SELECT images FROM todos WHERE deleted_at IS NULL AND images IS NOT NULL", {},
                        [&](const db::Row& r) -> Status {
                            auto j = json::Parse(r.Text(0));
                            if (!j || !j->is_array()) return ok();
                            for (const Json& e : *j)
                                if (e.is_string() && e.get_ref<const std::string&>() == name) referenced = true;
                            return ok();
                        });
    });
    if (!st || referenced || !IsAttachmentName(name)) return;
    auto dir = AttachmentsDir();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(*dir) / std::string(name), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        utils::Error("failed to remove image ", std::string(name), ": ", ec.message());
}

}  // namespace kyv::controller
