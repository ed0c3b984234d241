// Two devices of one account, each with its own database made by the real init, image folder,
// device id and token, syncing through one fake sync service; tasks and images are written by the
// real Controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <tuple>

#include "common/crypto.h"
#include "todo/pro/sync/testing/device.h"

namespace kyv::todo::pro::sync {
namespace {

using kyv::testing::FakeService;
using kyv::testing::FakeSync;
using testing::Device;

const Context bg = Context::Background();

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::size_t Requests(FakeService& svc, std::string_view method, std::string_view suffix) {
    std::size_t n = 0;
    for (const auto& r : svc.Requests()) n += r.method == method && r.path.ends_with(suffix);
    return n;
}

// Two devices of one account and the service between them; B's image folder is `b_folder`.
struct Pair {
    explicit Pair(const std::string& b_folder)
        : a(svc, fake, key, clock, "t-a"), b(svc, fake, key, clock, "t-b", (testing::TestHome() / b_folder).string()) {}
    std::tuple<FakeService&, FakeSync&, Device&, Device&> Parts() { return {svc, fake, a, b}; }

    FakeService svc;
    FakeSync fake{svc};
    FakeClock clock{Time::Unix(1700000000, 0, 8 * 3600)};
    bool stepping = (clock.SetStep(std::chrono::milliseconds(1)), true);
    const DEK key = *NewDEK();
    Device a, b;
};

// A's next push refused for the storage quota as a whole.
const kyv::testing::SyncFault kQuotaRefusedForA{
    .status = 403, .body = R"({"error":{"code":"QUOTA_EXCEEDED","message":"storage quota exceeded"}})", .token = "t-a",
    .times = 1};

TEST(SyncTwoDevices, TasksImagesEditsAndDeletionsCrossOver) {
    Pair pair("b-attachments");
    auto [svc, fake, a, b] = pair.Parts();

    // A task with a picture, in a project, made on A.
    const std::string picture = testing::Png(3000);
    const std::string image = a.Image(picture);
    auto project = a.c.projects.CreateProject("Home", "tidy up");
    ASSERT_TRUE(project) << project.error().message;
    auto task = a.Add(R"({"content":"buy <milk> & eggs","priority":1,"dueDate":"2023-12-01","images":[")" + image +
                      R"("],"projectUuid":")" + project->UUID + "\"}");
    ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
    EXPECT_EQ(a.engine->Status().PendingOps, 0);
    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;

    // B holds the same task under the same uuid, and the picture's bytes under its own name.
    const std::string uuid = task.UUID;
    EXPECT_EQ(b.Column("SELECT content FROM todos WHERE uuid = ?", {uuid}), "buy <milk> & eggs");
    EXPECT_EQ(b.Column("SELECT priority || ' ' || due_date || ' ' || project_uuid FROM todos WHERE uuid = ?", {uuid}),
              "1 2023-12-01 " + project->UUID);
    EXPECT_EQ(b.Column("SELECT name || ' ' || goal FROM projects WHERE uuid = ?", {project->UUID}), "Home tidy up");
    const std::string object = a.Column("SELECT sha256 FROM todo_sync_attachments_v2 WHERE filename = ?", {image});
    const std::string restored = "sync_" + Sha256Hex(testing::kScope).substr(0, 12) + "_" + object + ".png";
    EXPECT_EQ(b.Column("SELECT images FROM todos WHERE uuid = ?", {uuid}), "[\"" + restored + "\"]");
    EXPECT_EQ(ReadFile(b.ImagePath(restored)), picture);
    EXPECT_EQ(b.Column("SELECT mime FROM todo_sync_attachments_v2 WHERE filename = ?", {restored}), "image/png");
    // The statistics count the task for the syncing account.
    EXPECT_EQ(b.Column("SELECT scope FROM todo_statistics_owners WHERE uuid = ?", {uuid}), testing::kScope);

    // Pulled records survive the round trip: neither device pushes again.
    const std::size_t pushes = Requests(svc, "POST", "/conditional-push");
    for (Device* d : {&a, &b, &a, &b}) {
        ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
        EXPECT_EQ(d->engine->Status().PendingOps, 0);
    }
    EXPECT_EQ(Requests(svc, "POST", "/conditional-push"), pushes);
    EXPECT_EQ(fake.Objects(testing::kAccount).size(), 1u);

    // Both edit the task; A's reaches the service first. B's edit is kept as a conflict and B's
    // task becomes A's.
    const uint64_t b_id = std::stoull(b.Column("SELECT id FROM todos WHERE uuid = ?", {uuid}));
    ASSERT_TRUE(a.c.tasks.UpdateTodo(std::to_string(task.ID), "buy oat milk"));
    ASSERT_TRUE(b.c.tasks.UpdateTodo(std::to_string(b_id), "buy goat milk"));
    ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
    EXPECT_EQ(b.Column("SELECT content FROM todos WHERE uuid = ?", {uuid}), "buy oat milk");
    EXPECT_EQ(b.engine->Status().ConflictCount, 1);
    auto kept = RemoteRow::Parse(b.Column("SELECT plain_json FROM sync_conflicts WHERE item_uuid = ?", {uuid}));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Content, "buy goat milk");
    ASSERT_TRUE(a.engine->Sync(bg));
    EXPECT_EQ(a.Column("SELECT content FROM todos WHERE uuid = ?", {uuid}), "buy oat milk");
    ASSERT_TRUE(b.engine->Sync(bg));
    EXPECT_EQ(b.engine->Status().PendingOps, 0);

    // A finishes, archives and deletes the task; the deletion reaches B.
    auto done = a.c.tasks.MarkDone(std::to_string(task.ID));
    ASSERT_TRUE(done) << done.error().message;
    auto items = [&](const std::string& token) { return Json{{"items", {{{"id", task.ID}, {"updatedAt", token}}}}}.dump(); };
    auto archived = a.c.archive.ArchiveTodos(items(done->UpdatedAt));
    ASSERT_TRUE(archived) << archived.error().message;
    auto listed = a.c.archive.GetArchivedTodos();
    ASSERT_TRUE(listed && listed->size() == 1u);
    auto deleted = a.c.archive.DeleteArchivedTodos(items(listed->front().UpdatedAt));
    ASSERT_TRUE(deleted) << deleted.error().message;
    ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
    ASSERT_TRUE(fake.Records(testing::kAccount)[uuid].deleted);
    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
    EXPECT_EQ(b.Column("SELECT deleted_at IS NOT NULL FROM todos WHERE uuid = ?", {uuid}), "1");
    EXPECT_TRUE(b.c.tasks.GetTodos()->empty());
    for (Device* d : {&a, &b}) {
        ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
        EXPECT_EQ(d->engine->Status().PendingOps, 0);
    }
}

std::size_t Occurrences(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Materials as B stores them, each as "id|text|images".
std::vector<std::string> Materials(Device& d, const std::string& uuid) {
    auto row = RemoteRow::Parse(R"({"UUID":"x","materials":)" +
                                d.Column("SELECT COALESCE(materials, 'null') FROM todos WHERE uuid = ?", {uuid}) + "}");
    EXPECT_TRUE(row) << row.error().message;
    std::vector<std::string> out;
    if (!row) return out;
    for (const auto& m : row->Materials) {
        std::string images;
        for (const auto& name : m.Images.value_or(std::vector<std::string>{})) images += name + ";";
        out.push_back(m.ID + "|" + m.Text + "|" + images);
    }
    return out;
}

// A task of A with two materials: a note with a picture and a picture alone.
model::TodoResponse TaskWithMaterials(Device& a) {
    model::TodoResponse task = a.Add(R"({"content":"see the plan"})");
    for (const auto& [id, text, size] : {std::tuple{"m-note", "the plan, page 2", 2000}, std::tuple{"m-picture", "", 2100}}) {
        auto added = a.c.materials.AppendTaskMaterial(task.UUID, task.UpdatedAt,
                                                      controller::MaterialInput{id, text, Base64Encode(testing::Png(size))});
        EXPECT_TRUE(added) << added.error().message;
        if (added) task = *added;
    }
    return task;
}

// The name under which B keeps a picture that A sent.
std::string Restored(Device& a, const std::string& name) {
    const std::string object = a.Column("SELECT sha256 FROM todo_sync_attachments_v2 WHERE filename = ?", {name});
    return "sync_" + Sha256Hex(testing::kScope).substr(0, 12) + "_" + object + ".png";
}

// A's edit adds a picture and is refused as stale, so the picture goes with A's conflict; then the
// service loses the picture's object. Restoring the conflict takes the picture from A's own file, by
// the object it was sent as, and A sends it again with the copy; B receives both. Without the
// record of what A sent (a key change clears it), A's file under the name the conflict gives it
// still serves. With no file left either, the copy comes without the picture, and the status names it.
TEST(SyncTwoDevices, ARestoredConflictTakesAPictureTheServiceLostFromTheDevicesOwnFile) {
    enum class Left { File, FileWithoutRecord, Nothing };
    const std::pair<const char*, Left> cases[] = {
        {"A's file and its record", Left::File},
        {"A's file without its record", Left::FileWithoutRecord},
        {"nothing", Left::Nothing},
    };
    for (const auto& [what, left] : cases) {
        SCOPED_TRACE(what);
        Pair pair(std::string("restore-lost-") + std::to_string(static_cast<int>(left)));
        auto [svc, fake, a, b] = pair.Parts();
        const model::TodoResponse task = a.Add(R"({"content":"the plan"})");
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        ASSERT_TRUE(b.c.tasks.UpdateTodo(b.Column("SELECT id FROM todos WHERE uuid = ?", {task.UUID}), "B's plan"));
        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;

        const std::string picture = testing::Png(2700);
        auto added = a.c.materials.AppendTaskMaterial(task.UUID, task.UpdatedAt,
                                                      controller::MaterialInput{"m-a", "", Base64Encode(picture)});
        ASSERT_TRUE(added) << added.error().message;
        const std::string image = added->Images.back();
        ASSERT_TRUE(a.c.tasks.UpdateTodo(std::to_string(task.ID), "A's plan"));
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        ASSERT_EQ(a.engine->Status().ConflictCount, 1);
        ASSERT_EQ(a.Column("SELECT content || ' ' || json_array_length(COALESCE(images, '[]')) FROM todos WHERE uuid = ?",
                           {task.UUID}),
                  "B's plan 0");
        const auto objects = fake.Objects(testing::kAccount);
        ASSERT_EQ(objects.size(), 1u);
        fake.DropObject(testing::kAccount, *objects.begin());
        if (left == Left::FileWithoutRecord) a.d.Exec("DELETE FROM todo_sync_attachments_v2");
        if (left == Left::Nothing) std::filesystem::remove(a.ImagePath(image));

        const uint64_t id = std::stoull(a.Column("SELECT id FROM sync_conflicts"));
        auto restored = a.engine->RestoreConflict(bg, id);
        ASSERT_TRUE(restored) << restored.error().message;
        const std::string missing = "restored copy lacks picture \"" + image + "\": neither this device nor the sync service holds it";
        EXPECT_EQ(a.engine->Status().LastError, left == Left::Nothing ? missing : "");
        const std::string copy = conflictCopyUUID(testing::kScope, id);
        const int pictures = left == Left::Nothing ? 0 : 1;
        for (int i = 0; i < 2; ++i)
            for (Device* d : {&a, &b}) ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
        for (Device* d : {&a, &b}) {
            EXPECT_EQ(d->engine->Status().PendingOps, 0);
            EXPECT_EQ(d->Column("SELECT content || ' ' || json_array_length(COALESCE(images, '[]')) FROM todos WHERE uuid = ?",
                                {copy}),
                      "A's plan " + std::to_string(pictures));
            // The material shows the picture where it came, and goes where it did not.
            const std::string name = d->Column("SELECT COALESCE(json_extract(images, '$[0]'), '') FROM todos WHERE uuid = ?", {copy});
            EXPECT_EQ(d->Column("SELECT COALESCE(json_extract(materials, '$[0].images[0]'), '') FROM todos WHERE uuid = ?", {copy}),
                      name);
            if (pictures > 0) {
                EXPECT_EQ(ReadFile(d->ImagePath(name)), picture);
            }
        }
        EXPECT_EQ(fake.Objects(testing::kAccount).size(), static_cast<std::size_t>(pictures));
        EXPECT_EQ(a.engine->Status().ConflictCount, 0);
    }
}

// A device never downloads a picture whose bytes it holds: after A sent its pictures and B edited
// the tasks, and put one of them into a task of its own, A's pull asks the service for no object,
// and A's tasks keep showing A's own files.
TEST(SyncTwoDevices, APullDownloadsNoPictureTheDeviceHolds) {
    Pair pair("b-held-pictures");
    auto [svc, fake, a, b] = pair.Parts();
    const std::string first = testing::Png(2100), second = testing::Png(2200);
    const std::string first_name = a.Image(first), second_name = a.Image(second);
    const model::TodoResponse one = a.Add(R"({"content":"one","images":[")" + first_name + "\"]}");
    const model::TodoResponse two = a.Add(R"({"content":"two","images":[")" + second_name + "\"]}");
    ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
    for (const auto* t : {&one, &two})
        ASSERT_TRUE(b.c.tasks.UpdateTodo(b.Column("SELECT id FROM todos WHERE uuid = ?", {t->UUID}), t->Content + " on B"));
    const model::TodoResponse three = b.Add(R"({"content":"three","images":[")" + Restored(a, first_name) + "\"]}");
    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;

    auto downloads = [&svc = svc] {
        std::size_t n = 0;
        for (const auto& r : svc.Requests())
            n += r.method == "GET" && (r.path.starts_with(FakeSync::kBase + "/attachments/") || r.path.starts_with("/objects/"));
        return n;
    };
    const std::size_t before = downloads();
    ASSERT_TRUE(a.engine->Pull(bg)) << a.engine->Status().LastError;
    EXPECT_EQ(downloads(), before);
    auto shown = [&a = a](const std::string& uuid) {
        return a.Column("SELECT content || ' ' || images FROM todos WHERE uuid = ?", {uuid});
    };
    EXPECT_EQ(shown(one.UUID), "one on B [\"" + first_name + "\"]");
    EXPECT_EQ(shown(two.UUID), "two on B [\"" + second_name + "\"]");
    EXPECT_EQ(shown(three.UUID), "three [\"" + first_name + "\"]");
    EXPECT_EQ(ReadFile(a.ImagePath(first_name)), first);

    // What A applied is what it holds: nothing goes out again.
    const std::size_t pushes = Requests(svc, "POST", "/conditional-push");
    for (Device* d : {&a, &b, &a, &b}) {
        ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
        EXPECT_EQ(d->engine->Status().PendingOps, 0);
    }
    EXPECT_EQ(Requests(svc, "POST", "/conditional-push"), pushes);
}

TEST(SyncTwoDevices, PicturesInMaterialsArriveUnderTheReceiversNames) {
    Pair pair("m-b-attachments");
    auto [svc, fake, a, b] = pair.Parts();

    const model::TodoResponse task = TaskWithMaterials(a);
    ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
    // A later task reaches B as well: the feed did not stop at the first.
    const model::TodoResponse later = a.Add(R"({"content":"made afterwards"})");
    ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
    EXPECT_EQ(b.Column("SELECT content FROM todos WHERE uuid = ?", {later.UUID}), "made afterwards");

    const std::string note = a.Column("SELECT json_extract(images, '$[0]') FROM todos WHERE uuid = ?", {task.UUID});
    const std::string lone = a.Column("SELECT json_extract(images, '$[1]') FROM todos WHERE uuid = ?", {task.UUID});
    const std::string note_here = Restored(a, note), lone_here = Restored(a, lone);
    EXPECT_EQ(b.Column("SELECT images FROM todos WHERE uuid = ?", {task.UUID}),
              "[\"" + note_here + "\",\"" + lone_here + "\"]");
    EXPECT_EQ(Materials(b, task.UUID),
              (std::vector<std::string>{"m-note|the plan, page 2|" + note_here + ";", "m-picture||" + lone_here + ";"}));
    EXPECT_EQ(ReadFile(b.ImagePath(note_here)), testing::Png(2000));
    EXPECT_EQ(ReadFile(b.ImagePath(lone_here)), testing::Png(2100));

    // Neither device sends the task again.
    const std::size_t pushes = Requests(svc, "POST", "/conditional-push");
    for (Device* d : {&b, &a, &b}) {
        ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
        EXPECT_EQ(d->engine->Status().PendingOps, 0);
    }
    EXPECT_EQ(Requests(svc, "POST", "/conditional-push"), pushes);
}

TEST(SyncTwoDevices, AMaterialPictureLeftOutArrivesWithoutIt) {
    Pair pair("q-b-attachments");
    auto [svc, fake, a, b] = pair.Parts();

    // The service takes no image: A leaves the pictures out of what it sends.
    const std::size_t log_from = testing::DailyLog().size();
    auto logged = [&](const std::string& line) { return Occurrences(testing::DailyLog().substr(log_from), line); };
    fake.SetQuota(testing::kAccount, 1, 10000, 10 * 1024 * 1024 + 28);
    const model::TodoResponse task = TaskWithMaterials(a);
    ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
    EXPECT_TRUE(fake.Objects(testing::kAccount).empty());
    const model::TodoResponse later = a.Add(R"({"content":"made afterwards"})");
    ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;

    // B takes the task with the note's text alone and without the material that was only the
    // picture; the status and the daily log say an image was left out.
    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
    EXPECT_TRUE(b.engine->Status().AttachmentLimited);
    EXPECT_EQ(b.Column("SELECT content FROM todos WHERE uuid = ?", {later.UUID}), "made afterwards");
    EXPECT_EQ(b.Column("SELECT json_array_length(COALESCE(images, '[]')) FROM todos WHERE uuid = ?", {task.UUID}), "0");
    EXPECT_EQ(Materials(b, task.UUID), (std::vector<std::string>{"m-note|the plan, page 2|"}));
    std::vector<std::string> named;
    for (const char* at : {"$[0]", "$[1]"})
        named.push_back("sync leaves an image out: \"" +
                        a.Column("SELECT json_extract(images, ?) FROM todos WHERE uuid = ?", {at, task.UUID}) + "\"");
    for (const auto& line : named) EXPECT_EQ(logged(line), 1u) << testing::DailyLog();

    // A newer revision of the task comes the same way, the image named no more; B sends nothing.
    ASSERT_TRUE(a.c.tasks.UpdateTodo(std::to_string(task.ID), "see the plan again"));
    ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
    const std::size_t pushes = Requests(svc, "POST", "/conditional-push");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
    EXPECT_EQ(b.Column("SELECT content FROM todos WHERE uuid = ?", {task.UUID}), "see the plan again");
    EXPECT_EQ(Materials(b, task.UUID), (std::vector<std::string>{"m-note|the plan, page 2|"}));
    for (const auto& line : named) EXPECT_EQ(logged(line), 1u);
    EXPECT_EQ(b.engine->Status().PendingOps, 0);
    EXPECT_EQ(Requests(svc, "POST", "/conditional-push"), pushes);
}

// A task of A with two pictures while the service has room for one object: A sends it without the
// second. B then edits the text, or removes the picture it got. A keeps the picture it could not
// send; the one B removed, which A had sent, stays removed. Once there is room, A sends the task
// again with the kept picture, and B ends with what A shows, byte for byte.
TEST(SyncTwoDevices, APictureLeftOutForTheQuotaStaysOnItsDeviceAndFollowsLater) {
    struct Case {
        const char* name;
        bool remove_first;  // B removes the picture A sent, instead of editing the text
    };
    for (const Case& c : {Case{"text edited", false}, Case{"sent picture removed", true}}) {
        SCOPED_TRACE(c.name);
        Pair pair(std::string("b-left-out-") + (c.remove_first ? "removed" : "edited"));
        auto [svc, fake, a, b] = pair.Parts();
        constexpr int64_t kRoom = int64_t{1} << 30, kLargest = 10 * 1024 * 1024 + 28;
        fake.SetQuota(testing::kAccount, kRoom, 1, kLargest);
        const std::string first = testing::Png(2000), second = testing::Png(2300);
        const std::string sent = a.Image(first), kept = a.Image(second);
        const model::TodoResponse task =
            a.Add(R"({"content":"two pictures","images":[")" + sent + R"(",")" + kept + R"("]})");
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        ASSERT_EQ(fake.Objects(testing::kAccount).size(), 1u);
        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        const std::string sent_here = Restored(a, sent);
        ASSERT_EQ(b.Column("SELECT images FROM todos WHERE uuid = ?", {task.UUID}), "[\"" + sent_here + "\"]");

        const std::string b_id = b.Column("SELECT id FROM todos WHERE uuid = ?", {task.UUID});
        if (c.remove_first) {
            ASSERT_TRUE(b.c.images.RemoveTodoImage(b_id, sent_here));
        } else {
            ASSERT_TRUE(b.c.tasks.UpdateTodo(b_id, "edited on B"));
        }
        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;

        // A applies B's row and keeps the picture it never sent; it sends nothing while the
        // service still has no room.
        const std::size_t pushes = Requests(svc, "POST", "/conditional-push");
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        const std::string content = c.remove_first ? "two pictures" : "edited on B";
        // A keeps its own file of the picture it sent.
        const std::string a_images = c.remove_first ? "[\"" + kept + "\"]" : "[\"" + sent + "\",\"" + kept + "\"]";
        EXPECT_EQ(a.Column("SELECT content FROM todos WHERE uuid = ?", {task.UUID}), content);
        EXPECT_EQ(a.Column("SELECT images FROM todos WHERE uuid = ?", {task.UUID}), a_images);
        EXPECT_EQ(ReadFile(a.ImagePath(kept)), second);
        EXPECT_EQ(Requests(svc, "POST", "/conditional-push"), pushes);
        EXPECT_EQ(a.engine->Status().PendingOps, 0);

        // Room again, once the quota pause is over: A sends the picture and the task; B takes both.
        fake.SetQuota(testing::kAccount, kRoom, 100, kLargest);
        pair.clock.Advance(kQuotaPause + std::chrono::seconds(1));
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        EXPECT_EQ(a.engine->Status().PendingOps, 0);
        EXPECT_GT(Requests(svc, "POST", "/conditional-push"), pushes);
        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        const std::string kept_there = Restored(a, kept);
        const std::string b_images =
            c.remove_first ? "[\"" + kept_there + "\"]" : "[\"" + sent_here + "\",\"" + kept_there + "\"]";
        EXPECT_EQ(b.Column("SELECT content FROM todos WHERE uuid = ?", {task.UUID}), content);
        EXPECT_EQ(b.Column("SELECT images FROM todos WHERE uuid = ?", {task.UUID}), b_images);
        EXPECT_EQ(ReadFile(b.ImagePath(kept_there)), second);
        if (!c.remove_first) {
            EXPECT_EQ(ReadFile(b.ImagePath(sent_here)), first);
        }
        EXPECT_EQ(a.Column("SELECT images FROM todos WHERE uuid = ?", {task.UUID}), a_images);

        // Settled: neither sends the task again.
        const std::size_t settled = Requests(svc, "POST", "/conditional-push");
        for (Device* d : {&a, &b, &a, &b}) {
            ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
            EXPECT_EQ(d->engine->Status().PendingOps, 0);
        }
        EXPECT_EQ(Requests(svc, "POST", "/conditional-push"), settled);
    }
}

// A task A sent with a picture. A changes it, and its push is refused for the storage quota as a
// whole, which takes back the task's image rows. Once A takes B's row, A keeps only the pictures
// the service never held for the task: a picture A had sent and B removed stays removed; one A
// added and could not send stays, and so does the sent one that A's next row, applied during the
// upload pause, left out; both reach B once uploads resume.
TEST(SyncTwoDevices, APushRefusedForTheQuotaKeepsOnlyPicturesTheServiceNeverHeld) {
    enum class Meanwhile { RemovedOnB, AddedOnA, SentWithoutItThenEditedOnB };
    struct Case {
        const char* name;
        Meanwhile what;
        int pictures;   // on A once it took B's row, and in the end on both and at the service
        int conflicts;  // kept on A
    };
    const Case cases[] = {
        {"the sent picture removed on B", Meanwhile::RemovedOnB, 0, 1},
        {"a picture added on A, the text edited on B", Meanwhile::AddedOnA, 2, 1},
        {"sent without the picture in the pause, then edited on B", Meanwhile::SentWithoutItThenEditedOnB, 1, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Pair pair("refused-quota-" + std::to_string(i));
        auto [svc, fake, a, b] = pair.Parts();
        const std::string sent = a.Image(testing::Png(2000));
        const model::TodoResponse task = a.Add(R"({"content":"the plan","images":[")" + sent + R"("]})");
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        const std::string b_id = b.Column("SELECT id FROM todos WHERE uuid = ?", {task.UUID});
        auto pictures = [&](Device& d) {
            return std::stoi(d.Column("SELECT json_array_length(COALESCE(images, '[]')) FROM todos WHERE uuid = ?", {task.UUID}));
        };
        auto edit_on_b = [&, &b = b] {
            ASSERT_TRUE(b.c.tasks.UpdateTodo(b_id, "edited on B"));
            ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        };

        if (c.what == Meanwhile::RemovedOnB) {
            ASSERT_TRUE(b.c.images.RemoveTodoImage(b_id, Restored(a, sent)));
            ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        }
        if (c.what == Meanwhile::AddedOnA) {
            ASSERT_TRUE(a.c.materials.AppendTaskMaterial(task.UUID, task.UpdatedAt,
                                                         controller::MaterialInput{"m-added", "", Base64Encode(testing::Png(2200))}));
            ASSERT_NO_FATAL_FAILURE(edit_on_b());
        } else {
            ASSERT_TRUE(a.c.tasks.UpdateTodo(std::to_string(task.ID), "edited on A"));
        }
        fake.Fault("POST", FakeSync::kBase + "/conditional-push", kQuotaRefusedForA);
        EXPECT_FALSE(a.engine->Sync(bg));
        EXPECT_NE(a.engine->Status().LastError.find("QUOTA_EXCEEDED"), std::string::npos) << a.engine->Status().LastError;
        if (c.what == Meanwhile::SentWithoutItThenEditedOnB) {
            ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
            ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
            ASSERT_NO_FATAL_FAILURE(edit_on_b());
        }
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        EXPECT_EQ(pictures(a), c.pictures);
        EXPECT_EQ(a.engine->Status().ConflictCount, c.conflicts);

        // Uploads resume after the pause.
        pair.clock.Advance(kQuotaPause + std::chrono::seconds(1));
        for (Device* d : {&a, &b, &a, &b}) ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
        EXPECT_EQ(pictures(a), c.pictures);
        EXPECT_EQ(pictures(b), c.pictures);
        auto there = DecryptRow(pair.key, fake.Records(testing::kAccount).at(task.UUID).content);
        ASSERT_TRUE(there);
        auto row = RemoteRow::Parse(*there);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->Attachments.size(), static_cast<std::size_t>(c.pictures)) << *there;
        EXPECT_EQ(a.engine->Status().ConflictCount, c.conflicts);
        EXPECT_EQ(a.engine->Status().PendingOps, 0);
    }
}

// Both devices change a task B holds from A; A's change reaches the service first, so B's push is
// refused. Where B sent what the service now holds (pictures compared by their objects, not by
// each device's file names), that is no conflict: B settles at the service's revision, never
// counts a conflict and sends nothing more. A change that differs is B's conflict, as before.
TEST(SyncTwoDevices, ARefusedRowTheServiceHoldsAlreadyIsNoConflict) {
    struct Case {
        const char* name;
        bool picture;
        std::string on_a, on_b;  // "delete", or the task's new text
        std::string kept;        // the operation B keeps as a conflict; empty for none
    };
    const Case cases[] = {
        {"the same text", false, "new words", "new words", ""},
        {"the same text beside a picture", true, "new words", "new words", ""},
        {"deleted on both", false, "delete", "delete", ""},
        {"different texts", false, "words of A", "words of B", "upsert"},
        {"different texts beside a picture", true, "words of A", "words of B", "upsert"},
        {"edited on A, deleted on B", false, "words of A", "delete", "delete"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Pair pair("alike-" + std::to_string(i));
        auto [svc, fake, a, b] = pair.Parts();
        std::string draft = R"({"content":"old words")";
        if (c.picture) draft += R"(,"images":[")" + a.Image(testing::Png(2500)) + "\"]";
        const model::TodoResponse task = a.Add(draft + "}");
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        const std::string b_id = b.Column("SELECT id FROM todos WHERE uuid = ?", {task.UUID});
        ASSERT_FALSE(b_id.empty());
        auto change = [](Device& d, const std::string& id, const std::string& what) {
            if (what == "delete") return static_cast<bool>(d.c.tasks.DeleteTodo(id));
            return static_cast<bool>(d.c.tasks.UpdateTodo(id, what));
        };
        std::atomic<int64_t> counted{0};
        b.engine->SetStatusListener([&](const SyncStatus& s) { counted = std::max<int64_t>(counted, s.ConflictCount); });

        ASSERT_TRUE(change(a, std::to_string(task.ID), c.on_a));
        ASSERT_TRUE(change(b, b_id, c.on_b));
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        ASSERT_TRUE(fake.Refused(testing::kAccount).contains({"t-b", task.UUID}));
        EXPECT_EQ(b.Column("SELECT COALESCE(group_concat(op), '') FROM sync_conflicts"), c.kept);
        EXPECT_EQ(b.engine->Status().ConflictCount, c.kept.empty() ? 0 : 1);
        EXPECT_EQ(counted, c.kept.empty() ? 0 : 1);
        EXPECT_EQ(b.engine->Status().PendingOps, 0);
        // B's bookkeeping stands at the service's revision.
        EXPECT_EQ(b.Column("SELECT server_rev || ' ' || (rev >= server_rev) || ' ' || conflict FROM sync_items WHERE uuid = ?",
                           {task.UUID}),
                  fmt::format("{} 1 0", fake.Records(testing::kAccount)[task.UUID].rev));

        // Both show A's change, and neither sends anything more.
        auto shows = [&](Device& d) {
            auto listed = d.c.tasks.GetTodos();
            EXPECT_TRUE(listed);
            for (const auto& t : listed.value_or(std::vector<model::TodoResponse>{}))
                if (t.UUID == task.UUID) return t.Content + " " + std::to_string(t.Images.size());
            return std::string("(none)");
        };
        const std::string expected = c.on_a == "delete" ? "(none)" : c.on_a + (c.picture ? " 1" : " 0");
        EXPECT_EQ(shows(b), expected);
        const std::size_t pushes = Requests(svc, "POST", "/conditional-push");
        for (Device* d : {&a, &b, &a, &b}) {
            ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
            EXPECT_EQ(d->engine->Status().PendingOps, 0);
        }
        EXPECT_EQ(Requests(svc, "POST", "/conditional-push"), pushes);
        EXPECT_EQ(shows(a), expected);
        EXPECT_EQ(shows(b), expected);
        EXPECT_EQ(counted, c.kept.empty() ? 0 : 1);
    }
}

// A task of A with the picture, held by both devices; then the service loses the picture's object
// and has no room for another.
model::TodoResponse SharedTaskWithALostPicture(Pair& pair, const std::string& picture, int64_t largest) {
    auto [svc, fake, a, b] = pair.Parts();
    const model::TodoResponse task = a.Add(R"({"content":"the plan","images":[")" + a.Image(picture) + "\"]}");
    EXPECT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
    EXPECT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
    const auto objects = fake.Objects(testing::kAccount);
    EXPECT_EQ(objects.size(), 1u);
    for (const auto& id : objects) fake.DropObject(testing::kAccount, id);
    fake.SetQuota(testing::kAccount, 0, 0, largest);
    return task;
}

// A task's picture whose object the service lost, while the account has no room: A's edit reaches
// the service without it, and B's edit is refused as stale. Room again before B pulls: B's next
// passes (as its loop runs them between pulls) upload the picture and send the same edit again, and
// it is refused again: still one conflict, now with the picture. A picture B adds meanwhile is an
// edit of its own, kept as a conflict of its own. Then B takes A's edit, and both end alike.
TEST(SyncTwoDevices, AnEditRefusedAgainWithTheLostPictureIsOneConflict) {
    struct Case {
        const char* name;
        bool add_picture;  // B adds a picture after its edit was refused
        int64_t conflicts;
    };
    for (const Case& c : {Case{"the same edit", false, 1}, Case{"a picture added since", true, 2}}) {
        SCOPED_TRACE(c.name);
        Pair pair(std::string("b-lost-") + (c.add_picture ? "added" : "same"));
        auto [svc, fake, a, b] = pair.Parts();
        constexpr int64_t kRoom = int64_t{1} << 30, kLargest = 10 * 1024 * 1024 + 28;
        const std::string picture = testing::Png(2500);
        model::TodoResponse task;
        ASSERT_NO_FATAL_FAILURE(task = SharedTaskWithALostPicture(pair, picture, kLargest));
        const std::string b_id = b.Column("SELECT id FROM todos WHERE uuid = ?", {task.UUID});
        ASSERT_TRUE(a.c.tasks.UpdateTodo(std::to_string(task.ID), "A's edit"));
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        ASSERT_TRUE(b.c.tasks.UpdateTodo(b_id, "B's edit"));
        ASSERT_TRUE(b.engine->CaptureLocal(bg)) << b.engine->Status().LastError;
        ASSERT_TRUE(b.engine->Flush(bg)) << b.engine->Status().LastError;
        ASSERT_EQ(b.engine->Status().ConflictCount, 1);

        fake.SetQuota(testing::kAccount, kRoom, 100, kLargest);
        pair.clock.Advance(kQuotaPause + std::chrono::seconds(1));
        if (c.add_picture) {
            std::string revision;
            for (const auto& t : b.c.tasks.GetTodos().value_or(std::vector<model::TodoResponse>{}))
                if (t.UUID == task.UUID) revision = t.UpdatedAt;
            auto added = b.c.materials.AppendTaskMaterial(task.UUID, revision,
                                                          controller::MaterialInput{"m-b", "", Base64Encode(testing::Png(2600))});
            ASSERT_TRUE(added) << added.error().message;
            const std::string name = added->Images.back();
            std::filesystem::copy_file(std::filesystem::path(*b.c.core.AttachmentsDir()) / name, b.ImagePath(name),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        const std::size_t refused = fake.Refusals(testing::kAccount).size();
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(b.engine->CaptureLocal(bg)) << b.engine->Status().LastError;
            ASSERT_TRUE(b.engine->Flush(bg)) << b.engine->Status().LastError;
        }
        EXPECT_EQ(fake.Refusals(testing::kAccount).size(), refused + 1) << "B did not send its edit again";
        EXPECT_EQ(b.engine->Status().ConflictCount, c.conflicts);
        auto kept = RemoteRow::Parse(b.Column("SELECT plain_json FROM sync_conflicts ORDER BY id DESC LIMIT 1"));
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->Content, "B's edit");
        EXPECT_EQ(kept->Attachments.size(), c.add_picture ? 2u : 1u);

        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        EXPECT_EQ(b.Column("SELECT content FROM todos WHERE uuid = ?", {task.UUID}), "A's edit");
        for (Device* d : {&a, &b, &a, &b}) ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
        const std::string there = b.Column("SELECT json_extract(images, '$[0]') FROM todos WHERE uuid = ?", {task.UUID});
        EXPECT_EQ(ReadFile(b.ImagePath(there)), picture);
        EXPECT_EQ(b.Column("SELECT content || ' ' || json_array_length(images) FROM todos WHERE uuid = ?", {task.UUID}),
                  a.Column("SELECT content || ' ' || json_array_length(images) FROM todos WHERE uuid = ?", {task.UUID}));
        EXPECT_EQ(b.engine->Status().ConflictCount, c.conflicts);
    }
}

// A task's picture whose object the service lost, while the account has no room: the first device
// to edit the task sends its row without the picture, and the other, which held the picture in the
// row that edit was made on, drops it. The other's edit then was made on a row without the
// picture: the first device keeps it, and sends it again once there is room, so both end with the
// second edit and the picture's bytes. Either device may be the one that uploaded the picture.
TEST(SyncTwoDevices, APictureLeftOutForAnObjectTheServiceLostStaysAndFollowsLater) {
    for (const bool uploader_first : {true, false}) {
        SCOPED_TRACE(uploader_first ? "the uploader edits first" : "the receiver edits first");
        Pair pair(std::string("b-lost-left-out-") + (uploader_first ? "uploader" : "receiver"));
        auto [svc, fake, a, b] = pair.Parts();
        constexpr int64_t kRoom = int64_t{1} << 30, kLargest = 10 * 1024 * 1024 + 28;
        const std::string picture = testing::Png(2500);
        model::TodoResponse task;
        ASSERT_NO_FATAL_FAILURE(task = SharedTaskWithALostPicture(pair, picture, kLargest));

        Device& first = uploader_first ? a : b;
        Device& second = uploader_first ? b : a;
        auto edit = [&](Device& d, const std::string& text) {
            ASSERT_TRUE(d.c.tasks.UpdateTodo(d.Column("SELECT id FROM todos WHERE uuid = ?", {task.UUID}), text));
            ASSERT_TRUE(d.engine->Sync(bg)) << d.engine->Status().LastError;
        };
        auto shown = [&](Device& d) {
            return d.Column("SELECT content || ' ' || COALESCE(json_array_length(images), 0) FROM todos WHERE uuid = ?",
                            {task.UUID});
        };
        ASSERT_NO_FATAL_FAILURE(edit(first, "the first edit"));
        ASSERT_TRUE(second.engine->Sync(bg)) << second.engine->Status().LastError;
        EXPECT_EQ(shown(second), "the first edit 0");
        ASSERT_NO_FATAL_FAILURE(edit(second, "the second edit"));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(first.engine->Sync(bg)) << first.engine->Status().LastError;
        EXPECT_EQ(shown(first), "the second edit 1");
        EXPECT_EQ(first.engine->Status().PendingOps, 0);

        fake.SetQuota(testing::kAccount, kRoom, 100, kLargest);
        pair.clock.Advance(kQuotaPause + std::chrono::seconds(1));
        for (Device* d : {&first, &second, &first, &second}) ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
        for (Device* d : {&a, &b}) {
            EXPECT_EQ(shown(*d), "the second edit 1");
            const std::string name = d->Column("SELECT json_extract(images, '$[0]') FROM todos WHERE uuid = ?", {task.UUID});
            EXPECT_EQ(ReadFile(d->ImagePath(name)), picture);
            EXPECT_EQ(d->engine->Status().ConflictCount, 0);
            EXPECT_EQ(d->engine->Status().PendingOps, 0);
        }
        auto there = DecryptRow(pair.key, fake.Records(testing::kAccount).at(task.UUID).content);
        ASSERT_TRUE(there);
        auto row = RemoteRow::Parse(*there);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->Attachments.size(), 1u) << *there;
    }
}

// A's edit of a task with a picture is refused as stale and left as a conflict row, which names the
// picture. A's next edit is refused for the quota once, and its retry in the upload pause goes out
// without the picture, so B drops it until it follows. B's next edit, made on that row, lacks it:
// A keeps the picture, which the old conflict row does not take away, and once the pause is over
// it is on both devices and at the service again. The picture may be B's or A's own.
TEST(SyncTwoDevices, AnOlderConflictRowTakesNoPictureTheTaskHeld) {
    for (const bool a_uploads : {false, true}) {
        SCOPED_TRACE(a_uploads ? "A's picture" : "B's picture");
        Pair pair(std::string("b-old-conflict-") + (a_uploads ? "a" : "b"));
        auto [svc, fake, a, b] = pair.Parts();
        Device& owner = a_uploads ? a : b;
        const std::string picture = testing::Png(2500);
        const model::TodoResponse task = owner.Add(R"({"content":"the plan","images":[")" + owner.Image(picture) + "\"]}");
        for (Device* d : {&owner, &a, &b}) ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
        auto edit = [&](Device& d, const std::string& text) {
            ASSERT_TRUE(d.c.tasks.UpdateTodo(d.Column("SELECT id FROM todos WHERE uuid = ?", {task.UUID}), text));
        };
        auto shown = [&](Device& d) {
            return d.Column("SELECT content || ' ' || COALESCE(json_array_length(images), 0) FROM todos WHERE uuid = ?",
                            {task.UUID});
        };
        ASSERT_NO_FATAL_FAILURE(edit(b, "B's first"));
        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        ASSERT_NO_FATAL_FAILURE(edit(a, "A's first"));
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        ASSERT_EQ(a.engine->Status().ConflictCount, 1);
        EXPECT_EQ(shown(a), "B's first 1");

        ASSERT_NO_FATAL_FAILURE(edit(a, "A's second"));
        fake.Fault("POST", FakeSync::kBase + "/conditional-push", kQuotaRefusedForA);
        EXPECT_FALSE(a.engine->Sync(bg));
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        EXPECT_EQ(shown(b), "A's second 0");
        ASSERT_NO_FATAL_FAILURE(edit(b, "B's second"));
        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        EXPECT_EQ(shown(a), "B's second 1");

        pair.clock.Advance(kQuotaPause + std::chrono::seconds(1));
        for (Device* d : {&a, &b, &a, &b}) ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
        for (Device* d : {&a, &b}) {
            EXPECT_EQ(shown(*d), "B's second 1");
            const std::string name = d->Column("SELECT json_extract(images, '$[0]') FROM todos WHERE uuid = ?", {task.UUID});
            EXPECT_EQ(ReadFile(d->ImagePath(name)), picture);
        }
        EXPECT_EQ(a.engine->Status().ConflictCount, 1);
        auto there = DecryptRow(pair.key, fake.Records(testing::kAccount).at(task.UUID).content);
        ASSERT_TRUE(there);
        auto row = RemoteRow::Parse(*there);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->Attachments.size(), 1u) << *there;
    }
}

// A task's picture whose object the service lost, while the account has no room. B removes the
// picture and sets a text; A, hearing nothing, sets the same text, and its row (without the picture
// it cannot upload again) is refused while the service holds the same row. A takes the service's
// row: the picture B removed leaves A too, and stays removed once there is room again.
TEST(SyncTwoDevices, ARefusalSettledAsAlikeTakesTheRemovalWithIt) {
    Pair pair("b-alike-removed");
    auto [svc, fake, a, b] = pair.Parts();
    constexpr int64_t kRoom = int64_t{1} << 30, kLargest = 10 * 1024 * 1024 + 28;
    model::TodoResponse task;
    ASSERT_NO_FATAL_FAILURE(task = SharedTaskWithALostPicture(pair, testing::Png(2500), kLargest));
    auto shown = [&](Device& d) {
        return d.Column("SELECT content || ' ' || COALESCE(json_array_length(images), 0) FROM todos WHERE uuid = ?",
                        {task.UUID});
    };
    const std::string b_id = b.Column("SELECT id FROM todos WHERE uuid = ?", {task.UUID});
    ASSERT_TRUE(b.c.images.RemoveTodoImage(b_id, b.Column("SELECT json_extract(images, '$[0]') FROM todos WHERE id = ?", {b_id})));
    ASSERT_TRUE(b.c.tasks.UpdateTodo(b_id, "same"));
    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
    ASSERT_TRUE(a.c.tasks.UpdateTodo(std::to_string(task.ID), "same"));
    ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
    ASSERT_TRUE(fake.Refused(testing::kAccount).contains({"t-a", task.UUID}));
    EXPECT_EQ(a.engine->Status().ConflictCount, 0);
    EXPECT_EQ(shown(a), "same 0");

    fake.SetQuota(testing::kAccount, kRoom, 100, kLargest);
    pair.clock.Advance(kQuotaPause + std::chrono::seconds(1));
    for (Device* d : {&a, &b, &a, &b}) ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
    for (Device* d : {&a, &b}) {
        EXPECT_EQ(shown(*d), "same 0");
        EXPECT_EQ(d->engine->Status().PendingOps, 0);
    }
    auto there = DecryptRow(pair.key, fake.Records(testing::kAccount).at(task.UUID).content);
    ASSERT_TRUE(there);
    auto row = RemoteRow::Parse(*there);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->Attachments.empty()) << *there;
}

// A adds a picture to a task both hold and edits its text; the service applies the push, but its
// answer is lost, and A's next push is refused for the quota. B takes A's row, removes the picture
// and edits the text. A learns that the service held its row from the answer to that row when it
// goes out again, and so takes B's removal: the picture stays removed, also once uploads resume.
TEST(SyncTwoDevices, ARowWhoseAnswerWasLostIsTheServicesAfterARefusalForTheQuota) {
    Pair pair("b-answer-lost");
    auto [svc, fake, a, b] = pair.Parts();
    const std::string kept = testing::Png(2500), added = testing::Png(3100);
    const model::TodoResponse task = a.Add(R"({"content":"the plan","images":[")" + a.Image(kept) + "\"]}");
    for (Device* d : {&a, &b}) ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
    auto shown = [&](Device& d) {
        return d.Column("SELECT content || ' ' || COALESCE(json_array_length(images), 0) FROM todos WHERE uuid = ?",
                        {task.UUID});
    };
    const std::string name = a.Image(added);
    a.d.Exec("UPDATE todos SET images = json_insert(images, '$[#]', ?) WHERE uuid = ?", {name, task.UUID});
    ASSERT_TRUE(a.c.tasks.UpdateTodo(std::to_string(task.ID), "A's edit"));
    fake.Fault("POST", FakeSync::kBase + "/conditional-push", {.abort = true, .token = "t-a", .times = 1});
    EXPECT_FALSE(a.engine->Sync(bg));
    ASSERT_EQ(fake.Records(testing::kAccount).at(task.UUID).rev, 2);
    fake.Fault("POST", FakeSync::kBase + "/conditional-push", kQuotaRefusedForA);
    EXPECT_FALSE(a.engine->Sync(bg));

    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
    ASSERT_EQ(shown(b), "A's edit 2");
    const std::string b_id = b.Column("SELECT id FROM todos WHERE uuid = ?", {task.UUID});
    ASSERT_TRUE(b.c.images.RemoveTodoImage(b_id, b.Column("SELECT json_extract(images, '$[1]') FROM todos WHERE id = ?", {b_id})));
    ASSERT_TRUE(b.c.tasks.UpdateTodo(b_id, "B's edit"));
    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;

    ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
    pair.clock.Advance(kQuotaPause + std::chrono::seconds(1));
    for (Device* d : {&a, &b, &a, &b}) ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
    for (Device* d : {&a, &b}) {
        EXPECT_EQ(shown(*d), "B's edit 1");
        EXPECT_EQ(d->engine->Status().PendingOps, 0);
        EXPECT_EQ(d->engine->Status().ConflictCount, 0);
        const std::string first = d->Column("SELECT json_extract(images, '$[0]') FROM todos WHERE uuid = ?", {task.UUID});
        EXPECT_EQ(ReadFile(d->ImagePath(first)), kept);
    }
    auto there = DecryptRow(pair.key, fake.Records(testing::kAccount).at(task.UUID).content);
    ASSERT_TRUE(there);
    auto row = RemoteRow::Parse(*there);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Attachments.size(), 1u) << *there;
}

// A holds a task with a picture it received from B, on a database an earlier build wrote: one
// without the record of the pictures the service held, or one without it for the task (an earlier
// build took the task in). How an earlier build leaves the record of a task it moved on is the
// store's case. B removes the picture; A, before
// it hears of that, edits the text, and its push is refused for the storage quota as a whole. A
// keeps its edit as its conflict and takes B's row: the picture stays removed, also once uploads
// resume.
TEST(SyncTwoDevices, AReceivedPictureRemovedElsewhereStaysRemovedOnADatabaseOfAnEarlierBuild) {
    struct Case {
        const char* name;
        std::vector<std::string> earlier;  // what the earlier build left, done to A's database
    };
    const Case cases[] = {
        {"no record of the pictures held", {"DROP TABLE todo_sync_held_images_v1"}},
        {"no record for the task, which arrived meanwhile",
         {"DELETE FROM todo_sync_held_images_v1", "UPDATE sync_items SET held_rev = NULL"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Pair pair("b-earlier-build-" + std::to_string(i));
        auto [svc, fake, a, b] = pair.Parts();
        const std::string picture = b.Image(testing::Png(2500));
        const model::TodoResponse task = b.Add(R"({"content":"the plan","images":[")" + picture + "\"]}");
        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        auto pictures = [&](Device& d) {
            return d.Column("SELECT COALESCE(json_array_length(images), 0) FROM todos WHERE uuid = ?", {task.UUID});
        };
        ASSERT_EQ(pictures(a), "1");
        for (const auto& sql : c.earlier) a.d.Exec(sql);
        a.Restart();

        ASSERT_TRUE(b.c.images.RemoveTodoImage(std::to_string(task.ID), picture));
        ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
        ASSERT_TRUE(a.c.tasks.UpdateTodo(a.Column("SELECT id FROM todos WHERE uuid = ?", {task.UUID}), "edited on A"));
        fake.Fault("POST", FakeSync::kBase + "/conditional-push", kQuotaRefusedForA);
        EXPECT_FALSE(a.engine->Sync(bg));
        EXPECT_NE(a.engine->Status().LastError.find("QUOTA_EXCEEDED"), std::string::npos) << a.engine->Status().LastError;
        ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
        EXPECT_EQ(pictures(a), "0");
        EXPECT_EQ(a.engine->Status().ConflictCount, 1);

        pair.clock.Advance(kQuotaPause + std::chrono::seconds(1));
        for (Device* d : {&a, &b, &a, &b}) ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
        EXPECT_EQ(pictures(a), "0");
        EXPECT_EQ(pictures(b), "0");
        auto there = DecryptRow(pair.key, fake.Records(testing::kAccount).at(task.UUID).content);
        ASSERT_TRUE(there);
        auto row = RemoteRow::Parse(*there);
        ASSERT_TRUE(row);
        EXPECT_TRUE(row->Attachments.empty()) << *there;
        EXPECT_EQ(a.engine->Status().ConflictCount, 1);
        EXPECT_EQ(a.engine->Status().PendingOps, 0);
    }
}

TEST(SyncTwoDevices, ATaskDeletedOutrightStaysDeletedUnlessTheOtherWroteFirst) {
    Pair pair("b-deleted-outright");
    auto [svc, fake, a, b] = pair.Parts();
    auto gone = a.Add(R"({"content":"gone"})");
    auto late = a.Add(R"({"content":"edited too late"})");
    auto kept = a.Add(R"({"content":"edited first"})");
    ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
    auto on_b = [&d = b](const std::string& uuid) { return d.Column("SELECT id FROM todos WHERE uuid = ?", {uuid}); };
    ASSERT_FALSE(on_b(kept.UUID).empty());

    // B's edit of one task reaches the service before A deletes it.
    ASSERT_TRUE(b.c.tasks.UpdateTodo(on_b(kept.UUID), "kept on B"));
    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;

    // A deletes all three for good; B edits another before it hears of it.
    for (const auto* t : {&gone, &late, &kept}) ASSERT_TRUE(a.c.tasks.DeleteTodo(std::to_string(t->ID)));
    ASSERT_TRUE(b.c.tasks.UpdateTodo(on_b(late.UUID), "edited on B"));
    ASSERT_TRUE(a.engine->Sync(bg)) << a.engine->Status().LastError;
    auto records = fake.Records(testing::kAccount);
    EXPECT_TRUE(records[gone.UUID].deleted);
    EXPECT_TRUE(records[late.UUID].deleted);
    EXPECT_FALSE(records[kept.UUID].deleted);
    // The one B wrote first comes back to A, with B's text, and A's deletion is A's conflict.
    EXPECT_EQ(a.Column("SELECT content FROM todos WHERE uuid = ?", {kept.UUID}), "kept on B");
    EXPECT_EQ(a.engine->Status().ConflictCount, 1);
    EXPECT_EQ(a.Column("SELECT op FROM sync_conflicts WHERE item_uuid = ?", {kept.UUID}), "delete");

    // B loses the other two; its late edit is B's conflict.
    ASSERT_TRUE(b.engine->Sync(bg)) << b.engine->Status().LastError;
    for (const auto* t : {&gone, &late})
        EXPECT_EQ(b.Column("SELECT deleted_at IS NOT NULL FROM todos WHERE uuid = ?", {t->UUID}), "1") << t->Content;
    auto listed = b.c.tasks.GetTodos();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().UUID, kept.UUID);
    EXPECT_EQ(b.engine->Status().ConflictCount, 1);
    EXPECT_EQ(b.Column("SELECT item_uuid FROM sync_conflicts"), late.UUID);

    // Nothing else comes back to A, and neither device sends anything more.
    const std::size_t pushes = Requests(svc, "POST", "/conditional-push");
    for (Device* d : {&a, &b, &a, &b}) {
        ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
        EXPECT_EQ(d->engine->Status().PendingOps, 0);
    }
    EXPECT_EQ(Requests(svc, "POST", "/conditional-push"), pushes);
    EXPECT_EQ(a.Column("SELECT group_concat(uuid) FROM todos"), kept.UUID);
}

}  // namespace
}  // namespace kyv::todo::pro::sync
