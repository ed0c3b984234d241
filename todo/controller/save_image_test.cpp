// Saving images, opening folders and the screenshot encoding rules; no screen needed.
#include "todo/controller/screenshots.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>

#include <sys/resource.h>

#include "common/crypto.h"
#include "todo/controller/testing/desktop.h"
#include "todo/controller/testing/fixture.h"
#include "todo/utils/logger.h"

namespace kyv::todo::controller {
namespace {

namespace fs = std::filesystem;
using testing::ControllerTest;

// Binary mode keeps every byte as stored, so PNG data compares exactly. A file that cannot be
// opened reads as an empty string, which then fails the caller's comparison.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The colour is packed as 0xRRGGBBAA, so 0x20a040ff fills each pixel with the bytes 20, a0, 40,
// ff. The width is widened before multiplying, so the buffer size is computed as size_t rather
// than int.
platform::screen::Image Solid(int w, int h, uint32_t rgba) {
    std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = static_cast<uint8_t>(rgba >> 24);
        px[i + 1] = static_cast<uint8_t>(rgba >> 16);
        px[i + 2] = static_cast<uint8_t>(rgba >> 8);
        px[i + 3] = static_cast<uint8_t>(rgba);
    }
    return platform::screen::FromRGBA(w, h, std::move(px));
}

class SaveImageTest : public ControllerTest {
protected:
    // The base set-up runs first because the objects built here use its clock, controller and
    // folder. The "out" folder must exist beforehand, since saving creates a file but no
    // directories.
    void SetUp() override {
        ControllerTest::SetUp();
        app_ = &running_.app;
        notes_ = std::make_unique<DesktopNotes>(*c_, app_);
        shots_ = std::make_unique<Screenshots>(app_, *notes_, *clock_);
        fs::create_directories(dir_ / "out");
    }
    // Sets the path the save dialog will answer with and returns it. The file itself is not
    // created, so a test can check that it stays absent.
    std::string ChooseFile(const std::string& name) {
        std::string p = (dir_ / "out" / name).string();
        running_.frontend.answer = p;
        return p;
    }
    // Screenshots keeps references to app_ and the notes, so shots_ is declared last: members are
    // destroyed in reverse order, and it goes before what it refers to.
    testing::RunningApp running_;
    std::atomic<platform::desktop::Application*> app_{nullptr};
    std::unique_ptr<DesktopNotes> notes_;
    std::unique_ptr<Screenshots> shots_;
};

TEST_F(SaveImageTest, ADownloadedJPEGIsSavedAsPNGWhereTheUserChose) {
    // The suggested name comes from this clock at the moment of saving, so fixing it lets the test
    // compare the whole name.
    clock_->Set(*Time::ParseRFC3339("2025-03-09T14:05:07Z"));  // TZ=UTC in tests
    EXPECT_EQ(ProposedImageName(*Time::ParseRFC3339("2025-03-09T14:05:07Z")), "taskdeck_2025-03-09_14_05_07.png");
    auto jpg = platform::screen::EncodeJPEG(Solid(40, 30, 0x20a040ff), 95);
    ASSERT_TRUE(jpg);
    std::string target = ChooseFile("shot.png");
    auto folder = shots_->DownloadImg("data:image/jpeg;base64," + Base64Encode(*jpg));
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(*folder, (dir_ / "out").string());
    ASSERT_EQ(running_.frontend.save_dialogs.size(), 1u);
    const auto& d = running_.frontend.save_dialogs[0];
    EXPECT_EQ(d.suggested_name, "taskdeck_2025-03-09_14_05_07.png");
    EXPECT_EQ(d.filter_label, "PNG Images (*.png)");
    EXPECT_EQ(d.filter_pattern, "*.png");

    std::string saved = ReadFile(target);
    // The input was a JPEG, so the PNG signature shows that the pixels were encoded again and the
    // payload was not just copied. JPEG is lossy, hence only the dimensions are compared below.
    ASSERT_TRUE(saved.starts_with("\x89PNG\r\n\x1a\n"));
    auto back = platform::screen::DecodePNGOrJPEG(saved);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 40);
    EXPECT_EQ(back->height, 30);
    EXPECT_NE(testing::DailyLog().find("Image saved to: " + target), std::string::npos);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 1);

    // A payload without a comma is taken whole.
    auto png = platform::screen::EncodePNG(Solid(3, 2, 0xffffffff));
    ChooseFile("whole.png");
    EXPECT_EQ(*shots_->DownloadImg(Base64Encode(*png)), (dir_ / "out").string());
}

TEST_F(SaveImageTest, NothingIsSavedForBadInputOrACancelledDialog) {
    ChooseFile("never.png");
    // The space and the exclamation mark are outside the Base64 alphabet, so DownloadImg fails
    // before SaveImage is reached and gives an error result.
    auto bad = shots_->DownloadImg("data:image/png;base64,not base64!");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid image payload");
    EXPECT_NE(testing::DailyLog().find("failed to decode screenshot payload: "), std::string::npos);

    // This payload decodes as Base64 but holds no image. SaveImage signals that with an empty
    // folder name, so the result itself is a success.
    auto text = shots_->DownloadImg("data:text/plain;base64," + Base64Encode("hello"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "");
    EXPECT_NE(testing::DailyLog().find("Error decoding image: image: unknown format"), std::string::npos);
    EXPECT_TRUE(running_.frontend.save_dialogs.empty());  // no dialog for what cannot be saved

    auto png = platform::screen::EncodePNG(Solid(4, 4, 0x000000ff));
    // An empty answer stands for a cancelled dialog and an error for a broken one. Both return "",
    // and only the log line tells them apart.
    running_.frontend.answer = std::string();
    EXPECT_EQ(shots_->SaveImage(*png), "");
    EXPECT_NE(testing::DailyLog().find("Save dialog cancelled by user"), std::string::npos);
    running_.frontend.answer = fail("portal gone");
    EXPECT_EQ(shots_->SaveImage(*png), "");
    EXPECT_NE(testing::DailyLog().find("Error selecting save path: portal gone"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "out" / "never.png"));

    // Without the application no dialog can show: nothing chosen.
    std::atomic<platform::desktop::Application*> none{nullptr};
    Screenshots headless(none, *notes_, *clock_);
    EXPECT_EQ(headless.SaveImage(*png), "");
}

TEST_F(SaveImageTest, AFailedSaveLeavesTheChosenFileAsItWas) {
    // Random pixels hardly compress, so the 360,000 raw bytes make a PNG far larger than the file
    // size limit set below. The fixed seed repeats the same image on every run.
    std::vector<uint8_t> noise(300u * 300u * 4u);
    std::mt19937 rng(3);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    auto png = platform::screen::EncodePNG(platform::screen::FromRGBA(300, 300, std::move(noise)));
    ASSERT_TRUE(png);
    std::string target = ChooseFile("keep.png");
    // The temporary stream closes at the end of this statement, so the old content is in the file
    // before the save starts.
    std::ofstream(target, std::ios::binary) << "the user's earlier picture";

    // Files stop growing a little past the daily log's size (which must take the failure's line):
    // the new image cannot be completed.
    utils::Info("saving over keep.png fails");
    std::uintmax_t log_size = 0;
    for (const auto& e : fs::directory_iterator(utils::Log().dir())) log_size = std::max(log_size, e.file_size());
    // The limit applies to every file this process writes. The log needs its 8192 spare bytes, and
    // the PNG must be larger than the limit or the save would succeed and prove nothing.
    ASSERT_LT(log_size + 8192, png->size());
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which the code can report.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without privileges.
    small.rlim_cur = log_size + 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string folder = shots_->SaveImage(*png);
    // Restored before the result is checked, so a failed expectation cannot leave the limit on for
    // later writes.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(folder, "");
    EXPECT_EQ(ReadFile(target), "the user's earlier picture");
    // The message names the chosen file, although the bytes were going to the temporary one.
    EXPECT_NE(testing::DailyLog().find("Error encoding image: write " + target + ": file too large"), std::string::npos)
        << testing::DailyLog();

    // A folder where the file should go stays a folder.
    std::string taken = ChooseFile("folder.png");
    // A directory now holds the chosen name, so the image is written in full and only the final
    // rename fails. The inner folder shows that nothing in it was touched.
    fs::create_directories(fs::path(taken) / "inside");
    EXPECT_EQ(shots_->SaveImage(*png), "");
    EXPECT_TRUE(fs::is_directory(fs::path(taken) / "inside"));
    EXPECT_NE(testing::DailyLog().find("Error creating file: rename " + taken), std::string::npos);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 2);

    // Saving over the old picture replaces it whole, keeping its permissions.
    ChooseFile("keep.png");
    // Owner-only permissions differ from what a new file gets under a usual umask (0644 with 022),
    // so finding them after the save shows they were copied from the old file.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(shots_->SaveImage(*png), (dir_ / "out").string());
    // The PNG is decoded and encoded again on the way, so this also relies on the encoder giving
    // equal bytes for equal pixels.
    EXPECT_EQ(ReadFile(target), *png);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SaveImageTest, OpenDirectoryWaitsForTheOpenerAndReportsItsFailure) {
    auto opener = std::make_unique<testing::RecordingOpener>(dir_ / "bin");
    // A shell would split or run parts of this name. The opener must receive it whole, as a single
    // argument.
    std::string odd = (dir_ / "out" / "a & b; $(c)").string();
    fs::create_directories(odd);
    // OpenDirectory returns only once the opener has ended, so the recorded call is read on
    // another thread meanwhile.
    std::thread reader([&] { EXPECT_EQ(opener->ReadCall(), (std::vector<std::string>{"1", odd})); });
    ASSERT_TRUE(shots_->OpenDirectory(odd));
    reader.join();
    // An option-like name is never an option: it becomes a path under the working folder.
    std::thread reader2([&] {
        EXPECT_EQ(opener->ReadCall(), (std::vector<std::string>{"1", fs::current_path().string() + "/--help"}));
    });
    EXPECT_TRUE(shots_->OpenDirectory("--help"));
    reader2.join();
    opener.reset();
    // The explicit length keeps the NUL inside the string; without it the literal would end at its
    // first byte and add nothing.
    auto nul = shots_->OpenDirectory(odd + std::string("\0/x", 3));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message, "failed to open directory: invalid path: contains a NUL byte");

    testing::RecordingOpener failing(dir_ / "bin2", 3);
    std::thread reader3([&] { EXPECT_EQ(failing.ReadCall(), (std::vector<std::string>{"1", "/tmp"})); });
    // The path is made absolute and tidied first, so the opener sees "/tmp". Its exit status 3
    // must come back in the error.
    auto st = shots_->OpenDirectory("/tmp/../tmp");
    reader3.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "failed to open directory: exit status 3");
    EXPECT_NE(testing::DailyLog().find("failed to open directory: exit status 3"), std::string::npos);
}

TEST(ShotEncoding, PNGUpToTheLimitThenJPEG) {
    platform::screen::Image img = Solid(64, 48, 0x336699ff);
    auto png = platform::screen::EncodePNG(img);
    ASSERT_TRUE(png);
    std::size_t b64 = Base64Encode(*png).size();
    // The limit is inclusive: a PNG of exactly b64 characters stays a PNG, and a limit one lower
    // turns the same image into a JPEG.
    auto at = encodeShotBase64(img, 95, b64);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, "data:image/png;base64," + Base64Encode(*png));
    auto over = encodeShotBase64(img, 95, b64 - 1);
    ASSERT_TRUE(over);
    // "/9j/" is the Base64 form of ff d8 ff, the bytes a JPEG starts with, so the content is
    // checked as well as the label.
    EXPECT_TRUE(over->starts_with("data:image/jpeg;base64,/9j/")) << over->substr(0, 40);
    EXPECT_NE(testing::DailyLog().find("screenshot PNG too large, falling back to JPEG"), std::string::npos);

    // A noisy screen's PNG passes the real limit and goes as JPEG.
    std::vector<uint8_t> noise(1600u * 1400u * 4u);
    std::mt19937 rng(7);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    auto big = encodeShotBase64(platform::screen::FromRGBA(1600, 1400, std::move(noise)), 95);
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->starts_with("data:image/jpeg;base64,"));

    // An image without pixels fails in both encoders, and the error returned is the one from the
    // JPEG attempt.
    auto empty = encodeShotBase64(platform::screen::Image{}, 95);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().message.starts_with("failed to encode screenshot: ")) << empty.error().message;
}

}  // namespace
}  // namespace kyv::todo::controller
