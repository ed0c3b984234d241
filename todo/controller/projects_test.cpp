/*
 * Drives the project calls and the project gates through a controller on a test database. Projects
 * are created, patched, archived and read back, then tasks are added to see which of them a
 * project accepts and which the snapshot returns. Raw SQL sets up rows in a needed state, such as
 * a pending project or an archived task. Failures are compared by their message text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "todo/controller/controller.h"
#include "todo/controller/testing/fixture.h"

namespace kyv::todo::controller {
namespace {

using testing::ControllerTest;

// Gives "" for success, so comparing with an expected message also fails when a call unexpectedly
// succeeds. Works for Result and Status alike, since it needs only the bool test and
// error().message.
template <class R>
std::string Err(const R& r) {
    return r ? "" : r.error().message;
}

// n counts copies, not bytes: a three-byte character repeated 100 times gives 300 bytes. Zero or a
// negative n gives "".
std::string Repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST_F(ControllerTest, ProjectSortOrderAndText) {
    auto first = c_->projects.CreateProject("  First  ", "   ");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->SortOrder, 1);
    EXPECT_EQ(first->Name, "First");
    EXPECT_EQ(first->Goal, "");
    EXPECT_EQ(first->UUID.size(), 36u);
    // Comparing the whole text pins the key order and the time format too, here local time with
    // its offset and the fraction cut to ".5".
    EXPECT_EQ(first->ToJson().dump(),
              R"({"id":1,"uuid":")" + first->UUID +
                  R"(","name":"First","goal":"","sortOrder":1,"archived":false,"pending":false,"updatedAt":"2025-03-01T09:05:07.5+08:00"})");
    auto seven = c_->projects.CreateProject("Seven", "");
    auto three = c_->projects.CreateProject("Three", "");
    ASSERT_TRUE(c_->projects.UpdateProject(seven->UUID, R"({"sortOrder":7})"));
    // The highest project is archived on purpose. The orders are then 1, 7 and 3, so the 8
    // expected below is 7 + 1: archived projects still count, and neither the number of projects
    // (3) nor the last one created (3) decides.
    ASSERT_TRUE(c_->projects.SetProjectState(seven->UUID, "archived"));
    ASSERT_TRUE(c_->projects.UpdateProject(three->UUID, R"({"sortOrder":3})"));
    auto next = c_->projects.CreateProject("Next", "");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->SortOrder, 8);

    EXPECT_EQ(Err(c_->projects.CreateProject("   ", "")), "project name must contain 1 to 100 characters");
    // These three bytes are one UTF-8 character, so the name is 300 bytes long and still within
    // the limit of 100, which counts characters.
    EXPECT_TRUE(c_->projects.CreateProject(Repeat("\xE4\xB8\xAD", 100), ""));
    EXPECT_EQ(Err(c_->projects.CreateProject(Repeat("\xE4\xB8\xAD", 101), "")), "project name must contain 1 to 100 characters");
    EXPECT_TRUE(c_->projects.CreateProject("g", Repeat("x", 2000)));
    EXPECT_EQ(Err(c_->projects.CreateProject("g", Repeat("x", 2001))), "project goal exceeds 2000 characters");

    auto list = c_->projects.GetProjects();
    ASSERT_TRUE(list);
    std::vector<int64_t> orders;
    for (const auto& p : *list) orders.push_back(p.SortOrder);
    EXPECT_TRUE(std::is_sorted(orders.begin(), orders.end()));
    // Six are First, Seven, Three, Next and the two accepted names at the length limits. The
    // rejected calls left no row behind.
    EXPECT_EQ(list->size(), 6u);
}

TEST_F(ControllerTest, ProjectUpdates) {
    auto p = c_->projects.CreateProject("Name", "Goal");
    ASSERT_TRUE(p);
    // Moves the clock so that a successful update shows a time other than the creation time.
    clock_->Advance(std::chrono::seconds(1));
    struct Case {
        std::string patch, want;
    } cases[] = {
        {"{}", "no project changes"},
        {"null", "no project changes"},
        {R"({"sortOrder":-1})", "invalid sort order"},
        {R"({"color":"red"})", "unsupported project field: color"},
        {R"({"sortOrder":2.5})", "sortOrder"},
        {R"({"name":5})", "name"},
        {R"({"name":"  "})", "project name must contain 1 to 100 characters"},
        {"{", "at line 1"},
    };
    // The expected text is searched for inside the message, because the type and syntax errors
    // carry more wording around it.
    for (const auto& c : cases) {
        auto r = c_->projects.UpdateProject(p->UUID, c.patch);
        ASSERT_FALSE(r) << c.patch;
        EXPECT_NE(r.error().message.find(c.want), std::string::npos) << c.patch << ": " << r.error().message;
    }
    // A null member leaves its field as it is. The goal still counts as a change, so the patch
    // does not end in "no project changes", and it is trimmed as on creation.
    auto r = c_->projects.UpdateProject(p->UUID, R"({"name":null,"goal":"  new goal "})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Name, "Name");
    EXPECT_EQ(r->Goal, "new goal");
    // The creation time 09:05:07.5 plus the one second the clock was advanced.
    EXPECT_EQ(r->UpdatedAt, "2025-03-01T09:05:08.5+08:00");
    EXPECT_EQ(Err(c_->projects.UpdateProject("missing", R"({"name":"x"})")), "record not found");

    // State words are matched with their case: "archived" is accepted just below.
    EXPECT_EQ(Err(c_->projects.SetProjectState(p->UUID, "Archived")), "invalid project state");
    auto archived = c_->projects.SetProjectState(p->UUID, "archived");
    ASSERT_TRUE(archived);
    EXPECT_TRUE(archived->Archived);
    // Archiving keeps tasks out of the project but does not lock its own text.
    EXPECT_TRUE(c_->projects.UpdateProject(p->UUID, R"({"goal":"archived projects can be edited"})"));
    auto active = c_->projects.SetProjectState(p->UUID, "active");
    ASSERT_TRUE(active);
    EXPECT_FALSE(active->Archived);

    // A sync placeholder: listed, but neither editable nor archivable.
    Sql("INSERT INTO projects (uuid, name, pending, created_at, updated_at) VALUES ('pend', '', true, "
        "'2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')");
    // A pending row gives the same error as an unknown uuid, so callers cannot tell the two apart
    // by the message.
    EXPECT_EQ(Err(c_->projects.UpdateProject("pend", R"({"name":"x"})")), "record not found");
    EXPECT_EQ(Err(c_->projects.SetProjectState("pend", "archived")), "record not found");
    EXPECT_EQ(Err(c_->projects.GetProjectSnapshot("pend")), "record not found");
    auto list = c_->projects.GetProjects();
    ASSERT_TRUE(list);
    bool listed = false;
    for (const auto& v : *list) listed |= v.UUID == "pend" && v.Pending && v.Name.empty();
    EXPECT_TRUE(listed);
}

TEST_F(ControllerTest, ProjectGatesForTasks) {
    auto p = c_->projects.CreateProject("P", "");
    auto q = c_->projects.CreateProject("Q", "");
    ASSERT_TRUE(p && q);
    auto parent = Add(fmt::format(R"({{"content":"parent","projectUuid":"{}"}})", p->UUID));
    // Only the parent id is given; the project and the parent's uuid must be filled in from the
    // parent's row.
    auto child = c_->tasks.AddTodo(fmt::format(R"({{"content":"child","parentId":{}}})", parent.ID));
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(child->ProjectUUID, p->UUID);
    EXPECT_EQ(child->ParentUUID, parent.UUID);
    // An explicit project that differs from the parent's is refused, not silently replaced by the
    // parent's.
    EXPECT_EQ(Err(c_->tasks.AddTodo(fmt::format(R"({{"content":"c","parentId":{},"projectUuid":"{}"}})", parent.ID, q->UUID))),
              "child and parent must belong to the same project");
    // A parent uuid given without a parent id is dropped.
    auto loose = Add(fmt::format(R"({{"content":"c","parentUuid":"{}"}})", parent.UUID));
    EXPECT_EQ(loose.ParentUUID, "");

    ASSERT_TRUE(c_->projects.SetProjectState(p->UUID, "archived"));
    // The request names no project, but the one inherited from the parent passes through the same
    // gate.
    EXPECT_EQ(Err(c_->tasks.AddTodo(fmt::format(R"({{"content":"c","parentId":{}}})", parent.ID))),
              "project is archived or still syncing");
    // Now both the parent and its project are archived. The error changes to the one for archived
    // tasks, which shows that the parent is checked before the project.
    Sql("UPDATE todos SET archived_at = '2025-01-01 00:00:00+00:00' WHERE id = ?", {int64_t(parent.ID)});
    EXPECT_EQ(Err(c_->tasks.AddTodo(fmt::format(R"({{"content":"c","parentId":{}}})", parent.ID))), "ARCHIVE_READ_ONLY");

    // ActiveProject needs an open transaction. The checks inside use EXPECT because a failing
    // ASSERT returns void, which a lambda returning Status cannot do.
    auto st = db_->WriteTx([&](db::Tx& tx) -> Status {
        EXPECT_TRUE(ActiveProject(tx, ""));
        EXPECT_EQ(Err(ActiveProject(tx, p->UUID)), "project is archived or still syncing");
        EXPECT_EQ(Err(ActiveProject(tx, "nope")), "project: record not found");
        EXPECT_TRUE(ActiveProject(tx, q->UUID));
        return ok();
    });
    ASSERT_TRUE(st);
}

TEST_F(ControllerTest, ProjectSnapshot) {
    auto p = c_->projects.CreateProject("P", "");
    ASSERT_TRUE(p);
    auto empty = c_->projects.GetProjectSnapshot(p->UUID);
    ASSERT_TRUE(empty);
    // A project without tasks must give an empty array, not null.
    EXPECT_EQ(empty->ToJson()["tasks"], Json::array());
    auto open = Add(fmt::format(R"({{"content":"open","projectUuid":"{}"}})", p->UUID));
    auto done = Add(fmt::format(R"({{"content":"done","projectUuid":"{}"}})", p->UUID));
    ASSERT_TRUE(c_->tasks.SetTodoStatus(std::to_string(done.ID), "completed"));
    auto sub = Add(fmt::format(R"({{"content":"sub","parentId":{}}})", open.ID));
    auto gone = Add(fmt::format(R"({{"content":"archived","projectUuid":"{}"}})", p->UUID));
    Sql("UPDATE todos SET archived_at = '2025-01-01 00:00:00+00:00' WHERE id = ?", {int64_t(gone.ID)});
    // Archived only after the tasks are in, as the gate would refuse them afterwards. The snapshot
    // must still work on an archived project.
    ASSERT_TRUE(c_->projects.SetProjectState(p->UUID, "archived"));
    auto snap = c_->projects.GetProjectSnapshot(p->UUID);
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_TRUE(snap->Project.Archived);
    std::vector<uint64_t> ids;
    for (const auto& t : snap->Tasks) ids.push_back(t.ID);
    // The completed task and the subtask are included and the archived task is left out. The rows
    // are expected in the order they were added.
    EXPECT_EQ(ids, (std::vector<uint64_t>{open.ID, done.ID, sub.ID}));
}

}  // namespace
}  // namespace kyv::todo::controller
