#pragma once
// Task images: picture files in the attachments folder, named by the tasks' `images` lists (a
// material of a task may name one of those). A stored file is never rewritten with other bytes:
// a new one is created exclusively under a fresh name ("img_<local time>_<8 hex>.<ext>") or under
// a name derived from its content ("source_<sha256>.<ext>"), named only once it is written whole,
// and synced. A file is deleted only once no task row names it.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "todo/controller/core.h"

namespace kyv::todo::controller {

inline constexpr std::size_t kMaxImageBytes = 10485760;

inline constexpr char kInvalidImageName[] = "invalid image name";
inline constexpr char kMaterialImageInUse[] = "MATERIAL_IMAGE_IN_USE";
inline constexpr char kSourceImageMismatch[] = "source image integrity mismatch";
// Error code of writeNewImageFile when the name exists.
inline constexpr char kImageNameTaken[] = "name_taken";

struct DroppedTodoImages {
    std::vector<std::string> Images;  // data URLs
    std::vector<std::string> Errors;  // "read_failed", "too_large", "unsupported"
    Json ToJson() const;
};

// Stores a picture given as a data URL or bare base64 text (its type sniffed from the bytes) and
// answers its file name: a fresh one, or with `content_addressed` the one derived from its bytes,
// reused when that file already holds the same bytes.
Result<std::string> saveTodoImage(Core& core, std::string_view payload, bool content_addressed);

// Creates `dir`/`name` holding `bytes`, never replacing a file (code kImageNameTaken when the name
// exists): the name appears only once every byte is written, and the bytes and the name are synced
// before it returns. On failure no file is left.
Status writeNewImageFile(const std::string& dir, const std::string& name, std::string_view bytes);

// Files dropped on the window, read as image data URLs. Never bound for the page: it opens any
// path it is given.
DroppedTodoImages ReadDroppedTodoImages(const std::vector<std::string>& paths);

class Images {
public:
    explicit Images(Core& core) : core_(core) {}

    Result<std::string> SaveTodoImage(std::string_view payload);
    // Takes the image off the task (id as decimal text) and deletes its file once no task names it.
    Result<model::TodoResponse> RemoveTodoImage(std::string_view id, std::string_view name);
    // Deletes the file unless a task names it.
    Status RemoveImage(std::string_view name);

private:
    Core& core_;
};

}  // namespace kyv::todo::controller
