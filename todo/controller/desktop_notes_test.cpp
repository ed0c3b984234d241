/*
 * Checks the desktop note calls against a real database fixture and a running test application
 * that records events, and checks the placement arithmetic on its own. Since pinning is refused,
 * the tests insert rows into desktop_notes directly and then drive the public methods. Refused
 * calls are followed by a check that no event was sent, and successful ones by a check of the
 * single event and its data.
 */
#include "todo/controller/desktop_notes.h"

#include <gtest/gtest.h>

#include "todo/controller/testing/desktop.h"
#include "todo/controller/testing/fixture.h"

namespace kyv::todo::controller {
namespace {

using testing::ControllerTest;

// Holds the application pointer that DesktopNotes takes by reference, so a test can set it after
// building the object and the change is seen.
class DesktopNotesTest : public ControllerTest {
protected:
    // Writes the row PinDesktopNote will not create. The uuid is not checked against a task, which
    // lets a test pin one that does not exist.
    void Pin(const std::string& uuid) {
        Sql("INSERT INTO desktop_notes (uuid, x, y, width, height) VALUES (?, 1, 2, 300, 200)", {uuid});
    }
    std::atomic<platform::desktop::Application*> app_{nullptr};
};

TEST_F(DesktopNotesTest, NothingCanBePinnedHere) {
    DesktopNotes notes(*c_, app_);
    auto task = Add(R"({"content":"note me"})");
    auto r = notes.PinDesktopNote(task.UUID);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "DESKTOP_NOTES_MACOS_ONLY");
    EXPECT_EQ(One("SELECT COUNT(*) FROM desktop_notes"), "0");

    auto ids = notes.GetDesktopNoteIDs();
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->empty());
    auto none = notes.GetDesktopNote(task.UUID);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "record not found");
    // Even without note windows the returned function must be callable, so a caller can run it
    // unconditionally after a capture.
    EXPECT_FALSE(notes.hideDesktopNotesForCapture() == nullptr);
}

TEST_F(DesktopNotesTest, RowsOfMissingArchivedOrHiddenTasksAreSkippedNotRemoved) {
    testing::RunningApp running;
    app_ = &running.app;
    DesktopNotes notes(*c_, app_);
    auto open = Add(R"({"content":"open"})");
    auto archived = Add(R"({"content":"archived"})");
    auto hidden = Add(R"({"content":"outside the scope"})");
    Sql("UPDATE todos SET archived_at = updated_at WHERE id = ?", {static_cast<int64_t>(archived.ID)});
    // The scope leaves out one task by id. The id is captured by value, so the stored function
    // does not depend on the local task object.
    c_->core.SetMaterialScope([id = static_cast<int64_t>(hidden.ID)] { return db::Condition{"todos.id <> ?", {id}}; });
    for (const auto& u : {open.UUID, archived.UUID, hidden.UUID, std::string("no-such-task")}) Pin(u);

    auto ids = notes.GetDesktopNoteIDs();
    ASSERT_TRUE(ids) << ids.error().message;
    EXPECT_EQ(*ids, std::vector<std::string>{open.UUID});
    // All four rows remain although one uuid was listed: reading filters the rows and does not
    // tidy the table.
    EXPECT_EQ(One("SELECT COUNT(*) FROM desktop_notes"), "4");

    auto got = notes.GetDesktopNote(open.UUID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Content, "open");
    struct Case {
        std::string uuid, error;
    };
    for (const Case& c : {Case{archived.UUID, "ARCHIVE_READ_ONLY"}, Case{hidden.UUID, "record not found"},
                          Case{"no-such-task", "record not found"}}) {
        auto r = notes.GetDesktopNote(c.uuid);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.error);
        // Unpinning runs the same checks as reading, so a row whose task is archived, out of scope
        // or missing gives that error and stays.
        auto u = notes.UnpinDesktopNote(c.uuid);
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().message, c.error);
    }
    EXPECT_TRUE(running.events().empty());

    ASSERT_TRUE(notes.UnpinDesktopNote(open.UUID));
    EXPECT_EQ(One("SELECT COUNT(*) FROM desktop_notes WHERE uuid = ?", {open.UUID}), "0");
    auto events = running.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "todo:desktop-notes-changed");
    EXPECT_TRUE(events[0].data.is_null());
}

TEST_F(DesktopNotesTest, CompletionChecksTheRevisionAndTellsThePage) {
    testing::RunningApp running;
    app_ = &running.app;
    DesktopNotes notes(*c_, app_);
    auto task = Add(R"({"content":"finish"})");
    Pin(task.UUID);
    ASSERT_TRUE(c_->tasks.PatchTodo(Id(task), R"({"priority":1})"));  // moves the revision on

    // This revision was taken before the patch above, so it stands for a page that still shows the
    // older task.
    auto stale = notes.CompleteDesktopNote(task.UUID, task.UpdatedAt);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "task changed");
    auto empty = notes.CompleteDesktopNote(task.UUID, "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "task revision required");
    // Neither refusal may tell the page that the task was completed.
    EXPECT_TRUE(running.events().empty());

    auto done = notes.CompleteDesktopNote(task.UUID, Token(static_cast<int64_t>(task.ID)));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->IsDone);
    auto events = running.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "todo:desktop-note-completed");
    EXPECT_EQ(events[0].data, task.UUID);
}

TEST_F(DesktopNotesTest, DetailsNeedTheMainWindow) {
    auto task = Add(R"({"content":"details"})");
    Pin(task.UUID);
    // Built while the pointer is null; the same object is used again after an application is set.
    DesktopNotes notes(*c_, app_);
    auto no_app = notes.OpenDesktopNoteDetails(task.UUID);
    ASSERT_FALSE(no_app);
    EXPECT_EQ(no_app.error().message, "main window unavailable");

    testing::RunningApp running;
    app_ = &running.app;
    running.frontend.window = false;  // headless
    auto headless = notes.OpenDesktopNoteDetails(task.UUID);
    ASSERT_FALSE(headless);
    EXPECT_EQ(headless.error().message, "main window unavailable");
    // The window is still absent here, yet the error is about the row, which shows that the note
    // is checked before the window.
    auto missing = notes.OpenDesktopNoteDetails("other");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "record not found");

    running.frontend.window = true;
    ASSERT_TRUE(notes.OpenDesktopNoteDetails(task.UUID));
    // A count of one also proves that the refused calls above did not raise the window.
    EXPECT_EQ(running.frontend.presented, 1);
    auto events = running.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "todo:desktop-note-details");
    EXPECT_EQ(events[0].data, task.UUID);
}

TEST(DesktopNoteBounds, KeepsNotesOnOneWorkAreaAtTheirMinimumSize) {
    const std::vector<NoteRect> one = {{0, 0, 1920, 1040}};
    const std::vector<NoteRect> two = {{0, 0, 1920, 1040}, {1920, 0, 1280, 1000}};
    struct Case {
        NoteRect in;
        std::vector<NoteRect> areas;
        NoteRect want;
    };
    // Two results worked through: (2000, 900) lies in the second area, whose bottom is 1000, so a
    // height of 300 gives Y = 700. The corner (1919, 1039) is the last pixel of the first area, so
    // the note is pulled back to 1920 - 400 = 1520 and 1040 - 300 = 740. A corner at -50 is in no
    // area and falls back to the first. On the 200 x 100 area the minimum size gives way, and with
    // no areas the rectangle comes back untouched.
    std::vector<Case> cases = {
        {{5000, 5000, 100, 50}, one, {1640, 860, 280, 180}},
        {{10, 20, 400, 300}, one, {10, 20, 400, 300}},
        {{-50, -50, 400, 300}, one, {0, 0, 400, 300}},
        {{0, 0, 5000, 5000}, one, {0, 0, 1920, 1040}},
        {{2000, 900, 400, 300}, two, {2000, 700, 400, 300}},   // on the second screen, pulled up
        {{1919, 1039, 400, 300}, two, {1520, 740, 400, 300}},  // right and bottom edges are outside
        {{1920, 10, 100, 100}, two, {1920, 10, 280, 180}},     // the left edge is inside
        {{5, 5, 100, 100}, {{0, 0, 200, 100}}, {0, 0, 200, 100}},
        {{5000, 5000, 100, 50}, {}, {5000, 5000, 100, 50}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktopNoteBounds(c.in, c.areas), c.want) << c.in.X << "," << c.in.Y;
}

}  // namespace
}  // namespace kyv::todo::controller
