#pragma once
// The folder browser and file preview: a file shown inside the application by its content, a
// folder's entries, a path opened with the desktop's handler, the folder dialog, and the
// explorer's stored root folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "todo/db/db.h"

namespace kyv::platform::desktop {
class Application;
}

namespace kyv::todo::controller {

// Text is read up to this many bytes; images and PDFs up to this size are shown.
inline constexpr std::size_t kPreviewTextLimit = 524288;
inline constexpr int64_t kPreviewImageLimit = 8388608;

struct FilePreview {
    std::string Name, Path;
    std::string Kind;  // "image", "pdf", "text", "markdown", "html", "svg" or "unsupported"
    std::string Content, URL;
    int64_t Size = 0;
    bool Truncated = false;
    std::string Reason;  // "tooLarge" or "binary" for "unsupported"
    Json ToJson() const&;
    Json ToJson() &&;  // takes the content and URL along instead of copying them
};

struct FolderContent {
    std::string Name, Path;
    bool IsDir = false;
    Json ToJson() const;
};

struct ExplorerFolder {
    std::string Path;
    std::vector<FolderContent> Entries;
    Json ToJson() const;
};

// A regular file's preview; a special file (folder, FIFO, device) is refused without reading.
// Images and PDFs are read whole and become data URLs: only kPreviewsAtOnce of them are made at
// once, the others wait their turn.
inline constexpr std::ptrdiff_t kPreviewsAtOnce = 2;
Result<FilePreview> PreviewFile(std::string_view path);
// Asks for a folder in a dialog attached to the application's window; "" when none was chosen
// (always so without a window).
Result<std::string> GetFolderPath(platform::desktop::Application* app);
// Folders first, then files, each in byte order of their names; a link is listed as a link.
Result<std::vector<FolderContent>> GetFolderContent(std::string_view path);
// Opens an existing file or folder with the desktop's handler, without waiting for it.
Status OpenPath(std::string_view path);

// The explorer's root folder, kept in folder_explorer_preferences (one row, id 1).
class Explorer {
public:
    explicit Explorer(db::DB& db) : db_(db) {}
    Result<std::string> GetExplorerRoot();
    Result<ExplorerFolder> OpenExplorerRoot(std::string_view path);
    Result<std::vector<FolderContent>> ListExplorerFolder(std::string_view path);

private:
    db::DB& db_;
};

}  // namespace kyv::todo::controller
