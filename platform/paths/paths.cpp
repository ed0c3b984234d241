/*
 * Finds per-user folders from environment variables, creates folders, and tidies path text. The
 * folder lookups share one reader that treats an empty variable as unset. Abs and Join build on
 * Clean, which works on the text alone and does not look at the disk, so symbolic links are not
 * resolved.
 */
#include "platform/paths/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace kyv::platform::paths {
namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

Result<std::string> XdgDir(const char* var, const char* home_sub) {
    std::string dir = Env(var);
    if (!dir.empty()) {
        // A relative value is an error rather than a reason to fall back to $HOME.
        if (dir.front() != '/') return fail(std::string("path in $") + var + " is relative");
        return dir;
    }
    std::string home = Env("HOME");
    if (home.empty()) return fail(std::string("neither $") + var + " nor $HOME are defined");
    return home + "/" + home_sub;
}

}  // namespace

Result<std::string> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> UserCacheDir() { return XdgDir("XDG_CACHE_HOME", ".cache"); }

std::string TempDir() {
    std::string t = Env("TMPDIR");
    return t.empty() ? "/tmp" : t;
}

Result<std::string> RuntimeDir() {
    std::string dir = Env("XDG_RUNTIME_DIR");
    if (!dir.empty() && dir.front() == '/') return dir;
    std::string fallback = TempDir() + "/kyv-runtime-" + std::to_string(getuid());
    // An existing entry is let through here because the check below decides whether it is usable.
    if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("create runtime folder: " + std::string(std::strerror(errno)));
    struct stat st{};
    // The temp folder is shared, so the name may already belong to someone else. lstat does not
    // follow a link, and no group or other bits may be set: mode 0750 leaves 050 and is refused.
    if (lstat(fallback.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
        return fail("runtime folder " + fallback + " is not private");
    return fallback;
}

Status MkdirAll(const std::string& path, mode_t mode) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ok();
        return fail("mkdir " + path + ": " + std::strerror(ENOTDIR));
    }
    // Finds the parent past trailing slashes: for "/a/b//" the last other character is "b", the
    // slash before it is at 2, and the parent is "/a".
    std::size_t slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
    // The recursion stops at an existing folder, at the root, or at a relative name without a
    // parent.
    if (slash != std::string::npos && slash > 0) {
        if (auto s = MkdirAll(path.substr(0, slash), mode); !s) return s;
    }
    if (mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        // Made meanwhile by someone else: fine when it is a folder now.
        if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
        return fail("mkdir " + path + ": " + std::strerror(err));
    }
    return ok();
}

Result<std::string> ExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("find executable: " + ec.message());
    return p.string();
}

// Keeps a stack of parts: "/a/./b//../c" pushes a and b, pops b, pushes c and gives "/a/c".
std::string Clean(std::string_view path) {
    if (path.empty()) return ".";
    bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // With nothing left to pop, ".." is kept in a relative path ("../../x" stays) and
            // dropped at the root ("/../x" becomes "/x").
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

Status CheckPath(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return fail("invalid path: contains a NUL byte");
    return ok();
}

Result<std::string> Abs(std::string_view path) {
    KYV_TRY(CheckPath(path));
    // An absolute path does not need the working folder, so it succeeds even when that cannot be
    // read.
    if (!path.empty() && path.front() == '/') return Clean(path);
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail("getwd: " + ec.message());
    return Clean(cwd.string() + "/" + std::string(path));
}

// A ".." in the name climbs out of dir: "/a" and "../b" give "/b".
std::string Join(std::string_view dir, std::string_view name) {
    if (dir.empty()) return Clean(name);
    return Clean(std::string(dir) + "/" + std::string(name));
}

Error PathError(std::string_view op, std::string_view path, int err) {
    std::string reason = std::strerror(err);
    // Lowers only an ASCII capital, so "No such file" becomes "no such file".
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return Error(std::string(op) + " " + std::string(path) + ": " + reason);
}

}  // namespace kyv::platform::paths
