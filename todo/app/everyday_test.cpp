// The everyday task paths of the real kyv-todo, called through its bridge as the page calls them:
// the program starts as it ships, with nothing set up by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "todo/app/testing/program.h"
#include "todo/release/release.h"

namespace kyv::todo::app {
namespace {

namespace fs = std::filesystem;
using testing::Program;

// Each test gets its own home folder and its own running program. A test may stop and replace
// program_ itself, so the set-up and tear-down rely only on home_ staying the same.
class EverydayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random part keeps runs at the same time from sharing one database.
        home_ = fs::temp_directory_path() / ("kyv-everyday-" + RandomHex(8));
        fs::create_directories(home_);
        auto p = Program::Start(home_);
        // A failure here skips the test body but TearDown still runs, with program_ null.
        ASSERT_TRUE(p) << p.error().message;
        program_ = std::move(*p);
    }
    void TearDown() override {
        if (program_) {
            EXPECT_EQ(program_->Stop(), 0);
        }
        // The program object goes before the folder it was started on is deleted.
        program_.reset();
        fs::remove_all(home_);
    }

    // A call that must succeed.
    Json Must(std::string_view method, Json args = Json::array()) {
        auto r = program_->Controller(method, std::move(args));
        // EXPECT lets the test go on after a refused call; the caller then gets a null Json in
        // place of the answer.
        EXPECT_TRUE(r) << method << ": " << r.error().message;
        return r ? *r : Json();
    }
    Json Add(const Json& draft) { return Must("AddTodo", Json::array({draft})); }
    // The task carries its id as a number, while MarkDone and SetTodoStatus are given it as
    // decimal text. ArchiveTodos and RestoreArchivedTodos get the number as it is.
    static std::string Id(const Json& task) { return std::to_string(task["id"].get<uint64_t>()); }
    // The task with this id in a list, or null.
    static Json Find(const Json& list, const Json& task) {
        for (const auto& t : list)
            if (t["id"] == task["id"]) return t;
        return nullptr;
    }

    fs::path home_;
    std::unique_ptr<Program> program_;
};

TEST_F(EverydayTest, CompleteAndReopenATask) {
    Json task = Add({{"content", "buy milk"}});
    ASSERT_EQ(task["isDone"], false);

    Json done = Must("MarkDone", {Id(task)});
    EXPECT_EQ(done["isDone"], true);
    EXPECT_FALSE(done["doneAt"].is_null());
    // The list is read in a separate call, so the change must show there and not only in the
    // answer of MarkDone.
    EXPECT_EQ(Find(Must("GetTodos"), task)["isDone"], true);

    Json reopened = Must("MarkDone", {Id(task)});  // a second click reopens it
    EXPECT_EQ(reopened["isDone"], false);
    EXPECT_TRUE(reopened["doneAt"].is_null());

    // SetTodoStatus names the wanted state, where MarkDone flips the present one.
    EXPECT_EQ(Must("SetTodoStatus", {Id(task), "completed"})["isDone"], true);
    Json active = Must("SetTodoStatus", {Id(task), "active"});
    EXPECT_EQ(active["isDone"], false);
    EXPECT_EQ(Find(Must("GetTodos"), task)["isDone"], false);
    EXPECT_NE(active["updatedAt"], task["updatedAt"]);
}

TEST_F(EverydayTest, CompleteAParentAfterItsSubtasks) {
    Json parent = Add({{"content", "plan the trip"}});
    // A subtask is linked by the parent's numeric id, but its answer also names the parent's uuid,
    // which the calls below use.
    Json hotel = Add({{"content", "book a hotel"}, {"parentId", parent["id"]}});
    Json train = Add({{"content", "buy train tickets"}, {"parentId", parent["id"]}});
    ASSERT_EQ(hotel["parentUuid"], parent["uuid"]);

    Json family = Must("GetTaskChildContext", {parent["uuid"]});
    ASSERT_EQ(family["children"].size(), 2u);
    // The snapshot is fresh here, so the refusal comes from the two open subtasks alone.
    auto early = program_->Controller("CompleteParentAfterSubtasks", {parent["uuid"], family["snapshot"]});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "SUBTASKS_NOT_COMPLETE");

    // hotel and train still hold the updatedAt of their creation, which each call sends along with
    // the new state.
    for (const Json& child : {hotel, train})
        EXPECT_EQ(Must("SetSubtaskState", {child["uuid"], child["updatedAt"], "completed"})["isDone"], true);
    // Now the subtasks are done but the snapshot dates from before that, so the same call fails
    // for another reason.
    auto stale = program_->Controller("CompleteParentAfterSubtasks", {parent["uuid"], family["snapshot"]});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "task changed");

    family = Must("GetTaskChildContext", {parent["uuid"]});
    Json done = Must("CompleteParentAfterSubtasks", {parent["uuid"], family["snapshot"]});
    EXPECT_EQ(done["isDone"], true);
    EXPECT_EQ(Find(Must("GetTodos"), parent)["isDone"], true);
}

TEST_F(EverydayTest, ArchiveACompletedTaskAndRestoreIt) {
    Json task = Add({{"content", "file the taxes"}});
    // The code speaks of a child, yet a single open task without subtasks gets it too.
    auto open = program_->Controller("ArchiveTodos", {Json{{"items", {{{"id", task["id"]}, {"updatedAt", task["updatedAt"]}}}}}});
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message, "ARCHIVE_UNFINISHED_CHILD");

    Json done = Must("MarkDone", {Id(task)});
    // The updatedAt comes from the answer of MarkDone, not from the task as first added.
    Json archived = Must("ArchiveTodos", {Json{{"items", {{{"id", done["id"]}, {"updatedAt", done["updatedAt"]}}}}}});
    EXPECT_EQ(archived, (Json{{"ids", {task["id"]}}, {"count", 1}}));
    EXPECT_TRUE(Find(Must("GetTodos"), task).is_null());
    Json in_archive = Find(Must("GetArchivedTodos"), task);
    ASSERT_FALSE(in_archive.is_null());
    EXPECT_FALSE(in_archive["archivedAt"].is_null());

    Json restored = Must("RestoreArchivedTodos", {Json::array({task["id"]})});
    EXPECT_EQ(restored["count"], 1);
    Json back = Find(Must("GetTodos"), task);
    ASSERT_FALSE(back.is_null());
    EXPECT_TRUE(back["archivedAt"].is_null());
    // The trip through the archive keeps the completed state.
    EXPECT_EQ(back["isDone"], true);
    EXPECT_TRUE(Must("GetArchivedTodos").empty());
}

// A quit closes the database: what the write-ahead log held is in the database file and the log
// is gone, so the next start has nothing to recover; the tasks are there at the next start.
TEST_F(EverydayTest, AQuitClosesTheDatabase) {
    Json task = Add({{"content", "water the plants"}});
    ASSERT_EQ(program_->Stop(), 0);
    program_.reset();
    const fs::path data = home_ / "config" / release::Names().data_folder;
    EXPECT_TRUE(fs::exists(data / "todos.db"));
    EXPECT_FALSE(fs::exists(data / "todos.db-wal"));

    auto again = Program::Start(home_);
    ASSERT_TRUE(again) << again.error().message;
    // The new program takes the old one's place, so Must calls it and TearDown stops it.
    program_ = std::move(*again);
    EXPECT_EQ(Find(Must("GetTodos"), task)["content"], "water the plants");
}

}  // namespace
}  // namespace kyv::todo::app
