/*
 * Decodes, checks and stores task images in the attachments folder, and takes them off tasks
 * again. A save runs from base64 text through size and type checks to a new file that is claimed
 * under its name exclusively, so two writers cannot overwrite each other. A taken name is told
 * apart from other failures by its error code, which the save loops use to decide whether to try
 * again. Removal changes the task row in a transaction first and touches the file after it.
 * Dropped files take a separate path that only reads them and answers data URLs or error codes.
 */
#include "todo/controller/images.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/sniff.h"
#include "common/unicode.h"
#include "todo/controller/errors.h"
#include "todo/controller/rows.h"
#include "todo/db/schema.h"
#include "todo/utils/logger.h"

namespace kyv::todo::controller {
namespace {

// Takes the errno value as an argument, so a caller can save it before a cleanup call overwrites
// it.
Error SystemError(std::string_view what, const std::string& path, int err) {
    return Error(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// write may accept only part of the bytes, so the loop drops what was taken and goes on with the
// rest. A return of 0 sets no errno and is reported as EIO, which also keeps the loop from
// spinning.
Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(SystemError("write", path, n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// Up to `limit` bytes of an open file.
Result<std::string> ReadUpTo(int fd, std::size_t limit, const std::string& path) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(SystemError("read", path, errno));
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The file's bytes, nullopt when there is no such file.
Result<std::optional<std::string>> ReadExisting(const std::string& path) {
    // With O_NOFOLLOW a symbolic link at this name makes open fail with ELOOP, which is answered
    // as an error and not as a missing file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(SystemError("open", path, errno));
    }
    // One byte past the cap is enough for comparing: a longer file comes back as cap + 1 bytes and
    // cannot equal a payload that passed the size check.
    auto bytes = ReadUpTo(fd, kMaxImageBytes + 1, path);
    ::close(fd);
    KYV_TRY(bytes);
    return std::optional<std::string>(std::move(*bytes));
}

Result<std::string> DecodePayload(std::string_view payload) {
    // The declared type is dropped with the prefix: in "data:image/png;base64,iVBO" the marker is
    // found at 15, so 22 characters go and "iVBO" stays. Text without the marker is taken as bare
    // base64.
    if (auto at = payload.find("base64,"); at != std::string_view::npos) payload.remove_prefix(at + 7);
    payload = unicode::TrimSpace(payload);
    auto bytes = Base64Decode(payload);
    // The second try accepts text whose trailing "=" padding was left off.
    if (!bytes) bytes = Base64RawDecode(payload);
    if (!bytes) {
        utils::Error("failed to decode image payload: ", bytes.error());
        return fail("invalid image payload");
    }
    return std::move(*bytes);
}

// For example 2025-03-01 01:05:07 local time with a PNG gives "img_20250301_010507_", eight hex
// digits and ".png".
std::string newImageName(Clock& clock, std::string_view extension) {
    CivilTime c = clock.Now().Local().Civil();
    return fmt::format("img_{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}_{}.{}", c.year, c.month, c.day, c.hour, c.minute,
                       c.second, RandomHex(8), extension);
}

bool NamesImage(const model::TaskMaterial& m, std::string_view name) {
    if (!m.Images) return false;
    for (const auto& n : *m.Images)
        if (n == name) return true;
    return false;
}

}  // namespace

namespace {

// The bytes in an unnamed file of the folder, then linked under the name, which fails when the name
// exists; one sync then covers the bytes and the new name, which journaling file systems commit
// together with the file. nullopt when the folder cannot hold unnamed files.
std::optional<Status> WriteUnnamedThenLink(const std::string& dir, const std::string& path, std::string_view bytes) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        // These codes mean that the kernel or the file system lacks O_TMPFILE, so the caller
        // should use its other method. Any other failure is final.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
        return fail(SystemError("create", path, errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Until the link below, the file has no name, so an early return discards its bytes when the
    // descriptor closes.
    KYV_TRY(WriteAll(fd, bytes, path));
    std::string self = fmt::format("/proc/self/fd/{}", fd);
    // AT_SYMLINK_FOLLOW makes linkat link the open file behind the /proc entry and not the entry
    // itself. linkat does not replace an existing name, which is what makes the claim exclusive.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) return fail(Error("file exists: " + path, kImageNameTaken));
        // ENOENT can also mean that the target folder is gone; only when /proc itself is not
        // available is the other method worth trying.
        if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return std::nullopt;
        return fail(SystemError("link", path, errno));
    }
    // The name is already visible here, so a failed sync has to remove it again, with errno saved
    // before unlink can change it.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return fail(SystemError("sync", path, err));
    }
    return ok();
}

}  // namespace

Status writeNewImageFile(const std::string& dir, const std::string& name, std::string_view bytes) {
    std::string path = dir + "/" + name;
    // An engaged result is final, whether success or failure; only nullopt leads on to the
    // placeholder method.
    if (auto done = WriteUnnamedThenLink(dir, path, bytes)) return *done;
    // Elsewhere: the name is taken by an empty placeholder, and the bytes are synced in a
    // dot-named temporary renamed over it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    // rename would silently replace an existing file, so O_EXCL on the placeholder is what
    // protects one: a single creator wins the name.
    if (fd < 0) {
        if (errno == EEXIST) return fail(Error("file exists: " + path, kImageNameTaken));
        return fail(SystemError("create", path, errno));
    }
    ::close(fd);
    // The temporary lies in the same folder, as rename is atomic only within one file system.
    std::string temp = dir + "/." + name + "." + RandomHex(8) + ".tmp";
    Status st = [&]() -> Status {
        int t = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (t < 0) return fail(SystemError("create", temp, errno));
        Status written = WriteAll(t, bytes, temp);
        if (written && ::fsync(t) != 0) written = fail(SystemError("sync", temp, errno));
        // close can report a delayed write error, so it counts as a failure too, unless an earlier
        // one is already held.
        if (::close(t) != 0 && written) written = fail(SystemError("close", temp, errno));
        if (!written) return written;
        if (::rename(temp.c_str(), path.c_str()) != 0) return fail(SystemError("rename", path, errno));
        return ok();
    }();
    // The placeholder was created by this call, so removing the name cannot delete another
    // writer's file.
    if (!st) {
        ::unlink(temp.c_str());
        ::unlink(path.c_str());
        return st;
    }
    // The fsync of the temporary covers its bytes; the rename is a change to the folder, which
    // needs a sync of its own.
    if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    return ok();
}

Json DroppedTodoImages::ToJson() const {
    Json j = Json::object();
    j["images"] = Images;
    j["errors"] = Errors;
    return j;
}

Result<std::string> saveTodoImage(Core& core, std::string_view payload, bool content_addressed) {
    auto bytes = DecodePayload(payload);
    KYV_TRY(bytes);
    if (bytes->empty()) return fail("empty image payload");
    if (bytes->size() > kMaxImageBytes) return fail(fmt::format("image exceeds {} bytes", kMaxImageBytes));
    // The type comes from the bytes and an empty extension means refusal: a BMP labelled image/png
    // fails as image/bmp.
    std::string_view type = SniffContentType(*bytes);
    std::string_view ext = ImageExtension(type);
    if (ext.empty()) return fail(fmt::format("unsupported image type: {}", type));

    auto dir = core.AttachmentsDir();
    if (!dir) {
        utils::Error("failed to prepare attachments dir: ", dir.error());
        return fail(dir.error());
    }
    // Logs the failure and hands the same error on, code included.
    auto logged = [](const std::string& name, const Error& e) {
        utils::Error("failed to write image ", name, ": ", e);
        return fail(e);
    };

    if (!content_addressed) {
        // 32 random bits besides the second: a collision is rare, and then another name is drawn.
        for (int attempt = 0;; ++attempt) {
            std::string name = newImageName(core.clock(), ext);
            auto st = writeNewImageFile(*dir, name, *bytes);
            if (st) return name;
            // Only a taken name leads to another draw. Attempts run from 0 to 16, so at most 17
            // names are tried.
            if (!st.error().is(kImageNameTaken) || attempt == 16) return logged(name, st.error());
        }
    }

    // The hash covers the decoded bytes, so a data URL and bare base64 of one picture get the same
    // name.
    std::string name = fmt::format("source_{}.{}", Sha256Hex(*bytes), ext);
    std::string path = *dir + "/" + name;
    // Three answers: nullopt when no file has the name, true when it holds the same bytes, false
    // when it holds others.
    auto same_as_stored = [&]() -> Result<std::optional<bool>> {
        auto existing = ReadExisting(path);
        KYV_TRY(existing);
        if (!*existing) return std::optional<bool>();
        return std::optional<bool>(**existing == *bytes);
    };
    // At most two rounds. If the file is missing in round 0 but another writer creates it before
    // the write, round 1 reads that file and either reuses the name or reports a mismatch.
    for (int attempt = 0;; ++attempt) {
        auto same = same_as_stored();
        KYV_TRY(same);
        if (*same) {
            if (!**same) return fail(kSourceImageMismatch);
            return name;
        }
        auto st = writeNewImageFile(*dir, name, *bytes);
        if (st) return name;
        // Taken meanwhile: compare with what is there now.
        if (!st.error().is(kImageNameTaken) || attempt == 1) return logged(name, st.error());
    }
}

DroppedTodoImages ReadDroppedTodoImages(const std::vector<std::string>& paths) {
    DroppedTodoImages out;
    for (const auto& path : paths) {
        // The type of the result tells the outcome: a std::string is a data URL, while a bare
        // literal stays a const char* and is an error code.
        auto code = [&]() -> std::variant<std::string, const char*> {
            // Non-blocking, so a pipe dropped on the window cannot stall the read.
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) return "read_failed";
            struct Closer {
                int fd;
                ~Closer() { ::close(fd); }
            } closer{fd};
            struct stat st{};
            // Checks the opened descriptor, so the test and the read concern the same file. A
            // folder can be opened read-only and is turned away here.
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "unsupported";
            if (static_cast<std::size_t>(st.st_size) > kMaxImageBytes) return "too_large";
            auto bytes = ReadUpTo(fd, kMaxImageBytes + 1, path);
            if (!bytes) return "read_failed";
            if (bytes->size() > kMaxImageBytes) return "too_large";  // it grew
            std::string_view type = SniffContentType(*bytes);
            if (ImageExtension(type).empty()) return "unsupported";
            return "data:" + std::string(type) + ";base64," + Base64Encode(*bytes);
        }();
        // Each path adds one entry to one of the two lists, so a position in Images does not match
        // a position in the input once a path has failed.
        if (auto* url = std::get_if<std::string>(&code)) out.Images.push_back(std::move(*url));
        else out.Errors.emplace_back(std::get<const char*>(code));
    }
    return out;
}

Result<std::string> Images::SaveTodoImage(std::string_view payload) { return saveTodoImage(core_, payload, false); }

Result<model::TodoResponse> Images::RemoveTodoImage(std::string_view id, std::string_view name) {
    if (!IsAttachmentName(name)) return fail(kInvalidImageName);
    Time now = core_.clock().Now();
    // Set inside the transaction but acted on after it, so the file outlives a write that fails.
    bool removed = false;
    auto r = core_.database()->Write<model::TodoResponse>([&](db::Tx& tx) -> Result<model::TodoResponse> {
        auto t = rows::LoadTodoText(tx, id, rows::AnyOwner());
        if (!t) {
            utils::Error("Failed to find todo with id ", std::string(id), ": ", t.error());
            return fail(t.error());
        }
        if (t->ArchivedAt) return fail(kArchiveReadOnly);
        // Runs before the membership check, so a name used by a material is refused even when the
        // task's own list lacks it.
        if (t->Materials)
            for (const auto& m : *t->Materials)
                if (NamesImage(m, name)) return fail(kMaterialImageInUse);
        if (!t->Images) return TodoResponseOf(*t, now);
        std::vector<std::string> kept;
        // Drops every occurrence: removing "s.png" from ["s.png","a.png","s.png"] leaves
        // ["a.png"].
        for (const auto& n : *t->Images)
            if (n != name) kept.push_back(n);
        // Nothing was dropped, so the task does not name the image; it is answered unchanged, with
        // no new revision.
        if (kept.size() == t->Images->size()) return TodoResponseOf(*t, now);
        t->Images = std::move(kept);
        // Only the list and the revision are written, so a concurrent change of another column
        // is kept.
        Time revision = WithTaskRevision(core_.clock(), t->UpdatedAt);
        auto n = db::UpdateByID(tx, "todos", static_cast<int64_t>(t->ID), {{"images", rows::ImagesValue(t->Images)}},
                                revision);
        if (!n) {
            utils::Error("Failed to save todo with id ", std::string(id), ": ", n.error());
            return fail(n.error());
        }
        // Keeps the answer's revision equal to the one just stored.
        t->UpdatedAt = revision;
        removed = true;
        return TodoResponseOf(*t, now);
    });
    KYV_TRY(r);
    // Other tasks may still name the file, and this call then leaves it in place.
    if (removed) core_.removeImageFile(name);
    return r;
}

Status Images::RemoveImage(std::string_view name) {
    if (!IsAttachmentName(name)) return fail(kInvalidImageName);
    core_.removeImageFile(name);
    return ok();
}

}  // namespace kyv::todo::controller
