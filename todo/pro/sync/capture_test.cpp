// Capture: snapshots, what a pass queues, the images it uploads or leaves out, and restored images.
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "todo/pro/sync/testing/device.h"
#include "todo/pro/sync/testing/engine_peer.h"

namespace kyv::todo::pro::sync {
namespace {

namespace fs = std::filesystem;
using kyv::testing::FakeService;
using kyv::testing::FakeSync;
using kyv::testing::SyncFault;

// Runs a real engine on a test device against an in-process fake service and checks what a capture
// pass queues, uploads, leaves out and restores. Tests change tasks through the task manager or by
// raw SQL, run CaptureLocal alone or a full Sync, then look at the outbox, the service's records
// and requests, the status and the log. Flush sends what is queued, so a test that counts outbox
// rows flushes first to start from an empty one. Time comes from a fake clock, which lets the
// quota pause be stepped over.
const Context bg = Context::Background();

// Member order matters: the device is built from the service, key, clock and folder declared above
// it, and is destroyed before them.
struct Fixture {
    FakeService svc;
    FakeSync fake{svc};
    FakeClock clock{Time::Unix(1700000000, 0, 8 * 3600)};
    DEK key = *NewDEK();
    // The random suffix keeps one test's image files out of another's folder.
    fs::path folder = testing::TestHome() / ("capture-" + RandomHex(8));
    testing::Device dev{svc, fake, key, clock, "t-a", folder.string()};
    Engine& engine = *dev.engine;

    Fixture() { clock.SetStep(std::chrono::milliseconds(1)); }
    // A failed read looks like an empty outbox, so tests assert the number of rows before indexing
    // into them.
    std::vector<SyncOutbox> Outbox() { return dev.store->ReadPending(1000).value_or(std::vector<SyncOutbox>{}); }
    // Counts requests by the end of their path, so callers need not spell out the service's base
    // path.
    std::size_t Count(std::string_view method, std::string_view suffix) {
        std::size_t n = 0;
        for (const auto& r : svc.Requests()) n += r.method == method && r.path.ends_with(suffix);
        return n;
    }
    // Replaces a file of the same name. The stream is a temporary, closed at the end of the
    // statement, so the bytes are on disk before the next pass looks.
    void File(const std::string& name, std::string_view bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }
    // A task whose image list is exactly `images`, whatever the names.
    model::TodoResponse TaskWith(const std::vector<std::string>& images, std::string content = "with pictures") {
        // The task is created first and its image column overwritten afterwards, so names such as
        // ../up.png reach the engine. The returned task predates the overwrite; use it for its ID
        // and UUID, not its images.
        auto t = dev.Add(Json{{"content", content}}.dump());
        dev.d.Exec("UPDATE todos SET images = ? WHERE id = ?", {Json(images).dump(), static_cast<int64_t>(t.ID)});
        return t;
    }
};

// Success gives an empty text, so one comparison checks both that a call failed and how.
std::string Err(const Status& s) { return s ? "" : s.error().message; }

// Resumes one character after each match, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Pins the hashed document byte by byte. The expected texts are literals rather than output of the
// JSON writer, so a change in member order, escaping or omission fails here instead of making
// devices disagree about unchanged records.
TEST(SyncCapture, TheSnapshotIsTheHashOfTheDocumentEveryDeviceWrites) {
    LocalTodo r;
    r.Priority = 2;
    r.Due = *Time::ParseRFC3339("2024-03-05T09:00:00+08:00");
    // Fractions keep only the digits they need: .25 stays .25, while the single nanosecond in
    // DoneAt below is written with all nine digits.
    r.CreatedAt = *Time::ParseRFC3339("2024-03-04T13:14:15.25+08:00");
    r.DoneAt = *Time::ParseRFC3339("2024-03-04T14:00:00.000000001+08:00");
    r.UUID = "u-1";
    r.Content = "a <b> & c\xe2\x80\xa8 \xff";
    r.Done = true;
    // An empty list, not a missing one: the document below must still say null.
    r.Images = std::vector<std::string>{};
    r.UpdatedAt = Time::Unix(1);
    std::vector<AttachmentRef> refs = {{"a.png", "ab", 30, "image/png"}};
    // Written out by hand: instants in UTC but the deadline, HTML-safe escapes, no image list.
    EXPECT_EQ(taskSnapshot(refs, r),
              Sha256Hex(R"({"Task":{"due":"2024-03-05T09:00:00+08:00","priority":2,"createdAt":"2024-03-04T05:14:15.25Z",)"
                        R"("doneAt":"2024-03-04T06:00:00.000000001Z","uuid":"u-1","Content":"a \u003cb\u003e \u0026 c\u2028 \ufffd",)"
                        R"("Done":true,"Images":null,"Deleted":false},"Refs":[{"filename":"a.png","sha256":"ab","size":30,)"
                        R"("mime":"image/png"}]})"));
    // The update time is not covered.
    const std::string before = taskSnapshot(refs, r);
    r.UpdatedAt = Time::Unix(2);
    EXPECT_EQ(taskSnapshot(refs, r), before);
    // The same record captureVanished builds for a row that is gone, so this hash is also the one
    // that marks an item as already captured as deleted.
    LocalTodo gone;
    gone.UUID = "u-2";
    gone.Deleted = true;
    EXPECT_EQ(taskSnapshot({}, gone),
              Sha256Hex(R"({"Task":{"createdAt":"0001-01-01T00:00:00Z","uuid":"u-2","Content":"","Done":false,)"
                        R"("Images":null,"Deleted":true},"Refs":null})"));

    // Every member a record may carry, in order; a project's record as the projects' reader gives it.
    LocalTodo full;
    full.SubtaskOrder = 3;
    full.Materials = {model::TaskMaterial{"m1", "see <this>", std::vector<std::string>{"a.png"},
                                          *Time::ParseRFC3339("2024-01-01T00:00:00Z")}};
    full.CompletionTimeUnknown = true;
    // The reminder's second member is unset and does not appear in the expected document.
    full.Reminder = model::TaskReminder{"deadline", std::nullopt, 30, "09:00", "Asia/Shanghai"};
    full.FocusDate = "2024-03-01";
    full.FocusOrder = 2;
    full.DueDate = "2024-03-02";
    full.PlannedDate = "2024-03-03";
    full.ArchivedAt = *Time::ParseRFC3339("2024-03-04T10:00:00+08:00");
    full.ProjectUUID = "p-1";
    full.ParentUUID = "t-0";
    full.Priority = 1;
    full.LocalOnly = true;
    full.CreatedAt = Time::Unix(1700000000);
    full.UUID = "t-1";
    full.Content = "x";
    // Done without a DoneAt: the document has "Done":true and the unknown-time flag, but no doneAt
    // member.
    full.Done = true;
    full.Images = std::vector<std::string>{"a.png", "b.png"};
    full.Deleted = true;
    EXPECT_EQ(taskSnapshot({}, full),
              Sha256Hex(R"({"Task":{"subtaskOrder":3,"materials":[{"id":"m1","text":"see \u003cthis\u003e","images":["a.png"],)"
                        R"("createdAt":"2024-01-01T00:00:00Z"}],"completionTimeUnknown":true,"reminder":{"kind":"deadline",)"
                        R"("offsetMinutes":30,"clock":"09:00","zone":"Asia/Shanghai"},"focusDate":"2024-03-01","focusOrder":2,)"
                        R"("dueDate":"2024-03-02","plannedDate":"2024-03-03","archivedAt":"2024-03-04T02:00:00Z",)"
                        R"("projectUuid":"p-1","parentUuid":"t-0","priority":1,"localOnly":true,)"
                        R"("createdAt":"2023-11-14T22:13:20Z","uuid":"t-1","Content":"x","Done":true,)"
                        R"("Images":["a.png","b.png"],"Deleted":true},"Refs":null})"));
    LocalTodo project;
    project.Kind = "project";
    project.Project = ProjectRecord{"Home & Co", "", 2, true};
    project.UUID = "p-1";
    // Created at an offset of one hour, yet the document shows 22:13:20Z, as for the same instant
    // without an offset above.
    project.CreatedAt = Time::Unix(1700000000, 0, 3600);
    EXPECT_EQ(taskSnapshot({}, project),
              Sha256Hex(R"({"Task":{"kind":"project","project":{"name":"Home \u0026 Co","goal":"","sortOrder":2,)"
                        R"("archived":true},"createdAt":"2023-11-14T22:13:20Z","uuid":"p-1","Content":"","Done":false,)"
                        R"("Images":null,"Deleted":false},"Refs":null})"));

    // The row of a record: versions 1, its pictures from the references, a completion of unknown
    // time as the zero instant; and back.
    r.CompletionTimeUnknown = true;
    // The local name differs from the reference's on purpose: the row must list a.png, taken from
    // the references, and not local.png.
    r.Images = std::vector<std::string>{"local.png"};
    RemoteRow row = remoteFromLocal(refs, r);
    // Unlike the snapshot, the row keeps createdAt in its own zone, +08:00. The known DoneAt is
    // replaced by the zero instant because the completion time is flagged unknown.
    EXPECT_EQ(row.ToText(),
              R"({"subtaskOrderVersion":1,"materialsVersion":1,"taskFieldsVersion":1,"completionTimeUnknown":true,)"
              R"("due":"2024-03-05T09:00:00+08:00","priority":2,"createdAt":"2024-03-04T13:14:15.25+08:00",)"
              R"("doneAt":"0001-01-01T00:00:00Z","UUID":"u-1","Content":"a \u003cb\u003e \u0026 c\u2028 \ufffd","Done":true,)"
              R"("Images":["a.png"],"attachments":[{"filename":"a.png","sha256":"ab","size":30,"mime":"image/png"}]})");
    // The zero instant must not survive the return trip as a real date: it becomes the flag and an
    // unset DoneAt.
    LocalTodo back = localFromRemote(row);
    EXPECT_TRUE(back.CompletionTimeUnknown);
    EXPECT_FALSE(back.DoneAt);
    EXPECT_EQ(back.Images, std::optional<std::vector<std::string>>(std::vector<std::string>{"a.png"}));
}

// Follows tasks through capture and push: a new task, edits, a switch to local-only, a deletion,
// and finally two rows that share a uuid.
TEST(SyncCapture, APassQueuesWhatChangedAndNothingElse) {
    Fixture f;
    auto t = f.dev.Add(R"({"content":"milk"})");
    auto quiet = f.dev.Add(R"({"content":"private","isOnlyLocal":true})");
    ASSERT_TRUE(f.engine.CaptureLocal(bg));
    auto rows = f.Outbox();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ItemUUID, t.UUID);
    EXPECT_EQ(rows[0].Op, "upsert");
    EXPECT_EQ(rows[0].Rev, 1);
    EXPECT_EQ(rows[0].BaseRev, 0);
    EXPECT_EQ(RemoteRow::Parse(rows[0].PlainJSON)->Content, "milk");
    // Unchanged records send nothing, pass after pass.
    std::size_t requests = f.svc.Count();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.engine.CaptureLocal(bg));
    EXPECT_EQ(f.svc.Count(), requests);
    EXPECT_EQ(f.Outbox().size(), 1u);

    // Edits build on the revision the service holds, however many wait.
    ASSERT_TRUE(f.engine.Flush(bg));
    // Both edits are captured with no push between them, so two operations wait for the same task.
    for (std::string content : {"oat milk", "goat milk"}) {
        ASSERT_TRUE(f.dev.c.tasks.UpdateTodo(std::to_string(t.ID), content));
        ASSERT_TRUE(f.engine.CaptureLocal(bg));
    }
    rows = f.Outbox();
    ASSERT_EQ(rows.size(), 2u);
    // The service holds revision 1. The edits become revisions 2 and 3, but both name 1 as their
    // base, since neither has been accepted yet.
    EXPECT_EQ(std::to_string(rows[0].Rev) + "/" + std::to_string(rows[0].BaseRev) + " " + std::to_string(rows[1].Rev) +
                  "/" + std::to_string(rows[1].BaseRev),
              "2/1 3/1");
    ASSERT_TRUE(f.engine.Flush(bg));

    // A synced task that became local-only, and a deleted one, leave the cloud; a local-only
    // task that never synced was never queued.
    auto gone = f.dev.Add(R"({"content":"gone"})");
    ASSERT_TRUE(f.engine.Sync(bg));
    // Set by SQL, as is the deletion mark below. The second row stays in the table marked as
    // deleted, unlike the rows removed for good in the next test.
    f.dev.d.Exec("UPDATE todos SET is_only_local = true WHERE id = ?", {static_cast<int64_t>(t.ID)});
    f.dev.d.Exec("UPDATE todos SET deleted_at = updated_at WHERE id = ?", {static_cast<int64_t>(gone.ID)});
    ASSERT_TRUE(f.engine.CaptureLocal(bg));
    rows = f.Outbox();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.Op, "delete") << row.ItemUUID;
        EXPECT_TRUE(RemoteRow::Parse(row.PlainJSON)->Attachments.empty());
    }
    // The private task was skipped before anything was queued, so its revision is still 0.
    EXPECT_EQ(f.dev.store->Item(quiet.UUID)->Rev, 0);
    ASSERT_TRUE(f.engine.Flush(bg));
    EXPECT_TRUE(f.fake.Records(testing::kAccount)[gone.UUID].deleted);
    EXPECT_FALSE(f.fake.Records(testing::kAccount).contains(quiet.UUID));

    // Two rows of one uuid: the first is the record, once; the pass says so and goes on.
    auto twin = f.dev.Add(R"({"content":"twin"})");
    // Captured while it is still the only row of its uuid; the second row comes afterwards and
    // must not be queued as an edit of it.
    ASSERT_TRUE(f.engine.CaptureLocal(bg));
    f.dev.d.Exec("INSERT INTO todos (uuid, content, username, created_at, updated_at) VALUES (?, 'other twin', 'local', "
                 "'2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00')",
                 {twin.UUID});
    auto after = f.dev.Add(R"({"content":"listed after"})");
    const std::string want = "sync record " + twin.UUID + ": duplicate local sync uuid";
    // The same error on every pass, because the duplicate is still there. The revisions below show
    // that the twin was not queued again and that the other new task was queued although the pass
    // failed.
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(Err(f.engine.CaptureLocal(bg)), want);
    EXPECT_EQ(f.dev.store->Item(twin.UUID)->Rev, 1);
    EXPECT_EQ(f.dev.store->Item(after.UUID)->Rev, 1);
    EXPECT_EQ(f.engine.Status().LastError, want);
}

// Covers the states a record can be in when its row disappears: synced, queued but not pushed, and
// never captured; with them a project and a task that now belongs to another account.
TEST(SyncCapture, ARecordGoneForGoodLeavesTheCloudOnce) {
    Fixture f;
    auto synced = f.dev.Add(R"({"content":"synced"})");
    auto theirs = f.dev.Add(R"({"content":"another account's now"})");
    auto project = f.dev.c.projects.CreateProject("Home", "");
    ASSERT_TRUE(project) << project.error().message;
    ASSERT_TRUE(f.engine.Sync(bg)) << f.engine.Status().LastError;
    // Captured but not flushed, so the service does not know it; the task added after that pass
    // has no item at all.
    auto queued = f.dev.Add(R"({"content":"queued, never pushed"})");
    ASSERT_TRUE(f.engine.CaptureLocal(bg));
    auto fresh = f.dev.Add(R"({"content":"never captured"})");

    for (const auto* t : {&synced, &queued, &fresh}) ASSERT_TRUE(f.dev.c.tasks.DeleteTodo(std::to_string(t->ID)));
    f.dev.d.Exec("DELETE FROM projects WHERE uuid = ?", {project->UUID});
    // A row another account holds is not this account's to delete.
    f.dev.d.Exec("UPDATE todo_sync_owners_v2 SET scope = 'other' WHERE todo_id = ?", {static_cast<int64_t>(theirs.ID)});
    // The second pass must add nothing: after the first, the items already hold the snapshot of a
    // gone record.
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(f.engine.CaptureLocal(bg)) << f.engine.Status().LastError;
    std::map<std::string, std::string> got;
    for (const auto& row : f.Outbox()) {
        // Appends rather than assigns, so an item queued twice shows both operations in outbox
        // order.
        got[row.ItemUUID] += fmt::format("{} {}/{};", row.Op, row.Rev, row.BaseRev);
        if (row.Op != "delete") continue;
        auto plain = RemoteRow::Parse(row.PlainJSON);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->UUID, row.ItemUUID);
        EXPECT_EQ(plain->Content, "");
    }
    // The unpushed task keeps its upsert 1/0 and gains delete 2/0, with base 0 because the service
    // has accepted nothing of it. The uncaptured task and the other account's task are absent.
    EXPECT_EQ(got, (std::map<std::string, std::string>{{synced.UUID, "delete 2/1;"},
                                                        {project->UUID, "delete 2/1;"},
                                                        {queued.UUID, "upsert 1/0;delete 2/0;"}}));

    ASSERT_TRUE(f.engine.Flush(bg)) << f.engine.Status().LastError;
    auto records = f.fake.Records(testing::kAccount);
    for (const std::string& uuid : {synced.UUID, project->UUID, queued.UUID}) {
        EXPECT_TRUE(records[uuid].deleted) << uuid;
        // All three end at revision 2, the unpushed task included, as both of its waiting
        // operations were sent.
        EXPECT_EQ(records[uuid].rev, 2) << uuid;
    }
    EXPECT_FALSE(records.contains(fresh.UUID));
    EXPECT_FALSE(records[theirs.UUID].deleted);
    // Settled: later passes queue nothing, and the pulls bring nothing back.
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(f.engine.Sync(bg)) << f.engine.Status().LastError;
    EXPECT_TRUE(f.Outbox().empty());
    EXPECT_EQ(f.dev.Column("SELECT count(*) FROM todos WHERE uuid IN (?, ?)", {synced.UUID, queued.UUID}), "0");
    EXPECT_EQ(f.dev.Column("SELECT count(*) FROM projects WHERE uuid = ?", {project->UUID}), "0");
}

// Checks that an idle pass costs next to nothing and that each kind of change still ends the
// idling.
TEST(SyncCapture, AnIdlePassReadsNoRecordUntilSomethingChanges) {
    Fixture f;
    constexpr int kTasks = 200;
    std::vector<model::TodoResponse> tasks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(f.dev.Add(Json{{"content", fmt::format("task {}", i)}}.dump()));
    // Plain text under a PNG name is left out, so this task stays unsettled and even the short
    // passes go on checking its file.
    f.File("words.png", "just words");
    auto pictured = f.TaskWith({"words.png"});
    ASSERT_TRUE(f.engine.Sync(bg)) << f.engine.Status().LastError;
    // The statements one pass runs, counted in virtual machine steps.
    auto pass = [&] {
        // The counter only grows, so the cost of a pass is the difference around it.
        const int64_t before = f.dev.d.db->VmSteps();
        EXPECT_TRUE(f.engine.CaptureLocal(bg)) << f.engine.Status().LastError;
        return f.dev.d.db->VmSteps() - before;
    };
    // A second connection to the same file: its writes do not pass through the device's own handle
    // and must be noticed all the same.
    auto other = db::DB::Open(f.dev.d.db->path());
    ASSERT_TRUE(other) << other.error().message;
    auto elsewhere = [&](std::string_view sql, int64_t id) {
        ASSERT_TRUE((*other)->WriteTx([&](db::Tx& tx) -> Status {
            KYV_TRY(tx.Exec(sql, {id}));
            return ok();
        }));
    };
    auto id = [&](int i) { return static_cast<int64_t>(tasks[i].ID); };
    struct Case {
        std::string what;
        std::function<void()> change;
        std::string uuid, op;
    };
    // The cases run in order on one device, each on a task of its own, so an earlier change cannot
    // account for a later case's row.
    const std::vector<Case> cases = {
        {"a column written through another handle, the revision untouched",
         [&] { elsewhere("UPDATE todos SET content = 'changed elsewhere' WHERE id = ?", id(0)); }, tasks[0].UUID,
         "upsert"},
        {"a row deleted for good through another handle", [&] { elsewhere("DELETE FROM todos WHERE id = ?", id(1)); },
         tasks[1].UUID, "delete"},
        {"a task made local-only",
         [&] { f.dev.d.Exec("UPDATE todos SET is_only_local = true WHERE id = ?", {id(2)}); }, tasks[2].UUID, "delete"},
        {"an edit through the task manager", [&] { ASSERT_TRUE(f.dev.c.tasks.UpdateTodo(std::to_string(id(3)), "x")); },
         tasks[3].UUID, "upsert"},
        {"an image left out becomes a picture, the database untouched", [&] { f.File("words.png", testing::Png(50)); },
         pictured.UUID, "upsert"},
    };
    for (const Case& c : cases) {
        (void)pass();  // a whole pass after the last one's writes
        // Fewer steps than there are tasks: reading them all would take at least one step for
        // each, so this pass cannot have listed them.
        EXPECT_LT(pass(), kTasks) << c.what;
        c.change();
        (void)pass();
        auto rows = f.Outbox();
        // Exactly one row: the change was found, and nothing else was queued along with it.
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0].ItemUUID + " " + rows[0].Op, c.uuid + " " + c.op) << c.what;
        // Empties the outbox for the next case. It also writes to the database, which is why each
        // case starts with a whole pass.
        ASSERT_TRUE(f.engine.Flush(bg)) << f.engine.Status().LastError;
    }
    (void)(*other)->Close();
}

// One task carries images that can sync next to images that cannot, each for a different reason;
// the pass must succeed and queue the task with the good ones only.
TEST(SyncCapture, ImagesThatCannotSyncAreLeftOutAndSyncGoesOn) {
    Fixture f;
    f.File("good.png", testing::Png(100));
    // Exactly at the limit and accepted; the next file is one byte larger and left out.
    f.File("max.png", testing::Png(kMaxImageBytes));
    f.File("big.png", testing::Png(kMaxImageBytes + 1));
    f.File("text.png", "just words");
    // Begins like a bitmap under a PNG name, so it tests an image of the wrong type where text.png
    // tests no image at all.
    f.File("bmp.png", "BM" + std::string(100, 'b'));
    // The target is a good image, so only the link itself can be the reason for leaving it out.
    fs::create_symlink(f.folder / "good.png", f.folder / "link.png");
    const std::vector<std::string> images = {"good.png", "big.png", "text.png", "bmp.png", "missing.png",
                                             "link.png", ".hidden.png", "../up.png", "max.png"};
    auto t = f.TaskWith(images);
    ASSERT_TRUE(f.engine.CaptureLocal(bg)) << f.engine.Status().LastError;
    EXPECT_TRUE(f.engine.Status().AttachmentLimited);
    auto rows = f.Outbox();
    ASSERT_EQ(rows.size(), 1u);
    auto row = RemoteRow::Parse(rows[0].PlainJSON);
    // The names left out are not sent, and the two that remain keep the order they have in the
    // task.
    EXPECT_EQ(row->Images, (std::vector<std::string>{"good.png", "max.png"}));
    ASSERT_EQ(row->Attachments.size(), 2u);
    // The largest accepted file gives the largest object size a reference may state; the restore
    // test below shows 10485761 refused.
    EXPECT_EQ(row->Attachments[1].Size, 10485760);

    // Named once in the daily log, with the reason; unchanged files are not read or named again,
    // and no request is made for them.
    std::size_t requests = f.svc.Count();
    ASSERT_TRUE(f.engine.CaptureLocal(bg));
    ASSERT_TRUE(f.engine.CaptureLocal(bg));
    EXPECT_EQ(f.svc.Count(), requests);
    // Still raised although nothing was queued: a pass that finds the record unchanged sets the
    // flag again for its left-out images.
    EXPECT_TRUE(f.engine.Status().AttachmentLimited);
    const std::string log = testing::DailyLog();
    // Three passes have run by now, yet each name with its reason must be in the log exactly once.
    for (const auto& [name, reason] : std::vector<std::pair<std::string, std::string>>{
             {"big.png", "invalid local attachment"},
             {"text.png", "only image attachments can be synchronized"},
             {"bmp.png", "only image attachments can be synchronized"},
             {"missing.png", "invalid local attachment"},
             {"link.png", "invalid local attachment"},
             {".hidden.png", "unsafe attachment filename"},
             {"../up.png", "unsafe attachment filename"}})
        EXPECT_EQ(Occurrences(log, "sync leaves an image out: \"" + name + "\": " + reason), 1u) << name;
    EXPECT_EQ(Occurrences(log, "\"good.png\""), 0u);

    // Push and pull go on.
    ASSERT_TRUE(f.engine.Sync(bg)) << f.engine.Status().LastError;
    EXPECT_EQ(f.engine.Status().PendingOps, 0);
    // Once the file is a picture it travels.
    f.File("text.png", testing::Png(50));
    // Rewriting the file changed its stamp, so it is read again and uploaded.
    ASSERT_TRUE(f.engine.CaptureLocal(bg));
    rows = f.Outbox();
    ASSERT_EQ(rows.size(), 1u);
    // The new picture takes its place from the task's list, between the other two, not at the end.
    EXPECT_EQ(RemoteRow::Parse(rows[0].PlainJSON)->Images,
              (std::vector<std::string>{"good.png", "text.png", "max.png"}));
    EXPECT_EQ(t.UUID, rows[0].ItemUUID);
}

// Steps through refusals at presign and at push, the pause after each, and an object that
// disappears from the service. The count of presign requests tells at each point whether an upload
// was tried.
TEST(SyncCapture, AQuotaRefusalPausesUploads) {
    Fixture f;
    const std::string presign = "/attachments/presign";
    f.File("a.png", testing::Png(100));
    // The limit of 10 is too small for the image; raising it further down lets the same upload
    // succeed.
    f.fake.SetQuota(testing::kAccount, 10, 100, 10485760);
    auto t = f.TaskWith({"a.png"});
    // Refused at presign: the task goes without its picture, and the status says so.
    ASSERT_TRUE(f.engine.Sync(bg));
    EXPECT_TRUE(f.engine.Status().AttachmentLimited);
    EXPECT_EQ(f.engine.Status().PendingOps, 0);
    EXPECT_EQ(f.Count("POST", presign), 1u);
    // The record itself was accepted at revision 1; only its picture was held back.
    EXPECT_EQ(f.fake.Records(testing::kAccount)[t.UUID].rev, 1);
    // No presign until the pause ends.
    f.fake.SetQuota(testing::kAccount, 1 << 30, 100, 10485760);
    // The quota has already been raised, so for these 20 seconds nothing but the pause holds the
    // upload back. The 11 added below make 31, which is past its end.
    f.clock.Advance(std::chrono::seconds(20));
    ASSERT_TRUE(f.engine.Sync(bg));
    EXPECT_EQ(f.Count("POST", presign), 1u);
    f.clock.Advance(std::chrono::seconds(11));
    ASSERT_TRUE(f.engine.Sync(bg));
    EXPECT_EQ(f.Count("POST", presign), 2u);
    EXPECT_FALSE(f.engine.Status().AttachmentLimited);
    // The task's text never changed. The second revision comes from the picture alone, whose new
    // reference changes the snapshot.
    EXPECT_EQ(f.fake.Records(testing::kAccount)[t.UUID].rev, 2);

    // Refused at push: the record's rows and image rows are taken back, and uploads pause again.
    ASSERT_TRUE(f.dev.c.tasks.UpdateTodo(std::to_string(t.ID), "edited"));
    // The fault answers once, so the next sync reaches the service normally.
    f.fake.Fault("POST", FakeSync::kBase + "/conditional-push",
                 {.status = 403, .body = R"({"error":{"code":"QUOTA_EXCEEDED","message":"storage quota exceeded"}})", .times = 1});
    EXPECT_EQ(Err(f.engine.Sync(bg)), "QUOTA_EXCEEDED: storage quota exceeded");
    EXPECT_EQ(f.dev.store->PendingCount(), 0);
    // Without its row the image counts as not uploaded, so it needs a new presign once the pause
    // is over.
    EXPECT_FALSE(f.dev.store->AttachmentByFilename("a.png"));
    EXPECT_EQ(f.dev.store->Item(t.UUID)->Snapshot, "");
    ASSERT_TRUE(f.engine.Sync(bg));
    // The record goes out during the new pause without asking for an upload, so the count stays at
    // 2 until the clock moves on.
    EXPECT_EQ(f.Count("POST", presign), 2u);
    EXPECT_EQ(f.fake.Records(testing::kAccount)[t.UUID].rev, 4);
    f.clock.Advance(std::chrono::seconds(31));
    ASSERT_TRUE(f.engine.Sync(bg));
    EXPECT_EQ(f.Count("POST", presign), 3u);

    // An object the service lost is uploaded again.
    const std::string lost = f.dev.store->AttachmentByFilename("a.png")->SHA256;
    f.fake.DropObject(testing::kAccount, lost);
    // The edit is needed: only a changed record has its objects looked up, so without it the loss
    // would not be noticed.
    ASSERT_TRUE(f.dev.c.tasks.UpdateTodo(std::to_string(t.ID), "edited again"));
    ASSERT_TRUE(f.engine.Sync(bg));
    EXPECT_EQ(f.Count("POST", presign), 4u);
    const std::string again = f.dev.store->AttachmentByFilename("a.png")->SHA256;
    // The file is the same, but the hash is not: it belongs to the uploaded object, not to the
    // image's own bytes.
    EXPECT_NE(again, lost);
    EXPECT_TRUE(f.fake.Objects(testing::kAccount).contains(again));
}

// Checks which references are refused, which local name and type a restored image gets, and that
// two accounts sharing a folder do not share names.
TEST(SyncCapture, RestoredImagesTakeLocalNamesOfTheirAccount) {
    Fixture f;
    // The bytes are uploaded directly and no src.png is put in the folder. Its row knows the
    // object but there is no file to reuse, so the restore has to fetch the image.
    const std::string id = [&] {
        auto up = f.engine.UploadAttachment(bg, "t", "src.png", testing::Png(300), "image/png");
        EXPECT_TRUE(up && *up);
        return f.dev.store->AttachmentByFilename("src.png")->SHA256;
    }();
    struct Case {
        AttachmentRef ref;
        std::string want;
    };
    // Sizes 0 and 10485761 lie just outside the accepted range. The others spoil the hash's length
    // or digits, the extension, or the path; the restore further down uses the same id and size
    // 328 and succeeds.
    std::vector<Case> cases = {
        {{"a.png", id, 0, "image/png"}, "invalid attachment metadata"},
        {{"a.png", id, 10485761, "image/png"}, "invalid attachment metadata"},
        {{"a.png", id.substr(1), 328, "image/png"}, "invalid attachment metadata"},
        {{"a.png", std::string(63, 'z') + "0", 328, "image/png"}, "invalid attachment metadata"},
        {{"a.html", id, 328, "text/html"}, "invalid attachment metadata"},
        {{"a.svg", id, 328, "image/svg+xml"}, "invalid attachment metadata"},
        {{"picture", id, 328, "image/png"}, "invalid attachment metadata"},
        {{"../a.png", id, 328, "image/png"}, "invalid attachment metadata"},
        {{"a.gif", id, 328, "image/gif"}, "invalid attachment metadata"},  // the bytes are a PNG
    };
    for (const auto& c : cases) {
        // The method is called through the test peer, with no pulled row behind it.
        auto r = EngineTestPeer::RestoreAttachments(f.engine, bg, {c.ref});
        EXPECT_EQ(r ? "" : r.error().message, c.want) << c.ref.Filename << " " << c.ref.Size;
    }
    // None of the refused references may leave a row behind.
    EXPECT_EQ(f.dev.store->Attachments()->size(), 1u);  // src.png only
    // The type is the one the bytes have, whatever the row claims.
    auto restored = EngineTestPeer::RestoreAttachments(f.engine, bg, {{"photo.PNG", id, 328, "text/html"}});
    ASSERT_TRUE(restored) << restored.error().message;
    // The extension keeps its capitals, as it is copied from the reference's name unchanged.
    const std::string name = "sync_" + Sha256Hex(testing::kScope).substr(0, 12) + "_" + id + ".PNG";
    EXPECT_EQ(restored->front().Filename, name);
    EXPECT_EQ(restored->front().Mime, "image/png");
    EXPECT_EQ(f.dev.store->AttachmentByFilename(name)->Mime, "image/png");
    EXPECT_EQ(f.dev.store->AttachmentByFilename(name)->ItemUUID, "");
    EXPECT_TRUE(f.dev.cache->Exists(name));
    // Another account on this computer restores the same object under another name.
    testing::Device other(f.svc, f.fake, f.key, f.clock, "t-b", f.folder.string(), std::string(64, 'c'));
    auto theirs = EngineTestPeer::RestoreAttachments(*other.engine, bg, {{"photo.PNG", id, 328, "image/png"}});
    ASSERT_TRUE(theirs) << theirs.error().message;
    EXPECT_NE(theirs->front().Filename, name);
}

}  // namespace
}  // namespace kyv::todo::pro::sync
