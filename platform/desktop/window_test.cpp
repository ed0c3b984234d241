// The window's dialogs under a virtual X server (ctest label xvfb): asked for from other threads,
// shown on the toolkit's thread, and answered "nothing chosen" when the window's run ends.
#include "platform/desktop/window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <unistd.h>

// Last: Xlib defines macros (Status, Bool, None) that clash with our names.
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None

namespace kyv::platform::desktop {
namespace {

// Reports the titles of top-level windows as the X server maps them.
class MapWatcher {
public:
    MapWatcher() : d_(XOpenDisplay(nullptr)) {
        if (d_ != nullptr) {
            XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
            XSync(d_, 0);
        }
    }
    ~MapWatcher() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    // Blocks until a window with this title is mapped.
    void WaitFor(const std::string& title) {
        for (;;) {
            XEvent ev;
            XNextEvent(d_, &ev);
            if (ev.type != MapNotify) continue;
            char* name = nullptr;
            if (XFetchName(d_, ev.xmap.window, &name) && name != nullptr) {
                std::string n = name;
                XFree(name);
                if (n == title) return;
            }
        }
    }

private:
    Display* d_;
};

TEST(WindowDialogs, ShowOnTheWindowAndEndWithIt) {
    WindowOptions o;
    o.title = "dialog test window";
    auto w = Window::Create(o);
    ASSERT_TRUE(w) << w.error().message;
    MapWatcher maps;
    ASSERT_TRUE(maps.ok());

    std::promise<Result<std::string>> folder, save;
    std::thread asker([&] {
        folder.set_value((*w)->ChooseFolder({"Pick a folder (test)"}));
        save.set_value((*w)->ChooseSaveFile({"Save (test)", "shot.png", "PNG Images (*.png)", "*.png"}));
    });
    std::thread driver([&] {
        maps.WaitFor("Pick a folder (test)");
        // The folder dialog is up and its caller waits; the window's end answers it.
        EXPECT_TRUE((*w)->ShowMessage("Message (test)", "body"));
        maps.WaitFor("Message (test)");
        (*w)->Quit();
    });
    ASSERT_TRUE((*w)->Run("http://127.0.0.1:9/"));
    driver.join();
    auto chosen = folder.get_future().get();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, "");
    asker.join();
    // Asked for after the run: answered at once.
    auto late = save.get_future().get();
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, "");
    EXPECT_EQ(*(*w)->ChooseFolder({}), "");
    EXPECT_FALSE((*w)->ShowMessage("too late", "nothing shows"));
}

// Painting without compositing is chosen only where OpenGL itself would run on the processor.
TEST(WindowGraphics, SoftwareWithoutARenderNodeOrWhenMesaIsToldSo) {
    namespace fs = std::filesystem;
    const char* was = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    fs::path dri = fs::temp_directory_path() / ("window-test-dri-" + std::to_string(::getpid()));
    struct Case {
        std::vector<std::string> nodes;  // files in the folder; none: no folder at all
        const char* libgl;               // LIBGL_ALWAYS_SOFTWARE, or unset
        bool software;
    };
    const Case cases[] = {
        {{}, nullptr, true},
        {{"card0"}, nullptr, true},
        {{"card0", "renderD128"}, nullptr, false},
        {{"renderD129"}, "0", false},
        {{"renderD128"}, "false", false},
        {{"renderD128"}, "1", true},
        {{"renderD128"}, "true", true},
        {{"renderD128"}, "yes", true},
    };
    for (const auto& c : cases) {
        fs::remove_all(dri);
        if (!c.nodes.empty()) fs::create_directories(dri);
        for (const auto& n : c.nodes) std::ofstream(dri / n).put('\n');
        if (c.libgl) setenv("LIBGL_ALWAYS_SOFTWARE", c.libgl, 1);
        else unsetenv("LIBGL_ALWAYS_SOFTWARE");
        EXPECT_EQ(SoftwareGraphics(dri.string()), c.software)
            << (c.nodes.empty() ? "no folder" : c.nodes.back()) << ", LIBGL_ALWAYS_SOFTWARE=" << (c.libgl ? c.libgl : "(unset)");
    }
    fs::remove_all(dri);
    if (saved) setenv("LIBGL_ALWAYS_SOFTWARE", saved->c_str(), 1);
    else unsetenv("LIBGL_ALWAYS_SOFTWARE");
}

}  // namespace
}  // namespace kyv::platform::desktop
