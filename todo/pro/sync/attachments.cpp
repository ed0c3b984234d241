/*
 * Moves encrypted images between a local folder and object storage, and fits the pictures of a
 * pulled row to what this device holds. An upload encrypts the image, asks the API for a presigned
 * address, sends the object there and records it in the store once the transfer has succeeded. A
 * fetch answers from the folder when the file exists; otherwise it downloads, checks the hash,
 * decrypts, checks the type and installs the file. For a pulled row, restoreRowImages restores its
 * attachments, translates the names its materials use, and then merges back pictures only this
 * device has. File and header helpers refuse bad names, links and oversized content along the way.
 */
#include "todo/pro/sync/attachments.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/sniff.h"
#include "common/unicode.h"
#include "todo/pro/sync/engine.h"

namespace kyv::todo::pro::sync {

namespace {

// ASCII only and independent of the locale, so extension and header comparisons come out the same
// on every machine.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = Lower(c);
    return out;
}

// RFC 9110 token characters.
bool IsToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // A byte above 127 is neither alphanumeric nor in this list, so non-ASCII names fail here.
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

// "content-type" -> "Content-Type".
std::string CanonicalHeader(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        // At the start of a word a capital stays as it is; elsewhere letters are lowered.
        // "x-FOO-bar" becomes "X-Foo-Bar".
        c = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : (upper ? c : Lower(c));
        upper = c == '-';
    }
    return out;
}

// The code is what callers test to leave an image out of sync; the text only says why.
Error Unsyncable(std::string_view text) { return Error(std::string(text), std::string(kUnsyncableImage)); }

// Closes the descriptor on every early return. It must not be copied, since both copies would
// close the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A write may take only part of the bytes, so the view shrinks by what was accepted until it is
// empty. With 10 bytes and a first write of 4, the next starts at the fifth byte.
Status WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 leaves errno unset, so it is reported as EIO; treating it as progress
        // would loop forever.
        if (n <= 0) return fail(Error(fmt::format("write attachment: {}", std::strerror(n < 0 ? errno : EIO))));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

Error NetworkError() { return Error(std::string(network::kNetworkText), std::string(network::kNetworkCode)); }

// The error of a transfer the transport did not complete. A passing fault is the network error;
// a refused redirect keeps its text but not its code, so the record it belongs to gets named.
Error TransferError(const Error& e) {
    // Everything except a refused redirect collapses into the one network error, and the
    // transport's own text is dropped.
    if (!e.is(network::kRedirectRefusedCode)) return NetworkError();
    return Error(std::string(network::kNetworkText), std::string(kObjectRedirected));
}

}  // namespace

bool IsObjectID(std::string_view id) {
    if (id.size() != 64) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Both size bounds are inclusive: 0 is refused and 10485760 is accepted. The lower bound also
// keeps negative sizes out.
bool RestorableRef(const AttachmentRef& ref) {
    return IsObjectID(ref.SHA256) && ref.Size >= 1 && ref.Size <= static_cast<int64_t>(kMaxObjectBytes) &&
           safeFilename(ref.Filename) && !ImageTypeOfName(ref.Filename).empty();
}

bool safeFilename(std::string_view name) {
    // Refusing a leading dot covers "." and ".." as well as the ".sync-" temporaries that Write
    // creates, so no attachment name can address one of those.
    if (name.empty() || name.front() == '.') return false;
    // The explicit length 3 is needed because the literal contains a NUL; built without it, the
    // view would end before that byte and NUL would go unchecked.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Only the part after the last dot counts: "photo.JPG" gives "image/jpeg", while "a.png.txt" and a
// bare "png" give an empty view. The views returned point at literals, so they outlive the
// argument.
std::string_view ImageTypeOfName(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext = LowerText(name.substr(dot + 1));
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "webp") return "image/webp";
    if (ext == "gif") return "image/gif";
    return {};
}

// ---- the folder ----

std::string FileAttachmentCache::Path(std::string_view name) {
    if (!safeFilename(name)) return {};
    return dir_ + "/" + std::string(name);
}

bool FileAttachmentCache::Exists(std::string_view name) {
    std::string path = Path(name);
    // lstat describes a link itself, so a link to an image is not a regular file here and counts
    // as absent.
    struct stat st{};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status FileAttachmentCache::Write(std::string_view name, std::string_view bytes) {
    if (!safeFilename(name)) return fail(std::string(kUnsafeFilename));
    std::error_code ec;
    // Only a folder created here gets its permissions set; one that already exists keeps what it
    // has.
    if (!std::filesystem::is_directory(dir_, ec)) {
        std::filesystem::create_directories(dir_, ec);
        if (ec) return fail(Error(fmt::format("create attachment folder: {}", ec.message())));
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    }
    // The temporary sits in the destination folder so that the rename stays within one filesystem,
    // which is what makes it atomic. The random suffix keeps concurrent writes apart, and O_EXCL
    // fails the open if the name is taken after all.
    std::string temp = dir_ + "/.sync-" + RandomHex(16);
    Fd f{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.fd < 0) return fail(Error(fmt::format("create attachment: {}", std::strerror(errno))));
    Status st = WriteAll(f.fd, bytes);
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for content that never reached the disk.
    if (st && ::fsync(f.fd) != 0) st = fail(Error(fmt::format("sync attachment: {}", std::strerror(errno))));
    // Closed by hand because close can report a late write error, which the destructor would
    // swallow. The exchange leaves -1 behind so that the destructor does not close the number
    // again.
    int closed = ::close(std::exchange(f.fd, -1));
    if (st && closed != 0) st = fail(Error(fmt::format("close attachment: {}", std::strerror(errno))));
    if (st && ::rename(temp.c_str(), Path(name).c_str()) != 0)
        st = fail(Error(fmt::format("install attachment: {}", std::strerror(errno))));
    // Reached with a failed status from any step after the open, so a partial temporary is
    // removed; after a successful rename there is nothing left to remove.
    if (!st) ::unlink(temp.c_str());
    return st;
}

// ---- local files ----

FileStamp StampOf(const std::string& path) {
    struct stat st{};
    // The default stamp has size -1, which no real file has, so a missing file does not compare
    // equal to an existing one.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return {};
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit, std::string_view too_large) {
    // Non-blocking, so a named pipe cannot hold the pass in open.
    Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) {
        // These errors describe what is at the path: nothing there, a link (ELOOP, from
        // O_NOFOLLOW), a parent that is no folder, or a special file such as a socket. They get
        // the unsyncable code; other errors, such as lacking permission, are reported as
        // unavailable without it.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == ENXIO)
            return fail(Unsyncable(kInvalidLocalAttachment));
        return fail(std::string(kLocalAttachmentUnavailable));
    }
    struct stat st{};
    if (::fstat(f.fd, &st) != 0) return fail(std::string(kLocalAttachmentUnavailable));
    // Checked on the open descriptor rather than the path, so the file judged is the file read
    // even if the path is replaced meanwhile.
    if (!S_ISREG(st.st_mode)) return fail(Unsyncable(kInvalidLocalAttachment));
    if (static_cast<uint64_t>(st.st_size) > limit) return fail(Unsyncable(too_large));
    // Non-blocking mode was only needed for the open; it is cleared once the file is known to be
    // regular.
    int flags = ::fcntl(f.fd, F_GETFL);
    if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(std::string(kLocalAttachmentUnavailable));
    std::string out;
    // The extra byte lets an unchanged file reach end of file without growing the buffer: a 5-byte
    // file gets 6 bytes, the first read fills 5 and the next returns 0.
    out.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    // One byte past the limit tells a file that grew since fstat.
    while (got <= limit) {
        // Reached only when the file outgrew its fstat size. Growth stops at limit + 1: with a
        // limit of 10 and a full 6-byte buffer, the new size is 11, not 12.
        if (got == out.size()) out.resize(std::min(out.size() * 2, limit + 1));
        ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string(kLocalAttachmentUnavailable));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) return fail(Unsyncable(too_large));
    out.resize(got);
    return out;
}

Result<std::vector<std::pair<std::string, std::string>>> ObjectHeaders(
    const std::vector<std::pair<std::string, std::string>>& presigned) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, value] : presigned) {
        std::string lower = LowerText(name);
        // Reserved names are compared in lower case, so no spelling of them gets through. One bad
        // header refuses the whole set instead of being skipped.
        if (!IsToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
            lower == "authorization" || lower == "host" || lower == "content-length" || lower.starts_with("x-kyv-"))
            return fail("invalid presigned upload headers");
        std::string canonical = CanonicalHeader(name);
        // Names differing only in case share a canonical form, and the last one wins:
        // "content-type: a" followed by "Content-Type: b" leaves a single header with b.
        std::erase_if(out, [&](const auto& h) { return h.first == canonical; });
        out.emplace_back(std::move(canonical), value);
    }
    return out;
}

// ---- transfers ----

Result<bool> Engine::UploadAttachment(const Context& ctx, std::string_view item_uuid, std::string_view filename,
                                      std::string_view image, std::string_view mime) {
    DEK key = dataKey();
    if (!key.usable()) return fail(std::string(kSyncLocked));
    // The limit applies to the plain image and leaves room for the 28 bytes encryption adds, so
    // the object stays within kMaxObjectBytes.
    if (!safeFilename(filename) || image.size() > kMaxImageBytes)
        return fail("attachment exceeds allowed size or filename");
    auto object = EncryptAttachment(key, image);
    KYV_TRY(object);
    // The size signed for and stored is that of the encrypted object: a 1000-byte image counts as
    // 1028.
    const auto size = static_cast<int64_t>(object->Object.size());
    auto presigned = api_->PresignPut(ctx, object->ID, size, mime, item_uuid);
    if (!presigned) {
        // A full quota is an outcome, not an error: the caller gets false and can go on, while
        // true means uploaded and recorded.
        if (IsServerCode(presigned.error(), "QUOTA_EXCEEDED")) return false;
        return fail(presigned.error());
    }
    auto headers = ObjectHeaders(presigned->Headers);
    KYV_TRY(headers);
    // A refused redirect concerns this one object, so its error is tied to the item; other
    // failures pass through unchanged.
    if (auto put = putObject(ctx, presigned->PutURL, *headers, object->Object); !put)
        return fail(put.error().is(kObjectRedirected) ? RecordError(item_uuid, put.error()) : put.error());
    // Saved last, so a failed upload leaves no record claiming that the object exists.
    KYV_TRY(store_->SaveAttachment(filename, object->ID, size, mime, item_uuid));
    return true;
}

Result<FetchedAttachment> Engine::FetchAttachment(const Context& ctx, std::string_view filename,
                                                  std::string_view object_id) {
    if (!safeFilename(filename)) return fail(std::string(kUnsafeFilename));
    // Only the four image types travel, and only as the type their name says.
    std::string type(ImageTypeOfName(filename));
    if (type.empty() || !IsObjectID(object_id)) return fail(std::string(kInvalidMetadata));
    if (!attachments_) return fail(std::string(kCacheUnavailable));
    // A file already in the folder is served before the key is looked at, so this path needs
    // neither an unlocked key nor the network. Its bytes must still match the type of its name; a
    // mismatch fails and does not start a download.
    if (attachments_->Exists(filename)) {
        auto bytes = ReadRegularFile(attachments_->Path(filename), kMaxObjectBytes, "attachment exceeds allowed size");
        KYV_TRY(bytes);
        if (SniffContentType(*bytes) != type) return fail(std::string(kInvalidMetadata));
        return FetchedAttachment{std::move(*bytes), type};
    }
    DEK key = dataKey();
    if (!key.usable()) return fail(std::string(kSyncLocked));
    auto address = api_->DownloadURL(ctx, object_id);
    KYV_TRY(address);
    auto object = getObject(ctx, address->GetURL);
    KYV_TRY(object);
    // The object id is the SHA-256 of the encrypted bytes, so the download is checked before any
    // of it is decrypted.
    if (Sha256Hex(*object) != object_id) return fail("attachment integrity check failed");
    auto image = DecryptAttachment(key, *object);
    KYV_TRY(image);
    if (SniffContentType(*image) != type) return fail(std::string(kInvalidMetadata));
    // Installed only after hash, decryption and type have passed. If the write fails the whole
    // fetch fails, although the image is already in memory.
    KYV_TRY(attachments_->Write(filename, *image));
    return FetchedAttachment{std::move(*image), type};
}

namespace {

bool Holds(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The writer of a row never saw the pictures only this device has, so their absence from its row
// says nothing: they stay in the task's list, in the materials of the row that showed them here,
// and a material that was only such pictures comes back in its place. Materials the row cannot
// take back (past their limit) leave those pictures in the list alone.
void KeepPicturesOnlyHere(RemoteRow& row, const LocalTodo& local, const std::vector<std::string>& only_here) {
    for (const auto& name : only_here)
        if (!Holds(row.Images, name)) row.Images.push_back(name);
    // A row of a writer that does not carry materials leaves the local ones as they are.
    if (row.MaterialsVersion <= 0 && !row.HasMaterials) return;
    std::vector<model::TaskMaterial> materials = row.Materials;
    // Where the next picture-only material goes: just after the last local neighbour the row also
    // has. With local A, P, B and a row of A, B, finding A sets this to 1 and P goes in at index
    // 1, giving A, P, B. With no earlier match it goes to the front.
    std::size_t at = 0;
    for (const auto& mine : local.Materials) {
        // True when the material has pictures and all of them are only here. The emptiness test
        // matters because all_of is true for an empty list.
        const bool own = mine.Images && !mine.Images->empty() &&
                         std::all_of(mine.Images->begin(), mine.Images->end(),
                                     [&](const std::string& name) { return Holds(only_here, name); });
        auto it = std::find_if(materials.begin(), materials.end(),
                               [&](const model::TaskMaterial& m) { return m.ID == mine.ID; });
        if (it != materials.end()) {
            at = static_cast<std::size_t>(it - materials.begin()) + 1;
            // Pictures the row does carry for this material win; the local ones return only where
            // it shows none.
            if (own && (!it->Images || it->Images->empty())) it->Images = mine.Images;
        } else if (own && unicode::TrimSpace(mine.Text).empty()) {
            // Its writer could not have removed what it never had.
            materials.insert(materials.begin() + static_cast<std::ptrdiff_t>(at++), mine);
        }
    }
    // The work is done on a copy, so a failed validation leaves the row's materials untouched. It
    // validates against row.Images, which is why the names were appended there first.
    if (model::ValidateMaterials(materials, row.Images)) row.Materials = std::move(materials);
}

}  // namespace

// Returns the recorded set of held pictures. A task without a record first gets one made from its
// present images, which is then read back, so later calls start from that baseline. Pictures named
// only in materials are not part of it.
Result<std::set<std::string>> Engine::heldPictures(const LocalTodo& record) {
    auto held = store_->HeldPictures(record.UUID);
    KYV_TRY(held);
    if (*held) return std::move(**held);
    KYV_TRY(store_->RecordHeldPictures({{record.UUID, record.Images.value_or(std::vector<std::string>{})}}));
    held = store_->HeldPictures(record.UUID);
    KYV_TRY(held);
    return held->value_or(std::set<std::string>{});
}

// Collects the names the task shows, less those held and those the store lists as refused
// additions. Images come first, then materials, each name once: images a, b, a material with b, c
// and a held set of a give b, c.
Result<std::vector<std::string>> Engine::picturesOnlyHere(const LocalTodo& record) {
    std::vector<std::string> out;
    // Most pulled rows land on tasks without pictures: no reads for those.
    const bool shows = (record.Images && !record.Images->empty()) ||
                       std::ranges::any_of(record.Materials, [](const auto& m) { return m.Images && !m.Images->empty(); });
    if (!shows) return out;
    auto held = heldPictures(record);
    KYV_TRY(held);
    auto refused = store_->RefusedAdditions(record.UUID, *held);
    KYV_TRY(refused);
    auto consider = [&](const std::string& name) {
        if (!Holds(out, name) && !held->contains(name) && !refused->contains(name)) out.push_back(name);
    };
    for (const auto& name : record.Images.value_or(std::vector<std::string>{})) consider(name);
    for (const auto& m : record.Materials)
        for (const auto& name : m.Images.value_or(std::vector<std::string>{})) consider(name);
    return out;
}

Status Engine::restoreRowImages(const Context& ctx, RemoteRow& row, const LocalTodo* local) {
    auto restored = restoreAttachments(ctx, row.Attachments);
    KYV_TRY(restored);
    std::vector<std::string> only_here;
    // Pictures are kept only for a live, synced local task with an empty Kind, and not when the
    // row is a project. Otherwise the list stays empty and the row's own pictures stand alone.
    if (local && local->Kind.empty() && !local->Deleted && !local->LocalOnly && row.Kind != "project") {
        auto found = picturesOnlyHere(*local);
        KYV_TRY(found);
        only_here = std::move(*found);
    }
    // Rewrites the name in place to the restored file's name and tells whether it was found. It
    // relies on restored and row.Attachments matching index by index.
    auto local_name = [&](std::string& name) {
        for (std::size_t i = 0; i < row.Attachments.size(); ++i)
            if (name == row.Attachments[i].Filename) {
                name = (*restored)[i].Filename;
                return true;
            }
        return false;
    };
    std::erase_if(row.Materials, [&](model::TaskMaterial& m) {
        if (!m.Images) return false;
        // An image that never reached the service cannot be had here; it must not hold the feed.
        const auto dropped = std::erase_if(*m.Images, [&](std::string& name) KYV_REQUIRES(opMu_) {
            if (local_name(name) || Holds(only_here, name)) return false;
            leaveOut(name, kImageNotSynced, FileStamp{});
            return true;
        });
        // A material is removed only if this pass took its last picture and its text is blank. One
        // that lost nothing, still has a picture or has text stays.
        if (dropped == 0 || !m.Images->empty()) return false;
        m.Images.reset();
        return unicode::TrimSpace(m.Text).empty();
    });
    // Must follow the material pass, which looks names up in the old attachment list.
    row.Attachments = std::move(*restored);
    // The image list is rebuilt from the restored references, so names the row listed without an
    // attachment drop out. The local-only pictures are appended afterwards.
    row.Images.clear();
    for (const auto& ref : row.Attachments) row.Images.push_back(ref.Filename);
    if (!only_here.empty()) KeepPicturesOnlyHere(row, *local, only_here);
    return ok();
}

Status Engine::putObject(const Context& ctx, const std::string& address,
                         const std::vector<std::pair<std::string, std::string>>& headers, std::string_view object) {
    network::Request req;
    req.Method = "PUT";
    req.URL = address;
    req.Ctx = ctx;
    req.Body = std::string(object);
    // The address carries the authority: no bearer token and none of the client's own headers.
    for (const auto& [name, value] : headers) req.Set(name, value);
    auto res = api_->http().Do(std::move(req));
    if (!res) return fail(TransferError(res.error()));
    const int status = res->Status;
    // Closed before the status is judged, so success and failure both release the response.
    res->body->Close();
    if (status < 200 || status > 299) return fail(Error(fmt::format("object upload failed: status {}", status)));
    return ok();
}

Result<std::string> Engine::getObject(const Context& ctx, const std::string& address) {
    network::Request req;
    req.URL = address;
    req.Ctx = ctx;
    auto res = api_->http().Do(std::move(req));
    if (!res) return fail(TransferError(res.error()));
    if (res->Status < 200 || res->Status > 299) {
        res->body->Close();
        return fail(Error(fmt::format("object download failed: status {}", res->Status)));
    }
    // Asking for one byte over the limit lets the size check below tell an object of exactly
    // 10485760 bytes, which passes, from a longer one.
    auto body = res->body->ReadAll(kMaxObjectBytes + 1);
    res->body->Close();
    // A body that breaks off midway counts as a network fault, the same as a request that never
    // completed.
    if (!body) return fail(NetworkError());
    if (body->size() > kMaxObjectBytes) return fail("attachment exceeds allowed size");
    return body;
}

}  // namespace kyv::todo::pro::sync
