// The desktop services of the real kyv-todo, called through its bridge as the page calls them,
// and the focus timer across a crash and a clean shutdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "todo/app/testing/program.h"
#include "todo/db/db.h"
#include "todo/release/release.h"

namespace kyv::todo::app {
namespace {

namespace fs = std::filesystem;
using testing::Program;

// Joined with a method name these give the full name a call carries, so kApp + "PreviewFile"
// becomes "taskdeck/app.App.PreviewFile".
const std::string kApp = "taskdeck/app.App.", kCtl = "taskdeck/controller.Controller.",
                  kPro = "taskdeck-pro/pro/service.ProService.";

// Each test gets a home directory of its own, and every program it launches runs on that same
// directory. A later launch therefore finds the database an earlier one left, which the focus
// timer test relies on.
class DesktopProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("kyv-desktop-" + RandomHex(8));
        fs::create_directories(home_);
    }
    // Program pointers are locals of the test bodies, so they are destroyed before the directory
    // is removed here.
    void TearDown() override { fs::remove_all(home_); }
    // A failed start is recorded without ending the test and gives a null pointer, so callers
    // assert on the result before using it.
    std::unique_ptr<Program> Launch() {
        auto p = Program::Start(home_);
        EXPECT_TRUE(p) << p.error().message;
        return p ? std::move(*p) : nullptr;
    }
    // The answer's value, or its error text.
    static Json Answer(const Result<Json>& r) { return r ? *r : Json(r.error().message); }
    // The status of a session's segment, read from the database file.
    std::string SegmentStatus(const std::string& session) {
        // The database file is opened directly, not through the bridge, so the status can be read
        // even when no program is running.
        auto db = db::DB::Open((home_ / "config" / release::Names().data_folder / "todos.db").string());
        EXPECT_TRUE(db);
        std::string status;
        auto st = (*db)->ReadTx([&](db::Tx& tx) {
            return tx.QueryRow("SELECT status FROM local_focus_records WHERE session_uuid = ?", {session},
                               [&](const db::Row& r) {
                                   // Without a matching row the status stays empty and matches
                                   // none of the values the tests expect.
                                   status = r.Text(0);
                                   return ok();
                               });
        });
        EXPECT_TRUE(st) << st.error().message;
        (void)(*db)->Close();
        return status;
    }
    fs::path home_;
};

TEST_F(DesktopProgramTest, FilesShortcutsNotesAndCaptureOverTheBridge) {
    auto p = Launch();
    ASSERT_TRUE(p);
    fs::path data = home_ / "config" / release::Names().data_folder;
    // The mask leaves the nine permission bits, which must be exactly 0700: the owner has full
    // access, group and others have none.
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);

    fs::create_directories(home_ / "files" / "sub");
    std::ofstream(home_ / "files" / "read me.txt") << "hello";
    Json preview = Answer(p->CallID(kApp + "PreviewFile", Json::array({(home_ / "files" / "read me.txt").string()})));
    EXPECT_EQ(preview["kind"], "text") << preview;
    EXPECT_EQ(preview["content"], "hello");
    Json listing = Answer(p->Call(kApp + "GetFolderContent", Json::array({(home_ / "files").string()})));
    ASSERT_EQ(listing.size(), 2u) << listing;
    // By name "read me.txt" would come before "sub", so a listing in plain name order fails here.
    EXPECT_EQ(listing[0]["name"], "sub");
    // A folder that can't be read answers null, not an error text; the reason is looked for in the
    // log below.
    EXPECT_TRUE(Answer(p->Call(kApp + "GetFolderContent", Json::array({(home_ / "none").string()}))).is_null());
    EXPECT_EQ(Answer(p->CallID(kApp + "GetFolderPath")), "");  // headless: no dialog, nothing chosen
    EXPECT_TRUE(Answer(p->CallID(kApp + "NotifySystem", Json::array({"Time is up", "Rest"}))).is_null());

    EXPECT_EQ(Answer(p->Controller("OpenExplorerRoot", Json::array({(home_ / "files").string()})))["path"],
              (home_ / "files").string());
    EXPECT_EQ(Answer(p->Controller("GetExplorerRoot")), (home_ / "files").string());
    // The shortcut is accepted and stored although it can't be registered globally; that shows
    // only in the log.
    EXPECT_TRUE(Answer(p->CallID(kCtl + "UpdateShortcut", Json::array({"capture", "Ctrl+K"}))).is_null());
    EXPECT_EQ(Answer(p->CallID(kCtl + "GetShortcuts")), (Json{{"capture", "Ctrl+K"}}));
    // Answer turns an error into its message, so refusals are compared like ordinary string
    // values.
    EXPECT_EQ(Answer(p->Controller("PinDesktopNote", Json::array({"any"}))), "DESKTOP_NOTES_MACOS_ONLY");
    EXPECT_EQ(Answer(p->Controller("GetDesktopNoteIDs")), Json::array());
    // No display in this environment.
    EXPECT_EQ(Answer(p->CallID(kCtl + "CaptureScreenshot")), "failed to capture screenshot: no active display found");
    // "@" is outside the base64 alphabet, so decoding the payload fails. The caller gets this
    // short text, while the log has an entry of its own.
    EXPECT_EQ(Answer(p->CallID(kCtl + "DownloadImg", Json::array({"data:image/png;base64,@@"}))),
              "invalid image payload");
    EXPECT_EQ(p->Stop(), 0);

    // What the failures above wrote to the daily log.
    std::string log;
    // Every file in the folder is joined, so a run that spreads its lines over more than one file
    // still passes.
    for (const auto& e : fs::directory_iterator(data / "log" / "server_log")) {
        std::ifstream in(e.path(), std::ios::binary);
        log.append(std::istreambuf_iterator<char>(in), {});
    }
    // Each entry is searched for on its own, in no particular order. The first and last stop
    // before the detail of the underlying error, which is left unchecked.
    for (const std::string& line :
         {"Failed to get folder content for " + (home_ / "none").string() + ": failed to read directory: open ",
          std::string("No directory selected"),
          std::string("system notification failed, fallback to dialog: desktop notifications are not available"),
          std::string("ShowReminder skipped: app not ready"),
          std::string("Shortcut updated, but global shortcuts are not supported on Windows"),
          std::string("failed to capture screenshot: no active display found"),
          std::string("failed to decode screenshot payload: ")})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// Two runs share one home: the first is killed with a timer running, the second must repair that
// record and then close its own on shutdown.
TEST_F(DesktopProgramTest, TheFocusTimerAcrossACrashAndAShutdown) {
    auto first = Launch();
    ASSERT_TRUE(first);
    EXPECT_EQ(Answer(first->CallID(kPro + "StartFocusTimer", Json::array({0, ""}))), "invalid focus duration");
    Json started = Answer(first->CallID(kPro + "StartFocusTimer", Json::array({600, ""})));
    ASSERT_EQ(started["running"], true) << started;
    std::string session = started["sessionUuid"];
    EXPECT_EQ(Answer(first->CallID(kPro + "GetFocusTimerState"))["sessionUuid"], session);
    EXPECT_EQ(Answer(first->CallID(kPro + "GetFocusTaskChoices")), Json::array());
    EXPECT_EQ(Answer(first->CallID(kPro + "GetAccountFocusRecords")), "sign in to view focus history");
    EXPECT_EQ(Answer(first->CallID(kPro + "ControlFocusTimer", Json::array({"Pause"}))), "invalid timer action");

    // Killed without its shutdown: the segment stays "running" until the next start repairs it.
    first->Kill();
    // The refused "Pause" above left the segment untouched as well.
    EXPECT_EQ(SegmentStatus(session), "running");
    auto second = Launch();
    ASSERT_TRUE(second);
    // Read without waiting, so the repair must be done by the time Launch returns.
    EXPECT_EQ(SegmentStatus(session), "interrupted");
    // An empty session id means the interrupted timer was not resumed.
    EXPECT_EQ(Answer(second->CallID(kPro + "GetFocusTimerState"))["sessionUuid"], "");

    // A clean shutdown saves the running segment "stopped".
    std::string next = Answer(second->CallID(kPro + "StartFocusTimer", Json::array({600, ""})))["sessionUuid"];
    // Stop comes before the read because the final status is written during shutdown.
    EXPECT_EQ(second->Stop(), 0);
    EXPECT_EQ(SegmentStatus(next), "stopped");
}

}  // namespace
}  // namespace kyv::todo::app
