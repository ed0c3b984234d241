#pragma once
// Screenshots: the screen captured as a data URL, a region of the last capture, an image saved to
// a file the user picks, and a folder opened in the file manager.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "platform/screen/screen.h"
#include "todo/controller/desktop_notes.h"

namespace kyv::platform::desktop {
class Application;
}

namespace kyv::todo::controller {

// A PNG whose Base64 text is longer than this is sent as JPEG instead.
inline constexpr std::size_t kMaxShotPNGBase64 = 6291456;
inline constexpr int kShotJPEGQuality = 95;

// The first display as an RGBA image: "no active display found", or "capture display: <cause>".
using DisplayCapture = std::function<Result<platform::screen::Image>()>;
Result<platform::screen::Image> captureDisplayImage(const DisplayCapture& capture);

// "data:image/png;base64,..." while the PNG's Base64 text has at most `png_limit` characters,
// else "data:image/jpeg;base64,..." at `quality`.
Result<std::string> encodeShotBase64(const platform::screen::Image& img, int quality,
                                     std::size_t png_limit = kMaxShotPNGBase64);

// "taskdeck_YYYY-MM-DD_HH_MM_SS.png" of a local time.
std::string ProposedImageName(const Time& local);

class Screenshots {
public:
    Screenshots(const std::atomic<platform::desktop::Application*>& app, DesktopNotes& notes, Clock& clock,
                DisplayCapture capture = platform::screen::CaptureDisplay)
        : app_(app), notes_(notes), clock_(clock), capture_(std::move(capture)) {}

    // Captures the screen and holds the capture for one region request.
    Result<std::string> CaptureScreenshot();
    // A region of the held capture (used up by this request), else of a fresh capture; negative
    // sizes select to the left or above.
    Result<std::string> CaptureScreenshotRegion(int64_t x, int64_t y, int64_t width, int64_t height);
    // Saves PNG or JPEG bytes as a PNG file the user picks; the folder saved in, or "" (with a log
    // line) when nothing was saved. The chosen file is replaced only by a complete image.
    std::string SaveImage(std::string_view bytes);
    // SaveImage of a data URL's Base64 payload.
    Result<std::string> DownloadImg(std::string_view data_url);
    // Opens a folder in the file manager and waits for the opener to end.
    Status OpenDirectory(std::string_view path);

private:
    Result<platform::screen::Image> CaptureFresh();

    const std::atomic<platform::desktop::Application*>& app_;
    DesktopNotes& notes_;
    Clock& clock_;
    DisplayCapture capture_;
    std::mutex captureMu_;
    std::optional<platform::screen::Image> lastCapture_;
};

}  // namespace kyv::todo::controller
