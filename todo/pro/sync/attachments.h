#pragma once
// Task images as sync moves them: the folder the engine reads and writes them in, the rules for
// their names and types, and how a local image file is read. An image travels only when its
// bytes are the type its name says (PNG, JPEG, WebP or GIF); whatever else a name or a peer
// claims never becomes a file that the web UI would show.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kyv::todo::pro::sync {

// An encrypted object is its image and 28 bytes (nonce and tag), and at most this long.
inline constexpr std::size_t kObjectFraming = 28;
inline constexpr std::size_t kMaxObjectBytes = 10485760;
inline constexpr std::size_t kMaxImageBytes = kMaxObjectBytes - kObjectFraming;

inline constexpr std::string_view kUnsafeFilename = "unsafe attachment filename";
inline constexpr std::string_view kInvalidMetadata = "invalid attachment metadata";
inline constexpr std::string_view kInvalidLocalAttachment = "invalid local attachment";
inline constexpr std::string_view kLocalAttachmentUnavailable = "local attachment unavailable";
inline constexpr std::string_view kOnlyImages = "only image attachments can be synchronized";
inline constexpr std::string_view kImageNotSynced = "the device that wrote the task did not sync this image";
// The code of the errors that leave a local image out of sync rather than stop it.
inline constexpr std::string_view kUnsyncableImage = "unsyncable_image";
// The code of an object transfer whose redirect was refused: the service's own answer for that
// object, which comes again on every attempt. Its text is the network error's.
inline constexpr std::string_view kObjectRedirected = "object_redirected";

// Not empty, not beginning with ".", free of "/", "\" and NUL (so it is its own last path element).
bool safeFilename(std::string_view name);

// 64 hexadecimal digits (of either case): what may stand in an object's place in a path.
bool IsObjectID(std::string_view id);

struct AttachmentRef;
// Whether a row's reference may be restored: an object id, a size an object may have, and a safe
// name of one of the four image types.
bool RestorableRef(const AttachmentRef& ref);

// The image type a file name stands for: "image/png", "image/jpeg", "image/webp" or "image/gif"
// by its extension (any letter case); "" for every other name.
std::string_view ImageTypeOfName(std::string_view name);

// The engine's view of the image folder.
class AttachmentCache {
public:
    virtual ~AttachmentCache() = default;
    // Whether a safe name names a regular file (a link is not followed).
    virtual bool Exists(std::string_view name) = 0;
    // The file's path; "" for an unsafe name.
    virtual std::string Path(std::string_view name) = 0;
    // Installs the whole file under the name at once: readers see no file or all of it.
    virtual Status Write(std::string_view name, std::string_view bytes) = 0;
};

// The cache over one folder, by default the task manager's attachments folder.
class FileAttachmentCache final : public AttachmentCache {
public:
    explicit FileAttachmentCache(std::string dir) : dir_(std::move(dir)) {}

    bool Exists(std::string_view name) override;
    std::string Path(std::string_view name) override;
    // Creates the folder when missing (owner-only), writes a ".sync-" temporary there and renames
    // it over the name; the temporary never outlives the call.
    Status Write(std::string_view name, std::string_view bytes) override;
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// What a local file was when it was opened: a later pass can tell an unchanged file by it.
struct FileStamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = -1;
    timespec mtime{};
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// The stamp of the file at `path` itself (a link's own); the default stamp when there is none.
FileStamp StampOf(const std::string& path);

// A regular file read without following a link, at most `limit` bytes: a longer one fails with
// `too_large` as its text, a link, a missing file or anything but a regular file with "invalid
// local attachment", both with the code kUnsyncableImage; a failing read with "local attachment
// unavailable".
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit, std::string_view too_large);

// The headers of an object transfer from those a presign answer names, each under its canonical
// name. Refused (nothing sent): a name that is no header token, a value with CR, LF or NUL, and
// the names Authorization, Host, Content-Length and X-KYV-*, which only the client sets.
Result<std::vector<std::pair<std::string, std::string>>> ObjectHeaders(
    const std::vector<std::pair<std::string, std::string>>& presigned);

}  // namespace kyv::todo::pro::sync
