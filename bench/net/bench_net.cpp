// The shared transport against a local fake (keep-alive, 1 and 8 threads), beside bare libcurl easy
// handles against the same fake; and the store's chat begin and transitions beside bare write
// transactions of the same database. Figure and limit run in turn, run by run.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "bench/stats.h"
#include "common/error.h"
#include "testing/fake_service.h"
#include "todo/db/db.h"
#include "todo/pro/network/network.h"
#include "todo/pro/store/store.h"

using namespace kyv;
using namespace kyv::todo::pro;
namespace db = kyv::todo::db;

namespace {

// Returning the full count tells libcurl the data was taken; a smaller one would make the transfer
// fail with a write error.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// `threads` threads doing `per` requests each through `one`.
template <class F>
void Batch(int threads, int per, F one) {
    // All threads call the same `one` at once, so it must bear concurrent calls; it gets the
    // thread's number to pick what is that thread's own. The joins keep the captured references
    // valid and put thread start and end inside the measured time.
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per; ++i) one(t);
        });
    for (auto& t : ts) t.join();
}

}  // namespace

int main(int argc, char** argv) {
    const int per = argc > 1 ? std::atoi(argv[1]) : 400;
    const int chats = argc > 2 ? std::atoi(argv[2]) : 400;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    // Done before any thread uses libcurl, as global setup is not thread-safe in every build.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    kyv::testing::FakeService svc;
    svc.Reply("GET", "/api/v1/auth/me", 200, R"({"data":{"user_id":"u"}})");
    const std::string url = svc.url() + "/api/v1/auth/me";

    std::printf("transport: %d GETs per thread of a 25-byte answer from a local fake, keep-alive; median of %d runs\n",
                per, runs);
    for (int threads : {1, 8}) {
        // One transport is shared by all threads of a round, and each thread count gets a new one,
        // so the 8-thread round inherits nothing from the single-thread one.
        network::Transport t([] { return Result<network::Config>(network::Config{}); });
        std::atomic<int> bad{0};
        // An easy handle may serve only one thread at a time, hence one for each. Keeping them
        // across the runs lets each reuse its connection.
        std::vector<CURL*> easy(threads);
        for (auto& e : easy) {
            e = curl_easy_init();
            curl_easy_setopt(e, CURLOPT_URL, url.c_str());
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Discard);
            curl_easy_setopt(e, CURLOPT_PROXY, "");
            // Keeps libcurl from using signals for timeouts, which is not sound with several
            // threads.
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        }
        auto p = bench::Alternate(
            runs,
            [&] {
                Batch(threads, per, [&](int) {
                    network::Request r;
                    r.URL = url;
                    auto res = t.RoundTrip(r);
                    // The body is read as well, because curl_easy_perform on the other side
                    // returns only after the whole answer has arrived. Either failure counts once.
                    if (!res || !res->body->ReadAll(1 << 20)) ++bad;
                });
            },
            [&] {
                Batch(threads, per, [&](int i) {
                    if (curl_easy_perform(easy[i]) != CURLE_OK) ++bad;
                });
            });
        for (auto e : easy) curl_easy_cleanup(e);
        bench::PrintPaired(fmt::format("{} thread{}: transport", threads, threads == 1 ? "" : "s"), p,
                           "bare libcurl easy handles");
        // The count covers both sides together and does not change the exit code, unlike a failed
        // write below.
        if (bad) std::printf("  (%d failures!)\n", bad.load());
    }

    // The process id keeps benches running at the same time out of each other's database.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("kyv-bench-net-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto db = db::DB::Open((dir / "todos.db").string());
    if (!db) {
        std::fprintf(stderr, "open: %s\n", db.error().message.c_str());
        return 1;
    }
    store::Store s(*db);
    if (!s.AutoMigrate()) return 1;
    // The floor: three write transactions of one small statement each.
    if (!(*db)->WriteTx([](db::Tx& tx) -> Status {
            auto r = tx.Exec("CREATE TABLE IF NOT EXISTS bench_floor(id INTEGER PRIMARY KEY, v TEXT)");
            KYV_TRY(r);
            return ok();
        }))
        return 1;
    // Runs on across the runs so that no request id comes twice: with 400 chats, the first call
    // uses req-0 to req-399 and the next starts at req-400. A repeated id would meet a chat
    // already moved to "succeeded".
    int next = 0;
    bool failed = false;
    std::printf("store: %d chats per run; median of %d runs\n", chats, runs);
    auto p = bench::Alternate(
        runs,
        [&] {
            for (int i = 0; i < chats; ++i, ++next) {
                std::string id = fmt::format("req-{}", next);
                auto b = s.chat.BeginChat({id, "me@example.com", "production", "hello there", 0});
                // Each transition starts from the state the step before left, so the order is
                // fixed. A failure is only noted, and the loop goes on.
                if (!b || !*s.chat.TransitionChat(id, 1, "queued", "running", "") ||
                    !*s.chat.TransitionChat(id, 1, "running", "succeeded", ""))
                    failed = true;
            }
        },
        [&] {
            for (int i = 0; i < chats; ++i)
                for (int k = 0; k < 3; ++k)
                    if (!(*db)->WriteTx([&](db::Tx& tx) -> Status {
                            auto r = tx.Exec("INSERT INTO bench_floor(v) VALUES(?)", {std::string("x")});
                            KYV_TRY(r);
                            return ok();
                        }))
                        failed = true;
        });
    bench::PrintPaired("chat begin + two transitions", p, "three bare one-insert write transactions");
    // Comes before the test of `failed`, so the directory goes also when a write failed.
    std::filesystem::remove_all(dir);
    if (failed) {
        std::fprintf(stderr, "a write failed\n");
        return 1;
    }
    return 0;
}
