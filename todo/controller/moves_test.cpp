#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "todo/controller/controller.h"
#include "todo/controller/testing/fixture.h"

namespace kyv::todo::controller {
namespace {

class MoveTest : public testing::ControllerTest {
protected:
    // Reads the update token at the moment of the call, so build the item after the last write to
    // the row; an item built earlier is refused as changed.
    Json Item(int64_t id) { return Json{{"id", id}, {"updatedAt", Token(id)}}; }
    Result<MoveTodosResult> Move(Json items, std::string_view project, bool detach = false) {
        return c_->moves.MoveTodos(Json{{"items", std::move(items)}, {"projectUuid", project}, {"detach", detach}}.dump());
    }
    // Joins the three link columns into one string so a single comparison covers them. COALESCE is
    // needed because NULL || text is NULL in SQL. A row in project "to" without a parent reads
    // "to|null|".
    std::string Links(int64_t id) {
        return One("SELECT COALESCE(project_uuid, '') || '|' || COALESCE(parent_id, 'null') || '|' || "
                   "COALESCE(parent_uuid, '') FROM todos WHERE id = ?",
                   {id});
    }
};

TEST_F(MoveTest, DetachAndUndo) {
    SeedProject("from");
    SeedProject("to");
    int64_t parent = Seed({.content = "parent", .project = "from"});
    int64_t child = Seed({.content = "child", .parent = "parent", .project = "from"});
    std::string before = Links(child);
    std::string token = Token(child);

    // The child is sent without its parent and without detach. The unchanged token below shows
    // that the refusal wrote nothing to the row.
    auto refused = Move(Json::array({Item(child)}), "to");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "detach_required: move the parent or explicitly detach this task");
    EXPECT_EQ(Token(child), token);

    auto moved = Move(Json::array({Item(child)}), "to", true);
    ASSERT_TRUE(moved) << moved.error().message;
    // Detaching clears both forms of the parent link, the id and the uuid.
    EXPECT_EQ(Links(child), "to|null|");
    ASSERT_EQ(moved->Tasks.size(), 1u);
    EXPECT_EQ(moved->Tasks[0].UpdatedAt, Token(child));
    // Undo window: 60 s from the receipt, in local time.
    EXPECT_EQ(moved->ExpiresAt, clock_->Now().Add(std::chrono::seconds(60)).Local().RFC3339Nano());
    EXPECT_EQ(moved->ToJson()["tasks"].size(), 1u);

    // 59 s is still inside the 60 s window. The second undo below runs at the same instant, so its
    // refusal comes from the receipt being used up and not from time.
    clock_->Advance(std::chrono::seconds(59));
    auto undone = c_->moves.UndoTodoMove(moved->Token);
    ASSERT_TRUE(undone) << undone.error().message;
    EXPECT_EQ(Links(child), before);
    ASSERT_EQ(undone->size(), 1u);
    auto again = c_->moves.UndoTodoMove(moved->Token);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "undo move: move already undone");
    auto unknown = c_->moves.UndoTodoMove("no-such-token");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "undo move: record not found");
    (void)parent;
}

TEST_F(MoveTest, UndoWindowClosesAtSixtySeconds) {
    int64_t t = Seed({.content = "t"});
    SeedProject("to");
    auto moved = Move(Json::array({Item(t)}), "to");
    ASSERT_TRUE(moved);
    // Exactly 60 s already counts as expired, so the limit itself lies outside the window.
    clock_->Advance(std::chrono::seconds(60));
    auto late = c_->moves.UndoTodoMove(moved->Token);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "undo move: undo expired");
    EXPECT_EQ(Links(t), "to|null|");
}

TEST_F(MoveTest, SubtreesMoveAlongWithArchivedDescendants) {
    SeedProject("to");
    int64_t root = Seed({.content = "root"});
    int64_t kid = Seed({.content = "kid", .parent = "root"});
    int64_t old = Seed({.content = "old", .parent = "kid", .done = true, .archived = true});
    // Has no link to root, so it would push the count of 3 below to 4 if the move took in
    // unrelated rows.
    Seed({.content = "bystander"});
    // Parent and subtask both selected: the subtask keeps its link without detach.
    auto moved = Move(Json::array({Item(root), Item(kid), Item(root)}), "to");
    ASSERT_TRUE(moved) << moved.error().message;
    // Root is listed twice but counts once, kid is listed, and old comes along as a descendant
    // although it is archived and was not listed: 3 rows.
    EXPECT_EQ(moved->Tasks.size(), 3u);
    EXPECT_EQ(Links(kid), "to|" + std::to_string(root) + "|u-root");
    EXPECT_EQ(Links(old), "to|" + std::to_string(kid) + "|u-kid");
    // The receipt stores one snapshot per moved row, including the archived one that was pulled
    // in.
    auto receipt = One("SELECT json_array_length(snapshots) FROM todo_move_receipts WHERE token = ?", {moved->Token});
    EXPECT_EQ(receipt, "3");

    // The same target again still writes every row; an empty target clears the project.
    std::string rev = Token(root);
    auto same = Move(Json::array({Item(root)}), "to");
    ASSERT_TRUE(same);
    EXPECT_NE(Token(root), rev);
    auto out = Move(Json::array({Item(root)}), "");
    ASSERT_TRUE(out);
    // Only root was named, yet old, two levels down, lost its project too and kept its parent
    // link.
    EXPECT_EQ(Links(old), "|" + std::to_string(kid) + "|u-kid");
}

TEST_F(MoveTest, RefusedRequests) {
    int64_t t = Seed({.content = "t"});
    int64_t arch = Seed({.content = "arch", .done = true, .archived = true});
    SeedProject("shelved", true);
    // The want text is compared with the whole message. An empty update token is refused just like
    // an outdated one.
    struct Case {
        Json items;
        std::string project;
        std::string want;
    } cases[] = {
        {Json::array(), "", "select 1 to 1000 tasks"},
        {Json::array({Json{{"id", t}, {"updatedAt", ""}}}), "", "task changed; refresh before moving"},
        {Json::array({Json{{"id", t}, {"updatedAt", "2025-02-20T08:00:00Z"}}}), "", "task changed; refresh before moving"},
        {Json::array({Item(arch)}), "", "ARCHIVE_READ_ONLY"},
        {Json::array({Json{{"id", 99999}, {"updatedAt", "x"}}}), "", "task not found"},
        {Json::array({Item(t)}), "shelved", "project is archived or still syncing"},
    };
    for (const auto& c : cases) {
        auto r = Move(c.items, c.project);
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().message, c.want);
    }
    Json many = Json::array();
    // The same task 1001 times: the limit applies to the list as sent, since merging duplicates
    // first would leave one task and pass.
    for (int i = 0; i < 1001; ++i) many.push_back(Item(t));
    EXPECT_EQ(Move(many, "").error().message, "select 1 to 1000 tasks");
    // Broken JSON and an items value of the wrong type come back as errors from the call.
    EXPECT_FALSE(c_->moves.MoveTodos("{"));
    EXPECT_FALSE(c_->moves.MoveTodos(R"({"items":"x"})"));
    // None of the refusals above may leave a receipt behind.
    EXPECT_EQ(One("SELECT COUNT(*) FROM todo_move_receipts"), "0");
}

TEST_F(MoveTest, UndoRefusedAfterAnyWriteOrArchivedSource) {
    SeedProject("from");
    SeedProject("to");
    int64_t a = Seed({.content = "a", .project = "from"});
    int64_t b = Seed({.content = "b", .project = "from"});
    auto moved = Move(Json::array({Item(a), Item(b)}), "to");
    ASSERT_TRUE(moved);
    // Editing b changes its token after the move, so the receipt no longer describes the row.
    ASSERT_TRUE(c_->tasks.UpdateTodo(std::to_string(b), "edited"));
    auto refused = c_->moves.UndoTodoMove(moved->Token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "undo move: task changed; cannot undo this move");
    // Task a was not edited but stays in "to" as well: an undo covers the whole move or nothing.
    EXPECT_EQ(Links(a), "to|null|");

    auto second = Move(Json::array({Item(a)}), "from");
    ASSERT_TRUE(second);
    // Undoing the second move would put a back into "to", which is archived by now, so the source
    // project's state is checked at undo time.
    ASSERT_TRUE(c_->projects.SetProjectState("to", "archived"));
    auto blocked = c_->moves.UndoTodoMove(second->Token);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message, "undo move: project is archived or still syncing");
    // A refused undo must not mark its receipt as used.
    EXPECT_EQ(One("SELECT COUNT(*) FROM todo_move_receipts WHERE undone_at IS NOT NULL"), "0");
}

}  // namespace
}  // namespace kyv::todo::controller
