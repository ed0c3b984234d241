/*
 * Helpers at the edges of the app: where its data lives, what is recorded when it crashes, how it
 * recognises a login return link, how it serves attachment images and how it passes dropped images
 * to the page. LogCrash finds its folder through dataDir and takes the stack as ready text, such
 * as CurrentStack returns. isLoginReturn and AttachmentsMiddleware rest on small string matchers
 * in the unnamed namespace, which fold ASCII case only. The middleware keeps nothing but the
 * function it was given for finding the attachments folder, and calls it per request.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "common/clock.h"
#include "platform/paths/paths.h"
#include "todo/app/app.h"
#include "todo/controller/controller.h"
#include "todo/release/release.h"
#include "todo/utils/logger.h"

namespace kyv::todo::app {

std::string dataDir(std::string_view name) {
    auto cfg = platform::paths::UserConfigDir();
    // Without a config folder the path falls back to the working directory and leaves out the data
    // folder's name: "log" then gives "./log".
    if (!cfg || cfg->empty()) return (std::filesystem::path(".") / std::string(name)).string();
    return (std::filesystem::path(*cfg) / release::Names().data_folder / std::string(name)).string();
}

std::string CurrentStack() {
    void* frames[64];
    int n = backtrace(frames, 64);
    // backtrace_symbols returns one malloc'd block that holds both pointers and texts, so a single
    // free releases it. It is null on failure, and each frame then becomes "?".
    char** names = backtrace_symbols(frames, n);
    std::string out;
    // Frame 0 is this function itself and is left out: 3 captured frames give 2 lines, with no
    // newline after the last.
    for (int i = 1; i < n; ++i) {
        out += names ? names[i] : "?";
        if (i + 1 < n) out += "\n";
    }
    std::free(names);
    return out;
}

void LogCrash(std::string_view failure, std::string_view stack) {
    // Logged first, so the failure is on record even if the folder or file below cannot be made.
    utils::Critical("panic: ", failure);
    std::string dir = dataDir("log");
    if (auto st = platform::paths::MkdirAll(dir, 0755); !st) {
        utils::Error("Error creating log directory:", st.error());
        return;
    }
    std::string path = dir + "/crash.log";
    // O_APPEND keeps the records of earlier crashes; the process umask narrows the 0666.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        utils::Error("Error opening crash log file:", Error(std::strerror(errno)));
        return;
    }
    std::string record = utils::FormatCrashRecord(SystemClock::instance().Now().Local(), failure, stack);
    [[maybe_unused]] auto n = ::write(fd, record.data(), record.size());
    ::close(fd);
}

void Notice(std::string_view text) {
    std::string line = utils::FormatNoticeLine(SystemClock::instance().Now().Local(), text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

namespace {

// Schemes are ASCII; the C library's tolower would follow the locale the window toolkit sets.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// Matches "<scheme>://login-done" with nothing but an empty "?" or "#" after it.
bool IsReturnLink(std::string_view s, std::string_view scheme) {
    // The bytes are taken as unsigned: with a signed char, those from 0x80 up would be negative
    // and fall under the 0x21 test.
    for (unsigned char c : s)
        if (c < 0x21 || c == 0x7f) return false;  // not a URL
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos || !EqualFold(s.substr(0, colon), scheme)) return false;
    std::string_view rest = s.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view host = rest.substr(0, end);
    if (host != "login-done") return false;  // user information or a port make it another authority
    // find_first_of gives npos when the host ends the link, and substr(npos) would throw.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (!rest.empty() && rest.front() == '?') rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    return rest.empty();
}

std::string_view ImageTypeByName(std::string_view name) {
    // The last dot counts: "a.b.PNG" is a PNG, while "png" without a dot or "a." has no type.
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string_view ext = name.substr(dot + 1);
    for (auto [e, type] : {std::pair<std::string_view, std::string_view>{"png", "image/png"}, {"jpg", "image/jpeg"},
                           {"jpeg", "image/jpeg"}, {"webp", "image/webp"}, {"gif", "image/gif"}})
        if (EqualFold(ext, e)) return type;
    return {};
}

}  // namespace

bool isLoginReturn(const std::vector<std::string>& args) {
    const std::string& scheme = release::Names().url_scheme;
    for (const auto& a : args)
        if (IsReturnLink(a, scheme)) return true;
    return false;
}

platform::desktop::AssetMiddleware AttachmentsMiddleware(std::function<Result<std::string>()> attachments_dir) {
    return [dir_of = std::move(attachments_dir)](const platform::desktop::AssetRequest& req) -> std::optional<platform::desktop::AssetResponse> {
        constexpr std::string_view kPrefix = "/attachments/";
        // nullopt declines the request; from here on each path under the prefix gets an answer.
        if (std::string_view(req.path).substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
        const platform::desktop::AssetResponse not_found{404, "text/plain; charset=utf-8", "404 page not found", {}, nullptr};
        // Only the part after the last slash is used, so folders in the path never reach
        // ServeFile.
        std::string_view name = std::string_view(req.path).substr(req.path.rfind('/') + 1);
        // Task images only, typed by their name and never sniffed: a file that arrived from
        // another device cannot become a page of the app's origin.
        std::string_view type = ImageTypeByName(name);
        if (!controller::IsAttachmentName(name) || type.empty()) return not_found;
        // The folder is looked up only once the name has passed, so a refused name gets 404 even
        // when the folder is unavailable.
        auto dir = dir_of();
        if (!dir) return platform::desktop::AssetResponse{500, "text/plain; charset=utf-8", "attachments unavailable", {}, nullptr};
        auto out = platform::desktop::ServeFile(*dir, name, req);
        // Only answers that carry file content take the image type; others keep the type ServeFile
        // gave them.
        if (out.status == 200 || out.status == 206) out.content_type = std::string(type);
        // The user's files stay in no cache: a deleted task's images must not outlive it there.
        // (The bridge marks every answer nosniff.)
        if (out.status != 404) out.headers.emplace_back("Cache-Control", "no-store");
        return out;
    };
}

void HandleFileDrop(platform::desktop::Application& app, const DroppedImageReader& read, const std::string& element_id,
                    const std::vector<std::string>& paths) {
    constexpr std::string_view kMaterialPrefix = "task-material-input-";
    if (element_id.empty() || !read) return;
    if (element_id == "todo-composer") {
        // The reader runs only for a known drop target. A list missing from its result is sent as
        // an empty array, so the page finds both keys.
        Json r = read(paths);
        app.Emit("todo:composer-images", Json{{"images", r.value("images", Json::array())},
                                              {"errors", r.value("errors", Json::array())}});
    } else if (element_id.starts_with(kMaterialPrefix)) {
        Json r = read(paths);
        app.Emit("todo:material-images", Json{{"target", element_id},
                                              {"images", r.value("images", Json::array())},
                                              {"errors", r.value("errors", Json::array())}});
    }
}

}  // namespace kyv::todo::app
