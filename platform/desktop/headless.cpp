/*
 * Publishes a start URL and then holds the process open until told to quit. Run writes the URL
 * file first, prints the line, and blocks on a flag guarded by the mutex that Quit also takes; the
 * file is removed once the wait ends.
 */
#include "platform/desktop/headless.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <unistd.h>

#include "common/crypto.h"

namespace kyv::platform::desktop {

Status WritePrivateFile(const std::string& path, const std::string& text) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    // The temporary name stays in the target's own directory because rename cannot cross file
    // systems: "/a/url" is written as "/a/.url." plus a random suffix.
    std::string tmp = dir + "/." + path.substr(slash == std::string::npos ? 0 : slash + 1) + "." + RandomHex(8);
    // O_EXCL refuses a name that already exists, so mode 0600 applies to a file created here.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("create " + tmp + ": " + std::strerror(errno));
    bool good = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved before close and unlink can overwrite errno.
    int err = errno;
    good = (::close(fd) == 0) && good;
    if (!good || ::rename(tmp.c_str(), path.c_str()) != 0) {
        if (good) err = errno;
        ::unlink(tmp.c_str());
        return fail("write " + path + ": " + std::strerror(err));
    }
    return ok();
}

namespace {

void PrintURL(std::FILE* out, const std::string& url) {
    std::fprintf(out, "KYV_UI_URL=%s\n", url.c_str());
    std::fflush(out);
}

}  // namespace

bool PrintRunningURL(const std::string& url_file, std::FILE* out) {
    std::ifstream in(url_file);
    std::string url;
    if (!std::getline(in, url) || url.empty()) return false;
    PrintURL(out, url);
    return true;
}

HeadlessFrontend::HeadlessFrontend(std::string url_file, std::FILE* out) : url_file_(std::move(url_file)), out_(out) {}

Status HeadlessFrontend::Run(const std::string& start_url) {
    if (!url_file_.empty()) {
        if (auto s = WritePrivateFile(url_file_, start_url + "\n"); !s) return s;
    }
    PrintURL(out_, start_url);
    {
        std::unique_lock lk(mu_);
        // The predicate covers spurious wake-ups and a Quit that came before this wait.
        cv_.wait(lk, [&] { return quit_; });
    }
    if (!url_file_.empty()) ::unlink(url_file_.c_str());
    return ok();
}

void HeadlessFrontend::Quit() {
    std::lock_guard lk(mu_);
    quit_ = true;
    cv_.notify_all();
}

}  // namespace kyv::platform::desktop
