/*
 * Turns the screen into data URLs and writes images to files the user picks. A full capture hides
 * the note windows, takes the picture, keeps a copy under captureMu_ and encodes it; a region
 * request takes that copy out, or captures afresh when none is held, and crops before encoding.
 * Saving decodes the input, asks for a path, writes a temporary file and renames it over the
 * target. It reports failure as an empty folder name, while capturing and opening a folder return
 * errors.
 */
#include "todo/controller/screenshots.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/crypto.h"
#include "platform/desktop/application.h"
#include "platform/paths/paths.h"
#include "platform/shell/shell.h"
#include "todo/utils/logger.h"

namespace kyv::todo::controller {


Result<platform::screen::Image> captureDisplayImage(const DisplayCapture& capture) {
    auto img = capture();
    if (!img) {
        // The message is replaced but the code is kept, so a caller can still recognise the
        // missing display by its code.
        if (img.error().is(platform::screen::kNoDisplay)) return fail(Error("no active display found", img.error().code));
        return fail_wrap("capture display", img.error());
    }
    return img;
}

// JPEG is used when the PNG is too large and also when PNG encoding fails; only the first case
// writes the info line.
Result<std::string> encodeShotBase64(const platform::screen::Image& img, int quality, std::size_t png_limit) {
    if (auto png = platform::screen::EncodePNG(img)) {
        // Works out the Base64 length without encoding: four characters for each started group of
        // three bytes, so 10 bytes give 12 / 3 * 4 = 16. The data URL prefix is not counted.
        if ((png->size() + 2) / 3 * 4 <= png_limit) return "data:image/png;base64," + Base64Encode(*png);
        utils::Info("screenshot PNG too large, falling back to JPEG");
    }
    auto jpg = platform::screen::EncodeJPEG(img, quality);
    if (!jpg) {
        utils::Error("failed to encode screenshot: ", jpg.error());
        return fail_wrap("failed to encode screenshot", jpg.error());
    }
    return "data:image/jpeg;base64," + Base64Encode(*jpg);
}

// Formats the time as given and does no zone conversion, so the caller passes a time already made
// local.
std::string ProposedImageName(const Time& local) {
    CivilTime c = local.Civil();
    return fmt::format("taskdeck_{:04d}-{:02d}-{:02d}_{:02d}_{:02d}_{:02d}.png", c.year, c.month, c.day, c.hour, c.minute,
                       c.second);
}

namespace {

// Shows the note windows again on every way out.
struct ShowAgain {
    std::function<void()> show;
    ~ShowAgain() {
        // Calling an empty function would throw, and a throw out of a destructor ends the program.
        if (show) show();
    }
};

}  // namespace

// Does not hide the note windows itself; both callers hold a ShowAgain around this call.
Result<platform::screen::Image> Screenshots::CaptureFresh() {
    auto img = captureDisplayImage(capture_);
    if (!img) {
        utils::Error("failed to capture screenshot: ", img.error());
        return fail_wrap("failed to capture screenshot", img.error());
    }
    return img;
}

Result<std::string> Screenshots::CaptureScreenshot() {
    // Must come before the capture. The guard lives until the function returns, so the windows
    // reappear after encoding, and also when the capture fails.
    ShowAgain notes{notes_.hideDesktopNotesForCapture()};
    auto img = CaptureFresh();
    if (!img) return fail(img.error());
    {
        // The lock covers only the copy, not the slow capture or encoding. A failed capture
        // returns earlier and leaves a previously held one in place.
        std::lock_guard lk(captureMu_);
        lastCapture_ = *img;
    }
    return encodeShotBase64(*img, kShotJPEGQuality);
}

Result<std::string> Screenshots::CaptureScreenshotRegion(int64_t x, int64_t y, int64_t width, int64_t height) {
    // The held capture is taken out at once, so it serves exactly one region request even when
    // two arrive together, and a capture stored meanwhile stays for the next one.
    std::optional<platform::screen::Image> held;
    {
        std::lock_guard lk(captureMu_);
        held.swap(lastCapture_);
    }
    platform::screen::Image img;
    if (held) {
        img = std::move(*held);
    } else {
        // This guard ends with the block, so the windows are back before cropping and encoding.
        ShowAgain notes{notes_.hideDesktopNotesForCapture()};
        auto fresh = CaptureFresh();
        if (!fresh) return fail(fresh.error());
        img = std::move(*fresh);
    }
    // Normalised corners, intersected with the image; wide arithmetic keeps huge values exact.
    using Wide = __int128;
    // Widening before the addition avoids overflow. A start of 500 with width -100 gives corners
    // 500 and 400, which the swap turns into 400 to 500.
    Wide x0 = x, x1 = Wide(x) + width, y0 = y, y1 = Wide(y) + height;
    if (x1 < x0) std::swap(x0, x1);
    if (y1 < y0) std::swap(y0, y1);
    x0 = std::max<Wide>(x0, 0);
    y0 = std::max<Wide>(y0, 0);
    x1 = std::min<Wide>(x1, img.width);
    y1 = std::min<Wide>(y1, img.height);
    // A region wholly outside ends up with crossed corners: -100 to -50 is clipped to 0 and -50.
    // After this test the corners lie within the image, so they fit in int.
    if (x0 >= x1 || y0 >= y1) return fail("empty capture region");
    platform::screen::Rect r{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1)};
    return encodeShotBase64(platform::screen::Crop(img, r), kShotJPEGQuality);
}

namespace {

// A single write may take only part of the data, so the loop continues with the rest and retries
// after a signal. The path serves only the error message.
Status WriteAll(int fd, std::string_view data, std::string_view path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(platform::paths::PathError("write", path, errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

}  // namespace

std::string Screenshots::SaveImage(std::string_view bytes) {
    // Decoding comes before the dialog, so the user is not asked for a place to save bytes that
    // are no image.
    auto img = platform::screen::DecodePNGOrJPEG(bytes);
    if (!img) {
        utils::Error("Error decoding image: ", img.error());
        return {};
    }
    platform::desktop::SaveDialog dialog;
    dialog.suggested_name = ProposedImageName(clock_.Now().Local());
    dialog.filter_label = "PNG Images (*.png)";
    dialog.filter_pattern = "*.png";
    // Loaded once, so the null test and the call use the same pointer. Without an application the
    // choice is empty and is handled as a cancelled dialog.
    platform::desktop::Application* app = app_.load();
    Result<std::string> chosen = app != nullptr ? app->ChooseSaveFile(dialog) : Result<std::string>(std::string());
    if (!chosen) {
        utils::Error("Error selecting save path: ", chosen.error());
        return {};
    }
    if (chosen->empty()) {
        utils::Info("Save dialog cancelled by user");
        return {};
    }
    const std::string& path = *chosen;
    std::string folder = platform::paths::Join(path, "..");

    // The image goes to a new file beside the target and replaces it only once complete, so a
    // failed save leaves the chosen file as it was.
    std::string name = path.substr(path.rfind('/') + 1);
    // The temporary file sits in the target's folder because rename cannot cross file systems.
    std::string temp = platform::paths::Join(folder, "." + name + "." + RandomHex(8) + ".tmp");
    // O_EXCL refuses a name that already exists, so no other file is overwritten. The umask
    // reduces 0666 to the usual permissions for a new file.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        utils::Error("Error creating file: ", platform::paths::PathError("open", path, errno));
        return {};
    }
    struct stat old{};
    // Carries over the permissions of an existing regular file, since the rename puts a new file
    // in its place. The mask drops the file type bits.
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
    Status written = [&]() -> Status {
        auto png = platform::screen::EncodePNG(*img);
        if (!png) return fail(png.error());
        if (auto st = WriteAll(fd, *png, path); !st) return st;
        // The data is flushed before the rename, so the target's name is not switched to content
        // that has yet to reach the disk.
        if (::fsync(fd) != 0) return fail(platform::paths::PathError("sync", path, errno));
        return ok();
    }();
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        utils::Error("Error encoding image: ", written.error());
        return {};
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // The error is built before unlink, which could change errno.
        Error e = platform::paths::PathError("rename", path, errno);
        ::unlink(temp.c_str());
        utils::Error("Error creating file: ", e);
        return {};
    }
    utils::Info("Image saved to: ", path);
    return folder;
}

// Only the text after the first comma is used; the declared media type is ignored, and decoding
// decides whether it is an image. Bad Base64 is an error, whereas a save that fails or is
// cancelled gives "".
Result<std::string> Screenshots::DownloadImg(std::string_view data_url) {
    std::size_t comma = data_url.find(',');
    std::string_view payload = comma == std::string_view::npos ? data_url : data_url.substr(comma + 1);
    auto bytes = Base64Decode(payload);
    if (!bytes) {
        utils::Error("failed to decode screenshot payload: ", bytes.error());
        return fail("invalid image payload");
    }
    return SaveImage(*bytes);
}

Status Screenshots::OpenDirectory(std::string_view path) {
    // An absolute path cannot be taken for an option of the opener.
    auto abs = path.empty() ? Result<std::string>(std::string()) : platform::paths::Abs(path);
    Status st = abs ? platform::shell::OpenFolderAndWait(*abs) : Status(fail(abs.error()));
    if (!st) {
        utils::Error("failed to open directory: ", st.error());
        return fail_wrap("failed to open directory", st.error());
    }
    return ok();
}

}  // namespace kyv::todo::controller
