// Two computers of one user, end to end: two kyv-todo-sandbox processes, each with its own folders
// and its own keyring (testing/keyring-session.sh around each), signed in as the same new user
// through the browser sign-in against the fake account service, whose listener also serves the
// fake sync service. Sync is turned on from A; everything else the programs do by themselves or
// through the page's calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/json.h"
#include "testing/fake_service.h"
#include "testing/fake_sync.h"
#include "todo/db/init.h"
#include "todo/pro/sync/keys.h"
#include "todo/pro/sync/row.h"
#include "todo/pro/sync/testing/programs.h"
#include "todo/pro/sync/testing/refusals.h"

namespace kyv::todo::pro {
namespace {

namespace fs = std::filesystem;
using kyv::testing::FakeService;
using kyv::testing::FakeSync;
using sync::testing::Computer;
using sync::testing::kPro;
using sync::testing::kTasks;
using sync::testing::ReadAll;
using namespace std::chrono_literals;

bool Until(const std::function<bool()>& done, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms))
        if (done()) return true;
    return done();
}

// One computer, with the checks of these tests.
struct Device : Computer {
    using Computer::Computer;
    void Start(const std::string& account_url) {
        auto st = Computer::Start(account_url);
        ASSERT_TRUE(st) << st.error().message;
    }
    Json Must(const std::string& name, Json args = Json::array()) {
        auto r = Call(name, std::move(args));
        EXPECT_TRUE(r) << name << ": " << r.error().message;
        return r ? *r : Json();
    }
    std::string Error(const std::string& name, Json args = Json::array()) {
        auto r = Call(name, std::move(args));
        return r ? "succeeded" : r.error().message;
    }
    void SignIn() {
        auto st = Computer::SignIn();
        ASSERT_TRUE(st) << st.error().message;
    }
    Json Tasks() { return Must(kTasks + "GetTodos"); }
    Json Task(const std::string& uuid) {
        for (const auto& t : Tasks())
            if (t["uuid"] == uuid) return t;
        return Json();
    }
    std::string ID(const std::string& uuid) { return std::to_string(Task(uuid)["id"].get<uint64_t>()); }
    std::multiset<std::string> Contents() {
        std::multiset<std::string> out;
        for (const auto& t : Tasks()) out.insert(t["content"].get<std::string>());
        return out;
    }
    // The first column of the first row of `sql` over the program's database; the program stopped.
    std::string Query(const std::string& sql, const db::Values& args = {}) {
        EXPECT_FALSE(program) << "the program still runs";
        auto opened = db::InitializeDBAt((home / "config").string(), "stable");
        EXPECT_TRUE(opened) << opened.error().message;
        if (!opened) return "";
        std::string out;
        auto st = (*opened)->ReadTx([&](db::Tx& tx) {
            return tx.QueryRow(sql, args, [&](const db::Row& r) -> Status {
                out = r.IsNull(0) ? "NULL" : r.Text(0);
                return ok();
            });
        });
        EXPECT_TRUE(st) << sql << ": " << st.error().message;
        (void)(*opened)->Close();
        return out;
    }
    // Runs `sql` on the program's database; the program stopped.
    void Exec(const std::string& sql) {
        ASSERT_FALSE(program) << "the program still runs";
        auto opened = db::InitializeDBAt((home / "config").string(), "stable");
        ASSERT_TRUE(opened) << opened.error().message;
        auto st = (*opened)->WriteTx([&](db::Tx& tx) -> Status {
            KYV_TRY(tx.Exec(sql));
            return ok();
        });
        EXPECT_TRUE(st) << sql << ": " << st.error().message;
        (void)(*opened)->Close();
    }
    std::filesystem::path ImagePath(const std::string& name) const {
        return home / "config" / "kyv-taskdeck" / "attachments" / name;
    }
    // Whether any file below the home holds these bytes.
    bool Holds(const std::string& bytes) {
        for (const auto& e : fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied))
            if (e.is_regular_file() && ReadAll(e.path()).find(bytes) != std::string::npos) return true;
        return false;
    }
};

class SyncProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("KYV_TODO_SANDBOX_BIN") || !std::getenv("KYV_KEYRING_SESSION"))
            GTEST_SKIP() << "needs KYV_TODO_SANDBOX_BIN and KYV_KEYRING_SESSION";
        for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/setsid"})
            if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
        root_ = fs::temp_directory_path() / ("kyv-sync-e2e-" + RandomHex(8));
        a_ = std::make_unique<Device>(root_ / "a", root_ / "a-keyring");
        b_ = std::make_unique<Device>(root_ / "b", root_ / "b-keyring");
        sign_in_.Watch(a_->home);
        sign_in_.Watch(b_->home);
    }
    void TearDown() override {
        a_.reset();
        b_.reset();
        if (!root_.empty()) fs::remove_all(root_);
    }
    // Both programs started, then signed in, A first: A holds token "at-1", B "at-2".
    void BothSignedIn() {
        a_->Start(svc_.url());
        b_->Start(svc_.url());
        a_->SignIn();
        b_->SignIn();
    }
    // Waits until the device holds the account's data key.
    static void Unlocked(Device& d, std::chrono::seconds within = 60s) {
        ASSERT_TRUE(Until([&] { return d.Must(kPro + "SyncSettingsState")["unlocked"] == true; }, within))
            << d.home << " never unlocked";
    }
    // A hears nothing from the service (its pulls fail) and the next push of `a_token` (any when
    // empty) is refused for the storage quota.
    void HoldPullsAndRefuseAPushForTheQuota(const std::string& a_token) {
        sync_.Fault("GET", FakeSync::kBase + "/pull",
                    {.status = 503, .body = R"({"error":{"code":"UNAVAILABLE","message":"try later"}})", .token = a_token});
        sync_.Fault("POST", FakeSync::kBase + "/conditional-push",
                    {.status = 403, .body = R"({"error":{"code":"QUOTA_EXCEEDED","message":"storage quota exceeded"}})",
                     .token = a_token, .times = 1});
    }
    // The task's row as the service holds it, read with the account's key; none when deleted.
    std::optional<sync::RemoteRow> There(const sync::DEK& key, const std::string& uuid) {
        auto records = sync_.Records("u-1");
        auto it = records.find(uuid);
        if (it == records.end() || it->second.deleted) return std::nullopt;
        auto plain = sync::DecryptRow(key, it->second.content);
        if (!plain) return std::nullopt;
        auto row = sync::RemoteRow::Parse(*plain);
        return row ? std::optional<sync::RemoteRow>(std::move(*row)) : std::nullopt;
    }
    // A, which has not heard that B removed the task's picture (the caller held A's pulls back and
    // refused its next push with HoldPullsAndRefuseAPushForTheQuota(a_token)), edits the task's text.
    // A keeps the edit as its conflict and takes B's row; once uploads resume after the quota pause
    // (a picture of a new task of A reaches the service), the picture is on neither device nor at
    // the service.
    void EditRefusedForTheQuotaLeavesThePictureRemoved(const sync::DEK& key, const std::string& uuid,
                                                       const std::string& a_token) {
        Device& a = *a_;
        Device& b = *b_;
        a.Must(kTasks + "UpdateTodo", {a.ID(uuid), "the plan, edited on A"});
        auto refused_for_quota = [&] {
            for (const auto& e : sync_.Exchanges())
                if (e.path == FakeSync::kBase + "/conditional-push" && (a_token.empty() || e.token == a_token) &&
                    e.status == 403)
                    return true;
            return false;
        };
        ASSERT_TRUE(Until(
            [&] {
                (void)a.Call(kPro + "SyncNow");
                return refused_for_quota();
            },
            60s))
            << "A never pushed its edit";
        sync_.ClearFaults();

        // A's edit is its conflict; A shows B's row.
        ASSERT_TRUE(Until(
            [&] {
                (void)a.Call(kPro + "SyncNow");
                return a.Must(kPro + "SyncConflictCopies").size() == 1u && a.Task(uuid)["content"] == "the plan";
            },
            60s))
            << a.Must(kPro + "SyncConflictCopies") << a.Task(uuid);
        EXPECT_EQ(a.Must(kPro + "SyncConflictCopies")[0]["content"], "the plan, edited on A");

        // Uploads resume once the pause is over: a picture of a new task of A reaches the service,
        // and whatever A would send of the first task goes out in the same pass.
        const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2500, 'l');
        const std::string later_image = a.Must(kTasks + "SaveTodoImage", {Base64Encode(png)}).get<std::string>();
        const std::string later =
            a.Must(kTasks + "AddTodo", {json::Write(Json{{"content", "after the pause"}, {"images", {later_image}}})})["uuid"];
        ASSERT_TRUE(Until(
            [&] {
                (void)a.Call(kPro + "SyncNow");
                auto row = There(key, later);
                return row && row->Attachments.size() == 1u && a.Must(kPro + "SyncSettingsState")["pendingOps"] == 0;
            },
            120s))
            << "A's new picture never reached the service";
        EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());

        // The picture B removed is nowhere.
        auto row = There(key, uuid);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->Content, "the plan");
        EXPECT_TRUE(row->Attachments.empty() && row->Images.empty()) << row->ToText();
        for (Device* d : {&a, &b}) {
            const Json t = d->Task(uuid);
            EXPECT_EQ(t["content"], "the plan") << d->home;
            EXPECT_TRUE(t["images"].is_null() || t["images"].empty()) << d->home << ": " << t;
        }
        EXPECT_EQ(a.Must(kPro + "SyncConflictCopies").size(), 1u);
        EXPECT_EQ(b.Must(kPro + "SyncConflictCopies").size(), 0u);
    }
    std::size_t Count(const std::string& method, const std::string& suffix) {
        std::size_t n = 0;
        for (const auto& r : svc_.Requests()) n += r.method == method && r.path == FakeSync::kBase + suffix;
        return n;
    }

    fs::path root_;
    FakeService svc_;
    FakeSync sync_{svc_};
    sync::testing::SignInService sign_in_{svc_, sync_};
    std::unique_ptr<Device> a_, b_;
};

TEST_F(SyncProcess, TwoDevicesOfOneUser) {
    Device& a = *a_;
    Device& b = *b_;
    ASSERT_NO_FATAL_FAILURE(BothSignedIn());

    // Turned on from A: the setting, and the account's key made by the service.
    EXPECT_EQ(a.Must(kPro + "SyncSettingsState")["enabled"], false);
    EXPECT_EQ(a.Must(kPro + "CompleteSyncEnable"), Json());
    const std::string key = sync_.AccountKey("u-1");
    ASSERT_FALSE(key.empty());
    Json settings = a.Must(kPro + "SyncSettingsState");
    EXPECT_EQ(settings["enabled"], true);
    EXPECT_EQ(settings["unlocked"], true);

    // A task with a picture made on A appears on B, the picture's bytes under B's own name.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');
    std::string image = a.Must(kTasks + "SaveTodoImage", {Base64Encode(png)}).get<std::string>();
    Json made = a.Must(kTasks + "AddTodo", {json::Write(Json{{"content", "with picture"}, {"images", {image}}})});
    const std::string uuid = made["uuid"];
    const std::string b_token = "at-2";  // B signed in second
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    ASSERT_TRUE(sync_.Records("u-1").count(uuid));
    ASSERT_TRUE(Until([&] { return !b.Task(uuid).is_null(); }, 45s)) << "B never received the task";
    Json there = b.Task(uuid);
    EXPECT_EQ(there["content"], "with picture");
    ASSERT_EQ(there["images"].size(), 1u);
    const std::string restored = there["images"][0];
    EXPECT_TRUE(restored.starts_with("sync_")) << restored;
    EXPECT_EQ(ReadAll(b.ImagePath(restored)), png);
    EXPECT_FALSE(b.events->Wait("pro:sync-state", 1, 10s).empty());
    EXPECT_FALSE(b.events->Wait("todo:sync-changed", 1, 10s).empty());

    // Idle, neither pushes: only setting, pull and usage reads go out.
    ASSERT_TRUE(Until([&] { return b.Must(kPro + "SyncSettingsState")["pendingOps"] == 0; }, 20s));
    std::this_thread::sleep_for(4s);
    const std::size_t idle_from = svc_.Count();
    std::this_thread::sleep_for(8s);
    auto seen = svc_.Requests();
    for (std::size_t i = idle_from; i < seen.size(); ++i) {
        std::string what = seen[i].method + " " + seen[i].path;
        EXPECT_TRUE(what == "GET " + FakeSync::kBase + "/settings" || what == "GET " + FakeSync::kBase + "/pull" ||
                    what == "GET " + FakeSync::kBase + "/usage")
            << "an idle device sent " << what;
    }

    // Both edit the task while the service refuses every push. Then A's edit reaches it first
    // (B's pushes are refused until then), and B's, resting on the old version, is refused as
    // stale: a conflict, which B restores as a copy that reaches A.
    kyv::testing::SyncFault unavailable{.status = 503, .body = R"({"error":{"code":"UNAVAILABLE","message":"try later"}})"};
    const int64_t rev = sync_.Records("u-1").at(uuid).rev;
    sync_.Fault("POST", FakeSync::kBase + "/conditional-push", unavailable);
    a.Must(kTasks + "UpdateTodo", {a.ID(uuid), "A's edit"});
    b.Must(kTasks + "UpdateTodo", {b.ID(uuid), "B's edit"});
    EXPECT_NE(a.Error(kPro + "SyncNow").find("UNAVAILABLE"), std::string::npos);
    EXPECT_NE(b.Error(kPro + "SyncNow").find("UNAVAILABLE"), std::string::npos);
    EXPECT_EQ(sync_.Records("u-1").at(uuid).rev, rev) << "a refused push changed the record";
    sync_.ClearFaults();
    unavailable.token = b_token;
    sync_.Fault("POST", FakeSync::kBase + "/conditional-push", unavailable);
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    sync_.ClearFaults();
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());
    EXPECT_TRUE(sync_.Refused("u-1").contains({b_token, uuid}));
    EXPECT_EQ(b.Task(uuid)["content"], "A's edit");
    Json copies = b.Must(kPro + "SyncConflictCopies");
    ASSERT_EQ(copies.size(), 1u) << copies;
    EXPECT_EQ(copies[0]["content"], "B's edit");
    Json detail = b.Must(kPro + "GetSyncConflict", {copies[0]["id"]});
    EXPECT_EQ(detail["current"]["content"], "A's edit");
    const std::size_t changed = b.events->Named("todo:sync-changed").size();
    EXPECT_EQ(b.Must(kPro + "RestoreSyncConflict", {copies[0]["id"]}), Json());
    EXPECT_GE(b.events->Wait("todo:sync-changed", changed + 1, 10s).size(), changed + 1);
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    EXPECT_EQ(a.Contents(), (std::multiset<std::string>{"A's edit", "B's edit"}));

    // A 429 on the pull path shows in B's state with its wait, and holds only that path.
    // (Every pull meanwhile is refused: A's loop may pull in the same moment.)
    sync_.Fault("GET", FakeSync::kBase + "/pull", {.status = 429, .retry_after = "20"});
    EXPECT_NE(b.Error(kPro + "SyncNow").find("RATE_LIMIT_EXCEEDED"), std::string::npos);
    sync_.ClearFaults();
    Json limited;
    EXPECT_TRUE(Until(
        [&] {
            for (const auto& st : b.events->Named("pro:sync-state"))
                if (st.value("lastError", "").find("RATE_LIMIT_EXCEEDED") != std::string::npos) limited = st;
            return !limited.is_null();
        },
        10s))
        << "no state with the rate limit reached the page";
    EXPECT_GE(limited.value("backoffSecs", int64_t{0}), 15) << limited;
    Json late = b.Must(kTasks + "AddTodo", {R"({"content":"during the wait"})"});
    (void)b.Error(kPro + "SyncNow");  // the push goes out, the pull waits
    EXPECT_TRUE(sync_.Records("u-1").count(late["uuid"].get<std::string>()));

    // After a reset on A both end with the same tasks.
    EXPECT_EQ(a.Must(kPro + "ResetSync"), Json());
    EXPECT_TRUE(Until(
        [&] {
            auto mine = a.Contents();
            return mine.size() == 3 && b.Contents() == mine && sync_.Records("u-1").size() >= 3;
        },
        120s))
        << "A and B did not converge after the reset";

    // Signing out and in again on A resumes without asking for the key or pushing again.
    ASSERT_TRUE(Until([&] { return a.Must(kPro + "SyncSettingsState")["pendingOps"] == 0; }, 30s));
    const std::size_t keys = Count("GET", "/account-key") + Count("POST", "/account-key");
    const std::size_t pushes = Count("POST", "/conditional-push");
    a.Must(kPro + "Logout");
    EXPECT_EQ(a.Error(kPro + "SyncNow"), "sync requires a signed-in account");
    a.SignIn();
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(a.Must(kPro + "SyncSettingsState")["unlocked"], true);
    EXPECT_EQ(Count("GET", "/account-key") + Count("POST", "/account-key"), keys);
    EXPECT_EQ(Count("POST", "/conditional-push"), pushes);

    // The key lives in the keyrings only.
    auto raw = Base64Decode(key);
    ASSERT_TRUE(raw);
    for (Device* d : {&a, &b}) {
        EXPECT_FALSE(d->Holds(key)) << d->home;
        EXPECT_FALSE(d->Holds(*raw)) << d->home;
    }
}

// A killed in the middle of a push (the service applied it, A never heard) and started again: still
// signed in and unlocked, it sends what was pending again, nothing is refused or doubled, and both
// end with every task, B's made meanwhile among them, the picture and its bytes.
TEST_F(SyncProcess, KilledMidPushRestartsAndConverges) {
    Device& a = *a_;
    Device& b = *b_;
    ASSERT_NO_FATAL_FAILURE(BothSignedIn());
    EXPECT_EQ(a.Must(kPro + "CompleteSyncEnable"), Json());
    const std::string a_token = "at-1";

    // A's pushes are held at the service for a while, then applied: A dies before an answer.
    auto served = [&] {
        std::size_t n = 0;
        for (const auto& e : sync_.Exchanges()) n += e.path == FakeSync::kBase + "/conditional-push" && e.token == a_token;
        return n;
    };
    const std::size_t pushes = Count("POST", "/conditional-push"), answered = served();
    sync_.Fault("POST", FakeSync::kBase + "/conditional-push", {.delay = 3s, .token = a_token});
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2000, 'k');
    std::string image = a.Must(kTasks + "SaveTodoImage", {Base64Encode(png)}).get<std::string>();
    a.Must(kTasks + "AddTodo", {json::Write(Json{{"content", "pictured"}, {"images", {image}}})});
    for (int i = 0; i < 4; ++i) a.Must(kTasks + "AddTodo", {json::Write(Json{{"content", fmt::format("made on A {}", i)}})});
    std::thread syncing([&] { (void)a.Call(kPro + "SyncNow"); });
    ASSERT_TRUE(Until([&] { return Count("POST", "/conditional-push") > pushes; }, 120s)) << "A never pushed";
    a.Kill();
    syncing.join();
    ASSERT_TRUE(Until([&] { return served() > answered; }, 60s));
    sync_.ClearFaults();
    EXPECT_FALSE(sync_.Records("u-1").empty()) << "the held push was not applied";
    b.Must(kTasks + "AddTodo", {R"({"content":"made on B while A was down"})"});
    // B's loop learns that sync is on and fetches the account's key by itself: it rereads the
    // setting and retries the key at most every 30 s, so a pass that came before A's enabling
    // leaves B locked for a while.
    ASSERT_NO_FATAL_FAILURE(Unlocked(b, 180s));
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());

    a.Start(svc_.url());
    EXPECT_TRUE(Until([&] { return a.Must(kPro + "AccountState")["userId"] == "u-1"; }, 120s)) << "the restart lost the sign-in";
    ASSERT_NO_FATAL_FAILURE(Unlocked(a, 120s));
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());
    std::multiset<std::string> all{"pictured", "made on A 0", "made on A 1", "made on A 2", "made on A 3",
                                   "made on B while A was down"};
    EXPECT_EQ(a.Contents(), all);
    EXPECT_EQ(b.Contents(), all);
    for (Device* d : {&a, &b}) EXPECT_EQ(d->Must(kPro + "SyncConflictCopies").size(), 0u) << d->home;
    EXPECT_TRUE(sync_.Refused("u-1").empty());
    for (const auto& t : b.Tasks())
        if (t["content"] == "pictured") {
            ASSERT_EQ(t["images"].size(), 1u) << t;
            EXPECT_EQ(ReadAll(b.ImagePath(t["images"][0])), png);
        }

    // Both databases came through whole.
    for (Device* d : {&a, &b}) {
        d->Stop();
        EXPECT_EQ(d->Query("PRAGMA integrity_check"), "ok") << d->home;
    }
}

// A task as a device shows it, comparable across devices: content, done, project, archived, its
// pictures' bytes, and its materials with their pictures' bytes.
std::string Shown(Device& d, const Json& t) {
    auto bytes = [&](const Json& names) {
        std::string out;
        if (names.is_array())
            for (const auto& name : names) {
                fs::path path = d.ImagePath(name.get<std::string>());
                out += (fs::exists(path) ? Sha256Hex(ReadAll(path)).substr(0, 12) : "missing") + ",";
            }
        return out;
    };
    std::string materials;
    if (t.contains("materials") && t["materials"].is_array())
        for (const auto& m : t["materials"]) materials += m.value("text", "") + ":" + bytes(m.value("images", Json())) + ";";
    const bool archived = t.contains("archivedAt") && !t["archivedAt"].is_null();
    return t["content"].get<std::string>() + "|" + (t["isDone"] == true ? "done" : "open") + "|" +
           t.value("projectUuid", "") + "|" + (archived ? "archived" : "live") + "|" + bytes(t["images"]) + "|" + materials;
}

// A device's tasks, archived ones among them, by uuid.
std::map<std::string, std::string> Holdings(Device& d) {
    std::map<std::string, std::string> out;
    for (const char* list : {"GetTodos", "GetArchivedTodos"})
        for (const auto& t : d.Must(kTasks + list)) out[t["uuid"]] = Shown(d, t);
    return out;
}

// The task of that uuid on the device, live or archived; null when it has none.
Json Find(Device& d, const std::string& uuid) {
    for (const char* list : {"GetTodos", "GetArchivedTodos"})
        for (const auto& t : d.Must(kTasks + list))
            if (t["uuid"] == uuid) return t;
    return Json();
}

// SIGKILL while `call` (a call into the program on another thread) runs, then the program's end
// on this side once the call has returned.
void KillDuring(Device& d, std::thread& call) {
    d.program->Kill();
    call.join();
    d.Kill();
}

// Breaches of the end state's rules: each counted, the first few named.
class Breaches {
public:
    void Add(const std::string& rule, const std::string& detail) {
        auto& [n, examples] = found_[rule];
        if (++n <= 6) examples += "\n    " + detail;
    }
    ~Breaches() {
        for (const auto& [rule, found] : found_) ADD_FAILURE() << rule << ": " << found.first << " cases" << found.second;
    }

private:
    std::map<std::string, std::pair<int, std::string>> found_;
};

// Two programs under seeded random operations - creates, edits, completions, moves, archiving,
// deletions from the archive and from the list (DeleteTodo), pictures in tasks and in materials,
// picture removals - while the service randomly rate-limits, fails, cuts connections and answers
// late (some answers only after it applied the push), and either program is killed (SIGKILL, its
// keyring session with it) and started again: at a random moment of a sync, or after the service
// applied its push and the program edited a task of that push, before the answer arrives. When the
// operations stop and both have synced:
//  - both show the same tasks, archived ones among them, and the same pictures' bytes, each one a
//    picture the test wrote; the service holds what they show;
//  - a task one device alone wrote shows that device's last acknowledged write, in place; a task
//    both wrote shows the last acknowledged write of one of them;
//  - a conflict row, or a push the service refused, only for a task the other device wrote too,
//    and every refused push is a conflict row on the device that sent it, unless the service
//    held what it sent;
//  - a task a device deleted is back only as that device's refused deletion, a conflict row;
//  - both databases pass the integrity check.
// KYV_SYNC_SEED (printed) fixes the script - every operation, target, fault and kill moment; the
// programs' own sync loops run beside it. KYV_SYNC_PROCESS_OPS sets its length (default 30).
TEST_F(SyncProcess, RandomEditsFaultsAndKillsEndAlike) {
    const char* seed_env = std::getenv("KYV_SYNC_SEED");
    const char* ops_env = std::getenv("KYV_SYNC_PROCESS_OPS");
    const uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : std::random_device{}();
    const int ops = ops_env ? std::atoi(ops_env) : 30;
    fmt::print("KYV_SYNC_SEED={} KYV_SYNC_PROCESS_OPS={}\n", seed, ops);
    std::fflush(stdout);
    SCOPED_TRACE("KYV_SYNC_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };

    Device& a = *a_;
    Device& b = *b_;
    Device* devices[] = {&a, &b};
    std::map<Device*, std::string> token{{&a, "at-1"}, {&b, "at-2"}};
    std::map<Device*, const char*> name{{&a, "A"}, {&b, "B"}};
    ASSERT_NO_FATAL_FAILURE(BothSignedIn());
    EXPECT_EQ(a.Must(kPro + "CompleteSyncEnable"), Json());
    Unlocked(b);
    const std::string project = a.Must(kTasks + "CreateProject", {"Shared", ""})["uuid"];
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());

    // What the devices were told: the tasks made, in order; who wrote each; each device's last
    // acknowledged state of it ("" once gone); what each deleted; the pictures written.
    std::vector<std::string> known;
    std::map<std::string, std::set<Device*>> writers;
    std::map<Device*, std::map<std::string, std::string>> last;
    std::map<Device*, std::set<std::string>> deleted;
    std::map<std::string, std::string> deletion;  // how and where a task was deleted
    std::set<std::string> pictures;
    int writes = 0, kills = 0, held_kills = 0, faults = 0;
    // A write the program acknowledged, read back at once.
    auto wrote = [&](Device& d, const std::string& uuid, const char* how = "") {
        ++writes;
        writers[uuid].insert(&d);
        Json now = Find(d, uuid);
        last[&d][uuid] = now.is_null() ? "" : Shown(d, now);
        if (!now.is_null()) return;
        deleted[&d].insert(uuid);
        deletion[uuid] += fmt::format(" (deleted by {} on {})", how, name[&d]);
    };
    auto add = [&](Device& d, const Json& draft) {
        auto made = d.Call(kTasks + "AddTodo", {json::Write(draft)});
        if (!made) return;
        known.push_back((*made)["uuid"]);
        wrote(d, known.back());
    };
    auto png = [&](int size, int letter) {
        std::string p = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(size, static_cast<char>('a' + letter));
        pictures.insert(Sha256Hex(p).substr(0, 12));
        return Base64Encode(p);
    };
    auto items = [](const Json& x) { return Json{{"items", {{{"id", x["id"]}, {"updatedAt", x["updatedAt"]}}}}}; };

    const std::string push = FakeSync::kBase + "/conditional-push";
    const std::pair<std::string, std::string> paths[] = {{"POST", push}, {"GET", FakeSync::kBase + "/pull"},
                                                         {"POST", FakeSync::kBase + "/attachments/presign"},
                                                         {"GET", FakeSync::kBase + "/usage"}};
    for (int step = 0; step < ops; ++step) {
        // Every draw of a step comes first: the seed alone fixes the script.
        const int who = pick(2), op = pick(12), target = pick(1 << 30), size = 100 + pick(5000), letter = pick(26),
                  also = pick(2), act = pick(3), fault = pick(3), path = pick(4), kind = pick(5), arg = pick(400),
                  syncer = pick(2), kill = pick(6), moment = pick(300);

        Device& d = *devices[who];
        const std::string text = fmt::format("task {}", step);
        const std::string uuid = known.empty() ? "" : known[static_cast<std::size_t>(target) % known.size()];
        const Json t = uuid.empty() ? Json() : Find(d, uuid);
        const bool live = t.is_object() && (!t.contains("archivedAt") || t["archivedAt"].is_null());
        const std::string id = t.is_object() ? std::to_string(t["id"].get<uint64_t>()) : "";
        switch (op) {
            case 0:
            case 1:
                add(d, {{"content", text}});
                break;
            case 2:
            case 3:
                if (live && d.Call(kTasks + "UpdateTodo", {id, text})) wrote(d, uuid);
                break;
            case 4:
                if (live && d.Call(kTasks + "MarkDone", {id})) wrote(d, uuid);
                break;
            case 5:
                if (live) {
                    Json move = items(t);
                    move["projectUuid"] = t.value("projectUuid", "").empty() ? project : "";
                    if (d.Call(kTasks + "MoveTodos", {json::Write(move)})) wrote(d, uuid);
                }
                break;
            case 6:  // archived, and now and then deleted from the archive
                if (live) {
                    if (d.Call(kTasks + "ArchiveTodos", {json::Write(items(t))})) wrote(d, uuid);
                    if (!also) break;
                }
                if (Json x = Find(d, uuid); x.is_object() && d.Call(kTasks + "DeleteArchivedTodos", {json::Write(items(x))}))
                    wrote(d, uuid, "DeleteArchivedTodos");
                break;
            case 7:
                if (live && d.Call(kTasks + "DeleteTodo", {id})) wrote(d, uuid, "DeleteTodo");
                break;
            case 8:
                if (auto image = d.Call(kTasks + "SaveTodoImage", {png(size, letter)}))
                    add(d, {{"content", text}, {"images", {*image}}});
                break;
            case 9:
            case 10:  // a material, with a picture every other time
                if (live && d.Call(kTasks + "AppendTaskMaterial",
                                   {uuid, t["updatedAt"],
                                    Json{{"id", fmt::format("m{}", step)}, {"text", "note " + text},
                                         {"image", also ? png(size, letter) : ""}}}))
                    wrote(d, uuid);
                break;
            case 11:
                if (live && !t["images"].empty() && d.Call(kTasks + "RemoveTodoImage", {id, t["images"][0]}))
                    wrote(d, uuid);
                break;
        }
        if (act != 0) continue;

        // The service misbehaves now and then.
        if (fault == 0) {
            const auto& [method, where] = paths[path];
            kyv::testing::SyncFault f;
            switch (kind) {
                case 0: f = {.status = 429, .retry_after = std::to_string(1 + arg % 3)}; break;
                case 1: f = {.status = 500 + arg % 4, .body = R"({"error":{"code":"BUSY","message":"later"}})"}; break;
                case 2: f = {.abort = true}; break;  // on a push: applied, then the answer cut
                case 3: f = {.delay = std::chrono::milliseconds(arg)}; break;
                default: f = {.hold = std::chrono::milliseconds(arg)}; break;  // applied, answered late
            }
            f.times = 1;
            sync_.Fault(method, where, f);
            ++faults;
        }
        // A sync; or a kill at a random moment of one; or a kill after the service applied a push
        // and the program edited a task of it, its answer still held. Then a new start.
        Device& s = *devices[syncer];
        if (kill == 0) {
            std::thread syncing([&s] { (void)s.Call(kPro + "SyncNow"); });
            std::this_thread::sleep_for(std::chrono::milliseconds(moment));
            KillDuring(s, syncing);
        } else if (kill == 1) {
            const std::size_t held = sync_.Held().size();
            sync_.Fault("POST", push, {.hold = 5s, .token = token[&s], .times = 1});
            add(s, {{"content", fmt::format("held {}", step)}});
            std::atomic<bool> returned{false};
            std::thread syncing([&] {
                (void)s.Call(kPro + "SyncNow");
                returned = true;
            });
            for (auto end = std::chrono::steady_clock::now() + 20s;
                 sync_.Held().size() == held && !returned && std::chrono::steady_clock::now() < end;)
                std::this_thread::sleep_for(10ms);
            if (auto all = sync_.Held(); all.size() > held) {
                std::vector<std::string> pushed;
                if (auto body = json::Parse(all[held].body); body && body->is_object() && (*body)["ops"].is_array())
                    for (const auto& o : (*body)["ops"]) pushed.push_back(o.value("uuid", ""));
                const std::string edited = pushed.empty() ? "" : pushed[static_cast<std::size_t>(target) % pushed.size()];
                Json x = edited.empty() ? Json() : Find(s, edited);
                if (x.is_object() && (!x.contains("archivedAt") || x["archivedAt"].is_null()) &&
                    s.Call(kTasks + "UpdateTodo", {std::to_string(x["id"].get<uint64_t>()), fmt::format("edited while held {}", step)}))
                    wrote(s, edited);
                ++held_kills;
            }
            KillDuring(s, syncing);
        } else {
            (void)s.Call(kPro + "SyncNow");
        }
        if (kill <= 1) {
            ++kills;
            s.Start(svc_.url());
            Unlocked(s);
        }
    }

    // The operations stop, the service behaves, and both sync until nothing moves.
    sync_.ClearFaults();
    auto settled = [&] {
        for (Device* d : devices) (void)d->Call(kPro + "SyncNow");
        for (Device* d : devices)
            if (d->Must(kPro + "SyncSettingsState")["pendingOps"] != 0) return false;
        return Holdings(a) == Holdings(b);
    };
    const bool rest = Until(settled, std::chrono::seconds(90 + ops / 10));
    for (Device* d : devices)
        EXPECT_TRUE(rest) << "no rest after " << kills << " kills; " << name[d] << ": "
                          << d->Must(kPro + "SyncSettingsState");
    const auto held_a = Holdings(a), held_b = Holdings(b);
    Breaches breaches;
    for (const auto& [uuid, what] : held_a)
        if (auto it = held_b.find(uuid); it == held_b.end() || it->second != what)
            breaches.Add("the devices differ", uuid + " A: " + what + " B: " + (it == held_b.end() ? "(none)" : it->second) + deletion[uuid]);
    for (const auto& [uuid, what] : held_b)
        if (!held_a.contains(uuid)) breaches.Add("the devices differ", uuid + " A: (none) B: " + what + deletion[uuid]);
    EXPECT_FALSE(held_a.empty());

    // Every picture is one the test wrote, and each is there.
    for (Device* d : devices)
        for (const char* list : {"GetTodos", "GetArchivedTodos"})
            for (const auto& t : d->Must(kTasks + list))
                for (const auto& image : t["images"]) {
                    fs::path path = d->ImagePath(image.get<std::string>());
                    if (!fs::exists(path) || !pictures.contains(Sha256Hex(ReadAll(path)).substr(0, 12)))
                        breaches.Add("a picture missing or never written", fmt::format("{} on {}: {}", t["uuid"].get<std::string>(), name[d], path.string()));
                }

    // What the service holds is what both show.
    auto raw = Base64Decode(sync_.AccountKey("u-1"));
    ASSERT_TRUE(raw);
    const sync::DEK key(*raw);
    for (const auto& [uuid, record] : sync_.Records("u-1")) {
        if (uuid == project) continue;
        if (record.deleted) {
            if (held_a.contains(uuid)) breaches.Add("deleted at the service, still shown", uuid + " " + held_a.at(uuid));
            continue;
        }
        auto plain = sync::DecryptRow(key, record.content);
        ASSERT_TRUE(plain) << uuid;
        auto row = sync::RemoteRow::Parse(*plain);
        ASSERT_TRUE(row) << uuid;
        const std::string there = row->Content + "|" + (row->Done ? "done" : "open") + "|" + row->ProjectUUID + "|" +
                                  (row->ArchivedAt ? "archived" : "live") + "|";
        if (!held_a.contains(uuid)) breaches.Add("at the service, shown nowhere", uuid + " " + there + deletion[uuid]);
        else if (!held_a.at(uuid).starts_with(there)) breaches.Add("the service differs", uuid + " A: " + held_a.at(uuid) + " service: " + there);
    }

    for (Device* d : devices) d->Stop();
    std::map<Device*, std::map<std::string, std::set<std::string>>> conflicts;  // uuid -> ops kept
    for (Device* d : devices) {
        std::istringstream rows(d->Query("SELECT group_concat(item_uuid || ':' || op, ' ') FROM sync_conflicts"));
        for (std::string r; rows >> r;)
            if (r != "NULL") conflicts[d][r.substr(0, r.find(':'))].insert(r.substr(r.find(':') + 1));
    }
    auto other = [&](Device* d) { return d == &a ? &b : &a; };
    // Whether the device keeps a conflict of the task (of that operation, when one is named).
    auto conflict = [&](Device* d, const std::string& uuid, const std::string& op = "") {
        auto it = conflicts[d].find(uuid);
        return it != conflicts[d].end() && (op.empty() || it->second.contains(op));
    };

    // Each acknowledged write is in place on both, unless the other device wrote the task too; then
    // the task is what one of them last wrote. A deleted task is back only as a refused deletion.
    auto shows = [](const std::map<std::string, std::string>& held, const std::string& uuid) {
        auto it = held.find(uuid);
        return it == held.end() ? std::string() : it->second;
    };
    for (const auto& uuid : known) {
        const std::string on_a = shows(held_a, uuid), on_b = shows(held_b, uuid);
        const auto& who = writers[uuid];
        std::string seen = fmt::format("A shows '{}', B shows '{}'", on_a, on_b);
        for (Device* d : devices)
            if (auto it = conflicts[d].find(uuid); it != conflicts[d].end())
                for (const auto& op : it->second) seen += fmt::format("; a conflict ({}) on {}", op, name[d]);
        for (const auto& [who, refused] : sync_.Refused("u-1"))
            if (refused == uuid) seen += fmt::format("; a push of {} refused", who == token[&a] ? "A" : "B");
        if (who.size() == 1) {
            Device* d = *who.begin();
            if (last[d][uuid] != on_a || last[d][uuid] != on_b)
                breaches.Add("an acknowledged write is not in place",
                             fmt::format("{} by {} only: wrote '{}'; {}{}", uuid, name[d], last[d][uuid], seen, deletion[uuid]));
        } else if (std::none_of(who.begin(), who.end(), [&](Device* d) { return last[d][uuid] == on_a; })) {
            breaches.Add("a task both wrote is neither's last write",
                         fmt::format("{}: A wrote '{}', B wrote '{}'; {}{}", uuid, last[&a][uuid], last[&b][uuid], seen, deletion[uuid]));
        }
        for (Device* d : devices)
            if (deleted[d].contains(uuid) && !(on_a.empty() && on_b.empty()) && !conflict(d, uuid, "delete"))
                breaches.Add("a deleted task is back", fmt::format("{}{}; {}", uuid, deletion[uuid], seen));
    }
    // A conflict only where the other device wrote the record; every refused push is one.
    for (Device* d : devices)
        for (const auto& [uuid, kept] : conflicts[d])
            if (!writers[uuid].contains(other(d)))
                breaches.Add("a conflict row though the other device never wrote the task",
                             fmt::format("{} on {}: {}; its last write '{}'; A shows '{}', B shows '{}'", uuid, name[d],
                                         *kept.begin(), last[d][uuid], shows(held_a, uuid), shows(held_b, uuid)));
    // A push refused while the service held what it sent leaves nothing to keep.
    std::set<std::pair<std::string, std::string>> to_keep;
    for (const auto& r : sync_.Refusals("u-1"))
        if (!sync::testing::SentWhatWasHeld(key, r)) to_keep.emplace(r.token, r.uuid);
    for (const auto& [who, uuid] : sync_.Refused("u-1")) {
        Device* d = who == token[&a] ? &a : &b;
        if (!conflict(d, uuid) && to_keep.contains({who, uuid}))
            breaches.Add("a refused push left no conflict", uuid + " by " + name[d]);
        if (uuid != project && !writers[uuid].contains(other(d)))
            breaches.Add("a push refused though the other device never wrote the task", uuid + " by " + name[d]);
    }
    for (Device* d : devices) EXPECT_EQ(d->Query("PRAGMA integrity_check"), "ok") << name[d];

    std::size_t conflict_rows = 0;
    for (Device* d : devices)
        for (const auto& [uuid, kept] : conflicts[d]) conflict_rows += kept.size();
    fmt::print("{} operations, {} acknowledged writes, {} tasks made, {} shown at the end; {} faults; {} kills, {} of them "
               "after an applied push; {} refused pushes, {} conflict rows\n",
               ops, writes, known.size(), held_a.size(), faults, kills, held_kills, sync_.Refused("u-1").size(), conflict_rows);
}

// A task with two pictures and three materials (a note with the first picture, the second picture
// alone, a note alone) while the account has room for one object: A sends the task without the
// second picture. B edits the text; A takes the edit and keeps the picture and its material, across
// a restart too. Once the account has room, B ends with what A shows, byte for byte.
TEST_F(SyncProcess, APictureLeftOutForTheQuotaStaysAndReachesTheOtherDeviceLater) {
    Device& a = *a_;
    Device& b = *b_;
    constexpr int64_t kRoom = int64_t{1} << 30, kLargest = 10 * 1024 * 1024 + 28;
    sync_.SetQuota("u-1", kRoom, 1, kLargest);
    ASSERT_NO_FATAL_FAILURE(BothSignedIn());
    EXPECT_EQ(a.Must(kPro + "CompleteSyncEnable"), Json());
    ASSERT_NO_FATAL_FAILURE(Unlocked(b));

    auto png = [](std::size_t size, char fill) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(size, fill); };
    const std::string first = png(2000, 'f'), second = png(2300, 's');
    Json task = a.Must(kTasks + "AddTodo", {R"({"content":"the plan"})"});
    const std::string uuid = task["uuid"];
    const std::tuple<const char*, const char*, std::string> materials[] = {
        {"m-note", "page 2", first}, {"m-picture", "", second}, {"m-text", "call Ann", ""}};
    for (const auto& [id, text, image] : materials)
        task = a.Must(kTasks + "AppendTaskMaterial",
                      {uuid, task["updatedAt"],
                       Json{{"id", id}, {"text", text}, {"image", image.empty() ? "" : Base64Encode(image)}}});
    // As Shown writes it: each picture by the start of its bytes' hash.
    const std::string f = Sha256Hex(first).substr(0, 12) + ",", s = Sha256Hex(second).substr(0, 12) + ",";
    const std::string whole = "|open||live|" + f + s + "|page 2:" + f + ";:" + s + ";call Ann:;";
    ASSERT_EQ(Shown(a, a.Task(uuid)), "the plan" + whole);

    // A sends the task with the first picture only; B has it without the second.
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    EXPECT_EQ(sync_.Objects("u-1").size(), 1u);
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());
    ASSERT_FALSE(b.Task(uuid).is_null()) << "B never received the task";
    EXPECT_EQ(Shown(b, b.Task(uuid)), "the plan|open||live|" + f + "|page 2:" + f + ";call Ann:;");

    // B edits the text only; A takes the edit and keeps both pictures and all three materials.
    b.Must(kTasks + "UpdateTodo", {b.ID(uuid), "the plan, edited on B"});
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    EXPECT_EQ(Shown(a, a.Task(uuid)), "the plan, edited on B" + whole);
    a.Stop();
    a.Start(svc_.url());
    ASSERT_TRUE(Until([&] { return a.Must(kPro + "AccountState")["userId"] == "u-1"; }, 30s)) << "the restart lost the sign-in";
    ASSERT_NO_FATAL_FAILURE(Unlocked(a));
    EXPECT_EQ(Shown(a, a.Task(uuid)), "the plan, edited on B" + whole);

    // Room for more: A sends the second picture and the task again by itself, and B ends with
    // both pictures, byte for byte, and the three materials.
    sync_.SetQuota("u-1", kRoom, 100, kLargest);
    const bool arrived = Until(
        [&] {
            (void)a.Call(kPro + "SyncNow");
            (void)b.Call(kPro + "SyncNow");
            return Shown(b, b.Task(uuid)) == "the plan, edited on B" + whole;
        },
        180s);
    EXPECT_TRUE(arrived) << "B shows " << Shown(b, b.Task(uuid)) << "; A: " << a.Must(kPro + "SyncSettingsState");
    Json there = b.Task(uuid);
    ASSERT_EQ(there["images"].size(), 2u) << there;
    EXPECT_EQ(ReadAll(b.ImagePath(there["images"][0])), first);
    EXPECT_EQ(ReadAll(b.ImagePath(there["images"][1])), second);
    ASSERT_EQ(there["materials"].size(), 3u) << there;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(there["materials"][i]["id"], std::get<0>(materials[i])) << there;
    EXPECT_EQ(Shown(a, a.Task(uuid)), "the plan, edited on B" + whole);
    EXPECT_EQ(sync_.Objects("u-1").size(), 2u);
}

// A sent the task with its picture, and B removes the picture. A, before it hears of that, edits
// the text, and its push is refused for the storage quota as a whole: its next push is refused as
// stale and kept as A's conflict, and A takes B's row. The picture stays removed on both and at
// the service, also once uploads resume after the quota pause.
TEST_F(SyncProcess, APictureRemovedElsewhereStaysRemovedAfterAPushRefusedForTheQuota) {
    Device& a = *a_;
    Device& b = *b_;
    ASSERT_NO_FATAL_FAILURE(BothSignedIn());
    EXPECT_EQ(a.Must(kPro + "CompleteSyncEnable"), Json());
    ASSERT_NO_FATAL_FAILURE(Unlocked(b, 180s));
    const std::string a_token = "at-1";
    auto raw = Base64Decode(sync_.AccountKey("u-1"));
    ASSERT_TRUE(raw);
    const sync::DEK key(*raw);
    auto png = [](char fill) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2500, fill); };

    const std::string image = a.Must(kTasks + "SaveTodoImage", {Base64Encode(png('r'))}).get<std::string>();
    const std::string uuid =
        a.Must(kTasks + "AddTodo", {json::Write(Json{{"content", "the plan"}, {"images", {image}}})})["uuid"];
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());
    const Json on_b = b.Task(uuid);
    ASSERT_EQ(on_b["images"].size(), 1u) << on_b;

    // A hears nothing of B's removal until its edit was refused for the quota.
    HoldPullsAndRefuseAPushForTheQuota(a_token);
    b.Must(kTasks + "RemoveTodoImage", {b.ID(uuid), on_b["images"][0]});
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());
    ASSERT_TRUE(There(key, uuid) && There(key, uuid)->Attachments.empty());
    EditRefusedForTheQuotaLeavesThePictureRemoved(key, uuid, a_token);
}

// The service loses the object of a task's picture while the account's storage is full, so neither
// device can send the picture again. A edits the task and adds three tasks; B, which edited the
// task too, keeps its edit as a conflict and still takes in all of A's changes. Once there is room,
// A sends the picture again; both end alike, and B's one edit is one conflict.
TEST_F(SyncProcess, APictureTheServiceLostOnAFullAccountHoldsNoChangeBack) {
    Device& a = *a_;
    Device& b = *b_;
    ASSERT_NO_FATAL_FAILURE(BothSignedIn());
    EXPECT_EQ(a.Must(kPro + "CompleteSyncEnable"), Json());
    ASSERT_NO_FATAL_FAILURE(Unlocked(b));

    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2500, 'l');
    std::string image = a.Must(kTasks + "SaveTodoImage", {Base64Encode(png)}).get<std::string>();
    const std::string uuid = a.Must(kTasks + "AddTodo", {json::Write(Json{{"content", "the plan"}, {"images", {image}}})})["uuid"];
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());
    ASSERT_EQ(b.Task(uuid)["images"].size(), 1u) << b.Task(uuid);
    ASSERT_EQ(sync_.Objects("u-1").size(), 1u);

    // The object is lost and there is no room for another. B edits the task while its pushes are
    // refused; A's edit and new tasks reach the service first, each sent without the picture.
    constexpr int64_t kRoom = int64_t{1} << 30, kLargest = 10 * 1024 * 1024 + 28;
    sync_.DropObject("u-1", *sync_.Objects("u-1").begin());
    sync_.SetQuota("u-1", 0, 0, kLargest);
    const std::string push = FakeSync::kBase + "/conditional-push";
    sync_.Fault("POST", push, {.status = 503, .body = R"({"error":{"code":"UNAVAILABLE","message":"try later"}})", .token = "at-2"});
    b.Must(kTasks + "UpdateTodo", {b.ID(uuid), "B's edit"});
    a.Must(kTasks + "UpdateTodo", {a.ID(uuid), "A's edit"});
    for (int i = 0; i < 3; ++i) a.Must(kTasks + "AddTodo", {json::Write(Json{{"content", fmt::format("made on A {}", i)}})});
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    const std::multiset<std::string> all{"A's edit", "made on A 0", "made on A 1", "made on A 2"};
    ASSERT_EQ(a.Contents(), all);
    ASSERT_EQ(sync_.Records("u-1").size(), 4u);

    // B's push is refused as stale, and everything of A's arrives while the storage is still full.
    sync_.ClearFaults();
    EXPECT_EQ(b.Error(kPro + "SyncNow"), "succeeded");
    EXPECT_TRUE(sync_.Refused("u-1").contains({"at-2", uuid}));
    EXPECT_EQ(b.Contents(), all);
    EXPECT_TRUE(sync_.Objects("u-1").empty());

    // Room again: A sends the picture, and both end with the same tasks and the picture's bytes.
    sync_.SetQuota("u-1", kRoom, 100, kLargest);
    const bool alike = Until(
        [&] {
            for (Device* d : {&a, &b}) (void)d->Call(kPro + "SyncNow");
            Json there = b.Task(uuid);
            return there.is_object() && there["images"].size() == 1 && Holdings(a) == Holdings(b);
        },
        120s);
    EXPECT_TRUE(alike) << "A: " << Shown(a, a.Task(uuid)) << " B: " << Shown(b, b.Task(uuid)) << "; "
                       << b.Must(kPro + "SyncSettingsState");
    EXPECT_EQ(ReadAll(b.ImagePath(b.Task(uuid)["images"][0])), png);
    EXPECT_EQ(b.Contents(), all);
    for (Device* d : {&a, &b, &a, &b}) EXPECT_EQ(d->Must(kPro + "SyncNow"), Json());
    Json copies = b.Must(kPro + "SyncConflictCopies");
    ASSERT_EQ(copies.size(), 1u) << copies;
    EXPECT_EQ(copies[0]["content"], "B's edit");
    EXPECT_TRUE(a.Must(kPro + "SyncConflictCopies").empty());
}

// The service loses the object of a task's picture while the account's storage is full. A edits
// the task: its row goes out without the picture, and B, which had the picture in the row A edited,
// drops it. B then edits the task: its row was made on one without the picture, so A keeps the
// picture while the storage is full, and sends it again once there is room. Both end with B's
// text and the picture's bytes, and the service holds it; nothing is a conflict.
TEST_F(SyncProcess, APictureLeftOutForAnObjectTheServiceLostReachesEveryDeviceOnceThereIsRoom) {
    Device& a = *a_;
    Device& b = *b_;
    ASSERT_NO_FATAL_FAILURE(BothSignedIn());
    EXPECT_EQ(a.Must(kPro + "CompleteSyncEnable"), Json());
    ASSERT_NO_FATAL_FAILURE(Unlocked(b));
    auto raw = Base64Decode(sync_.AccountKey("u-1"));
    ASSERT_TRUE(raw);
    const sync::DEK key(*raw);

    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2500, 'k');
    const std::string image = a.Must(kTasks + "SaveTodoImage", {Base64Encode(png)}).get<std::string>();
    const std::string uuid = a.Must(kTasks + "AddTodo", {json::Write(Json{{"content", "the plan"}, {"images", {image}}})})["uuid"];
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());
    ASSERT_EQ(b.Task(uuid)["images"].size(), 1u) << b.Task(uuid);
    ASSERT_EQ(sync_.Objects("u-1").size(), 1u);
    auto shows = [&](Device& d, const std::string& content, std::size_t pictures) {
        const Json t = d.Task(uuid);
        return t.is_object() && t["content"] == content && (t["images"].is_null() ? 0 : t["images"].size()) == pictures;
    };

    // The object is lost and there is no room for another.
    constexpr int64_t kRoom = int64_t{1} << 30, kLargest = 10 * 1024 * 1024 + 28;
    sync_.DropObject("u-1", *sync_.Objects("u-1").begin());
    sync_.SetQuota("u-1", 0, 0, kLargest);
    a.Must(kTasks + "UpdateTodo", {a.ID(uuid), "A's edit"});
    EXPECT_EQ(a.Must(kPro + "SyncNow"), Json());
    ASSERT_TRUE(Until(
        [&] {
            (void)b.Call(kPro + "SyncNow");
            return shows(b, "A's edit", 0);
        },
        60s))
        << b.Task(uuid);
    b.Must(kTasks + "UpdateTodo", {b.ID(uuid), "B's edit"});
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());

    // While the storage is full, A shows B's text beside the picture.
    ASSERT_TRUE(Until(
        [&] {
            (void)a.Call(kPro + "SyncNow");
            return a.Task(uuid)["content"] == "B's edit";
        },
        60s))
        << a.Task(uuid);
    ASSERT_TRUE(shows(a, "B's edit", 1)) << a.Task(uuid);
    EXPECT_EQ(ReadAll(a.ImagePath(a.Task(uuid)["images"][0])), png);

    // Room again: A sends the picture, and it reaches B and the service.
    sync_.SetQuota("u-1", kRoom, 100, kLargest);
    const bool everywhere = Until(
        [&] {
            for (Device* d : {&a, &b}) (void)d->Call(kPro + "SyncNow");
            return shows(a, "B's edit", 1) && shows(b, "B's edit", 1);
        },
        120s);
    EXPECT_TRUE(everywhere) << "A: " << a.Task(uuid) << " B: " << b.Task(uuid) << "; " << a.Must(kPro + "SyncSettingsState");
    for (Device* d : {&a, &b}) {
        const Json t = d->Task(uuid);
        ASSERT_EQ(t["images"].size(), 1u) << d->home << ": " << t;
        EXPECT_EQ(ReadAll(d->ImagePath(t["images"][0])), png) << d->home;
        EXPECT_TRUE(d->Must(kPro + "SyncConflictCopies").empty()) << d->home;
    }
    auto plain = sync::DecryptRow(key, sync_.Records("u-1").at(uuid).content);
    ASSERT_TRUE(plain);
    auto row = sync::RemoteRow::Parse(*plain);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Content, "B's edit");
    EXPECT_EQ(row->Attachments.size(), 1u) << *plain;
    EXPECT_EQ(sync_.Objects("u-1").size(), 1u);
}

// A holds a picture it received from B, and is started on a database as an earlier build leaves
// it: without the record of the pictures the service held. B removes the picture while A is
// stopped; A, before it hears of that, edits the text, and its push is refused for the storage
// quota as a whole. A keeps its edit as its conflict and takes B's row: the picture stays removed
// on both and at the service, also once uploads resume after the quota pause.
TEST_F(SyncProcess, AReceivedPictureRemovedElsewhereStaysRemovedOnADatabaseOfAnEarlierBuild) {
    Device& a = *a_;
    Device& b = *b_;
    ASSERT_NO_FATAL_FAILURE(BothSignedIn());
    EXPECT_EQ(a.Must(kPro + "CompleteSyncEnable"), Json());
    ASSERT_NO_FATAL_FAILURE(Unlocked(b));
    auto raw = Base64Decode(sync_.AccountKey("u-1"));
    ASSERT_TRUE(raw);
    const sync::DEK key(*raw);
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2500, 'r');
    const std::string image = b.Must(kTasks + "SaveTodoImage", {Base64Encode(png)}).get<std::string>();
    const std::string uuid =
        b.Must(kTasks + "AddTodo", {json::Write(Json{{"content", "the plan"}, {"images", {image}}})})["uuid"];
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());
    ASSERT_TRUE(Until(
        [&] {
            (void)a.Call(kPro + "SyncNow");
            const Json t = a.Task(uuid);
            return t.is_object() && t["images"].size() == 1u;
        },
        60s))
        << a.Task(uuid);

    // A's database as an earlier build leaves it; B removes the picture meanwhile.
    a.Stop();
    ASSERT_NO_FATAL_FAILURE(a.Exec("DROP TABLE todo_sync_held_images_v1"));
    b.Must(kTasks + "RemoveTodoImage", {b.ID(uuid), image});
    EXPECT_EQ(b.Must(kPro + "SyncNow"), Json());
    ASSERT_TRUE(There(key, uuid) && There(key, uuid)->Attachments.empty());

    // A hears nothing of the removal until its edit was refused for the quota; only A pushes.
    HoldPullsAndRefuseAPushForTheQuota("");
    a.Start(svc_.url());
    ASSERT_TRUE(Until([&] { return a.Must(kPro + "AccountState")["userId"] == "u-1"; }, 30s)) << "the restart lost the sign-in";
    ASSERT_NO_FATAL_FAILURE(Unlocked(a));
    ASSERT_EQ(a.Task(uuid)["images"].size(), 1u) << a.Task(uuid);
    EditRefusedForTheQuotaLeavesThePictureRemoved(key, uuid, "");
}

}  // namespace
}  // namespace kyv::todo::pro
