/*
 * Checks family snapshots, parent completion, subtask state changes and batch creation against a
 * seeded database. The fixture derives a task's uuid from its content, "u-" plus the text, and
 * Token gives the current revision of a row. Small helpers take a fresh snapshot or version before
 * a call, so that a test reaches the rule it is about instead of failing on an old revision. Many
 * expectations pin which error wins when several would apply, so they also fix the order of the
 * checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "todo/controller/controller.h"
#include "todo/controller/testing/fixture.h"

namespace kyv::todo::controller {
namespace {

class SubtaskTest : public testing::ControllerTest {
protected:
    // Returns an empty text after a failed read, so the test goes on and reports the failure
    // instead of reading a missing value.
    std::string Snap(std::string_view uuid) {
        auto ctx = c_->subtasks.GetTaskChildContext(uuid);
        EXPECT_TRUE(ctx) << ctx.error().message;
        return ctx ? ctx->Snapshot : "";
    }
    // Done is expressed through CompletionTimeUnknown, the one completion field that
    // CreateTaskChildren takes from a child.
    static model::Zido Child(std::string uuid, std::string content, bool done = false) {
        model::Zido z;
        z.UUID = std::move(uuid);
        z.Content = std::move(content);
        z.CompletionTimeUnknown = done;
        return z;
    }
    Result<std::vector<uint64_t>> Create(std::string_view parent, std::string_view snapshot,
                                         const std::vector<model::Zido>& kids, std::string_view reopen = "keep",
                                         std::string_view material = "") {
        // The version is read anew for each call, so it is always current. Tests of a stale
        // version call CreateTaskChildren directly.
        std::string version = Token(std::stoll(One("SELECT id FROM todos WHERE uuid = ?", {std::string(parent)})));
        return CreateTaskChildren(c_->core, db_.get(),
                                  {.ParentUUID = std::string(parent),
                                   .Version = version,
                                   .Snapshot = std::string(snapshot),
                                   .MaterialID = std::string(material),
                                   .Reopen = std::string(reopen),
                                   .Children = kids});
    }
};

TEST(NormalizedTitle, FieldsJoinedAndLowered) {
    // Covers a tab, the wide space U+3000 next to a plain one, and space at both ends; the two
    // adjacent spaces still give one separator.
    EXPECT_EQ(normalizedTaskTitle("  Buy\tMILK \u3000 now\n"), "buy milk now");
    // Lower-casing reaches beyond ASCII and keeps the accent.
    EXPECT_EQ(normalizedTaskTitle("Ωμέγα"), "ωμέγα");
    EXPECT_EQ(normalizedTaskTitle(" \t"), "");
}

TEST_F(SubtaskTest, FamilySnapshotAndMembership) {
    int64_t p = Seed({.content = "p<&>"});
    auto lone = c_->subtasks.GetTaskChildContext("u-p<&>");
    ASSERT_TRUE(lone);
    EXPECT_EQ(lone->ToJson()["children"], Json::array());
    std::string want = Sha256Hex("[{\"UUID\":\"u-p\\u003c\\u0026\\u003e\",\"UpdatedAt\":\"" + Token(p) + "\"}]");
    EXPECT_EQ(lone->Snapshot, want);
    auto none = c_->subtasks.CompleteParentAfterSubtasks("u-p<&>", lone->Snapshot);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "SUBTASKS_NOT_COMPLETE");

    // Linked only by id: a member. Linked by uuid elsewhere though its id names p: not a member.
    int64_t legacy = Seed({.content = "legacy"});
    Sql("UPDATE todos SET parent_id = ?, parent_uuid = '' WHERE id = ?", {p, legacy});
    int64_t other = Seed({.content = "other"});
    int64_t stray = Seed({.content = "stray", .parent = "other"});
    Sql("UPDATE todos SET parent_id = ? WHERE id = ?", {p, stray});
    auto ctx = c_->subtasks.GetTaskChildContext("u-p<&>");
    ASSERT_TRUE(ctx);
    ASSERT_EQ(ctx->Children.size(), 1u);
    EXPECT_EQ(ctx->Children[0].Content, "legacy");

    std::string s0 = ctx->Snapshot;
    int64_t grandchild = Seed({.content = "grandchild", .parent = "legacy"});
    ASSERT_TRUE(c_->tasks.UpdateTodo(std::to_string(grandchild), "grandchild edited"));
    // Only the parent and its direct children are hashed, so an edit one level deeper leaves the
    // value alone.
    EXPECT_EQ(Snap("u-p<&>"), s0);
    ASSERT_TRUE(c_->tasks.UpdateTodo(std::to_string(legacy), "legacy edited"));
    std::string s1 = Snap("u-p<&>");
    EXPECT_NE(s1, s0);
    // The parent's own revision is part of the hash as well.
    ASSERT_TRUE(c_->tasks.UpdateTodo(std::to_string(p), "p edited"));
    EXPECT_NE(Snap("u-p<&>"), s1);
    (void)other;
}

TEST_F(SubtaskTest, CompleteParentAfterSubtasks) {
    int64_t p = Seed({.content = "p"});
    int64_t a = Seed({.content = "a", .parent = "p", .done = true});
    // Archived but still open: archiving does not take a child out of the completion check.
    int64_t b = Seed({.content = "b", .parent = "p", .archived = true});
    EXPECT_EQ(c_->subtasks.CompleteParentAfterSubtasks("u-p", "").error().message, "task snapshot required");
    EXPECT_EQ(c_->subtasks.CompleteParentAfterSubtasks("u-p", Snap("u-p")).error().message, "SUBTASKS_NOT_COMPLETE");
    // Subtask b is still open here, yet the answer is "task changed", because the snapshot is
    // compared first.
    EXPECT_EQ(c_->subtasks.CompleteParentAfterSubtasks("u-p", std::string(64, '0')).error().message, "task changed");
    // The task is looked up before the snapshot is compared, so the arbitrary text "x" does not
    // matter.
    EXPECT_EQ(c_->subtasks.CompleteParentAfterSubtasks("u-none", "x").error().message, "record not found");
    // Written with SQL because setting the state of an archived task through Tasks is refused.
    Sql("UPDATE todos SET done_at = '2025-02-20 08:00:00+08:00' WHERE id = ?", {b});
    auto done = c_->subtasks.CompleteParentAfterSubtasks("u-p", Snap("u-p"));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->IsDone);
    EXPECT_EQ(done->UpdatedAt, Token(p));
    // Already done: answered as read, revision unchanged.
    std::string rev = Token(p);
    // The snapshot has to be taken again: completing the parent gave it a new revision, so the
    // earlier value no longer matches.
    auto again = c_->subtasks.CompleteParentAfterSubtasks("u-p", Snap("u-p"));
    ASSERT_TRUE(again);
    EXPECT_EQ(Token(p), rev);
    (void)a;
}

TEST_F(SubtaskTest, SetSubtaskState) {
    int64_t p = Seed({.content = "p"});
    int64_t a = Seed({.content = "a", .parent = "p"});
    EXPECT_EQ(c_->subtasks.SetSubtaskState("u-a", "", "completed").error().message, "task revision required");
    EXPECT_EQ(c_->subtasks.SetSubtaskState("u-a", "2025-01-01T00:00:00Z", "completed").error().message, "task changed");
    // The token is current, so only the unknown status can be the cause.
    EXPECT_EQ(c_->subtasks.SetSubtaskState("u-a", Token(a), "paused").error().message, "invalid todo status");
    auto done = c_->subtasks.SetSubtaskState("u-a", Token(a), "completed");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->IsDone);
    // Outside the material scope a task is not found.
    c_->core.SetMaterialScope(MatchNoTask());
    EXPECT_EQ(c_->subtasks.SetSubtaskState("u-a", Token(a), "active").error().message, "record not found");
    (void)p;
}

TEST_F(SubtaskTest, CreateChildrenArgumentChecks) {
    Seed({.content = "p"});
    // 21 children is one more than the limit of 20, and the empty list is one less than the
    // minimum.
    std::vector<model::Zido> none, many(21, Child("x", "x"));
    auto v = Token(1);
    auto create = [&](const TaskChildrenRequest& req) {
        return CreateTaskChildren(c_->core, db_.get(), req).error().message;
    };
    auto from_material = [&](const TaskChildrenRequest& req) {
        return CreateMaterialChildren(c_->core, db_.get(), req).error().message;
    };
    EXPECT_EQ(create({.ParentUUID = "u-p", .Version = v, .Reopen = "keep", .Children = none}), "MATERIAL_INVALID");
    EXPECT_EQ(create({.ParentUUID = "u-p", .Version = v, .Reopen = "keep", .Children = many}), "MATERIAL_INVALID");
    EXPECT_EQ(create({.ParentUUID = "u-p", .Reopen = "keep", .Children = {Child("c", "c")}}), "MATERIAL_INVALID");
    // The reopen word is matched exactly, capitals included.
    EXPECT_EQ(create({.ParentUUID = "u-p", .Version = v, .Reopen = "Keep", .Children = {Child("c", "c")}}),
              "MATERIAL_INVALID");
    // The reopen word, the version and the list are wrong too, but the missing material id is
    // reported first.
    EXPECT_EQ(from_material({.ParentUUID = "u-p", .Reopen = "bad", .Children = none}), "MATERIAL_NOT_FOUND");
    EXPECT_EQ(from_material({.ParentUUID = "u-p", .Version = v, .MaterialID = "m9", .Reopen = "keep",
                             .Children = {Child("c", "c")}}),
              "MATERIAL_NOT_FOUND");
}

TEST_F(SubtaskTest, CreateChildrenReplaysAndOrders) {
    int64_t p = Seed({.content = "p"});
    int64_t e0 = Seed({.content = "existing zero", .parent = "p"});
    int64_t e3 = Seed({.content = "existing three", .parent = "p"});
    // Leaves orders 0 and 3. The next number comes from the highest, not from the count, so the
    // new children get 4 and 5 and not 2 and 3.
    Sql("UPDATE todos SET subtask_order = 3 WHERE id = ?", {e3});
    auto ids = Create("u-p", Snap("u-p"), {Child("k1", "first"), Child("k2", "second")});
    ASSERT_TRUE(ids) << ids.error().message;
    ASSERT_EQ(ids->size(), 2u);
    EXPECT_EQ(One("SELECT subtask_order FROM todos WHERE uuid = 'k1'"), "4");
    EXPECT_EQ(One("SELECT subtask_order FROM todos WHERE uuid = 'k2'"), "5");
    EXPECT_EQ(One("SELECT parent_uuid || '|' || parent_id FROM todos WHERE uuid = 'k2'"),
              "u-p|" + std::to_string(p));

    // A replay answers the same ids and writes nothing, even after the parent moved on.
    ASSERT_TRUE(c_->tasks.UpdateTodo(std::to_string(p), "p edited"));
    std::string count = One("SELECT COUNT(*) FROM todos");
    // Version and snapshot are both wrong on purpose: a full replay is answered before either is
    // compared.
    auto replay = CreateTaskChildren(c_->core, db_.get(),
                                     {.ParentUUID = "u-p",
                                      .Version = "stale",
                                      .Snapshot = "stale",
                                      .Reopen = "keep",
                                      .Children = {Child("k1", "first"), Child("k2", "second")}});
    ASSERT_TRUE(replay) << replay.error().message;
    EXPECT_EQ(*replay, *ids);
    EXPECT_EQ(One("SELECT COUNT(*) FROM todos"), count);

    // Now one of the two uuids exists. Creating just the missing one would hide that the stored
    // batch was altered, so a conflict is expected.
    Sql("DELETE FROM todos WHERE uuid = 'k2'");
    auto partial = Create("u-p", "", {Child("k1", "first"), Child("k2", "second")});
    EXPECT_EQ(partial.error().message, "MATERIAL_OPERATION_CONFLICT");
    Seed({.content = "q"});
    // The uuid k1 is stored under "u-p", so asking for it under "u-q" is a conflict, not a replay.
    auto elsewhere = Create("u-q", "", {Child("k1", "first")});
    EXPECT_EQ(elsewhere.error().message, "MATERIAL_OPERATION_CONFLICT");
    (void)e0;
}

TEST_F(SubtaskTest, CreateChildrenDuplicatesReopenAndProjects) {
    Seed({.content = "p"});
    Seed({.content = "Call  Bob", .parent = "p"});
    // Both titles normalise to "call bob", despite the double space, the capitals and the outer
    // spaces.
    EXPECT_EQ(Create("u-p", Snap("u-p"), {Child("d1", " call bob ")}).error().message, "SUBTASK_DUPLICATE");
    // Neither title is in the family; the second child clashes with the first one of the same
    // batch.
    EXPECT_EQ(Create("u-p", Snap("u-p"), {Child("d1", "x"), Child("d2", "X")}).error().message, "SUBTASK_DUPLICATE");
    // With no snapshot the title check is off, so both are stored beside the existing "Call  Bob".
    EXPECT_EQ(Create("u-p", "", {Child("d1", "call bob"), Child("d2", "call bob")})->size(), 2u);

    int64_t done = Seed({.content = "done parent", .done = true});
    EXPECT_EQ(Create("u-done parent", "", {Child("o1", "open")}).error().message, "MATERIAL_REOPEN_REQUIRED");
    EXPECT_EQ(One("SELECT COUNT(*) FROM todos WHERE uuid = 'o1'"), "0");
    // Only done children: the parent stays done whatever reopen says.
    ASSERT_TRUE(Create("u-done parent", "", {Child("o0", "finished", true)}, "keep"));
    std::string rev = Token(done);
    ASSERT_TRUE(Create("u-done parent", "", {Child("o1", "open")}, "reopen"));
    EXPECT_EQ(One("SELECT done_at IS NULL FROM todos WHERE id = ?", {done}), "1");
    // Reopening is a write to the parent, so a token taken before it no longer matches.
    EXPECT_NE(Token(done), rev);

    SeedProject("shelved", true);
    Seed({.content = "shelved parent", .project = "shelved"});
    // The child inherits the parent's project, so this error comes from creating the child record,
    // not from the checks on the parent.
    EXPECT_EQ(Create("u-shelved parent", "", {Child("s1", "s")}).error().message,
              "project is archived or still syncing");
    Seed({.content = "archived parent", .done = true, .archived = true});
    EXPECT_EQ(Create("u-archived parent", "", {Child("s2", "s")}).error().message, "ARCHIVE_READ_ONLY");
}

TEST_F(SubtaskTest, MaterialChildrenCarryItsPicture) {
    int64_t p = Seed({.content = "p"});
    // The parent has two pictures but m1 names only one, which shows that a child takes the
    // pictures of the material and not those of the parent.
    Sql("UPDATE todos SET images = '[\"pic.png\",\"other.png\"]', materials = ? WHERE id = ?",
        {R"([{"id":"m1","text":"list","images":["pic.png"],"createdAt":"2025-02-20T08:00:00+08:00"},)"
         R"({"id":"m2","text":"plain","images":null,"createdAt":"2025-02-20T08:00:00+08:00"}])",
         p});
    auto with = CreateMaterialChildren(c_->core, db_.get(),
                                       {.ParentUUID = "u-p",
                                        .Version = Token(p),
                                        .MaterialID = "m1",
                                        .Reopen = "keep",
                                        .Children = {Child("c1", "one"), Child("c2", "two", true)}});
    ASSERT_TRUE(with) << with.error().message;
    EXPECT_EQ(One("SELECT images FROM todos WHERE uuid = 'c2'"), "[\"pic.png\"]");
    EXPECT_EQ(One("SELECT completion_time_unknown FROM todos WHERE uuid = 'c2'"), "1");
    auto without = CreateMaterialChildren(
        c_->core, db_.get(),
        {.ParentUUID = "u-p", .Version = Token(p), .MaterialID = "m2", .Reopen = "keep", .Children = {Child("c3", "three")}});
    ASSERT_TRUE(without) << without.error().message;
    // The images of m2 are null, so nothing is copied and the column stays null instead of holding
    // an empty list.
    EXPECT_EQ(One("SELECT images FROM todos WHERE uuid = 'c3'"), "NULL");
}

}  // namespace
}  // namespace kyv::todo::controller
