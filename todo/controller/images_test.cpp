/*
 * Runs the image operations against a real attachments folder and task table, and checks both the
 * answers and what is left on disk. Small byte strings with genuine file signatures stand for
 * pictures, since only the head of a file decides its type. Tasks get their image lists by direct
 * SQL, so a list can name files that were never saved through the controller. Listing the whole
 * folder after a call shows leftovers of any name, temporaries too. The cases cover saving,
 * content-derived names, exclusive creation, removal with shared files, and dropped files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <sys/stat.h>

#include "common/crypto.h"
#include "todo/controller/controller.h"
#include "todo/controller/images.h"
#include "todo/controller/testing/fixture.h"

namespace kyv::todo::controller {
namespace {

namespace fs = std::filesystem;

// The head of a PNG file and `size` bytes in all: what the type sniffing needs.
std::string Png(std::size_t size = 64, char fill = 'x') {
    // The length is given because the literal contains NUL bytes, at which a plain C string would
    // end. The 16 bytes are the 8-byte signature, a 4-byte length and "IHDR".
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    // A size below 16 still gives the whole head.
    s.resize(std::max(size, s.size()), fill);
    return s;
}
std::string DataURL(std::string_view type, const std::string& bytes) {
    return "data:" + std::string(type) + ";base64," + Base64Encode(bytes);
}

class ImagesTest : public testing::ControllerTest {
protected:
    fs::path Dir() { return *c_->core.AttachmentsDir(); }
    std::string Read(const std::string& name) {
        std::ifstream f(Dir() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Every file in the folder, temporaries included.
    std::vector<std::string> Files() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(Dir())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next call reads it.
    void Put(const std::string& name, const std::string& bytes) { std::ofstream(Dir() / name, std::ios::binary) << bytes; }
    // Overwrites the column directly, so duplicates and names without a file can be set up.
    int64_t TaskWithImages(const std::string& content, const std::string& images_json) {
        int64_t id = Seed({.content = content});
        Sql("UPDATE todos SET images = ? WHERE id = ?", {images_json, id});
        return id;
    }
};

TEST_F(ImagesTest, SavesPayloadsUnderFreshNamesByTheirSniffedType) {
    std::string png = Png();
    std::string b64 = Base64Encode(png);
    std::string unpadded = b64.substr(0, b64.find('='));
    // Makes sure the sample really has padding to strip: 64 bytes leave a remainder of 1 when
    // divided by 3, so the text ends in "==".
    ASSERT_NE(unpadded, b64);
    // Four spellings of the same bytes: a data URL, bare base64, unpadded text with white space
    // around it, and a wrong declared type.
    const std::string payloads[] = {DataURL("image/png", png), b64, "  " + unpadded + "\n",
                                    DataURL("image/jpeg", png)};  // the prefix claims JPEG
    std::set<std::string> names;
    for (const auto& p : payloads) {
        auto name = c_->images.SaveTodoImage(p);
        ASSERT_TRUE(name) << name.error().message;
        // The local time of the fake clock (TZ=UTC) and 32 random bits.
        EXPECT_TRUE(std::regex_match(*name, std::regex("img_20250301_010507_[0-9a-f]{8}\\.png"))) << *name;
        EXPECT_EQ(Read(*name), png);
        struct stat st{};
        ASSERT_EQ(::stat((Dir() / *name).c_str(), &st), 0);
        // Expects a umask that clears none of these bits, such as 022.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        names.insert(*name);
    }
    // The time part is the same in all four names, so only the random part keeps them apart.
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(Files().size(), 4u);  // no temporaries left

    std::string gif = "GIF89a" + std::string(20, '\0');
    std::string jpeg = "\xff\xd8\xff\xe0" + std::string(20, '\0');
    // Like the PNG head, this literal holds NUL bytes and needs its length of 16.
    std::string webp = std::string("RIFF\x20\0\0\0WEBPVP8 ", 16) + std::string(20, '\0');
    EXPECT_TRUE(c_->images.SaveTodoImage(Base64Encode(gif))->ends_with(".gif"));
    EXPECT_TRUE(c_->images.SaveTodoImage(Base64Encode(jpeg))->ends_with(".jpg"));
    EXPECT_TRUE(c_->images.SaveTodoImage(Base64Encode(webp))->ends_with(".webp"));
}

TEST_F(ImagesTest, HostilePayloadsAreRefusedAndStoreNothing) {
    struct Case {
        std::string payload;
        std::string error;
    };
    const Case cases[] = {
        {"data:image/png;base64,%%%", "invalid image payload"},
        {"not base64 at all", "invalid image payload"},
        {"data:image/png;base64,", "empty image payload"},
        {"", "empty image payload"},
        {Base64Encode(Png(kMaxImageBytes + 1)), "image exceeds 10485760 bytes"},
        {DataURL("image/png", "BM" + std::string(60, '\0')), "unsupported image type: image/bmp"},
        {Base64Encode("<html><script>alert(1)</script>"), "unsupported image type: text/html"},
        {Base64Encode("just text"), "unsupported image type: text/plain"},
    };
    // The cases fail at different steps: decoding, the empty check, the size cap and the sniffed
    // type. The exact message shows which step refused.
    for (const auto& c : cases) {
        auto r = c_->images.SaveTodoImage(c.payload);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message, c.error);
    }
    // Each refusal comes before a file is created, so the folder is still empty.
    EXPECT_TRUE(Files().empty());
    // Exactly the cap is accepted.
    auto at_cap = c_->images.SaveTodoImage(Base64Encode(Png(kMaxImageBytes)));
    ASSERT_TRUE(at_cap) << at_cap.error().message;
    EXPECT_EQ(fs::file_size(Dir() / *at_cap), kMaxImageBytes);
}

TEST_F(ImagesTest, ContentAddressedNamesAreReusedAndNeverOverwritten) {
    std::string png = Png(100, 'a');
    // Computed from the raw bytes, while the two saves below pass a data URL and bare base64; both
    // must arrive at this name.
    std::string want = "source_" + Sha256Hex(png) + ".png";
    auto first = saveTodoImage(c_->core, DataURL("image/png", png), true);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, want);
    struct stat before{};
    ASSERT_EQ(::stat((Dir() / want).c_str(), &before), 0);
    // A second write that replaced the file would give the name a new inode, which the comparison
    // below would notice.
    auto again = saveTodoImage(c_->core, Base64Encode(png), true);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, want);
    struct stat after{};
    ASSERT_EQ(::stat((Dir() / want).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // written once

    // Another picture already under the name this one would get: refused, the file kept.
    std::string other = Png(100, 'b');
    std::string taken = "source_" + Sha256Hex(other) + ".png";
    // Both pictures are 100 bytes long with the same head and differ only in their fill, so
    // neither size nor type can reveal the clash, only the bytes.
    Put(taken, png);
    auto clash = saveTodoImage(c_->core, Base64Encode(other), true);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message, "source image integrity mismatch");
    EXPECT_EQ(Read(taken), png);
}

TEST_F(ImagesTest, ANewFileNeverReplacesAnExistingOne) {
    Put("img_taken.png", "earlier");
    auto st = writeNewImageFile(Dir().string(), "img_taken.png", Png());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kImageNameTaken));
    EXPECT_EQ(Read("img_taken.png"), "earlier");
    ASSERT_TRUE(writeNewImageFile(Dir().string(), "img_new.png", Png()));
    EXPECT_EQ(Read("img_new.png"), Png());
    // The exact list also shows that neither the refused write nor the successful one left a
    // temporary.
    EXPECT_EQ(Files(), (std::vector<std::string>{"img_new.png", "img_taken.png"}));
    // A folder that cannot be written leaves no placeholder behind.
    fs::create_directories(Dir() / "ro");
    fs::permissions(Dir() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    // Root may write regardless of the permission bits, so the check runs only where the folder
    // really refuses writes.
    if (::access((Dir() / "ro").c_str(), W_OK) != 0) {
        EXPECT_FALSE(writeNewImageFile((Dir() / "ro").string(), "img_x.png", Png()));
        EXPECT_TRUE(fs::is_empty(Dir() / "ro"));
    }
    fs::permissions(Dir() / "ro", fs::perms::owner_all);
}

TEST_F(ImagesTest, RemovingAnImageKeepsFilesOtherTasksName) {
    // "aa.png" ends in "a.png", so a search by substring would wrongly take it for a mention of
    // "a.png".
    for (const char* n : {"shared.png", "a.png", "aa.png"}) Put(n, Png());
    int64_t first = TaskWithImages("first", R"(["shared.png","a.png","shared.png"])");
    int64_t second = TaskWithImages("second", R"(["shared.png","aa.png"])");
    // Mentions of the name outside an images list do not count.
    int64_t third = Seed({.content = "third a.png"});
    Sql("UPDATE todos SET materials = ? WHERE id = ?",
        {R"([{"id":"m","text":"a.png","images":[],"createdAt":"2025-01-01T00:00:00Z"}])", third});
    std::string before = Token(first);

    auto r = c_->images.RemoveTodoImage(std::to_string(first), "shared.png");
    ASSERT_TRUE(r) << r.error().message;
    // The list named "shared.png" twice, and one removal takes out both.
    EXPECT_EQ(r->Images, std::vector<std::string>{"a.png"});
    // A real change must move the revision, and the answer must carry the same one as the stored
    // row.
    EXPECT_NE(r->UpdatedAt, before);
    EXPECT_EQ(r->UpdatedAt, Token(first));
    EXPECT_TRUE(fs::exists(Dir() / "shared.png"));  // the second task still names it

    // The third task has "a.png" in its content and in a material's text, yet the file goes,
    // because neither is an images list.
    ASSERT_TRUE(c_->images.RemoveTodoImage(std::to_string(first), "a.png"));
    EXPECT_FALSE(fs::exists(Dir() / "a.png"));  // "aa.png" is another name
    EXPECT_TRUE(fs::exists(Dir() / "aa.png"));
    ASSERT_TRUE(c_->images.RemoveTodoImage(std::to_string(second), "shared.png"));
    // The second task was the last to name this file, so now it is deleted.
    EXPECT_FALSE(fs::exists(Dir() / "shared.png"));

    // Not on the task: nothing written, nothing deleted.
    std::string token = Token(second);
    auto unchanged = c_->images.RemoveTodoImage(std::to_string(second), "a.png");
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->UpdatedAt, token);
    EXPECT_EQ(Token(second), token);
}

TEST_F(ImagesTest, RefusedRemovals) {
    Put("pic.png", Png());
    int64_t t = TaskWithImages("t", R"(["pic.png"])");
    // Path separators, a leading dot, a space and an empty name are each refused by the name
    // check, before a task is looked up.
    for (const char* bad : {"../pic.png", "dir/pic.png", ".pic.png", "my pic.png", ""}) {
        EXPECT_EQ(c_->images.RemoveTodoImage(std::to_string(t), bad).error().message, "invalid image name") << bad;
        EXPECT_EQ(c_->images.RemoveImage(bad).error().message, "invalid image name") << bad;
    }
    // An id that is not decimal text gives the same answer as a task that does not exist.
    EXPECT_EQ(c_->images.RemoveTodoImage("x1", "pic.png").error().message, "record not found");
    Sql("UPDATE todos SET materials = ? WHERE id = ?",
        {R"([{"id":"m","text":"","images":["pic.png"],"createdAt":"2025-01-01T00:00:00Z"}])", t});
    EXPECT_EQ(c_->images.RemoveTodoImage(std::to_string(t), "pic.png").error().message, "MATERIAL_IMAGE_IN_USE");
    // The material still names the picture, so this also fixes the order of the checks: the
    // archive refusal comes before the material one.
    Sql("UPDATE todos SET archived_at = '2025-01-02 00:00:00+00:00' WHERE id = ?", {t});
    EXPECT_EQ(c_->images.RemoveTodoImage(std::to_string(t), "pic.png").error().message, "ARCHIVE_READ_ONLY");
    // A file a task names survives RemoveImage; an unnamed one goes.
    ASSERT_TRUE(c_->images.RemoveImage("pic.png"));
    // The naming task is archived by now and still protects its file.
    EXPECT_TRUE(fs::exists(Dir() / "pic.png"));
    Put("loose.png", Png());
    ASSERT_TRUE(c_->images.RemoveImage("loose.png"));
    EXPECT_FALSE(fs::exists(Dir() / "loose.png"));
    // Removing a file that is not there counts as success.
    ASSERT_TRUE(c_->images.RemoveImage("never-there.png"));
}

TEST_F(ImagesTest, DroppedFilesBecomeDataURLsOrCodes) {
    fs::path in = dir_ / "dropped";
    fs::create_directories(in);
    std::string png = Png(32);
    std::ofstream(in / "pic.png", std::ios::binary) << png;
    std::ofstream(in / "notes.txt") << "hello";
    std::ofstream(in / "big.png", std::ios::binary) << Png(kMaxImageBytes + 1);
    // The 6-byte signature plus the filler comes to exactly the cap, which must still be accepted.
    std::ofstream(in / "cap.gif", std::ios::binary) << "GIF87a" << std::string(kMaxImageBytes - 6, '\0');
    // Nothing opens the pipe for writing, so an ordinary blocking open for reading would wait
    // forever.
    ASSERT_EQ(::mkfifo((in / "pipe").c_str(), 0600), 0);  // must not block the read

    auto r = ReadDroppedTodoImages({(in / "pic.png").string(), (in / "missing.png").string(), in.string(),
                                    (in / "notes.txt").string(), (in / "big.png").string(), (in / "pipe").string(),
                                    (in / "cap.gif").string()});
    // Only the small PNG and the GIF at the cap become images, in input order with no gaps for the
    // failures between them.
    ASSERT_EQ(r.Images.size(), 2u);
    EXPECT_EQ(r.Images[0], "data:image/png;base64," + Base64Encode(png));
    EXPECT_TRUE(r.Images[1].starts_with("data:image/gif;base64,"));
    // Codes follow the input order: the missing file, the folder, the text file, the oversized
    // picture, the pipe.
    EXPECT_EQ(r.Errors, (std::vector<std::string>{"read_failed", "unsupported", "unsupported", "too_large", "unsupported"}));
    // With no input both lists still appear, as empty arrays and not as null.
    EXPECT_EQ(ReadDroppedTodoImages({}).ToJson().dump(), R"({"images":[],"errors":[]})");
}

}  // namespace
}  // namespace kyv::todo::controller
