// Two devices of one account converge under faults: random creates, edits, completions, moves,
// deletions and image changes on either device, while the service randomly rate-limits, fails,
// cuts connections and answers late, and either device stops in the middle of a sync (its session
// cancelled at a random moment) and starts again with a new engine over its database. When the
// edits stop and both have synced, both hold the same tasks and images, every record the service
// holds is what both show, no deletion is undone except by a kept conflict, every edit the service
// refused is a conflict row unless the service held what it sent, and both databases pass an
// integrity check. Killing real programs mid-sync is the process test's
// (todo/pro/sync_process_test.cpp).
//
// KYV_SYNC_SEED picks the run (printed on failure); KYV_SYNC_OPS its length (default 120).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "common/crypto.h"
#include "todo/pro/sync/testing/device.h"
#include "todo/pro/sync/testing/refusals.h"

namespace kyv::todo::pro::sync {
namespace {

using kyv::testing::FakeService;
using kyv::testing::FakeSync;
using kyv::testing::SyncFault;
using testing::Device;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Context bg = Context::Background();

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A device's live tasks as comparable text: uuid, content, done, project and its images' bytes.
std::map<std::string, std::string> Holdings(Device& d) {
    std::map<std::string, std::string> out;
    auto tasks = d.c.tasks.GetTodos();
    EXPECT_TRUE(tasks) << tasks.error().message;
    if (!tasks) return out;
    for (const auto& t : *tasks) {
        std::string images;
        for (const auto& name : t.Images) images += Sha256Hex(ReadFile(d.ImagePath(name))).substr(0, 12) + ",";
        out[t.UUID] = t.Content + "|" + (t.IsDone ? "done" : "open") + "|" + t.ProjectUUID + "|" + images;
    }
    return out;
}

TEST(SyncConvergence, TwoDevicesUnderFaultsEndAlike) {
    const char* seed_env = std::getenv("KYV_SYNC_SEED");
    const char* ops_env = std::getenv("KYV_SYNC_OPS");
    const uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : std::random_device{}();
    const int ops = ops_env ? std::atoi(ops_env) : 120;
    SCOPED_TRACE("KYV_SYNC_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };

    FakeService svc;
    FakeSync fake(svc);
    FakeClock clock(Time::Unix(1700000000));
    clock.SetStep(milliseconds(1));
    const DEK key = *NewDEK();
    // Each device keeps its pictures in a folder of its own: the Controller's folder is one for
    // the whole process, where one device's removal would take the other's file.
    auto folder = [&](const char* name) { return (testing::TestHome() / (name + std::to_string(seed))).string(); };
    Device a(svc, fake, key, clock, "t-a", folder("conv-a-"));
    Device b(svc, fake, key, clock, "t-b", folder("conv-b-"));
    Device* devices[] = {&a, &b};

    auto project = a.c.projects.CreateProject("Shared", "");
    ASSERT_TRUE(project) << project.error().message;
    ASSERT_TRUE(a.engine->Sync(bg));
    ASSERT_TRUE(b.engine->Sync(bg));

    std::map<Device*, std::set<std::string>> deleted;  // uuids each device deleted
    const std::pair<std::string, std::string> paths[] = {{"POST", "/conditional-push"}, {"GET", "/pull"},
                                                         {"POST", "/attachments/presign"}, {"GET", "/usage"}};
    for (int step = 0; step < ops; ++step) {
        Device& d = *devices[pick(2)];
        auto tasks = d.c.tasks.GetTodos();
        ASSERT_TRUE(tasks) << tasks.error().message;
        const model::TodoResponse* t = tasks->empty() ? nullptr : &(*tasks)[pick(static_cast<int>(tasks->size()))];
        const std::string id = t ? std::to_string(t->ID) : "";
        const std::string text = "task " + std::to_string(step);
        switch (t ? pick(7) : 0) {
            case 0:
                (void)d.c.tasks.AddTodo(json::Write(Json{{"content", text}}));
                break;
            case 1:
                (void)d.c.tasks.UpdateTodo(id, text);
                break;
            case 2:
                (void)d.c.tasks.MarkDone(id);
                break;
            case 3:
                (void)d.c.moves.MoveTodos(json::Write(Json{{"items", {{{"id", t->ID}, {"updatedAt", t->UpdatedAt}}}},
                                                           {"projectUuid", t->ProjectUUID.empty() ? project->UUID : ""}}));
                break;
            case 4: {  // archived, then deleted from the archive: the deletion that syncs
                auto item = [](uint64_t i, const std::string& token) { return json::Write(Json{{"items", {{{"id", i}, {"updatedAt", token}}}}}); };
                if (!d.c.archive.ArchiveTodos(item(t->ID, t->UpdatedAt))) break;
                auto archived = d.c.archive.GetArchivedTodos();
                if (!archived) break;
                for (const auto& x : *archived)
                    if (x.UUID == t->UUID && d.c.archive.DeleteArchivedTodos(item(x.ID, x.UpdatedAt))) deleted[&d].insert(t->UUID);
                break;
            }
            case 5: {
                std::string image = d.Image(testing::Png(100 + pick(5000)));
                (void)d.c.tasks.AddTodo(json::Write(Json{{"content", text}, {"images", {image}}}));
                break;
            }
            case 6:
                if (!t->Images.empty()) (void)d.c.images.RemoveTodoImage(id, t->Images.front());
                break;
        }
        if (pick(3) != 0) continue;

        // The service misbehaves now and then.
        if (pick(3) == 0) {
            const auto& [method, path] = paths[pick(4)];
            SyncFault f;
            switch (pick(4)) {
                case 0: f = {.status = 429, .retry_after = std::to_string(1 + pick(20))}; break;
                case 1: f = {.status = 500 + pick(4), .body = R"({"error":{"code":"BUSY","message":"later"}})"}; break;
                case 2: f = {.abort = true}; break;
                default: f = {.delay = milliseconds(pick(40))}; break;
            }
            f.times = 1;
            fake.Fault(method, FakeSync::kBase + path, f);
        }
        // A sync, or a stop in the middle of one and a new start.
        Device& s = *devices[pick(2)];
        if (pick(4) == 0) {
            Context session = Context::WithCancel(bg);
            s.Restart(session);
            std::thread stopper([session, wait = milliseconds(pick(30))] {
                std::this_thread::sleep_for(wait);
                session.cancel();
            });
            (void)s.engine->Sync(session);
            stopper.join();
            s.Restart();
        } else {
            (void)s.engine->Sync(bg);
        }
        clock.Advance(seconds(1 + pick(10)));
    }

    // The edits stop, the service behaves, and both sync until nothing moves.
    fake.ClearFaults();
    for (int round = 0; round < 6; ++round) {
        clock.Advance(seconds(400));
        for (Device* d : devices) (void)d->engine->Sync(bg);
    }
    for (Device* d : devices) {
        ASSERT_TRUE(d->engine->Sync(bg)) << d->engine->Status().LastError;
        EXPECT_EQ(d->engine->Status().PendingOps, 0);
    }
    ASSERT_TRUE(a.engine->Sync(bg));

    const auto held_a = Holdings(a), held_b = Holdings(b);
    for (const auto& [uuid, what] : held_a)
        EXPECT_EQ(held_b.contains(uuid) ? held_b.at(uuid) : "(none)", what) << uuid << " B images: "
            << b.Column("SELECT coalesce(images,'null') FROM todos WHERE uuid = ?", {uuid}) << " A images: "
            << a.Column("SELECT coalesce(images,'null') FROM todos WHERE uuid = ?", {uuid});
    for (const auto& [uuid, what] : held_b)
        if (!held_a.contains(uuid)) ADD_FAILURE() << "only on B: " << uuid << " " << what;
    // What the service holds is what both show.
    for (const auto& [uuid, record] : fake.Records(testing::kAccount)) {
        if (uuid == project->UUID) continue;
        if (record.deleted) {
            EXPECT_FALSE(held_a.contains(uuid)) << uuid;
            continue;
        }
        auto plain = DecryptRow(key, record.content);
        ASSERT_TRUE(plain) << uuid;
        auto row = RemoteRow::Parse(*plain);
        ASSERT_TRUE(row) << uuid;
        ASSERT_TRUE(held_a.contains(uuid)) << "lost: " << uuid << " A row: "
                                           << a.Column("SELECT coalesce(deleted_at,'-') || ' ' || content FROM todos WHERE uuid = ?", {uuid})
                                           << " A conflicts: " << a.Column("SELECT group_concat(op) FROM sync_conflicts WHERE item_uuid = ?", {uuid})
                                           << " A item: " << a.Column("SELECT rev || '/' || server_rev || ' ' || conflict || ' ' || length(snapshot) FROM sync_items WHERE uuid = ?", {uuid})
                                           << " server rev " << record.rev << " A pending " << a.Column("SELECT count(*) FROM todo_sync_outboxes_v2 WHERE item_uuid = ?", {uuid})
                                           << " deleted by A " << deleted[&a].count(uuid) << " by B " << deleted[&b].count(uuid);
        EXPECT_TRUE(held_a.at(uuid).starts_with(row->Content + "|" + (row->Done ? "done" : "open") + "|" + row->ProjectUUID + "|"))
            << held_a.at(uuid) << " vs " << row->Content;
    }
    // A deletion comes back only as a refused change its device keeps as a conflict.
    for (Device* d : devices)
        for (const auto& uuid : deleted[d]) {
            if (!held_a.contains(uuid)) continue;
            EXPECT_NE(d->Column("SELECT count(*) FROM sync_conflicts WHERE item_uuid = ? AND op = 'delete'", {uuid}), "0")
                << "deleted task came back: " << uuid;
        }
    // Every edit the service refused is a conflict row on the device that sent it, unless the
    // service held what it sent.
    for (const auto& r : fake.Refusals(testing::kAccount)) {
        if (testing::SentWhatWasHeld(key, r)) continue;
        Device& d = r.token == a.token ? a : b;
        EXPECT_NE(d.Column("SELECT count(*) FROM sync_conflicts WHERE item_uuid = ?", {r.uuid}), "0")
            << "a refused edit of " << r.uuid << " by " << r.token << " left no conflict";
    }
    for (Device* d : devices) EXPECT_EQ(d->Column("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace kyv::todo::pro::sync
