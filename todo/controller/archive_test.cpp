/*
 * Runs archive, restore and deletion against the fixture's database and checks both the returned
 * ids and the stored rows. Tests seed rows, build requests from ids and current revisions, and
 * then read the table back with One, so a refusal can be shown to have written nothing. Revisions
 * matter throughout: a request has to carry the one the row has now, which is why the helpers
 * fetch it anew for each request. Deletion tests pass the items of a preview on to the delete
 * call.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "todo/controller/controller.h"
#include "todo/controller/testing/fixture.h"

namespace kyv::todo::controller {
namespace {

class ArchiveTest : public testing::ControllerTest {
protected:
    // Token is read at the time of the call, so build the item after the last change to the row;
    // one kept from earlier may hold a stale revision.
    Json Item(int64_t id) { return Json{{"id", id}, {"updatedAt", Token(id)}}; }
    std::string Items(std::initializer_list<int64_t> ids) {
        Json a = Json::array();
        for (int64_t id : ids) a.push_back(Item(id));
        return Json{{"items", a}}.dump();
    }
    // The SQL condition comes back as text: "1" for an archived row, "0" for one that is not.
    std::string Archived(int64_t id) { return One("SELECT archived_at IS NOT NULL FROM todos WHERE id = ?", {id}); }
};

TEST_F(ArchiveTest, ArchiveFamiliesWithOneStamp) {
    int64_t open_kid_parent = Seed({.content = "p1", .done = true});
    Seed({.content = "open kid", .parent = "p1"});
    int64_t open = Seed({.content = "open"});
    // Two reasons share one error code: p1 is done but has an open child, and the task "open" is
    // itself unfinished. The count after the loop shows that neither refusal left a row archived.
    for (int64_t id : {open_kid_parent, open}) {
        auto r = c_->archive.ArchiveTodos(Items({id}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "ARCHIVE_UNFINISHED_CHILD");
    }
    EXPECT_EQ(One("SELECT COUNT(*) FROM todos WHERE archived_at IS NOT NULL"), "0");

    // A done chain of three levels, archived from the bottom up: first leaf alone, then top, which
    // has to bring mid along.
    int64_t top = Seed({.content = "top", .done = true});
    int64_t mid = Seed({.content = "mid", .parent = "top", .done = true});
    int64_t leaf = Seed({.content = "leaf", .parent = "mid", .done = true});
    // A done subtask alone: only it.
    auto alone = c_->archive.ArchiveTodos(Items({leaf}));
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->IDs, std::vector<uint64_t>{static_cast<uint64_t>(leaf)});
    EXPECT_EQ(Archived(mid), "0");
    // An item archived already, with its current revision: nothing to do.
    auto repeat = c_->archive.ArchiveTodos(Items({leaf}));
    // Items read the leaf's revision again after the first archive, so the request is current and
    // the repeat succeeds with an empty list instead of failing as changed.
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->ToJson(), (Json{{"ids", Json::array()}, {"count", 0}}));

    // One row's revision lies ahead of the clock: every archived row gets it plus 1 ns.
    Sql("UPDATE todos SET updated_at = '2030-01-01 00:00:00+00:00' WHERE id = ?", {mid});
    auto family = c_->archive.ArchiveTodos(Items({top}));
    ASSERT_TRUE(family) << family.error().message;
    // Asking for top also takes mid, but leaf is missing from the ids because it was archived
    // before.
    EXPECT_EQ(family->IDs, (std::vector<uint64_t>{static_cast<uint64_t>(top), static_cast<uint64_t>(mid)}));
    // Only mid was moved to 2030, yet top gets 2030-01-01 plus 1 ns too: the stamp has to be later
    // than the newest revision in the family, and it is shared by the rows archived together.
    EXPECT_EQ(Token(top), "2030-01-01T00:00:00.000000001Z");
    EXPECT_EQ(Token(mid), Token(top));
    EXPECT_EQ(One("SELECT COUNT(DISTINCT archived_at) FROM todos WHERE id IN (?, ?)", {top, mid}), "1");
}

TEST_F(ArchiveTest, RefusedSelections) {
    int64_t t = Seed({.content = "t", .done = true});
    EXPECT_EQ(c_->archive.ArchiveTodos(R"({"items":[]})").error().message, "ARCHIVE_EMPTY_SELECTION");
    // The extra braces around the object make "items" a list of one. A blank revision is refused
    // with the same code as an outdated one, so the check can't be skipped by leaving it blank.
    EXPECT_EQ(c_->archive.ArchiveTodos(Json{{"items", {{{"id", t}, {"updatedAt", ""}}}}}.dump()).error().message,
              "ARCHIVE_TASK_CHANGED");
    EXPECT_EQ(c_->archive.ArchiveTodos(Json{{"items", {{{"id", t}, {"updatedAt", "2025-01-01T00:00:00Z"}}}}}.dump())
                  .error()
                  .message,
              "ARCHIVE_TASK_CHANGED");
    // A valid JSON array is still refused, since the request has to be an object.
    EXPECT_FALSE(c_->archive.ArchiveTodos("[1]"));
    // A scope that matches no rows is a success with count 0, unlike an empty list of items, which
    // is an error.
    auto empty = c_->archive.ArchiveCompletedTodoScope({.Project = "nothing here"});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->ToJson(), (Json{{"ids", Json::array()}, {"count", 0}}));
    EXPECT_EQ(c_->archive.RestoreArchivedTodos({}).error().message, "ARCHIVE_EMPTY_SELECTION");
    // Task t exists but was never archived, so there is nothing to restore and the call reports a
    // change.
    EXPECT_EQ(c_->archive.RestoreArchivedTodos({static_cast<uint64_t>(t)}).error().message, "ARCHIVE_TASK_CHANGED");
}

TEST_F(ArchiveTest, CompletedScopeArchivesInChunks) {
    // 1,200 done rows in one statement (seeding through the API would take too long here).
    Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
        "INSERT INTO todos (content, uuid, username, created_at, updated_at, completion_time_unknown, done_at, "
        "priority, subtask_order, focus_order) SELECT 'done ' || i, 'bulk-' || i, 'local', "
        "'2025-02-01 00:00:00+08:00', '2025-02-01 00:00:00+08:00', false, '2025-02-02 00:00:00+08:00', 0, 0, 0 FROM n");
    // One unfinished row beside the 1,200 done ones: the counts below would be 1,201 if the scope
    // took it too.
    Seed({.content = "open"});
    auto r = c_->archive.ArchiveCompletedTodoScope({});
    ASSERT_TRUE(r) << r.error().message;
    // 1,200 is more than twice kArchiveWriteChunk (500), so a result cut off at one chunk would
    // show here.
    EXPECT_EQ(r->IDs.size(), 1200u);
    EXPECT_EQ(One("SELECT COUNT(*) FROM todos WHERE archived_at IS NOT NULL"), "1200");
    // Joins two counts into one text. "1|1" means that all 1,200 rows share a single updated_at
    // and a single archived_at, so the stamp must not be taken anew for each chunk.
    EXPECT_EQ(One("SELECT COUNT(DISTINCT updated_at) || '|' || COUNT(DISTINCT archived_at) FROM todos WHERE "
                  "archived_at IS NOT NULL"),
              "1|1");
    auto list = c_->archive.GetArchivedTodos();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1200u);
}

TEST_F(ArchiveTest, RestoreBringsAncestorsAndDescendants) {
    SeedProject("shelved");
    Seed({.content = "root", .done = true, .archived = true});
    int64_t kid = Seed({.content = "kid", .parent = "root", .done = true, .archived = true});
    Seed({.content = "sibling", .parent = "root", .done = true, .archived = true});
    Seed({.content = "grandkid", .parent = "kid", .done = true, .archived = true});
    Seed({.content = "unrelated", .done = true, .archived = true});
    // Five rows are archived and four come back. That count takes in root, kid, grandkid and also
    // sibling, because restoring root brings its whole family; only "unrelated" stays behind.
    auto r = c_->archive.RestoreArchivedTodos({static_cast<uint64_t>(kid)});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->IDs.size(), 4u);
    EXPECT_EQ(One("SELECT COUNT(*) FROM todos WHERE archived_at IS NOT NULL"), "1");

    int64_t in_project = Seed({.content = "in project", .project = "shelved", .done = true, .archived = true});
    ASSERT_TRUE(c_->projects.SetProjectState("shelved", "archived"));
    // The task's project is archived by now, so the restore is refused, and the next check shows
    // the row stays archived.
    EXPECT_EQ(c_->archive.RestoreArchivedTodos({static_cast<uint64_t>(in_project)}).error().message, "ARCHIVE_RESTORE_PROJECT");
    EXPECT_EQ(Archived(in_project), "1");
}

TEST_F(ArchiveTest, DeletionNeedsWholeArchivedFamilies) {
    int64_t p = Seed({.content = "p", .done = true, .archived = true});
    int64_t k = Seed({.content = "k", .parent = "p", .done = true, .archived = true});
    int64_t q = Seed({.content = "q", .done = true, .archived = true});
    int64_t active = Seed({.content = "active", .parent = "q", .done = true});
    int64_t loose = Seed({.content = "loose", .done = true});
    // The request names p but not its archived child k. Deletion wants the full family spelled
    // out, so a child the user was not shown can't disappear with its parent.
    EXPECT_EQ(c_->archive.DeleteArchivedTodos(Items({p})).error().message, "ARCHIVE_DELETE_CHANGED");
    // q is archived but its child is not, which blocks the deletion; loose, not archived itself,
    // gets the same code.
    EXPECT_EQ(c_->archive.DeleteArchivedTodos(Items({q})).error().message, "ARCHIVE_ACTIVE_DESCENDANT");
    EXPECT_EQ(c_->archive.DeleteArchivedTodos(Items({loose})).error().message, "ARCHIVE_ACTIVE_DESCENDANT");

    // The preview lists exactly what the deletion needs.
    auto preview = c_->archive.PrepareArchivedTodoDeletion({.Items = {{static_cast<uint64_t>(p), Token(p)}}});
    ASSERT_TRUE(preview) << preview.error().message;
    // One requested item grows to two, p and its child k, each with the revision that the delete
    // call will check.
    ASSERT_EQ(preview->size(), 2u);
    Json items = Json::array();
    for (const auto& it : *preview) items.push_back(it.ToJson());
    // All takes in q as well, so q's active child makes the whole preview fail instead of leaving
    // q out.
    EXPECT_EQ(c_->archive.PrepareArchivedTodoDeletion({.All = true}).error().message, "ARCHIVE_ACTIVE_DESCENDANT");
    EXPECT_EQ(c_->archive.PrepareArchivedTodoDeletion({.Items = {{static_cast<uint64_t>(p), "stale"}}}).error().message,
              "ARCHIVE_TASK_CHANGED");
    EXPECT_EQ(c_->archive.PrepareArchivedTodoDeletion({}).error().message, "ARCHIVE_EMPTY_SELECTION");

    auto deleted = c_->archive.DeleteArchivedTodos(Json{{"items", items}}.dump());
    ASSERT_TRUE(deleted) << deleted.error().message;
    EXPECT_EQ(deleted->IDs.size(), 2u);
    // The row itself stays in the table after deletion: its content is blanked, deleted_at is set,
    // and its archive stamp and parent link are cleared. One returns "1" only if all four hold.
    EXPECT_EQ(One("SELECT deleted_at IS NOT NULL AND content = '' AND archived_at IS NULL AND parent_id IS NULL "
                  "FROM todos WHERE id = ?",
                  {k}),
              "1");
    (void)active;
}

TEST_F(ArchiveTest, DeletionRemovesOnlyUnreferencedImages) {
    auto dir = std::filesystem::path(*c_->core.AttachmentsDir());
    for (const char* name : {"gone.png", "shared.png"}) std::ofstream(dir / name) << "x";
    int64_t a = Seed({.content = "a", .done = true, .archived = true});
    Seed({.content = "keeper"});
    // The images column holds a JSON list of file names, matching the files written to the
    // attachments folder above.
    Sql("UPDATE todos SET images = '[\"gone.png\",\"shared.png\"]' WHERE id = ?", {a});
    // This task is not archived and still uses shared.png, so that image has to survive the
    // deletion of "a", while gone.png loses its last reference.
    Sql("UPDATE todos SET images = '[\"shared.png\"]' WHERE content = 'keeper'");
    auto all = c_->archive.PrepareArchivedTodoDeletion({.All = true});
    ASSERT_TRUE(all);
    Json items = Json::array();
    for (const auto& it : *all) items.push_back(it.ToJson());
    ASSERT_TRUE(c_->archive.DeleteArchivedTodos(Json{{"items", items}}.dump()));
    EXPECT_FALSE(std::filesystem::exists(dir / "gone.png"));
    EXPECT_TRUE(std::filesystem::exists(dir / "shared.png"));
    // An empty archive previews as an empty list.
    auto none = c_->archive.PrepareArchivedTodoDeletion({.All = true});
    // With All set, finding nothing is a success; the empty-selection error is for a scope that
    // asks for nothing.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kyv::todo::controller
