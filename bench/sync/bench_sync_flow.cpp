// The first full sync of 10,000 tasks from device A through the local fake service to device B,
// and an idle capture pass, each beside the bare work under it measured in the same run:
//   A's capture     (goal under 5 s)   vs  as many bare write transactions (one per record)
//   A's push        (goal under 5 s)   vs  the same requests sent straight through the transport,
//                                          to a fresh account, and one bare write transaction per record
//   B's pull        (goal under 5 s)   vs  the same requests sent straight through the transport and
//                                          two bare write transactions per record (apply, checkpoint)
//   a whole capture pass over the synced tasks, after a write that changes none (goal under 100 ms),
//   and an idle one after no write     vs  listing them and hashing each
// and the database pages the push and the pull write (write-ahead log frames), beside the limit
// given as the second argument (default: what the build before the held pictures' revisions wrote,
// measured by this benchmark on this machine), with the ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "bench/sync/page_writes.h"
#include "bench/sync/tasks.h"
#include "common/uuid.h"
#include "testing/fake_service.h"
#include "testing/fake_sync.h"
#include "todo/db/init.h"
#include "todo/pro/sync/engine.h"

using namespace kyv;
using namespace kyv::todo::pro;
namespace db = kyv::todo::db;
using Steady = std::chrono::steady_clock;

namespace {

const Context bg = Context::Background();
const std::string kScope(64, 'a');

template <class F>
double Seconds(F&& fn) {
    auto t0 = Steady::now();
    fn();
    return std::chrono::duration<double>(Steady::now() - t0).count();
}

int failures = 0;

void Check(const Status& st, const char* what) {
    if (st) return;
    ++failures;
    std::fprintf(stderr, "%s: %s\n", what, st.error().message.c_str());
}

void Line(const char* what, double ours, double limit, double floor, const char* floor_what, const char* unit) {
    std::printf("%-38s %9.3f %s   limit %9.3f %s   ratio %.3f   (%s: %.3f %s, ours/floor %.2f)%s\n", what, ours, unit,
                limit, unit, ours / limit, floor_what, floor, unit, ours / floor, ours <= limit ? "" : "  MISSED");
}

struct Token final : sync::TokenSource {
    explicit Token(std::string t) : token(std::move(t)) {}
    Result<std::string> AccessToken(const Context&) override { return token; }
    Result<std::string> RefreshRejectedAccessToken(const Context&) override { return token; }
    std::string token;
};

std::shared_ptr<db::DB> OpenDB(const std::filesystem::path& dir) {
    auto opened = db::InitializeDBAt(dir.string(), "stable");
    if (!opened) {
        std::fprintf(stderr, "database: %s\n", opened.error().message.c_str());
        std::exit(1);
    }
    return *opened;
}

// A device as the sync session assembles it.
struct Device {
    Device(const std::filesystem::path& dir, kyv::testing::FakeService& svc, const std::string& token,
           std::shared_ptr<network::Transport> transport, const sync::DEK& key)
        : db(OpenDB(dir)) {
        Check(sync::MigrateOwnership(*db), "ownership tables");
        Check(db::MigrateStatisticsOwners(*db), "statistics owners");
        db::RegisterStatisticsOwnerHook(*db, [] { return std::string("signed-in"); });
        store = std::make_shared<sync::Store>(db::BoundDB(db, bg), kScope, SystemClock::instance());
        Check(store->AutoMigrate(), "sync tables");
        Check(store->SetEnabled(true), "switch");
        Check(store->SetState(sync::kStateGeneration, "g1"), "generation");
        api = std::make_shared<sync::API>(
            svc.url(),
            network::Client(std::move(transport), std::chrono::seconds(30),
                            network::RefuseRedirects("KYV service redirects are rejected")),
            std::make_shared<Token>(token), SystemClock::instance());
        source = std::make_shared<sync::DatabaseTodoSource>(db::BoundDB(db, bg), kScope);
        auto made = sync::Engine::New(store, api, source,
                                      std::make_shared<sync::FileAttachmentCache>((dir / "attachments").string()),
                                      SystemClock::instance());
        if (!made) std::exit(1);
        engine = *made;
        engine->SetDEK(key);
        engine->SetDeviceID("device-" + token);
    }
    std::shared_ptr<db::DB> db;
    std::shared_ptr<sync::Store> store;
    std::shared_ptr<sync::API> api;
    std::shared_ptr<sync::DatabaseTodoSource> source;
    std::shared_ptr<sync::Engine> engine;
};

// `n` bare write transactions, each writing one row of `bytes` bytes.
double BareWrites(db::DB& bare, int n, std::size_t bytes) {
    const std::string value(bytes, 'v');
    return Seconds([&] {
        for (int i = 0; i < n; ++i)
            Check(bare.WriteTx([&](db::Tx& tx) -> Status {
                KYV_TRY(tx.Exec("INSERT INTO bench_rows (k, v) VALUES (?, ?)", {uuid::NewRandom(), value}));
                return ok();
            }),
                  "bare write");
    });
}

// The recorded requests from `from` on, sent again straight through the transport with `token`.
double Replay(kyv::testing::FakeService& svc, std::size_t from, const network::Client& http, const std::string& token) {
    auto all = svc.Requests();
    std::vector<network::Request> requests;
    for (std::size_t i = from; i < all.size(); ++i) {
        network::Request r;
        r.Method = all[i].method;
        r.URL = svc.url() + all[i].target;
        r.Body = all[i].body;
        for (const char* h : {"Content-Type", "X-KYV-Sync-Protocol", "X-KYV-Sync-Generation"})
            if (std::string v = all[i].Header(h); !v.empty()) r.Header.emplace_back(h, v);
        r.Header.emplace_back("Authorization", "Bearer " + token);
        requests.push_back(std::move(r));
    }
    return Seconds([&] {
        for (auto& r : requests) {
            auto res = http.Do(r);
            if (!res || res->Status != 200 || !res->body->ReadAll(sync::kMaxReplyBytes)) ++failures;
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    const int tasks = argc > 1 ? std::atoi(argv[1]) : 10000;
    bench::PageWrites::Install();
    auto home = bench::TempHome("kyv-bench-sync-flow");
    kyv::testing::FakeService svc;
    kyv::testing::FakeSync fake(svc);
    fake.Grant("ta", "u");
    fake.Grant("tb", "u");
    fake.Grant("floor", "v");  // a second account, where the push's requests are replayed
    auto transport = std::make_shared<network::Transport>([] { return Result<network::Config>(network::Config{}); },
                                                          [](const network::Diagnostic&) {});
    network::Client http(transport, std::chrono::seconds(30));
    const sync::DEK key = *sync::NewDEK();
    Device a(home / "a", svc, "ta", transport, key);
    Device b(home / "b", svc, "tb", transport, key);
    auto bare = OpenDB(home / "bare");
    Check(bare->WriteTx([](db::Tx& tx) -> Status {
        KYV_TRY(tx.Exec("CREATE TABLE bench_rows (id integer PRIMARY KEY AUTOINCREMENT, k text, v text)"));
        return ok();
    }),
          "bare table");

    // Device A's tasks, as the task manager stores them.
    Check(bench::WriteTasks(*a.db, tasks), "tasks");
    const std::size_t row_bytes = 420;  // about one captured row's plain text

    double capture = Seconds([&] { Check(a.engine->CaptureLocal(bg), "A capture"); });
    if (a.store->PendingCount() != tasks) ++failures;
    double capture_floor = BareWrites(*bare, tasks, row_bytes);
    Line("A: capture of the tasks (s)", capture, 5.0, capture_floor, "bare write transactions", "s");

    std::size_t before = svc.Count();
    int64_t pages = bench::PageWrites::Count();
    double push = Seconds([&] { Check(a.engine->Flush(bg), "A push"); });
    const int64_t push_pages = bench::PageWrites::Count() - pages;
    if (a.store->PendingCount() != 0) ++failures;
    double push_floor = Replay(svc, before, http, "floor") + BareWrites(*bare, tasks, row_bytes);
    Line("A: push (s)", push, 5.0, push_floor, "same requests bare + write transactions", "s");

    before = svc.Count();
    pages = bench::PageWrites::Count();
    double pull = Seconds([&] { Check(b.engine->Pull(bg), "B pull"); });
    const int64_t pull_pages = bench::PageWrites::Count() - pages;
    double pull_floor = Replay(svc, before, http, "tb") + BareWrites(*bare, 2 * tasks, row_bytes);
    Line("B: pull (s)", pull, 5.0, pull_floor, "same requests bare + write transactions", "s");
    auto count = [](db::DB& d) {
        int64_t n = 0;
        (void)d.ReadTx([&](db::Tx& tx) {
            return tx.QueryRow("SELECT count(*) FROM todos", {}, [&](const db::Row& r) -> Status {
                n = r.Int(0);
                return ok();
            });
        });
        return n;
    };
    if (count(*b.db) != tasks) ++failures;
    if (push_pages > 0 && pull_pages > 0) {
        std::printf("A: push, pages written %14lld     B: pull, pages written %lld\n", static_cast<long long>(push_pages),
                    static_cast<long long>(pull_pages));
    } else {
        ++failures;
    }

    // Idle passes: nothing changed on either side, so nothing is queued and nothing is sent. A
    // whole pass follows a write that changes no record, so it reads and compares every one; an
    // idle pass follows no write at all.
    before = svc.Count();
    std::vector<double> whole, idle, listing;
    for (int round = 0; round < 7; ++round) {
        Check(a.db->WriteTx([&](db::Tx& tx) -> Status {
            KYV_TRY(tx.Exec("INSERT OR REPLACE INTO todo_sync_states_v2 (scope, \"key\", value) VALUES ('bench', 'round', ?)",
                            {round}));
            return ok();
        }),
              "a write that changes no record");
        whole.push_back(Seconds([&] { Check(a.engine->CaptureLocal(bg), "whole capture"); }));
        idle.push_back(Seconds([&] { Check(a.engine->CaptureLocal(bg), "idle capture"); }));
        listing.push_back(Seconds([&] {
            auto list = a.source->ListSyncable();
            if (!list) ++failures;
            for (const auto& r : list.value_or(std::vector<sync::LocalTodo>{}))
                if (sync::taskSnapshot({}, r).empty()) ++failures;
        }));
    }
    Check(b.engine->CaptureLocal(bg), "B idle capture");
    if (a.store->PendingCount() != 0 || b.store->PendingCount() != 0 || svc.Count() != before) ++failures;
    Line("A: whole capture pass (ms)", bench::Median(whole) * 1e3, 100, bench::Median(listing) * 1e3,
         "listing and hashing", "ms");
    Line("A: idle capture pass (ms)", bench::Median(idle) * 1e3, 100, bench::Median(listing) * 1e3,
         "listing and hashing", "ms");

    for (auto* d : {&a.db, &b.db, &bare}) (void)(*d)->Close();
    std::filesystem::remove_all(home);
    if (failures) std::printf("%d operations failed\n", failures);
    return failures ? 1 : 0;
}
