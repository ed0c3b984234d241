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


// ---- devices against a model of what must hold ----

// A picture's bytes carry its identity, "pic:<n>;", so every copy of it reads as the same picture.
std::string Picture(int n, std::size_t size) {
    std::string b("\x89PNG\r\n\x1a\n", 8);
    b += "pic:" + std::to_string(n) + ";";
    b.resize(std::max(size, b.size()), 'p');
    return b;
}

std::string TagOf(const std::string& bytes) {
    const auto at = bytes.find("pic:");
    if (at == std::string::npos) return "";
    return bytes.substr(at, bytes.find(';', at) - at);
}

// Two or three devices take random user edits of tasks, their pictures (one picture in two tasks
// and in a material too, removed and added again) and their conflicts, while the service refuses
// pushes for the quota, runs out of room, loses objects and misbehaves, and devices restart or stop
// in the middle of a sync. The model keeps what users did; once faults clear and every device
// synced: all devices and the service hold the same tasks, texts and pictures, byte-identical;
// every picture a user added that no accepted edit removed is on every device, or in a conflict row
// that names it; no picture whose removal the service accepted from its user is anywhere unless a
// user added it again; every refused edit is applied or kept as a conflict, or its conflict was
// resolved.
// Contended runs press where pictures were lost before: one or two tasks, two texts (so two
// devices write the same row), conflicts left standing, steps close together (inside the upload
// pause that follows a push refused for the quota), a storage that fills while devices edit.
void RunAgainstTheModel(int count, uint64_t seed, int steps, bool contended = false) {
    SCOPED_TRACE(fmt::format("devices {} seed {} steps {}{}", count, seed, steps, contended ? " contended" : ""));
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    FakeService svc;
    FakeSync fake(svc);
    FakeClock clock(Time::Unix(1700000000));
    clock.SetStep(milliseconds(1));
    const DEK key = *NewDEK();
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < count; ++i)
        devices.push_back(std::make_unique<Device>(
            svc, fake, key, clock, "t-" + std::to_string(i),
            (testing::TestHome() / fmt::format("model-{}-{}-{}", count, seed, i)).string()));
    constexpr int64_t kRoom = int64_t{1} << 30, kLargest = 10 * 1024 * 1024 + 28;

    // What users did to each (task, picture), in order: the step, the device, added or removed.
    struct Intent {
        int step, device;
        bool add;
    };
    std::map<std::pair<std::string, std::string>, std::vector<Intent>> intents;
    std::map<int, std::set<std::string>> resolved;  // device -> tasks whose conflict it resolved
    std::vector<int> applied_at;                     // the step of each push the service applied
    std::vector<int> refused_at;                     // and of each it refused
    std::map<std::string, std::string> object_tags;  // object id -> picture
    auto service_tags = [&](const std::string& content) {
        std::set<std::string> tags;
        auto plain = DecryptRow(key, content);
        if (!plain) return tags;
        auto row = RemoteRow::Parse(*plain);
        if (!row) return tags;
        for (const auto& ref : row->Attachments) {
            if (!object_tags.contains(ref.SHA256))
                if (auto bytes = fake.ObjectBytes(testing::kAccount, ref.SHA256))
                    if (auto image = DecryptAttachment(key, *bytes)) object_tags[ref.SHA256] = TagOf(*image);
            if (object_tags.contains(ref.SHA256)) tags.insert(object_tags[ref.SHA256]);
        }
        return tags;
    };
    // The pictures of the service's row of a task at a revision (none when deleted or unknown).
    auto held_at = [&](const std::string& uuid, int64_t rev) {
        for (const auto& a : fake.Applications(testing::kAccount))
            if (a.uuid == uuid && a.record.rev == rev && !a.record.deleted) return service_tags(a.record.content);
        return std::set<std::string>{};
    };
    auto tag_here = [](Device& d, const std::string& name) { return TagOf(ReadFile(d.ImagePath(name))); };
    int next_picture = 0;
    std::vector<std::string> pictures;  // every picture made, by its bytes
    bool full = false;
    // Full: no room for one more object, while pushes that need none still pass.
    auto fill = [&] {
        int64_t used = 0;
        const auto objects = fake.Objects(testing::kAccount);
        for (const auto& id : objects) used += static_cast<int64_t>(fake.ObjectBytes(testing::kAccount, id).value_or("").size());
        fake.SetQuota(testing::kAccount, used, static_cast<int64_t>(objects.size()), kLargest);
    };
    auto quota_refusal = [&](Device& x) {
        if (full) return;
        if (!x.engine->CaptureLocal(bg) || x.Column("SELECT count(*) FROM todo_sync_outboxes_v2") == "0") return;
        fake.Fault("POST", FakeSync::kBase + "/conditional-push",
                   {.status = 403, .body = R"({"error":{"code":"QUOTA_EXCEEDED","message":"storage quota exceeded"}})",
                    .token = x.token, .times = 1});
        // Refused, then sent again at once, inside the upload pause.
        (void)x.engine->Sync(bg);
        (void)x.engine->Sync(bg);
        // A refusal another fault kept from coming now must not come later, after an answer was lost.
        fake.ClearFaults();
    };

    for (int step = 0; step < steps; ++step) {
        const int di = pick(count);
        Device& d = *devices[di];
        auto tasks = d.c.tasks.GetTodos();
        ASSERT_TRUE(tasks) << tasks.error().message;
        const model::TodoResponse* t = tasks->empty() ? nullptr : &(*tasks)[pick(static_cast<int>(tasks->size()))];
        const std::string text = contended ? (pick(2) ? "same" : "other") : "task " + std::to_string(step);
        // A picture for d: a new one, or one made before (so it ends up in more than one task).
        auto some_picture = [&]() -> std::string {
            if (pictures.empty() || pick(3) == 0) pictures.push_back(Picture(next_picture++, 200 + pick(3000)));
            return pictures[pick(static_cast<int>(pictures.size()))];
        };
        // A task holds a picture once on every device: copies under two names, as two devices adding
        // it at once would give, count as one here.
        auto shows = [&](const model::TodoResponse& t, const std::string& bytes) {
            for (auto& x : devices) {
                auto listed = x->c.tasks.GetTodos();
                if (!listed) continue;
                for (const auto& y : *listed)
                    if (y.UUID == t.UUID && std::any_of(y.Images.begin(), y.Images.end(), [&](const std::string& name) {
                            return tag_here(*x, name) == TagOf(bytes);
                        }))
                        return true;
            }
            return false;
        };
        auto intend = [&](const std::string& uuid, const std::string& tag, bool add) {
            intents[{uuid, tag}].push_back(Intent{step, di, add});
        };
        // Few tasks, so the devices' edits meet often.
        switch (!t || (tasks->size() < (contended ? 2u : 6u) && pick(4) == 0) ? 0 : std::min(8, 1 + pick(contended ? 10 : 8))) {
            case 0: {
                Json draft{{"content", text}};
                std::string bytes;
                if (pick(2) == 0) {
                    bytes = some_picture();
                    draft["images"] = {d.Image(bytes)};
                }
                auto added = d.c.tasks.AddTodo(json::Write(draft));
                if (added && !bytes.empty()) intend(added->UUID, TagOf(bytes), true);
                break;
            }
            case 1:
            case 2:
                (void)d.c.tasks.UpdateTodo(std::to_string(t->ID), text);
                break;
            case 3: {  // archived, then deleted from the archive: the deletion that syncs
                auto item = [](uint64_t i, const std::string& token) { return json::Write(Json{{"items", {{{"id", i}, {"updatedAt", token}}}}}); };
                if (!d.c.archive.ArchiveTodos(item(t->ID, t->UpdatedAt))) break;
                auto archived = d.c.archive.GetArchivedTodos();
                if (!archived) break;
                for (const auto& x : *archived)
                    if (x.UUID == t->UUID) (void)d.c.archive.DeleteArchivedTodos(item(x.ID, x.UpdatedAt));
                break;
            }
            case 4: {  // a picture added to the task (one it had before, or another task's)
                const std::string bytes = some_picture();
                if (shows(*t, bytes)) break;
                const std::string name = d.Image(bytes);
                d.d.Exec("UPDATE todos SET images = json_insert(COALESCE(images, '[]'), '$[#]', ?), updated_at = ? "
                         "WHERE uuid = ?",
                         {name, clock.Now().UTC().RFC3339Nano(), t->UUID});
                intend(t->UUID, TagOf(bytes), true);
                break;
            }
            case 5:
                if (!t->Images.empty()) {
                    const std::string name = t->Images[pick(static_cast<int>(t->Images.size()))];
                    const std::string tag = tag_here(d, name);
                    // The same picture may be there twice (added on two devices at once): removing
                    // one copy removes nothing.
                    auto after = d.c.images.RemoveTodoImage(std::to_string(t->ID), name);
                    if (after && std::none_of(after->Images.begin(), after->Images.end(),
                                              [&](const std::string& n) { return tag_here(d, n) == tag; }))
                        intend(t->UUID, tag, false);
                    // With a text another device may set too, in the same row.
                    if (after && contended && pick(2) == 0) (void)d.c.tasks.UpdateTodo(std::to_string(t->ID), text);
                }
                break;
            case 6: {  // a material with a picture
                const std::string bytes = some_picture();
                if (shows(*t, bytes)) break;
                auto added = d.c.materials.AppendTaskMaterial(
                    t->UUID, t->UpdatedAt, controller::MaterialInput{"m-" + std::to_string(step), "", Base64Encode(bytes)});
                if (!added) break;
                const std::string name = added->Images.back();
                std::filesystem::copy_file(std::filesystem::path(*d.c.core.AttachmentsDir()) / name, d.ImagePath(name),
                                           std::filesystem::copy_options::overwrite_existing);
                intend(t->UUID, TagOf(bytes), true);
                break;
            }
            case 7: {  // a conflict restored or ignored
                if (contended && pick(3) != 0) break;
                const std::string row = d.Column("SELECT id || ' ' || item_uuid FROM sync_conflicts ORDER BY id LIMIT 1");
                if (row.empty()) break;
                const uint64_t id = std::stoull(row.substr(0, row.find(' ')));
                const std::string uuid = row.substr(row.find(' ') + 1);
                const std::string plain = d.Column("SELECT plain_json FROM sync_conflicts WHERE id = ?", {std::to_string(id)});
                const std::set<std::string> base = held_at(
                    uuid, std::stoll(d.Column("SELECT COALESCE(base_rev, -1) FROM sync_conflicts WHERE id = ?", {std::to_string(id)})));
                if (pick(2) == 0) {
                    if (!d.engine->RestoreConflict(bg, id)) break;
                    if (auto kept = RemoteRow::Parse(plain))
                        for (const auto& name : kept->Images)
                            intend(conflictCopyUUID(d.scope, id), tag_here(d, name), true);
                } else {
                    auto detail = d.engine->ConflictDetails(bg, id);
                    if (!detail || !d.engine->IgnoreConflict(bg, id, detail->Fingerprint)) break;
                }
                // Either way the task keeps the pictures it shows, and those only the edit added go
                // with it. One the row the edit was made on held and the task no longer shows left
                // with a row applied here, whose device removed it or left it out to send it later:
                // no user removes it here.
                std::set<std::string> there;
                for (const auto& x : *tasks)
                    if (x.UUID == uuid)
                        for (const auto& name : x.Images) there.insert(tag_here(d, name));
                if (auto kept = RemoteRow::Parse(plain))
                    for (const auto& name : kept->Images)
                        if (!there.contains(tag_here(d, name)) && !base.contains(tag_here(d, name)))
                            intend(uuid, tag_here(d, name), false);
                resolved[di].insert(uuid);
                break;
            }
            case 8:  // the service: a push refused for the quota, no room, room again, a lost object;
                     // or d started on its database as an earlier build leaves it
                switch (pick(5)) {
                    case 4: {
                        // A build without held_rev took records in: their held pictures are unknown
                        // here, to be told again from the image rows. Only where those tell what was
                        // held: where they tell otherwise such a build kept its own rule, which is
                        // the scenario tests' case, not the model's.
                        for (const auto& x : *tasks) {
                            const std::string rev = d.Column("SELECT server_rev FROM sync_items WHERE uuid = ? AND held_rev IS server_rev", {x.UUID});
                            if (rev.empty() || rev == "0") continue;
                            const auto held = d.d.Column("SELECT filename FROM todo_sync_held_images_v1 WHERE item_uuid = ? AND rev = ? AND filename <> ''", {x.UUID, rev});
                            bool told = std::all_of(held.begin(), held.end(), [&](const std::string& n) {
                                return std::find(x.Images.begin(), x.Images.end(), n) != x.Images.end();
                            });
                            for (const auto& n : x.Images) {
                                const bool rows = d.Column("SELECT (SELECT count(*) FROM todo_sync_attachments_v2 WHERE filename = ?) + "
                                                           "(SELECT count(*) FROM todo_sync_held_images_v1 WHERE item_uuid = ? AND filename = ?)",
                                                           {n, x.UUID, n}) != "0";
                                told = told && rows == (std::find(held.begin(), held.end(), n) != held.end());
                            }
                            if (!told) continue;
                            d.d.Exec("UPDATE sync_items SET held_rev = NULL WHERE uuid = ?", {x.UUID});
                            d.d.Exec("DELETE FROM todo_sync_held_images_v1 WHERE item_uuid = ? AND filename = ''", {x.UUID});
                        }
                        d.Restart();
                        break;
                    }
                    case 0:
                        quota_refusal(d);
                        break;
                    case 1:
                        full = !full;
                        if (full) fill();
                        else fake.SetQuota(testing::kAccount, kRoom, 10000, kLargest);
                        break;
                    default: {
                        // Lost once every device holds the rows that name it: a device that has
                        // yet to receive a lost picture waits for one that holds it to send it again.
                        bool synced = true;
                        for (int round = 0; round < 2; ++round)
                            for (auto& other : devices)
                                synced = other->engine->Sync(bg) && other->engine->Status().PendingOps == 0 && synced;
                        auto objects = fake.Objects(testing::kAccount);
                        if (!synced || objects.empty()) break;
                        auto it = objects.begin();
                        std::advance(it, pick(static_cast<int>(objects.size())));
                        if (auto bytes = fake.ObjectBytes(testing::kAccount, *it))
                            if (auto image = DecryptAttachment(key, *bytes)) object_tags[*it] = TagOf(*image);
                        fake.DropObject(testing::kAccount, *it);
                        if (full) fill();
                        if (std::getenv("KYV_SYNC_TRACE")) std::fprintf(stderr, "dropped %s at step %d\n", object_tags[*it].c_str(), step);
                    }
                }
                break;
        }

        if (pick(contended ? 3 : 6) == 0) quota_refusal(*devices[pick(count)]);
        // A sync, or one stopped in the middle and a new start, or a restart between two steps.
        if (contended || pick(2) == 0) {
            Device& s = *devices[pick(count)];
            // Contended runs lose no answer: a refusal then takes nothing back that was applied.
            if (pick(3) == 0) {
                const std::string path = pick(2) ? "/conditional-push" : "/pull";
                fake.Fault(path == "/pull" ? "GET" : "POST", FakeSync::kBase + path,
                           contended || pick(2) ? SyncFault{.status = 503, .body = R"({"error":{"code":"BUSY","message":"later"}})", .times = 1}
                                                : SyncFault{.abort = true, .times = 1});
            }
            switch (pick(6) + (contended ? 1 : 0)) {
                case 0: {
                    Context session = Context::WithCancel(bg);
                    s.Restart(session);
                    std::thread stopper([session, wait = milliseconds(pick(20))] {
                        std::this_thread::sleep_for(wait);
                        session.cancel();
                    });
                    (void)s.engine->Sync(session);
                    stopper.join();
                    s.Restart();
                    break;
                }
                case 1:
                    s.Restart();
                    break;
                default:
                    (void)s.engine->Sync(bg);
            }
        }
        // Each applied push, with its step; its pictures read while the service holds them.
        const auto applications = fake.Applications(testing::kAccount);
        for (std::size_t i = applied_at.size(); i < applications.size(); ++i) {
            applied_at.push_back(step);
            (void)service_tags(applications[i].record.content);
        }
        const auto refusals = fake.Refusals(testing::kAccount);
        while (refused_at.size() < refusals.size()) refused_at.push_back(step);
        if (std::getenv("KYV_SYNC_TRACE"))
            for (auto& x : devices)
                for (const auto& t : x->c.tasks.GetTodos().value_or(std::vector<model::TodoResponse>{})) {
                    std::string tags;
                    for (const auto& name : t.Images) tags += tag_here(*x, name) + ",";
                    for (const auto& row : x->d.Column("SELECT plain_json FROM sync_conflicts WHERE item_uuid = ?", {t.UUID})) {
                        tags += " conflict:";
                        if (auto kept = RemoteRow::Parse(row))
                            for (const auto& name : kept->Images) tags += tag_here(*x, name) + ",";
                    }
                    tags += " out:" + x->Column("SELECT COALESCE(group_concat(rev || ':' || base_rev || ':' || sent, ','), '') FROM todo_sync_outboxes_v2 WHERE item_uuid = ?", {t.UUID});
                    tags += " unans:" + x->Column("SELECT value FROM todo_sync_states_v2 WHERE \"key\" = ?", {"sync.unanswered:" + t.UUID});
                    tags += " err:" + x->engine->Status().LastError.substr(0, 40);
                    std::fprintf(stderr, "trace %d %s %s [%s] %s\n", step, x->token.c_str(), t.UUID.c_str(), tags.c_str(),
                                 x->Column("SELECT rev || '/' || server_rev || '/' || COALESCE(held_rev, 'n') || ' c' || conflict FROM sync_items WHERE uuid = ?", {t.UUID}).c_str());
                }
        clock.Advance(seconds(1 + pick(contended ? 3 : 10)));
    }

    // The faults clear, and every device syncs until nothing moves.
    fake.ClearFaults();
    fake.SetQuota(testing::kAccount, kRoom, 10000, kLargest);
    for (int round = 0; round < 4; ++round) {
        clock.Advance(seconds(400));
        for (auto& d : devices) (void)d->engine->Sync(bg);
    }
    // The rows at the service that name an object it lacks, for a failure's message.
    auto missing = [&] {
        std::string out;
        for (const auto& [uuid, record] : fake.Records(testing::kAccount)) {
            auto plain = record.deleted ? Result<std::string>(std::string()) : DecryptRow(key, record.content);
            auto row = plain && !plain->empty() ? RemoteRow::Parse(*plain) : Result<RemoteRow>(RemoteRow{});
            if (!row) continue;
            for (const auto& ref : row->Attachments)
                if (!fake.ObjectBytes(testing::kAccount, ref.SHA256))
                    out += fmt::format(" {} rev {} lacks {}", uuid, record.rev, object_tags[ref.SHA256]);
        }
        return out;
    };
    for (int i = 0; i < 2; ++i)
        for (auto& d : devices) {
            ASSERT_TRUE(d->engine->Sync(bg)) << d->token << ": " << d->engine->Status().LastError << missing();
            EXPECT_EQ(d->engine->Status().PendingOps, 0);
        }

    // All alike, and what the service holds is what they show.
    const auto first = Holdings(*devices[0]);
    for (int i = 1; i < count; ++i) EXPECT_EQ(Holdings(*devices[i]), first) << "device " << i << " differs from device 0";
    const auto records = fake.Records(testing::kAccount);
    std::map<std::string, std::set<std::string>> shown;  // uuid -> pictures shown on device 0
    {
        auto listed = devices[0]->c.tasks.GetTodos();
        ASSERT_TRUE(listed);
        for (const auto& t : *listed)
            for (const auto& name : t.Images) shown[t.UUID].insert(tag_here(*devices[0], name));
    }
    for (const auto& [uuid, record] : records) {
        if (record.deleted) {
            EXPECT_FALSE(first.contains(uuid)) << "deleted at the service, still shown: " << uuid;
            continue;
        }
        ASSERT_TRUE(first.contains(uuid)) << "at the service, shown nowhere: " << uuid;
        EXPECT_EQ(service_tags(record.content), shown[uuid]) << "the service's pictures differ: " << uuid;
    }
    for (const auto& [uuid, what] : first) EXPECT_TRUE(records.contains(uuid)) << "never reached the service: " << uuid;

    // The pictures conflict rows keep, on any device, by task: those their edit added, not held in
    // the service's row it was made on.
    std::map<std::string, std::set<std::string>> in_conflicts;
    for (auto& d : devices)
        for (const auto& row : d->d.Column("SELECT item_uuid || ' ' || COALESCE(base_rev, -1) || ' ' || plain_json "
                                           "FROM sync_conflicts WHERE op = 'upsert'")) {
            const std::string uuid = row.substr(0, row.find(' '));
            const std::string rest = row.substr(row.find(' ') + 1);
            const int64_t base = std::stoll(rest.substr(0, rest.find(' ')));
            auto kept = RemoteRow::Parse(rest.substr(rest.find(' ') + 1));
            if (!kept) continue;
            const std::set<std::string> held = held_at(uuid, base);
            for (const auto& name : kept->Images)
                if (!held.contains(tag_here(*d, name))) in_conflicts[uuid].insert(tag_here(*d, name));
        }
    // Removals the service accepted: a row of a device whose user removed the picture, applied
    // over one that held it.
    const auto applications = fake.Applications(testing::kAccount);
    const auto refusals = fake.Refusals(testing::kAccount);
    std::map<std::pair<std::string, std::string>, int> removed_at;  // (task, picture) -> the removing user's step
    std::map<std::string, std::set<std::string>> before;
    for (std::size_t i = 0; i < applications.size(); ++i) {
        const auto& a = applications[i];
        const std::set<std::string> now = a.record.deleted ? std::set<std::string>{} : service_tags(a.record.content);
        for (const auto& tag : before[a.uuid]) {
            if (now.contains(tag)) continue;
            const int pusher = std::stoi(a.token.substr(2));
            const int at = i < applied_at.size() ? applied_at[i] : steps;
            std::optional<int> removal;
            for (const Intent& in : intents[{a.uuid, tag}])
                if (in.step <= at && in.device == pusher) removal = in.add ? std::nullopt : std::optional<int>(in.step);
            // Accepted when this was the first answer to the device's pushes of the task since.
            auto answered_before = [&](const std::string& token, const std::string& uuid, int from) {
                for (std::size_t j = 0; j < i; ++j)
                    if (applications[j].token == token && applications[j].uuid == uuid && applied_at[j] >= from) return true;
                for (std::size_t j = 0; j < refusals.size() && j < refused_at.size(); ++j)
                    if (refusals[j].token == token && refusals[j].uuid == uuid && refused_at[j] >= from && refused_at[j] <= at)
                        return true;
                return false;
            };
            if (removal && !answered_before(a.token, a.uuid, *removal)) removed_at[{a.uuid, tag}] = *removal;
        }
        before[a.uuid] = now;
    }
    // What happened to a picture of a task, for a failure's message.
    auto story = [&](const std::string& uuid, const std::string& tag) {
        std::string out;
        for (const Intent& in : intents[{uuid, tag}])
            out += fmt::format("\n  step {}: device {} {}", in.step, in.device, in.add ? "added it" : "removed it");
        for (const auto& r : fake.Refusals(testing::kAccount))
            if (r.uuid == uuid)
                out += fmt::format("\n  refused {} {} {}", r.token, r.op, service_tags(r.content).contains(tag) ? "with it" : "without it");
        for (std::size_t i = 0; i < applications.size(); ++i)
            if (applications[i].uuid == uuid)
                out += fmt::format("\n  step {}: {} pushed rev {} {}", i < applied_at.size() ? applied_at[i] : steps,
                                   applications[i].token, applications[i].record.rev,
                                   applications[i].record.deleted ? "deleted"
                                   : service_tags(applications[i].record.content).contains(tag) ? "with it"
                                                                                                 : "without it");
        return out;
    };
    for (const auto& [key_of, list] : intents) {
        const auto& [uuid, tag] = key_of;
        if (tag.empty()) continue;
        auto last_add = std::find_if(list.rbegin(), list.rend(), [](const Intent& in) { return in.add; });
        const auto removal = removed_at.find(key_of);
        const bool removed = removal != removed_at.end() && (last_add == list.rend() || removal->second > last_add->step);
        auto record = records.find(uuid);
        const bool live = record != records.end() && !record->second.deleted;
        if (removed) {
            EXPECT_FALSE(live && shown[uuid].contains(tag)) << "a picture whose removal was accepted came back: " << tag << " on " << uuid << story(uuid, tag);
        } else if (!list.empty() && list.back().add && live) {
            EXPECT_TRUE(shown[uuid].contains(tag) || in_conflicts[uuid].contains(tag))
                << "a picture nobody removed is gone: " << tag << " on " << uuid << story(uuid, tag);
        }
    }
    // Every edit the service refused is a conflict row on its device unless the service held what
    // it sent, or that device resolved the task's conflict.
    for (const auto& r : fake.Refusals(testing::kAccount)) {
        if (testing::SentWhatWasHeld(key, r)) continue;
        const int i = std::stoi(r.token.substr(2));
        if (resolved[i].contains(r.uuid)) continue;
        EXPECT_NE(devices[i]->Column("SELECT count(*) FROM sync_conflicts WHERE item_uuid = ?", {r.uuid}), "0")
            << "a refused edit of " << r.uuid << " by " << r.token << " left no conflict";
    }
    for (auto& d : devices) EXPECT_EQ(d->Column("PRAGMA integrity_check"), "ok");
}

// A fixed set of runs; KYV_SYNC_RANDOM_SEEDS (a count of further seeds, from 1000 on) and
// KYV_SYNC_RANDOM_STEPS (default 200) make it longer.
TEST(SyncConvergence, DevicesAgreeWithTheModel) {
    const char* seeds_env = std::getenv("KYV_SYNC_RANDOM_SEEDS");
    const char* steps_env = std::getenv("KYV_SYNC_RANDOM_STEPS");
    const int steps = steps_env ? std::atoi(steps_env) : 200;
    struct Run {
        int devices;
        uint64_t seed;
        bool contended;
    };
    std::vector<Run> runs = {{2, 1, false}, {2, 2, false}, {2, 3, false}, {2, 4, false}, {3, 5, false}, {3, 6, false},
                             {3, 7, false}, {3, 8, false}, {2, 11, true}, {2, 14, true}, {2, 40, true},
                             {3, 18, true}, {3, 21, true}, {3, 27, true}, {3, 33, true}};
    for (int i = 0, more = seeds_env ? std::atoi(seeds_env) : 0; i < more; ++i)
        runs.push_back({2 + i % 2, 1000 + static_cast<uint64_t>(i), i % 4 >= 2});
    // KYV_SYNC_RANDOM_ONLY=<devices>:<seed>[:contended] runs that one alone.
    if (const char* only = std::getenv("KYV_SYNC_RANDOM_ONLY")) {
        const std::string chosen = only;
        const auto colon = chosen.find(':');
        runs = {{std::atoi(only), std::strtoull(chosen.c_str() + colon + 1, nullptr, 10), chosen.ends_with(":contended")}};
    }
    for (const auto& [count, seed, contended] : runs) {
        RunAgainstTheModel(count, seed, steps, contended);
        if (::testing::Test::HasFailure()) break;
    }
}
}  // namespace
}  // namespace kyv::todo::pro::sync
