#pragma once
// The main window: a WebKitGTK view of the page, kept inside the bridge's origin.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/desktop/application.h"

namespace kyv::platform::desktop {

struct WindowOptions {
    std::string title;
    int width = 1024;
    int height = 768;
    std::string data_dir;        // the view's profile folder; empty: the toolkit's default
    std::string_view icon_png;   // set when the window shows
    // Files dropped on the page, with the id of the element under the drop ("" when none).
    // Called on a thread of its own.
    std::function<void(const std::string& element_id, const std::vector<std::string>& paths)> on_files_dropped;
    // A link that leaves the page's origin.
    std::function<void(const std::string& url)> open_external;
};

// True when a window can be shown: KYV_UI is not "headless" and DISPLAY or WAYLAND_DISPLAY is set.
bool DisplayAvailable();

// True when OpenGL would draw on the processor anyway: no GPU render node under `dri`, or Mesa
// told to draw in software (LIBGL_ALWAYS_SOFTWARE).
bool SoftwareGraphics(const std::string& dri = "/dev/dri");

// Has the web views started after it paint on the processor when SoftwareGraphics(dri), and the
// windows made after it composite there too; a choice already made in the environment stands.
// It sets an environment variable: call it while the process has one thread, before the first
// view loads.
void UseProcessorPainting(const std::string& dri = "/dev/dri");

// Whether the last UseProcessorPainting chose the processor.
bool ProcessorPainting();

class Window : public Frontend {
public:
    // Initialises the toolkit on the calling thread, which must then call Run.
    static Result<std::unique_ptr<Window>> Create(WindowOptions opts);
    ~Window() override;

    Status Run(const std::string& start_url) override;
    void Quit() override;
    void Present() override;

    // Dialogs run on the toolkit's thread, modal to the window; the calling thread waits for the
    // answer. Dialogs still open when the window's run ends answer that nothing was chosen.
    bool HasWindow() const override { return true; }
    Result<std::string> ChooseFolder(const FolderDialog& d) override;
    Result<std::string> ChooseSaveFile(const SaveDialog& d) override;
    Result<WindowState> State() override;
    Status SetSize(int width, int height) override;
    Status SetFullscreen(bool on) override;
    Status SetVisible(bool visible) override;
    bool ShowMessage(const std::string& title, const std::string& message) override;

private:
    Window() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kyv::platform::desktop
