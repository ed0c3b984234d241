/*
 * Tests materials, picture tasks and capture batches against a real database and attachments
 * directory supplied by the fixture. Most cases check both the error message and what was left
 * behind, by counting files, counting rows or reading the stored revision. Repeated requests
 * deliberately carry an outdated revision, since that is what a client resending after a lost
 * answer would hold.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "todo/controller/controller.h"
#include "todo/controller/images.h"
#include "todo/controller/materials.h"
#include "todo/controller/testing/fixture.h"

namespace kyv::todo::controller {
namespace {

namespace fs = std::filesystem;

// Enough of a PNG to be recognised: 8 signature bytes, a 4-byte chunk length and IHDR make 16. The
// length is passed explicitly because the literal contains NUL bytes, which would end it early.
// The other 32 bytes are `fill`, so each letter gives a different hash and file name.
std::string Png(char fill) {
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    s.resize(48, fill);
    return s;
}

class MaterialsTest : public testing::ControllerTest {
protected:
    fs::path Dir() { return *c_->core.AttachmentsDir(); }
    std::size_t FileCount() {
        // Iterating a directory that does not exist would throw, and tests that store nothing may
        // never have created it.
        fs::create_directories(Dir());
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()));
    }
    Result<model::TodoResponse> Append(const std::string& uuid, const std::string& revision, MaterialInput in) {
        return c_->materials.AppendTaskMaterial(uuid, revision, in);
    }
    // `n` valid materials, written directly.
    void SeedMaterials(int64_t id, int n) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i)
            list.push_back({{"id", "m" + std::to_string(i)}, {"text", "t"}, {"images", Json::array()},
                            {"createdAt", "2025-01-01T00:00:00Z"}});
        // Sets only the materials column and bypasses the controller, so neither the limit nor the
        // revision check applies.
        Sql("UPDATE todos SET materials = ? WHERE id = ?", {list.dump(), id});
    }
    model::Zido Draft(std::string uuid, std::string content) {
        model::Zido t;
        t.UUID = std::move(uuid);
        t.Content = std::move(content);
        return t;
    }
};

// The task does not exist, so getting MATERIAL_INVALID instead of "record not found" proves that
// the input is checked before the lookup.
TEST_F(MaterialsTest, MalformedInputIsRefusedBeforeAnyRead) {
    // In turn: no id, an id one byte over 64, text one character over 2000, and text of whitespace
    // only without a picture.
    const MaterialInput bad[] = {
        {"", "text", ""},
        {std::string(65, 'i'), "text", ""},
        {"m", std::string(2001, 'x'), ""},
        {"m", " \n\t ", ""},
    };
    for (const auto& in : bad) EXPECT_EQ(Append("no-such-task", "rev", in).error().message, "MATERIAL_INVALID");
    EXPECT_EQ(Append("no-such-task", "", {"m", "text", ""}).error().message, "MATERIAL_INVALID");
    // The limits themselves pass the first checks (and then find no task).
    EXPECT_EQ(Append("no-such-task", "rev", {std::string(64, 'i'), std::string(2000, 'x'), ""}).error().message,
              "record not found");
    // A valid picture makes empty text acceptable. The lookup then fails before the picture is
    // saved, which the file count confirms.
    EXPECT_EQ(Append("no-such-task", "rev", {"m", "", Base64Encode(Png('a'))}).error().message, "record not found");
    EXPECT_EQ(FileCount(), 0u);
}

// Follows one material through its first append, a repeat, and the ways a later request can clash
// with it.
TEST_F(MaterialsTest, AppendsReplaysAndConflicts) {
    auto t = Add(R"({"content":"read the paper"})");
    auto r = Append(t.UUID, t.UpdatedAt, {"m1", "  page 4 \n", ""});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->Materials);
    ASSERT_EQ(r->Materials->size(), 1u);
    const auto& m = (*r->Materials)[0];
    EXPECT_EQ(m.Text, "page 4");
    EXPECT_EQ(m.Images, std::vector<std::string>{});
    // RFC3339 drops the fraction; the capture test shows the same clock reading with its half
    // second.
    EXPECT_EQ(m.CreatedAt.RFC3339(), "2025-03-01T01:05:07Z");
    EXPECT_NE(r->UpdatedAt, t.UpdatedAt);

    // The same request again, with the revision it was first sent with: success, nothing written.
    auto again = Append(t.UUID, t.UpdatedAt, {"m1", "page 4", ""});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->UpdatedAt, r->UpdatedAt);
    // Sent with the current revision, so the refusal can only come from the different text under a
    // known id.
    EXPECT_EQ(Append(t.UUID, r->UpdatedAt, {"m1", "page 5", ""}).error().message, "MATERIAL_OPERATION_CONFLICT");
    EXPECT_EQ(Append(t.UUID, r->UpdatedAt, {"m1", "page 4", Base64Encode(Png('a'))}).error().message,
              "MATERIAL_OPERATION_CONFLICT");
    // An unknown id is no repeat, so the outdated revision now decides.
    EXPECT_EQ(Append(t.UUID, t.UpdatedAt, {"m2", "more", ""}).error().message, "task changed");
    EXPECT_EQ(FileCount(), 0u);  // the refused picture was stored and removed again
}

TEST_F(MaterialsTest, APictureIsStoredOnceAndListedOnce) {
    auto t = Add(R"({"content":"photos"})");
    std::string png = Png('a');
    // Works out the expected name from the bytes, independently of the code that stores the file.
    std::string name = "source_" + Sha256Hex(png) + ".png";
    auto first = Append(t.UUID, t.UpdatedAt, {"m1", "", "data:image/png;base64," + Base64Encode(png)});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->Images, std::vector<std::string>{name});
    EXPECT_EQ((*first->Materials)[0].Images, std::vector<std::string>{name});
    // Bare base64 instead of a data URL yields the same bytes and so the same name. The task lists
    // one picture while two materials refer to it.
    auto second = Append(t.UUID, first->UpdatedAt, {"m2", "same picture", Base64Encode(png)});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->Images, std::vector<std::string>{name});
    EXPECT_EQ(second->Materials->size(), 2u);
    // Matches although the first request used a data URL, because names are compared and not the
    // payload text.
    auto replay = Append(t.UUID, t.UpdatedAt, {"m1", "", Base64Encode(png)});
    ASSERT_TRUE(replay) << replay.error().message;
    EXPECT_EQ(FileCount(), 1u);

    // A stale append with a new picture leaves no file behind; one other tasks name survives.
    EXPECT_EQ(Append(t.UUID, t.UpdatedAt, {"m3", "", Base64Encode(Png('b'))}).error().message, "task changed");
    // This picture is still named by the task, so the cleanup after the refusal has to keep its
    // file.
    EXPECT_EQ(Append(t.UUID, t.UpdatedAt, {"m4", "", Base64Encode(png)}).error().message, "task changed");
    EXPECT_EQ(FileCount(), 1u);
    EXPECT_TRUE(fs::exists(Dir() / name));
    // Hostile picture payloads change nothing.
    EXPECT_EQ(Append(t.UUID, second->UpdatedAt, {"m5", "", "data:image/png;base64,!!"}).error().message,
              "invalid image payload");
    // Decodes without trouble and is refused for its type, while the payload before it already
    // fails at decoding.
    EXPECT_EQ(Append(t.UUID, second->UpdatedAt, {"m5", "", Base64Encode("BM" + std::string(30, '\0'))}).error().message,
              "unsupported image type: image/bmp");
    // Reads the revision from the database to show that the refused requests left the row alone.
    EXPECT_EQ(Token(static_cast<int64_t>(t.ID)), second->UpdatedAt);
}

TEST_F(MaterialsTest, AHundredMaterialsAndNoMore) {
    auto t = Add(R"({"content":"busy"})");
    // Gives ids m0 to m98, so the id m99b used next is new and makes exactly 100.
    SeedMaterials(static_cast<int64_t>(t.ID), 99);
    std::string rev = Token(static_cast<int64_t>(t.ID));
    auto hundredth = Append(t.UUID, rev, {"m99b", "one more", ""});
    ASSERT_TRUE(hundredth) << hundredth.error().message;
    EXPECT_EQ(hundredth->Materials->size(), 100u);
    EXPECT_EQ(Append(t.UUID, hundredth->UpdatedAt, {"m101", "too many", ""}).error().message, "MATERIAL_LIMIT");
    // A replay at the limit still succeeds.
    EXPECT_TRUE(Append(t.UUID, rev, {"m99b", "one more", ""}));
    EXPECT_EQ(Token(static_cast<int64_t>(t.ID)), hundredth->UpdatedAt);
}

// Seeded tasks get the uuid "u-" plus their content, which the lookups below rely on.
TEST_F(MaterialsTest, TargetsAndLookupsFollowTheMaterialScope) {
    int64_t parent = Seed({.content = "parent"});
    int64_t child = Seed({.content = "child", .parent = "parent"});
    int64_t done = Seed({.content = "done", .done = true});
    Seed({.content = "archived", .done = true, .archived = true});
    // Midnight UTC, an hour before the parent's time, though its text sorts higher. Ordering by
    // text would put the child first and fail the test.
    Sql("UPDATE todos SET updated_at = '2025-02-21 08:00:00+08:00' WHERE id = ?", {child});
    Sql("UPDATE todos SET updated_at = '2025-02-21 01:00:00+00:00' WHERE id = ?", {parent});  // later, other offset
    auto targets = c_->materials.GetMaterialTargets();
    ASSERT_TRUE(targets);
    std::vector<uint64_t> ids;
    for (const auto& t : *targets) ids.push_back(t.ID);
    // A finished task is still a target; only the archived one is left out.
    EXPECT_EQ(ids, (std::vector<uint64_t>{static_cast<uint64_t>(parent), static_cast<uint64_t>(child),
                                          static_cast<uint64_t>(done)}));
    auto archived = c_->materials.GetMaterialTask("u-archived");
    ASSERT_TRUE(archived);
    EXPECT_TRUE(archived->ArchivedAt);
    EXPECT_EQ(Append("u-archived", Token(static_cast<int64_t>(archived->ID)), {"m", "x", ""}).error().message,
              "ARCHIVE_READ_ONLY");

    // The scope is read again on each call, so the existing object follows the change.
    c_->core.SetMaterialScope(MatchNoTask());
    EXPECT_TRUE(c_->materials.GetMaterialTargets()->empty());
    EXPECT_EQ(c_->materials.GetMaterialTask("u-parent").error().message, "record not found");
    // The revision is right, so only the scope can be the cause of this refusal.
    EXPECT_EQ(Append("u-parent", Token(parent), {"m", "x", ""}).error().message, "record not found");
}

// Goes from refused batches through the largest allowed one and its repeat to blank source text
// and a project that takes no tasks.
TEST_F(MaterialsTest, CaptureBatches) {
    auto batch = [&](std::vector<std::pair<std::string, std::string>> tasks, std::string source = "",
                     std::string project = "") {
        CaptureBatch b{std::move(project), std::move(source), {}};
        for (auto& [uuid, content] : tasks) b.Tasks.push_back(Draft(uuid, content));
        return CreateCaptureBatch(c_->core, db_.get(), b);
    };
    std::vector<std::pair<std::string, std::string>> many;
    // One more than the limit of 20; the list is cut to 20 later for the batch that succeeds.
    for (int i = 0; i < 21; ++i) many.emplace_back("c" + std::to_string(i), "task");
    const std::vector<std::pair<std::string, std::string>> refused[] = {
        many, {}, {{"c1", "a"}, {"c1", "b"}}, {{"c1", "a"}, {"c2", "  "}}, {{"", "a"}}, {{"c1", std::string(2001, 'x')}}};
    for (const auto& r : refused) EXPECT_EQ(batch(r).error().message, "CAPTURE_INVALID");
    EXPECT_EQ(batch({{"c1", "a"}}, std::string(2001, 'x')).error().message, "CAPTURE_INVALID");
    // Some refused batches begin with a valid task, so zero rows shows that no part of a batch is
    // kept.
    EXPECT_EQ(One("SELECT COUNT(*) FROM todos"), "0");

    many.resize(20);
    auto made = batch(many, "  notes from the call\n");
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_EQ(made->size(), 20u);
    // The source keeps its outer spaces and line break. Its images are null and not an empty list,
    // because a capture leaves them unset.
    EXPECT_EQ(One("SELECT materials FROM todos WHERE uuid = 'c0'"),
              R"([{"id":"capture-source","text":"  notes from the call\n","images":null,"createdAt":"2025-03-01T01:05:07.5Z"}])");
    auto replay = batch(many, "  notes from the call\n");
    ASSERT_TRUE(replay);
    EXPECT_EQ(*replay, *made);
    EXPECT_EQ(One("SELECT COUNT(*) FROM todos"), "20");
    // c0 is stored and the other uuid is not, so this is neither a repeat nor a new batch.
    EXPECT_EQ(batch({{"c0", "task"}, {"new", "task"}}).error().message, "CAPTURE_OPERATION_CONFLICT");

    auto plain = batch({{"p1", "  trimmed  "}}, " ");
    ASSERT_TRUE(plain);
    EXPECT_EQ(One("SELECT content || '|' || COALESCE(materials, 'NULL') FROM todos WHERE uuid = 'p1'"), "trimmed|NULL");
    SeedProject("old", true);
    EXPECT_EQ(batch({{"x1", "a"}}, "", "old").error().message, "project is archived or still syncing");
    EXPECT_EQ(One("SELECT COUNT(*) FROM todos WHERE uuid = 'x1'"), "0");
}

// Covers one creation that succeeds and two that fail, one after the picture was stored and one
// before.
TEST_F(MaterialsTest, ATaskFromAPicture) {
    std::string png = Png('c');
    auto t = CreateImageTodoRecord(c_->core, db_.get(), Base64Encode(png), Draft("op-1", "from the photo"));
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->Images, std::vector<std::string>{"source_" + Sha256Hex(png) + ".png"});
    // A creation that fails leaves no picture behind.
    auto blank = CreateImageTodoRecord(c_->core, db_.get(), Base64Encode(Png('d')), Draft("op-2", " "));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "content must not be empty");
    // Blank content is only refused once the picture is on disk, so a count of 1 shows that the
    // second file was removed.
    EXPECT_EQ(FileCount(), 1u);
    EXPECT_EQ(CreateImageTodoRecord(c_->core, db_.get(), "%%", Draft("op-3", "x")).error().message,
              "invalid image payload");
}

}  // namespace
}  // namespace kyv::todo::controller
