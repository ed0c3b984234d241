// Device A pushed 1,000 tasks with a picture each and 1,000 without; device B edits the text of
// every one. The time until B's edits of the tasks with pictures show on A (A's pull of them, the
// first to touch those tasks since A sent them), beside the same run's pull of as many edits to
// A's tasks without pictures:
//   A: pull of the edits to its tasks with pictures   vs   A: pull of the edits to its tasks without
// A holds the bytes of every picture it uploaded, so it downloads none of them again: the ratio
// stays near 1. An untimed pull of one edit goes first, so neither timed pull is A's first.
// Argument: the number of tasks of each kind (1,000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "bench/sync/tasks.h"
#include "testing/fake_service.h"
#include "testing/fake_sync.h"
#include "todo/db/init.h"
#include "todo/pro/sync/engine.h"
#include "todo/pro/sync/testing/tokens.h"

using namespace kyv;
using namespace kyv::todo::pro;
namespace db = kyv::todo::db;

namespace {

const Context bg = Context::Background();
const std::string kScope(64, 'a');
// Whether a task shows a picture, as SQL.
constexpr const char* kShows = "COALESCE(json_array_length(images), 0) > 0";
constexpr const char* kShowsNone = "COALESCE(json_array_length(images), 0) = 0";
int failures = 0;

void Check(const Status& st, const char* what) {
    if (st) return;
    ++failures;
    std::fprintf(stderr, "%s: %s\n", what, st.error().message.c_str());
}

// A device as the sync session assembles it, its image folder `dir`/attachments.
struct Device {
    Device(const std::filesystem::path& dir, kyv::testing::FakeService& svc, const std::string& token,
           const sync::DEK& key)
        : folder(dir / "attachments") {
        auto opened = db::InitializeDBAt(dir.string(), "stable");
        if (!opened) {
            std::fprintf(stderr, "database: %s\n", opened.error().message.c_str());
            std::exit(1);
        }
        db = *opened;
        std::filesystem::create_directories(folder);
        Check(sync::MigrateOwnership(*db), "ownership tables");
        store = std::make_shared<sync::Store>(db::BoundDB(db, bg), kScope, SystemClock::instance());
        Check(store->AutoMigrate(), "sync tables");
        Check(store->SetEnabled(true), "switch");
        Check(store->SetState(sync::kStateGeneration, "g1"), "generation");
        auto transport = std::make_shared<network::Transport>([] { return Result<network::Config>(network::Config{}); },
                                                              [](const network::Diagnostic&) {});
        auto api = std::make_shared<sync::API>(
            svc.url(),
            network::Client(std::move(transport), std::chrono::seconds(30),
                            network::RefuseRedirects("KYV service redirects are rejected")),
            std::make_shared<sync::testing::Tokens>(token), SystemClock::instance());
        auto made = sync::Engine::New(store, api, std::make_shared<sync::DatabaseTodoSource>(db::BoundDB(db, bg), kScope),
                                      std::make_shared<sync::FileAttachmentCache>(folder.string()),
                                      SystemClock::instance());
        if (!made) std::exit(1);
        engine = *made;
        engine->SetDEK(key);
        engine->SetDeviceID("device-" + token);
    }
    // Appends `text` to the text of the tasks `where` names, as the user would.
    void Edit(const std::string& where, const char* text = " (edited)") {
        Check(db->WriteTx([&](db::Tx& tx) -> Status {
            KYV_TRY(tx.Exec(fmt::format("UPDATE todos SET content = content || '{}' WHERE {}", text, where)));
            return ok();
        }),
              "edit");
    }
    int64_t Count(const std::string& where) {
        int64_t n = 0;
        Check(db->ReadTx([&](db::Tx& tx) {
            return tx.QueryRow(fmt::format("SELECT count(*) FROM todos WHERE {}", where), {}, [&](const db::Row& r) -> Status {
                n = r.Int(0);
                return ok();
            });
        }),
              "count");
        return n;
    }

    std::filesystem::path folder;
    std::shared_ptr<db::DB> db;
    std::shared_ptr<sync::Store> store;
    std::shared_ptr<sync::Engine> engine;
};

// The object requests so far: download addresses and downloads.
std::size_t Downloads(kyv::testing::FakeService& svc) {
    std::size_t n = 0;
    for (const auto& r : svc.Requests())
        n += r.method == "GET" && (r.path.starts_with(kyv::testing::FakeSync::kBase + "/attachments/") ||
                                   r.path.starts_with("/objects/"));
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int tasks = argc > 1 ? std::atoi(argv[1]) : 1000;
    auto home = bench::TempHome("kyv-bench-sync-pictures");
    kyv::testing::FakeService svc;
    kyv::testing::FakeSync fake(svc);
    fake.Grant("ta", "u");
    fake.Grant("tb", "u");
    const sync::DEK key = *sync::NewDEK();
    Device a(home / "a", svc, "ta", key);
    Device b(home / "b", svc, "tb", key);

    // A's tasks: the first half show a picture each (4 KB, each its own), the second half none.
    std::vector<std::string> pictures;
    for (int i = 0; i < tasks; ++i) {
        std::string bytes("\x89PNG\r\n\x1a\n", 8);
        bytes += fmt::format("picture {}", i);
        bytes.resize(4096, 'p');
        pictures.push_back(fmt::format("img_bench_{:05}.png", i));
        std::ofstream(a.folder / pictures.back(), std::ios::binary) << bytes;
    }
    Check(bench::WriteTasks(*a.db, 2 * tasks, pictures), "tasks");
    Check(a.engine->CaptureLocal(bg), "A capture");
    Check(a.engine->Flush(bg), "A push");
    if (fake.Objects("u").size() != static_cast<std::size_t>(tasks)) ++failures;
    Check(b.engine->Pull(bg), "B pull");

    auto edits_from_b = [&](const std::string& where, const char* text = " (edited)") {
        b.Edit(where, text);
        Check(b.engine->CaptureLocal(bg), "B capture");
        Check(b.engine->Flush(bg), "B push");
    };
    // A first pull of one edit, untimed, so that neither timed pull is A's first since its push.
    edits_from_b(fmt::format("id = (SELECT min(id) FROM todos WHERE {})", kShowsNone), " (warm)");
    Check(a.engine->Pull(bg), "A pull of one edit");

    edits_from_b(kShows);
    const std::size_t before = Downloads(svc);
    const double figure = bench::MedianSeconds(1, [&] { Check(a.engine->Pull(bg), "A pull of the edits with pictures"); });
    const std::size_t downloads = Downloads(svc) - before;
    if (a.Count(fmt::format("content LIKE '%(edited)' AND {}", kShows)) != tasks) ++failures;

    edits_from_b(kShowsNone);
    const double limit = bench::MedianSeconds(1, [&] { Check(a.engine->Pull(bg), "A pull of the edits without pictures"); });
    if (a.Count("content LIKE '%(edited)'") != 2 * tasks) ++failures;

    std::printf("A: pull of %d edits to its tasks with pictures %8.3f s   limit %8.3f s (pull of %d edits to tasks "
                "without pictures)   ratio %.2f   (object requests: %zu)\n",
                tasks, figure, limit, tasks, figure / limit, downloads);

    for (auto* d : {&a.db, &b.db}) (void)(*d)->Close();
    std::filesystem::remove_all(home);
    if (failures) std::printf("%d operations failed\n", failures);
    return failures ? 1 : 0;
}
