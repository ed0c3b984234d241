// Screenshots of a virtual X server (ctest label xvfb): the root is painted a known colour before
// each capture, so each answer shows which capture it came from.
#include "todo/controller/screenshots.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "todo/controller/testing/desktop.h"
#include "todo/controller/testing/fixture.h"
#include "todo/utils/logger.h"

// Last: Xlib defines macros (Status, Bool, None) that clash with our names.
#include <X11/Xlib.h>
#undef Status
#undef Bool
#undef None

namespace kyv::todo::controller {
namespace {

using testing::ControllerTest;

// The daily log lives in the test home's configuration folder, which outlives every case (each
// case's own configuration folder goes with it).
const bool kLogInTestHome = [] {
    (void)testing::TestHome();
    (void)utils::Log();
    return true;
}();

class ScreenshotsTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        d_ = XOpenDisplay(nullptr);
        ASSERT_NE(d_, nullptr) << "needs an X server (run under xvfb-run)";
        notes_ = std::make_unique<DesktopNotes>(*c_, app_);
        shots_ = std::make_unique<Screenshots>(app_, *notes_, *clock_);
    }
    void TearDown() override {
        if (d_ != nullptr) XCloseDisplay(d_);
        ControllerTest::TearDown();
    }
    // Paints the root in a colour given as 0xRRGGBB.
    void Paint(unsigned long rgb) {
        XColor c{};
        c.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 257);
        c.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 257);
        c.blue = static_cast<unsigned short>((rgb & 0xff) * 257);
        XAllocColor(d_, DefaultColormap(d_, DefaultScreen(d_)), &c);
        XSetWindowBackground(d_, DefaultRootWindow(d_), c.pixel);
        XClearWindow(d_, DefaultRootWindow(d_));
        XSync(d_, False);
    }
    // The image a PNG data URL carries.
    static platform::screen::Image Decode(const std::string& url) {
        const std::string prefix = "data:image/png;base64,";
        EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
        auto bytes = Base64Decode(url.substr(prefix.size()));
        EXPECT_TRUE(bytes);
        auto img = platform::screen::DecodePNGOrJPEG(bytes ? *bytes : "");
        EXPECT_TRUE(img);
        return img ? *img : platform::screen::Image{};
    }
    int ScreenW() const { return DisplayWidth(d_, DefaultScreen(d_)); }
    int ScreenH() const { return DisplayHeight(d_, DefaultScreen(d_)); }

    Display* d_ = nullptr;
    std::atomic<platform::desktop::Application*> app_{nullptr};
    std::unique_ptr<DesktopNotes> notes_;
    std::unique_ptr<Screenshots> shots_;
};

TEST_F(ScreenshotsTest, ARegionCropsTheHeldCaptureOnceThenCapturesAfresh) {
    Paint(0x102030);
    auto whole = shots_->CaptureScreenshot();
    ASSERT_TRUE(whole) << whole.error().message;
    platform::screen::Image img = Decode(*whole);
    EXPECT_EQ(img.width, ScreenW());
    EXPECT_EQ(img.height, ScreenH());
    EXPECT_EQ(img.At(5, 5), 0x102030ffu);

    Paint(0xa0b0c0);
    auto held = shots_->CaptureScreenshotRegion(500, 10, -100, 30);  // x 400 to 500
    ASSERT_TRUE(held) << held.error().message;
    img = Decode(*held);
    EXPECT_EQ(img.width, 100);
    EXPECT_EQ(img.height, 30);
    EXPECT_EQ(img.At(0, 0), 0x102030ffu) << "from the held capture";

    auto fresh = shots_->CaptureScreenshotRegion(10, 20, 30, 40);
    ASSERT_TRUE(fresh);
    img = Decode(*fresh);
    EXPECT_EQ(img.width, 30);
    EXPECT_EQ(img.height, 40);
    EXPECT_EQ(img.At(29, 39), 0xa0b0c0ffu) << "captured afresh";
}

TEST_F(ScreenshotsTest, RegionsAreNormalisedAndClippedToTheScreen) {
    Paint(0x445566);
    struct Case {
        int64_t x, y, w, h;
        int want_w, want_h;
    };
    const int W = ScreenW(), H = ScreenH();
    std::vector<Case> cases = {
        {500, 300, -100, -50, 100, 50},
        {W - 10, H - 5, 100, 100, 10, 5},                  // runs off the bottom right
        {-20, -30, 50, 60, 30, 30},                        // starts above and left
        {0, 0, INT64_MAX, INT64_MAX, W, H},                // no overflow
        {INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX, 0, 0},  // ends at -1: nothing of the screen
        {W, 0, 10, 10, 0, 0},
        {100, 100, 0, 50, 0, 0},
        {-100, 10, 50, 10, 0, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(shots_->CaptureScreenshot());
        Paint(0x000000);
        auto r = shots_->CaptureScreenshotRegion(c.x, c.y, c.w, c.h);
        Paint(0x445566);
        if (c.want_w == 0) {
            ASSERT_FALSE(r) << c.x << "," << c.y;
            EXPECT_EQ(r.error().message, "empty capture region");
            // The held capture was used up all the same: the next region is a fresh capture.
            auto next = shots_->CaptureScreenshotRegion(0, 0, 1, 1);
            ASSERT_TRUE(next);
            EXPECT_EQ(Decode(*next).At(0, 0), 0x445566ffu);
            continue;
        }
        ASSERT_TRUE(r) << c.x << "," << c.y << ": " << r.error().message;
        platform::screen::Image img = Decode(*r);
        EXPECT_EQ(img.width, c.want_w) << c.x;
        EXPECT_EQ(img.height, c.want_h) << c.x;
        EXPECT_EQ(img.At(0, 0), 0x445566ffu) << "held capture";
    }
}

TEST_F(ScreenshotsTest, CaptureFailuresCarryTheirCause) {
    std::string display = std::getenv("DISPLAY");
    setenv("DISPLAY", ":4243", 1);
    auto r = shots_->CaptureScreenshot();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to capture screenshot: no active display found");
    auto region = shots_->CaptureScreenshotRegion(0, 0, 10, 10);
    ASSERT_FALSE(region);
    EXPECT_EQ(region.error().message, "failed to capture screenshot: no active display found");
    EXPECT_NE(testing::DailyLog().find("failed to capture screenshot: no active display found"), std::string::npos);
    setenv("DISPLAY", display.c_str(), 1);

    Screenshots broken(app_, *notes_, *clock_, []() -> Result<platform::screen::Image> { return fail("BadMatch"); });
    auto b = broken.CaptureScreenshot();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "failed to capture screenshot: capture display: BadMatch");
}

}  // namespace
}  // namespace kyv::todo::controller
