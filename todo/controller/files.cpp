/*
 * Turns paths from the page into previews, folder listings and opened files, and keeps the
 * explorer's root folder in the database. A preview reads the head of the file once, decides from
 * those bytes between image, PDF and text, and reads the whole file again only for the first two.
 * Explorer builds on GetFolderContent, storing a root only after it has been listed. Paths are
 * checked for NUL bytes before they reach a system call, and failures come back as errors naming
 * the operation and path.
 */
#include "todo/controller/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <semaphore>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.h"
#include "common/unicode.h"
#include "platform/desktop/application.h"
#include "platform/paths/paths.h"
#include "platform/shell/shell.h"
#include "todo/utils/logger.h"

namespace kyv::todo::controller {

// Copies the preview, and the temporary selects the overload below, so the fields are listed in
// one place and this object keeps its strings.
Json FilePreview::ToJson() const& { return FilePreview(*this).ToJson(); }

// Empties the strings into the result, so the preview should not be read afterwards.
Json FilePreview::ToJson() && {
    return Json{{"name", std::move(Name)}, {"path", std::move(Path)}, {"kind", std::move(Kind)},
                {"content", std::move(Content)}, {"url", std::move(URL)}, {"size", Size},
                {"truncated", Truncated}, {"reason", std::move(Reason)}};
}

Json FolderContent::ToJson() const { return Json{{"name", Name}, {"path", Path}, {"is_dir", IsDir}}; }

Json ExplorerFolder::ToJson() const {
    Json entries = Json::array();
    for (const auto& e : Entries) entries.push_back(e.ToJson());
    return Json{{"path", Path}, {"entries", std::move(entries)}};
}

namespace {

// A descriptor closed on every way out.
struct Fd {
    // A negative value means nothing is open, so a failed open leaves the destructor with nothing
    // to close.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads up to `limit` bytes from the descriptor's current place.
Result<std::string> ReadUpTo(int fd, std::size_t limit, std::string_view path) {
    // The whole limit is allocated at the start and trimmed at the end, so a small file briefly
    // costs as much memory as a large one.
    std::string out(limit, '\0');
    std::size_t got = 0;
    // One read may return fewer bytes than asked for, so the loop runs until the limit or the end
    // of the file. A result shorter than the limit means the end was reached.
    while (got < limit) {
        ssize_t n = ::read(fd, out.data() + got, limit - got);
        if (n < 0) {
            // A signal interrupted the read before any bytes arrived; trying again loses nothing.
            if (errno == EINTR) continue;
            return fail(platform::paths::PathError("read", path, errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// The image types of the content-sniffing rules, by their byte patterns (with masks), over the
// first 512 bytes; "" when none matches.
std::string_view SniffImage(std::string_view head) {
    // A byte matches when the file's byte, ANDed with the mask, equals the pattern's. A zero mask
    // byte needs a zero pattern byte and accepts any value. Both views must have the same length,
    // since the loop indexes the mask by the pattern's size.
    struct Pattern {
        std::string_view bytes, mask, type;
    };
    // Patterns holding zero bytes need their length spelled out: a view made from the bare literal
    // stops at the first zero, and an empty pattern would match every file.
    static const std::array<Pattern, 8> kPatterns = {{
        {std::string_view("\x00\x00\x01\x00", 4), std::string_view("\xff\xff\xff\xff", 4), "image/x-icon"},
        {std::string_view("\x00\x00\x02\x00", 4), std::string_view("\xff\xff\xff\xff", 4), "image/x-icon"},
        {"BM", "\xff\xff", "image/bmp"},
        {"GIF87a", "\xff\xff\xff\xff\xff\xff", "image/gif"},
        {"GIF89a", "\xff\xff\xff\xff\xff\xff", "image/gif"},
        {std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14),
         std::string_view("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff", 14), "image/webp"},
        {"\x89PNG\r\n\x1a\n", "\xff\xff\xff\xff\xff\xff\xff\xff", "image/png"},
        {"\xff\xd8\xff", "\xff\xff\xff", "image/jpeg"},
    }};
    head = head.substr(0, 512);
    for (const auto& p : kPatterns) {
        if (head.size() < p.bytes.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < p.bytes.size() && match; ++i)
            match = (static_cast<unsigned char>(head[i]) & static_cast<unsigned char>(p.mask[i])) ==
                    static_cast<unsigned char>(p.bytes[i]);
        if (match) return p.type;
    }
    return {};
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length to keep of text cut at `cut` bytes: a character the cut would split goes whole.
std::size_t KeepAtCut(std::string_view data, std::size_t cut) {
    // Steps back from the last kept byte to the start of its character and tests only that piece;
    // `cut` must be at least 1. With a 3-byte character starting at cut - 2, the piece is two
    // bytes long and invalid, so cut - 2 is returned. If the character ends exactly at the cut,
    // the piece is valid and the full cut is kept.
    std::size_t j = cut - 1;
    for (int steps = 0; steps < 4 && j > 0 && IsContinuation(data[j]); ++steps) --j;
    return unicode::IsValidUtf8(data.substr(j, cut - j)) ? cut : j;
}

std::string LowerExtension(std::string_view path) {
    std::size_t sep = path.find_last_of("/\\");
    std::size_t dot = path.rfind('.');
    // A dot before the last separator belongs to a folder: "dir.d/noext" has no extension. A
    // backslash counts as a separator too.
    if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
    std::string ext(path.substr(dot));
    // Only ASCII letters are lowered, independent of the locale, so ".MD" becomes ".md".
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

std::string_view TextKind(std::string_view path) {
    std::string ext = LowerExtension(path);
    if (ext == ".md" || ext == ".markdown") return "markdown";
    if (ext == ".htm" || ext == ".html") return "html";
    if (ext == ".svg") return "svg";
    return "text";
}

// One of the few image previews made at once, held while the file is read and encoded.
class PreviewSlot {
public:
    // Blocks until a slot is free. Every return path releases it through the destructor, and
    // copying is disabled because a copy would release the same slot twice.
    PreviewSlot() { slots().acquire(); }
    ~PreviewSlot() { slots().release(); }
    PreviewSlot(const PreviewSlot&) = delete;
    PreviewSlot& operator=(const PreviewSlot&) = delete;

private:
    static std::counting_semaphore<>& slots() {
        static std::counting_semaphore<> s(kPreviewsAtOnce);
        return s;
    }
};

std::string_view BaseName(std::string_view path) {
    std::size_t slash = path.rfind('/');
    // The root "/" is returned as it is, since the part after its slash would be empty.
    return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

Result<FilePreview> PreviewFile(std::string_view path) {
    if (unicode::TrimSpace(path).empty()) return fail("empty file path");
    auto abs = platform::paths::Abs(path);
    if (!abs) return fail(abs.error());
    struct stat st{};
    // This follows links, so a link to a regular file passes and a link to a folder is refused
    // below.
    if (::stat(abs->c_str(), &st) != 0) return fail_wrap("cannot read file", platform::paths::PathError("stat", *abs, errno));
    if (!S_ISREG(st.st_mode)) return fail("cannot preview a non-regular file");

    // The path may have been swapped for a FIFO or device since: the open must not wait for a
    // writer, and what was opened is checked again.
    Fd f;
    f.fd = ::open(abs->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (f.fd < 0) return fail(platform::paths::PathError("open", *abs, errno));
    if (::fstat(f.fd, &st) != 0) return fail(platform::paths::PathError("stat", *abs, errno));
    if (!S_ISREG(st.st_mode)) return fail("cannot preview a non-regular file");
    // The extra byte tells a file of exactly the limit from a longer one. The same bytes serve for
    // recognising the type and as the text.
    auto head = ReadUpTo(f.fd, kPreviewTextLimit + 1, *abs);
    if (!head) return fail(head.error());

    FilePreview p;
    p.Name = std::string(BaseName(*abs));
    p.Path = *abs;
    p.Size = static_cast<int64_t>(st.st_size);

    std::string type(SniffImage(*head));
    if (type.empty() && head->size() >= 5 && head->starts_with("%PDF-")) type = "application/pdf";
    if (!type.empty()) {
        p.Kind = type == "application/pdf" ? "pdf" : "image";
        // The size decides before a slot is taken or the rest is read, so a file too large does
        // not hold up other previews.
        if (p.Size > kPreviewImageLimit) {
            p.Kind = "unsupported";
            p.Reason = "tooLarge";
            return p;
        }
        // Frees the first read before a possible wait for a slot; swapping with an empty string
        // gives up the buffer, which clear() need not do.
        std::string().swap(*head);
        PreviewSlot slot;
        // The first read moved the descriptor's position, so the whole-file read must start again
        // from the beginning.
        if (::lseek(f.fd, 0, SEEK_SET) < 0) return fail(platform::paths::PathError("seek", *abs, errno));
        auto all = ReadUpTo(f.fd, static_cast<std::size_t>(kPreviewImageLimit) + 1, *abs);
        if (!all) return fail(all.error());
        if (all->size() > static_cast<std::size_t>(kPreviewImageLimit)) {  // it grew
            p.Kind = "unsupported";
            p.Reason = "tooLarge";
            return p;
        }
        std::string encoded = Base64Encode(*all);
        // The raw bytes are dropped before the URL is built, so at most the encoded text exists
        // twice. A file of 8388608 bytes encodes to 11184812 characters.
        std::string().swap(*all);
        const std::string prefix = "data:" + type + ";base64,";
        p.URL.reserve(prefix.size() + encoded.size());
        p.URL = prefix;
        p.URL += encoded;
        return p;
    }

    std::string_view text = *head;
    if (text.size() > kPreviewTextLimit) {
        p.Truncated = true;
        text = text.substr(0, KeepAtCut(text, kPreviewTextLimit));
    }
    // Checked after the cut, so a character split by the limit does not make the text look binary.
    // A zero byte is valid UTF-8 and needs its own search. Truncated stays set if the text is
    // refused here.
    if (text.find('\0') != std::string_view::npos || !unicode::IsValidUtf8(text)) {
        p.Kind = "unsupported";
        p.Reason = "binary";
        return p;
    }
    p.Kind = std::string(TextKind(*abs));
    // Only a leading byte order mark is removed; later ones are content. Size still counts the
    // file's bytes, so it can exceed the content's length without truncation.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    p.Content = std::string(text);
    return p;
}

Result<std::string> GetFolderPath(platform::desktop::Application* app) {
    Result<std::string> chosen = app != nullptr ? app->ChooseFolder({}) : Result<std::string>(std::string());
    if (!chosen) {
        utils::Error("error selecting directory: ", chosen.error());
        return fail(chosen.error());
    }
    if (chosen->empty()) {
        utils::Info("No directory selected");
        return std::string();
    }
    return *chosen;
}

Result<std::vector<FolderContent>> GetFolderContent(std::string_view path) {
    std::string dir(path);
    auto failed = [&](const Error& cause) {
        utils::Error("Failed to read directory ", dir, ": ", cause);
        return fail_wrap("failed to read directory", cause);
    };
    // Must come before c_str(), which would end the path at a NUL byte and list a different folder
    // from the one named.
    if (auto st = platform::paths::CheckPath(dir); !st) return failed(st.error());
    // O_DIRECTORY: a FIFO or device in the folder's place fails at once instead of blocking.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failed(platform::paths::PathError("open", dir, errno));
    // On success the stream owns the descriptor and closedir closes both; on failure it is still
    // ours to close.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        // Saved at once because close may overwrite errno; the readdir failure below does the
        // same.
        int err = errno;
        ::close(fd);
        return failed(platform::paths::PathError("open", dir, err));
    }
    std::vector<FolderContent> out;
    for (;;) {
        // readdir returns null both at the end and on failure. Clearing errno first is what tells
        // the two apart.
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) {
                int err = errno;
                ::closedir(d);
                return failed(platform::paths::PathError("readdirent", dir, err));
            }
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // A link has its own type, so a link to a folder is not marked as a folder.
        bool is_dir = e->d_type == DT_DIR;
        // Some file systems do not report a type. The fallback asks about the entry itself without
        // following links, to agree with the line above; if that fails, the entry is listed as a
        // file.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st{};
            is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({std::string(name), platform::paths::Join(dir, name), is_dir});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const FolderContent& a, const FolderContent& b) {
        if (a.IsDir != b.IsDir) return a.IsDir;
        return a.Name < b.Name;  // std::string compares bytes as unsigned
    });
    return out;
}

Status OpenPath(std::string_view path) {
    if (path.empty()) return fail("empty path");
    KYV_TRY(platform::paths::CheckPath(path));
    std::string p(path);
    struct stat st{};
    // Links are followed, so a link whose target is gone is reported as not found.
    if (::stat(p.c_str(), &st) != 0) {
        Error cause = platform::paths::PathError("stat", p, errno);
        utils::Error("OpenPath stat failed: ", cause);
        return fail_wrap("path not found", cause);
    }
    // An absolute path can never be read as an option or an address by the opener.
    auto abs = platform::paths::Abs(p);
    // A failure to make the path absolute is carried into the same status, so it is logged and
    // wrapped like a failure of the opener.
    Status opened = abs ? platform::shell::OpenPath(*abs) : Status(fail(abs.error()));
    if (!opened) {
        utils::Error("OpenPath failed for ", p, ": ", opened.error());
        return fail_wrap("failed to open path", opened.error());
    }
    return ok();
}

// ---- Explorer ----

Result<std::string> Explorer::GetExplorerRoot() {
    std::string path;
    auto st = db_.ReadTx([&](db::Tx& tx) {
        return tx.QueryRow("SELECT path FROM folder_explorer_preferences WHERE id = 1", {}, [&](const db::Row& r) {
            path = r.Text(0);
            return ok();
        });
    });
    if (!st) {
        // No row means that no folder has been chosen yet, which is an answer and not an error.
        if (db::IsNotFound(st.error())) return std::string();
        return fail(st.error());
    }
    return path;
}

Result<ExplorerFolder> Explorer::OpenExplorerRoot(std::string_view path) {
    if (unicode::TrimSpace(path).empty()) return fail("empty folder path");
    auto abs = platform::paths::Abs(path);
    if (!abs) return fail(abs.error());
    // Listing comes before storing: a folder that cannot be read leaves the previous root in
    // place.
    auto entries = GetFolderContent(*abs);
    if (!entries) return fail(entries.error());
    auto st = db_.WriteTx([&](db::Tx& tx) -> Status {
        // The fixed id makes a later choice overwrite the row instead of adding another.
        auto n = tx.Exec("INSERT INTO folder_explorer_preferences (id, path) VALUES (1, ?) "
                         "ON CONFLICT (id) DO UPDATE SET path = excluded.path",
                         {*abs});
        if (!n) return fail(n.error());
        return ok();
    });
    if (!st) return fail_wrap("save explorer folder", st.error());
    return ExplorerFolder{*abs, std::move(*entries)};
}

Result<std::vector<FolderContent>> Explorer::ListExplorerFolder(std::string_view path) { return GetFolderContent(path); }

}  // namespace kyv::todo::controller
