// Screen capture and file preview figures, each beside a limit measured in the same run, the two
// in turn run by run:
//   - a full-screen capture at 1920x1080 against xwd of the same screen;
//   - the screenshot's PNG encoding (with the data URL) against the encoder alone;
//   - the preview of a 512 KiB text file against reading the same file.
// Without a display it runs itself again under a virtual X server of 1920x1080.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/stats.h"
#include "common/crypto.h"
#include "platform/process/process.h"
#include "platform/screen/screen.h"
#include "todo/controller/files.h"
#include "todo/controller/screenshots.h"

// Last: Xlib defines macros (Status, Bool, None) that clash with our names.
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None

using namespace kyv;
namespace controller = kyv::todo::controller;

namespace {

// Figure and limit in turn, after one warm-up of each.
template <class F, class L>
bench::Paired Pair(int runs, F&& figure, L&& limit) {
    figure();
    limit();
    return bench::Alternate(runs, figure, limit);
}

// A desktop-like screen: a gradient with a few thousand coloured rectangles, kept by a window
// that covers the root while the figures are taken.
Display* PaintScreen() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return nullptr;
    int s = DefaultScreen(d);
    int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
    XSetWindowAttributes a{};
    a.override_redirect = 1;
    Window win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect, &a);
    XSelectInput(d, win, ExposureMask);
    XMapWindow(d, win);
    XEvent ev;
    XWindowEvent(d, win, ExposureMask, &ev);
    GC gc = XCreateGC(d, win, 0, nullptr);
    for (int y = 0; y < h; y += 4) {
        XSetForeground(d, gc, (static_cast<unsigned long>(y * 255 / h) << 8) | 0x202040);
        XFillRectangle(d, win, gc, 0, y, w, 4);
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 3000; ++i) {
        XSetForeground(d, gc, rng() & 0xffffff);
        XFillRectangle(d, win, gc, static_cast<int>(rng() % w), static_cast<int>(rng() % h), 4 + rng() % 120,
                       4 + rng() % 40);
    }
    XFreeGC(d, gc);
    XSync(d, 0);
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        // A virtual screen of the size the figures are quoted at.
        platform::process::Options o;
        o.argv = {KYV_XVFB_RUN, "1920x1080", argv[0]};
        o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
        auto child = platform::process::Child::Spawn(o);
        if (!child) {
            std::fprintf(stderr, "cannot start a virtual X server: %s\n", child.error().message.c_str());
            return 1;
        }
        return (*child)->Wait();
    }
    const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
    Display* painted = PaintScreen();
    if (painted == nullptr) {
        std::fprintf(stderr, "no X server at %s\n", display);
        return 1;
    }
    auto first = platform::screen::CaptureDisplay();
    if (!first) {
        std::fprintf(stderr, "capture: %s\n", first.error().message.c_str());
        return 1;
    }
    std::printf("screen %dx%d, median of %d runs\n", first->width, first->height, runs);

    auto xwd = [] {
        platform::process::Options o;
        o.argv = {"xwd", "-root", "-silent"};
        o.pipe_stdin = false;
        auto r = platform::process::Run(o, "", std::chrono::seconds(30));
        if (!r || r->status != 0) std::fprintf(stderr, "xwd failed\n");
    };
    bench::PrintPaired("full-screen capture (RGBA)", Pair(runs, [] { (void)platform::screen::CaptureDisplay(); }, xwd),
                       "xwd -root of the same screen");
    bench::PrintPaired("capture + PNG data URL (CaptureScreenshot)",
                       Pair(
                           runs,
                           [] {
                               auto img = platform::screen::CaptureDisplay();
                               (void)controller::encodeShotBase64(*img, controller::kShotJPEGQuality);
                           },
                           [&] { (void)platform::screen::EncodePNG(*first); }),
                       "PNG encoding alone (stb)");
    auto png = platform::screen::EncodePNG(*first);
    std::printf("  PNG of the screen: %zu bytes, Base64 %zu characters (limit %zu)\n", png->size(),
                (png->size() + 2) / 3 * 4, controller::kMaxShotPNGBase64);

    // A 512 KiB text file of mixed ASCII and CJK lines.
    auto dir = std::filesystem::temp_directory_path() / ("kyv-bench-preview-" + RandomHex(8));
    std::filesystem::create_directories(dir);
    std::string path = (dir / "notes.md").string();
    {
        std::string text;
        for (int i = 0; text.size() < 512 * 1024; ++i)
            text += "- line " + std::to_string(i) + ": plan the week \xe8\xae\xa1\xe5\x88\x92 and review\n";
        text.resize(512 * 1024);
        std::ofstream(path, std::ios::binary) << text;
    }
    auto preview = [&] { (void)controller::PreviewFile(path); };
    bench::PrintPaired("PreviewFile, 512 KiB text", Pair(runs * 4, preview, [&] {
                           std::ifstream in(path, std::ios::binary);
                           std::string all((std::istreambuf_iterator<char>(in)), {});
                       }),
                       "reading the same file");
    bench::PrintPaired("PreviewFile, 512 KiB text", Pair(runs * 4, preview, [&] {
                           platform::process::Options o;
                           o.argv = {"cat", path};
                           o.pipe_stdin = false;
                           (void)platform::process::Run(o, "", std::chrono::seconds(10));
                       }),
                       "cat of the same file (a process)");
    std::filesystem::remove_all(dir);
    XCloseDisplay(painted);
    return 0;
}
