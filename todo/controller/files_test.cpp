#include "todo/controller/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.h"
#include "todo/controller/testing/desktop.h"
#include "todo/controller/testing/fixture.h"
#include "todo/utils/logger.h"

namespace kyv::todo::controller {
namespace {

namespace fs = std::filesystem;
using testing::ControllerTest;

// The daily log lives in the test home's configuration folder, which outlives every case (each
// case's own configuration folder goes with it).
const bool kLogInTestHome = [] {
    (void)testing::TestHome();
    (void)utils::Log();
    // The value itself is not used; the variable exists so that the two calls above run during
    // start-up, before the first case.
    return true;
}();

class FilesTest : public ControllerTest {
protected:
    // Creates missing parent folders, so a name such as "dir.d/noext" works, and replaces an
    // earlier file of that name. The temporary stream closes at the end of its statement, so the
    // bytes are written out before the path is returned.
    fs::path Write(const std::string& name, std::string_view bytes) {
        fs::path p = dir_ / "files" / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    static const std::string kPNG;
};
// The length is given because the header holds zero bytes; without it the string would stop after
// the first eight.
const std::string FilesTest::kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST_F(FilesTest, PreviewKindsFollowContentForImagesAndExtensionForText) {
    struct Case {
        std::string name, bytes, kind, url_prefix, content;
    };
    // Images and PDFs are recognised whatever their name: "photo.md" with JPEG bytes is an image.
    // Near misses fall back to text: "%PDF" lacks the fifth byte and "GIF88a" matches no pattern.
    // In "bom.txt" the first mark is dropped and the last one kept, so its size is 9 but its
    // content 6 bytes.
    std::vector<Case> cases = {
        {"notes.txt", "hello", "text", "", "hello"},
        {"README.MD", "# t", "markdown", "", "# t"},
        {"a.markdown", "x", "markdown", "", "x"},
        {"archive.tar.md", "x", "markdown", "", "x"},
        {"page.HTM", "<p>", "html", "", "<p>"},
        {"page.html", "<p>", "html", "", "<p>"},
        {"pic.Svg", "<svg/>", "svg", "", "<svg/>"},
        {"Makefile", "all:", "text", "", "all:"},
        {"dir.d/noext", "x", "text", "", "x"},
        {"empty.md", "", "markdown", "", ""},
        {"bom.txt", "\xEF\xBB\xBFhi \xEF\xBB\xBF", "text", "", "hi \xEF\xBB\xBF"},
        {"png.txt", kPNG + "rest", "image", "data:image/png;base64,", ""},
        {"photo.md", "\xff\xd8\xff\xe0rest", "image", "data:image/jpeg;base64,", ""},
        {"anim", "GIF89a....", "image", "data:image/gif;base64,", ""},
        {"bitmap.txt", "BMxxxx", "image", "data:image/bmp;base64,", ""},
        {"w.bin", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image", "data:image/webp;base64,", ""},
        {"favicon", std::string("\0\0\1\0\1\0", 6), "image", "data:image/x-icon;base64,", ""},
        {"doc.txt", "%PDF-1.7\n", "pdf", "data:application/pdf;base64,", ""},
        {"short.txt", "%PDF", "text", "", "%PDF"},
        {"gif.txt", "GIF88a", "text", "", "GIF88a"},
    };
    for (const auto& c : cases) {
        fs::path p = Write(c.name, c.bytes);
        auto r = PreviewFile(p.string());
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(r->Kind, c.kind) << c.name;
        EXPECT_EQ(r->Name, p.filename().string()) << c.name;
        EXPECT_EQ(r->Path, p.string()) << c.name;
        EXPECT_EQ(r->Size, static_cast<int64_t>(c.bytes.size())) << c.name;
        EXPECT_EQ(r->Content, c.content) << c.name;
        EXPECT_FALSE(r->Truncated) << c.name;
        EXPECT_EQ(r->Reason, "") << c.name;
        if (c.url_prefix.empty()) {
            EXPECT_EQ(r->URL, "") << c.name;
        } else {
            // The encoding covers the complete file, which shows that the second read started
            // again at the first byte.
            EXPECT_EQ(r->URL, c.url_prefix + Base64Encode(c.bytes)) << c.name;
        }
    }
    auto r = PreviewFile(Write("k.txt", "x").string());
    // Compares the written text, so the key names and their order are fixed along with the values.
    EXPECT_EQ(json::Write(r->ToJson()),
              R"({"name":"k.txt","path":")" + (dir_ / "files/k.txt").string() +
                  R"(","kind":"text","content":"x","url":"","size":1,"truncated":false,"reason":""})");
}

TEST_F(FilesTest, TextThatIsNotUTF8OrHoldsZeroBytesIsBinary) {
    // The first sample is valid UTF-8 and fails only for its zero bytes. "ok" followed by a lone
    // lead byte is incomplete at the real end of the file, not at the cut, so nothing trims it.
    // The last two are an encoded surrogate and an overlong form, which UTF-8 forbids.
    for (std::string bytes : {std::string("h\0i\0", 4), std::string("\xff\xfeh\0i\0", 6), std::string("ok\xc3"),
                              std::string("\xed\xa0\x80 surrogate"), std::string("\xc0\xaf overlong")}) {
        auto r = PreviewFile(Write("b.txt", bytes).string());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Kind, "unsupported") << bytes;
        EXPECT_EQ(r->Reason, "binary");
        EXPECT_EQ(r->Content, "");
    }
}

TEST_F(FilesTest, TextIsCutAtTheLimitWithoutSplittingACharacter) {
    const std::size_t L = kPreviewTextLimit;
    const std::string han = "\xe4\xb8\xad";           // 3 bytes
    const std::string smile = "\xf0\x9f\x98\x80";     // 4 bytes
    struct Case {
        std::string what, bytes;
        bool truncated;
        std::size_t kept;
    };
    // L is the last length kept whole. With L - 2 letters and a 3-byte character, two of its bytes
    // fall before the cut, so only L - 2 bytes stay. With L - 3 letters the character ends exactly
    // at L and all L bytes stay. The zero byte in the last case sits just past the cut, so it is
    // not part of the text that is judged.
    std::vector<Case> cases = {
        {"exactly the limit", std::string(L, 'a'), false, L},
        {"one byte more", std::string(L + 1, 'a'), true, L},
        {"lead byte at the cut", std::string(L - 1, 'a') + han, true, L - 1},
        {"middle byte at the cut", std::string(L - 2, 'a') + han, true, L - 2},
        {"character ends at the cut", std::string(L - 3, 'a') + han + "b", true, L},
        {"4-byte character split after 3", std::string(L - 3, 'a') + smile, true, L - 3},
        {"4-byte character ends at the cut", std::string(L - 4, 'a') + smile + "z", true, L},
        {"zero byte after the cut", std::string(L, 'a') + std::string(1, '\0'), true, L},
    };
    for (const auto& c : cases) {
        auto r = PreviewFile(Write("big.txt", c.bytes).string());
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->Kind, "text") << c.what;
        EXPECT_EQ(r->Truncated, c.truncated) << c.what;
        EXPECT_EQ(r->Content.size(), c.kept) << c.what;
        EXPECT_EQ(r->Content, c.bytes.substr(0, c.kept)) << c.what;
        // Size reports the whole file even when the content was cut.
        EXPECT_EQ(r->Size, static_cast<int64_t>(c.bytes.size())) << c.what;
    }
    // Cut text that holds a zero byte before the cut is binary, and keeps its truncation mark.
    auto r = PreviewFile(Write("z.txt", std::string(10, 'a') + '\0' + std::string(L, 'a')).string());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Kind, "unsupported");
    EXPECT_EQ(r->Reason, "binary");
    EXPECT_TRUE(r->Truncated);
}

TEST_F(FilesTest, ImagesUpToEightMebibytesAreShown) {
    // The filler brings the file to exactly the limit, the largest size still shown.
    std::string exact = kPNG + std::string(static_cast<std::size_t>(kPreviewImageLimit) - kPNG.size(), 'x');
    auto shown = PreviewFile(Write("exact.png", exact).string());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->Kind, "image");
    EXPECT_EQ(shown->Size, kPreviewImageLimit);
    // Base64 turns each started group of three bytes into four characters: (8388608 + 2) / 3 * 4 =
    // 11184812 in whole-number division.
    EXPECT_EQ(shown->URL.size(), std::string("data:image/png;base64,").size() + (exact.size() + 2) / 3 * 4);
    // Comparing the last eight characters proves that the end of the file was encoded, without
    // printing millions of characters on failure.
    EXPECT_EQ(shown->URL.substr(shown->URL.size() - 8), Base64Encode(exact).substr(Base64Encode(exact).size() - 8));

    // One byte over the limit, once as an image and once as a PDF, since both kinds share the
    // limit.
    for (const std::string& head : {kPNG, std::string("%PDF-1.4\n")}) {
        std::string over = head + std::string(static_cast<std::size_t>(kPreviewImageLimit) + 1 - head.size(), 'x');
        auto refused = PreviewFile(Write("over", over).string());
        // Too large is a successful preview of kind "unsupported", not an error, so the page can
        // still show the name and size.
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->Kind, "unsupported");
        EXPECT_EQ(refused->Reason, "tooLarge");
        EXPECT_EQ(refused->URL, "");
        EXPECT_EQ(refused->Size, kPreviewImageLimit + 1);
    }
}

TEST_F(FilesTest, SpecialFilesAndBadPathsAreRefusedWithoutReading) {
    fs::path files = dir_ / "files";
    fs::create_directories(files / "folder");
    // Nothing ever writes to this pipe, so an open that waited for a writer would hang the test.
    ASSERT_EQ(::mkfifo((files / "pipe").c_str(), 0600), 0);
    fs::create_symlink(Write("target.md", "# linked"), files / "link.txt");
    fs::create_symlink(files / "folder", files / "folder-link");
    struct Case {
        std::string path, error;
    };
    // Blank paths are refused before the file system is asked. The folder link is refused like the
    // folder, because links are followed. The last two cases differ only in the system's reason: a
    // missing name, and a regular file used as a folder.
    std::vector<Case> cases = {
        {"", "empty file path"},
        {" \t\n", "empty file path"},
        {(files / "folder").string(), "cannot preview a non-regular file"},
        {(files / "folder-link").string(), "cannot preview a non-regular file"},
        {(files / "pipe").string(), "cannot preview a non-regular file"},
        {"/dev/null", "cannot preview a non-regular file"},
        {(files / "missing.txt").string(),
         "cannot read file: stat " + (files / "missing.txt").string() + ": no such file or directory"},
        {(files / "target.md/x").string(), "cannot read file: stat " + (files / "target.md/x").string() + ": not a directory"},
    };
    for (const auto& c : cases) {
        auto r = PreviewFile(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message, c.error);
    }
    // A link to a file previews the file under the link's name; the kind follows the link's name.
    auto linked = PreviewFile((files / "link.txt").string());
    ASSERT_TRUE(linked);
    // The target is "target.md", but the kind is chosen by the path asked for, and ".txt" gives
    // "text".
    EXPECT_EQ(linked->Kind, "text");
    EXPECT_EQ(linked->Name, "link.txt");
    EXPECT_EQ(linked->Content, "# linked");
    // Paths are made absolute and clean.
    auto dotted = PreviewFile((files / "folder" / ".." / "." / "target.md").string());
    ASSERT_TRUE(dotted);
    EXPECT_EQ(dotted->Path, (files / "target.md").string());
}

// A path swapped between a regular file and a FIFO while it is previewed: every call ends, with
// the file's preview or the refusal, and none waits for a writer that never comes.
TEST_F(FilesTest, APathSwappedForAFIFONeverBlocks) {
    fs::path files = dir_ / "files";
    fs::path reg = Write("reg.txt", "plain");
    ASSERT_EQ(::mkfifo((files / "fifo").c_str(), 0600), 0);
    fs::path path = files / "swapped.txt", tmp = files / "tmp";
    // The path starts as a second name of the regular file, so the first preview already finds
    // something there.
    ASSERT_EQ(::link(reg.c_str(), path.c_str()), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Each round makes a new name and renames it over the path, so the path exists at every
        // moment and a not-found error cannot occur. It begins with the FIFO because the path
        // starts as the regular file: renaming one name of a file onto another does nothing and
        // would leave tmp behind.
        for (bool fifo = true; !stop; fifo = !fifo) {
            ::link((fifo ? files / "fifo" : reg).c_str(), tmp.c_str());
            ::rename(tmp.c_str(), path.c_str());
        }
    });
    int previews = 0, refusals = 0;
    // The checks in this loop are non-fatal on purpose: a fatal one would leave the test with the
    // thread still running, and destroying a joinable thread ends the program.
    for (int i = 0; i < 3000; ++i) {
        auto r = PreviewFile(path.string());
        if (r) {
            EXPECT_EQ(r->Content, "plain");
            ++previews;
        } else {
            EXPECT_EQ(r.error().message, "cannot preview a non-regular file");
            ++refusals;
        }
    }
    stop = true;
    swapper.join();
    // How the calls split between previews and refusals depends on timing, so only the sum is
    // checked. Getting here at all shows that no call blocked.
    EXPECT_EQ(previews + refusals, 3000);
}

TEST_F(FilesTest, FolderListingsPutFoldersFirstInByteOrder) {
    fs::path top = dir_ / "listing";
    for (auto d : {"b", "B", "_d", "a"}) fs::create_directories(top / d);
    // The names mix cases, a leading dot and a two-byte letter, so ordering that ignores case or
    // follows a locale would give a different list.
    for (auto f : {"z.txt", "Z.txt", "a.txt", "\xc3\xa9.txt", ".hidden"}) std::ofstream(top / f) << "x";
    fs::create_symlink(top / "a", top / "link-to-folder");
    ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);

    auto list = GetFolderContent(top.string());
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::string> names;
    for (const auto& e : *list) {
        names.push_back(e.Name + (e.IsDir ? "/" : ""));
        EXPECT_EQ(e.Path, (top / e.Name).string());
    }
    // In byte order "B" (0x42) comes before "_" (0x5F) and "a" (0x61), and the name starting with
    // 0xC3 comes last, which holds only if bytes compare as unsigned. The link to a folder has no
    // slash and stands among the files.
    EXPECT_EQ(names, (std::vector<std::string>{"B/", "_d/", "a/", "b/", ".hidden", "Z.txt", "a.txt", "link-to-folder",
                                               "pipe", "z.txt", "\xc3\xa9.txt"}));
    EXPECT_EQ(json::Write((*list)[0].ToJson()), R"({"name":"B","path":")" + (top / "B").string() + R"(","is_dir":true})");

    auto empty = GetFolderContent((top / "a").string());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // Joined with one slash and cleaned, as given: a relative folder stays relative.
    auto trailing = GetFolderContent(top.string() + "/");
    ASSERT_TRUE(trailing);
    EXPECT_EQ((*trailing)[0].Path, (top / "B").string());

    struct Case {
        std::string path, error;
    };
    // The pipe fails with "not a directory" instead of waiting for a writer. The empty path passes
    // the NUL check and is refused by the open itself, hence the empty name in its message.
    std::vector<Case> cases = {
        {(top / "none").string(), "failed to read directory: open " + (top / "none").string() + ": no such file or directory"},
        {(top / "a.txt").string(), "failed to read directory: open " + (top / "a.txt").string() + ": not a directory"},
        {(top / "pipe").string(), "failed to read directory: open " + (top / "pipe").string() + ": not a directory"},
        {"", "failed to read directory: open : no such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = GetFolderContent(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message, c.error);
    }
    // The same failure must also reach the log, with the folder named ahead of the cause.
    EXPECT_NE(testing::DailyLog().find("Failed to read directory " + (top / "none").string() +
                                       ": open " + (top / "none").string() + ": no such file or directory"),
              std::string::npos);
}

TEST_F(FilesTest, OpenPathHandsTheExactPathToTheOpener) {
    auto opener = std::make_unique<testing::RecordingOpener>(dir_ / "bin");
    // A name full of characters that a shell would split or expand; it must arrive as a single
    // unchanged argument.
    fs::path odd = Write("a & b; c $(id) `x` 'q'.txt", "x");
    ASSERT_TRUE(OpenPath(odd.string()));
    EXPECT_EQ(opener->ReadCall(), (std::vector<std::string>{"1", odd.string()}));
    ASSERT_TRUE(OpenPath((dir_ / "files").string()));  // a folder opens in the file manager
    EXPECT_EQ(opener->ReadCall(), (std::vector<std::string>{"1", (dir_ / "files").string()}));

    auto empty = OpenPath("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "empty path");
    std::string missing = (dir_ / "gone").string();
    auto none = OpenPath(missing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "path not found: stat " + missing + ": no such file or directory");
    EXPECT_NE(testing::DailyLog().find("OpenPath stat failed: stat " + missing), std::string::npos);

    // The first opener is destroyed before the second is built, so the two do not overlap.
    opener.reset();
    testing::RecordingOpener no_opener(dir_ / "empty", 0, false);
    // The file still exists, so the check of the path passes and the failure comes from starting
    // the opener. Its message keeps the inner cause behind the outer text.
    auto refused = OpenPath(odd.string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "failed to open path: open: start process: xdg-open: not found in PATH");
    EXPECT_NE(testing::DailyLog().find("OpenPath failed for " + odd.string() + ": "), std::string::npos);
}

TEST_F(FilesTest, ExplorerKeepsOneRootRow) {
    Explorer ex(*db_);
    auto fresh = ex.GetExplorerRoot();
    ASSERT_TRUE(fresh);
    // Before the first choice the root is an empty string and not an error.
    EXPECT_EQ(*fresh, "");

    fs::path one = dir_ / "one", two = dir_ / "two";
    fs::create_directories(one / "sub");
    fs::create_directories(two);
    // The path is cleaned before it is stored and returned, so the detour through "sub"
    // disappears.
    auto opened = ex.OpenExplorerRoot(one.string() + "/sub/..");
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->Path, one.string());
    ASSERT_EQ(opened->Entries.size(), 1u);
    EXPECT_EQ(json::Write(opened->ToJson()),
              R"({"path":")" + one.string() + R"(","entries":[{"name":"sub","path":")" + (one / "sub").string() +
                  R"(","is_dir":true}]})");

    auto missing = ex.OpenExplorerRoot((dir_ / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("failed to read directory: ")) << missing.error().message;
    // The failed open left the earlier root in place, because the folder is listed before anything
    // is written.
    EXPECT_EQ(*ex.GetExplorerRoot(), one.string());
    for (const char* blank : {"", "  "}) {
        auto r = ex.OpenExplorerRoot(blank);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "empty folder path");
    }

    ASSERT_TRUE(ex.OpenExplorerRoot(two.string()));
    EXPECT_EQ(*ex.GetExplorerRoot(), two.string());
    // The query yields the row count and the lowest id: after two successful opens there is still
    // one row, with id 1.
    EXPECT_EQ(One("SELECT COUNT(*) || ':' || MIN(id) FROM folder_explorer_preferences"), "1:1");

    // Listing neither stores nor rewrites the path.
    auto listed = ex.ListExplorerFolder(one.string() + "/");
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0].Path, (one / "sub").string());
    EXPECT_EQ(*ex.GetExplorerRoot(), two.string());
}

// The system reads a path only up to a NUL byte, while checks, names and kinds would go by the
// whole text: every file call of the page refuses such a path before using it.
TEST_F(FilesTest, PathsWithANulByteAreRefusedByEveryFileCall) {
    fs::path folder = dir_ / "files";
    Write("secret.html", "<p>not text</p>");
    // The lengths are needed here: without them both literals would be empty at their leading NUL,
    // and the test would use ordinary paths.
    const std::string listing = folder.string() + std::string("\0/../../etc", 11);
    // The whole text ends in ".txt" while the system would open the ".html" file, so the kind
    // would be chosen from a different name than the file read.
    const std::string secret = (folder / "secret.html").string() + std::string("\0.txt", 5);
    const std::string refused = "invalid path: contains a NUL byte";
    Explorer ex(*db_);
    ASSERT_TRUE(ex.OpenExplorerRoot(folder.string()));
    struct Case {
        std::string what;
        Status result;
        std::string error;
    };
    // Reduces results of different types to a plain status, so one table can hold them all.
    auto status = [](const auto& r) { return r ? ok() : Status(fail(r.error())); };
    // The first two messages carry the listing's prefix because GetFolderContent makes the check
    // itself. The explorer root and the preview are refused while the path is made absolute, and
    // OpenPath passes the error on as it is.
    std::vector<Case> cases = {
        {"ListExplorerFolder", status(ex.ListExplorerFolder(listing)), "failed to read directory: " + refused},
        {"GetFolderContent", status(GetFolderContent(listing)), "failed to read directory: " + refused},
        {"OpenExplorerRoot", status(ex.OpenExplorerRoot(listing)), refused},
        {"PreviewFile", status(PreviewFile(secret)), refused},
        {"OpenPath", OpenPath(secret), refused},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().message, c.error) << c.what;
    }
    // The refused path neither replaced nor altered the stored root.
    EXPECT_EQ(*ex.GetExplorerRoot(), folder.string());
}

TEST_F(FilesTest, FolderDialogAnswersThePathOrNothing) {
    // Without an application no dialog can be shown, and that counts as choosing nothing.
    auto none = GetFolderPath(nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
    testing::RunningApp app;
    app.frontend.answer = std::string("/chosen/folder");
    auto chosen = GetFolderPath(&app.app);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, "/chosen/folder");
    // An empty answer from the dialog is a success with an empty path, noted in the log at
    // information level.
    app.frontend.answer = std::string();
    EXPECT_EQ(*GetFolderPath(&app.app), "");
    EXPECT_NE(testing::DailyLog().find("[INFO] "), std::string::npos);
    EXPECT_NE(testing::DailyLog().find("No directory selected"), std::string::npos);
    // A dialog that fails is kept apart from one that was dismissed: the error reaches the caller
    // unchanged and is logged with a prefix.
    app.frontend.answer = fail("dialog broke");
    auto broken = GetFolderPath(&app.app);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "dialog broke");
    EXPECT_NE(testing::DailyLog().find("error selecting directory: dialog broke"), std::string::npos);
}

}  // namespace
}  // namespace kyv::todo::controller
