// Runs under a virtual X server (ctest label xvfb): a root of one colour and a window of another
// at a known place, captured through a connection of its own as the program does.
#include "platform/screen/screen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Last: Xlib defines macros (Status, Bool, None) that clash with our names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None

namespace kyv::platform::screen {
namespace {

constexpr uint32_t kRoot = 0x3366ccff, kWindow = 0xe0401cff;
constexpr Rect kWindowRect{100, 50, 300, 170};

unsigned long Pixel(Display* d, uint32_t rgba) {
    XColor c{};
    c.red = static_cast<unsigned short>(((rgba >> 24) & 0xff) * 257);
    c.green = static_cast<unsigned short>(((rgba >> 16) & 0xff) * 257);
    c.blue = static_cast<unsigned short>(((rgba >> 8) & 0xff) * 257);
    XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
    return c.pixel;
}

class ScreenTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        d_ = XOpenDisplay(nullptr);
        ASSERT_NE(d_, nullptr) << "these tests need an X server (run them under xvfb-run)";
        Window root = DefaultRootWindow(d_);
        XSetWindowBackground(d_, root, Pixel(d_, kRoot));
        XClearWindow(d_, root);
        XSetWindowAttributes a{};
        a.background_pixel = Pixel(d_, kWindow);
        a.override_redirect = True;
        a.event_mask = ExposureMask;
        Window w = XCreateWindow(d_, root, kWindowRect.x0, kWindowRect.y0, kWindowRect.Width(), kWindowRect.Height(),
                                 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
        XMapWindow(d_, w);
        XEvent ev;
        XWindowEvent(d_, w, ExposureMask, &ev);  // mapped and painted
        XSync(d_, False);
    }
    static void TearDownTestSuite() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    static Display* d_;
};
Display* ScreenTest::d_ = nullptr;

TEST_F(ScreenTest, CapturesTheWholeScreenWithItsWindows) {
    auto img = CaptureDisplay();
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_EQ(img->width, DisplayWidth(d_, DefaultScreen(d_)));
    EXPECT_EQ(img->height, DisplayHeight(d_, DefaultScreen(d_)));
    EXPECT_EQ(img->At(0, 0), kRoot);
    EXPECT_EQ(img->At(img->width - 1, img->height - 1), kRoot);
    EXPECT_EQ(img->At(kWindowRect.x0, kWindowRect.y0), kWindow);
    EXPECT_EQ(img->At(kWindowRect.x1 - 1, kWindowRect.y1 - 1), kWindow);
    EXPECT_EQ(img->At(kWindowRect.x1, kWindowRect.y0), kRoot);
    EXPECT_EQ(img->At(kWindowRect.x0 - 1, kWindowRect.y1 - 1), kRoot);

    // A crop shares the pixels and sees exactly the window.
    Image crop = Crop(*img, kWindowRect);
    EXPECT_EQ(crop.pixels, img->pixels);
    EXPECT_EQ(crop.width, 200);
    EXPECT_EQ(crop.height, 120);
    for (int y : {0, 119})
        for (int x : {0, 199}) EXPECT_EQ(crop.At(x, y), kWindow) << x << "," << y;

    // PNG keeps every pixel of the crop; JPEG comes close.
    auto png = EncodePNG(crop);
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
    auto back = DecodePNGOrJPEG(*png);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->width, 200);
    ASSERT_EQ(back->height, 120);
    for (int y = 0; y < 120; ++y)
        ASSERT_EQ(std::memcmp(back->Row(y), crop.Row(y), 200 * 4), 0) << "row " << y;
    auto jpg = EncodeJPEG(crop, 95);
    ASSERT_TRUE(jpg);
    EXPECT_TRUE(jpg->starts_with("\xff\xd8"));
    auto jback = DecodePNGOrJPEG(*jpg);
    ASSERT_TRUE(jback);
    uint32_t p = jback->At(100, 60);
    EXPECT_NEAR(static_cast<int>(p >> 24), 0xe0, 4);
    EXPECT_NEAR(static_cast<int>((p >> 16) & 0xff), 0x40, 4);
    EXPECT_NEAR(static_cast<int>((p >> 8) & 0xff), 0x1c, 4);
}

TEST_F(ScreenTest, WithoutADisplayNothingIsCaptured) {
    std::string saved = std::getenv("DISPLAY");
    for (const char* bad : {"", ":4242"}) {
        setenv("DISPLAY", bad, 1);
        auto img = CaptureDisplay();
        ASSERT_FALSE(img) << bad;
        EXPECT_EQ(img.error().message, "no active display found");
        EXPECT_TRUE(img.error().is(kNoDisplay));
    }
    unsetenv("DISPLAY");
    EXPECT_FALSE(CaptureDisplay());
    setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_TRUE(CaptureDisplay());
}

TEST(ImageCodec, DecodesOnlyPNGAndJPEGAndRefusesHugeImages) {
    Image img = FromRGBA(2, 1, {1, 2, 3, 255, 4, 5, 6, 128});
    auto png = EncodePNG(img);
    ASSERT_TRUE(png);
    auto back = DecodePNGOrJPEG(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->At(1, 0), 0x04050680u);

    // A GIF, a BMP, text, a cut PNG and empty input are refused.
    std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
    std::string bmp = "BM" + std::string(60, '\0');
    for (const std::string& bad : {gif, bmp, std::string("hello"), png->substr(0, 30), std::string()})
        EXPECT_FALSE(DecodePNGOrJPEG(bad));

    // A PNG whose header claims 12000 x 12000 pixels is refused before any pixel is decoded.
    std::string big = *png;
    auto put32 = [&](std::size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) big[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put32(16, 12000);
    put32(20, 12000);
    auto refused = DecodePNGOrJPEG(big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "image: too large");

    EXPECT_FALSE(EncodePNG(Image{}));
    EXPECT_FALSE(EncodeJPEG(Image{}, 95));
}

}  // namespace
}  // namespace kyv::platform::screen
