#include "platform/paths/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
    if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("create runtime folder: " + std::string(std::strerror(errno)));
    struct stat st{};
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
    std::size_t slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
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

}  // namespace kyv::platform::paths
