/*
 * Hands a checked address or path to xdg-open. OpenURL and OpenPath do the checking and Launch
 * starts the program, so success means it was started, not that anything opened.
 */
#include "platform/shell/shell.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "platform/process/process.h"

namespace kyv::platform::shell {
namespace {

Status Launch(std::string target) {
    process::Options o;
    o.argv = {"xdg-open", std::move(target)};
    o.pipe_stdin = false;
    o.pipe_stderr = false;
    auto child = process::Child::Spawn(o);
    if (!child) return fail_wrap("open", child.error());
    // Reap it in the background; its output is of no use to us.
    std::thread([c = std::move(*child)]() mutable {
        // Drained before waiting, since a child blocked on a full pipe would never exit.
        c->ReadAllStdout();
        c->Wait();
    }).detach();
    return ok();
}

// The unsigned parameter keeps UTF-8 bytes from 0x80 up from counting as control characters.
bool HasControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Only `s` is folded, so `p` must be lower case.
bool HasPrefixFold(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
    return true;
}

}  // namespace

Status OpenURL(std::string_view url) {
    // Requiring a scheme also keeps out text starting with "-", which xdg-open could take for an
    // option.
    if (HasControl(url) || url.find(' ') != std::string_view::npos ||
        !(HasPrefixFold(url, "http://") || HasPrefixFold(url, "https://") || HasPrefixFold(url, "mailto:")))
        return fail("open: refused address");
    return Launch(std::string(url));
}

Status OpenPath(std::string_view path) {
    if (path.empty() || path.front() != '/' || HasControl(path)) return fail("open: path must be absolute");
    // With an error code, exists returns false on failure instead of throwing.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(path), ec)) return fail("open " + std::string(path) + ": no such file or directory");
    return Launch(std::string(path));
}

}  // namespace kyv::platform::shell
