// Sync's own costs beside the bare work under them, each measured in the same run:
//   a 1 KiB row encrypted and decrypted      vs  AES-256-GCM seal and open of the same bytes
//   Wrap of a data key                       vs  one Argon2id derivation with the same parameters
//   requests per second through the client   vs  the same requests sent bare through the HTTP
//                                                client it is given (the transport, 30 s limit)
//   10,000 Capture calls                     vs  10,000 write transactions writing the same rows
#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/uuid.h"
#include "testing/fake_service.h"
#include "testing/fake_sync.h"
#include "todo/db/init.h"
#include "todo/pro/sync/client.h"
#include "todo/pro/sync/keys.h"
#include "todo/pro/sync/store.h"

using namespace kyv;
using namespace kyv::todo::pro;
namespace db = kyv::todo::db;
using Steady = std::chrono::steady_clock;

namespace {

// Calls `fn` exactly once and ignores what it returns, so timed lambdas report errors through a
// captured counter. The steady clock keeps a change of the system time out of the figure.
template <class F>
double Seconds(F&& fn) {
    auto t0 = Steady::now();
    fn();
    return std::chrono::duration<double>(Steady::now() - t0).count();
}

// The fastest round of `ours` and of `floor`, over rounds run turn about (each going first in
// every other round): on a busy machine the fastest round is the one least disturbed, for both.
struct Pair {
    // Seconds for a whole round, not for one operation; callers divide by the number of operations
    // in a round.
    double ours, floor;
};
// Even rounds start with `ours` and odd ones with `floor`, so of 15 rounds `ours` leads 8. The two
// minima are taken separately and may come from different rounds. `rounds` must be at least 1,
// because the minimum of an empty vector has no element to read.
template <class A, class B>
Pair Alternate(int rounds, A&& ours, B&& floor) {
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            a.push_back(Seconds(ours));
            b.push_back(Seconds(floor));
        } else {
            b.push_back(Seconds(floor));
            a.push_back(Seconds(ours));
        }
    }
    return {*std::min_element(a.begin(), a.end()), *std::min_element(b.begin(), b.end())};
}

// The ratio is `ours / limit` in both directions; `lower_is_better` only turns the comparison
// round. A time with ratio 1.4 meets a goal of 1.5, while a rate with ratio 0.85 misses a goal of
// 0.90. A miss is only printed and does not reach the exit status.
void Line(const char* what, double ours, double limit, const char* unit, double goal, bool lower_is_better = true) {
    double ratio = ours / limit;
    bool met = lower_is_better ? ratio <= goal : ratio >= goal;
    std::printf("%-44s %12.3f %s   limit %12.3f %s   ratio %.3f (goal %s %.2f)%s\n", what, ours, unit, limit, unit,
                ratio, lower_is_better ? "<=" : ">=", goal, met ? "" : "  MISSED");
}

// AES-256-GCM seal then open of `plain` under `key` with a fresh nonce: the floor of a row.
bool BareRow(const unsigned char* key, const std::string& plain) {
    // 12 bytes is the default nonce length of GCM in OpenSSL, so no call to set the length is
    // needed.
    unsigned char nonce[12], tag[16];
    RAND_bytes(nonce, sizeof nonce);
    // GCM adds no padding: the sealed bytes are as long as the plain ones, and the tag is kept
    // apart.
    std::string sealed(plain.size(), '\0'), opened(plain.size(), '\0');
    int n = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(sealed.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, nullptr, &n);
    // The tag can be fetched only once the final encrypt call has completed it.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(c);
    c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce);
    EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(opened.data()), &n,
                      reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(sealed.size()));
    // The expected tag has to be in place before the final decrypt call, which compares it and
    // returns 1 only on a match.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag);
    bool good = EVP_DecryptFinal_ex(c, nullptr, &n) == 1;
    EVP_CIPHER_CTX_free(c);
    return good && opened == plain;
}

}  // namespace

int main(int argc, char** argv) {
    // `rows` and `captures` divide the totals further down, so both must be above zero; atoi
    // answers 0 for text that is not a number.
    const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int captures = argc > 3 ? std::atoi(argv[3]) : 10000;
    auto home = bench::TempHome("kyv-bench-sync");
    // Counts failed operations of all sections, those inside the timed lambdas included; a single
    // one makes the exit status 1.
    int failures = 0;

    // ---- rows ----
    sync::DEK key = *sync::NewDEK();
    const std::string row(1024, 'r');
    const auto* raw_key = reinterpret_cast<const unsigned char*>(key.bytes().data());
    Pair t = Alternate(
        15,
        [&] {
            // The decrypted text is compared with the input, as BareRow does for its side, so both
            // sides pay for that check.
            for (int i = 0; i < rows; ++i) {
                auto text = sync::EncryptRow(key, row);
                if (!text || sync::DecryptRow(key, *text) != row) ++failures;
            }
        },
        [&] {
            for (int i = 0; i < rows; ++i) failures += !BareRow(raw_key, row);
        });
    // Seconds per round become microseconds per row: 0.2 s for 20,000 rows prints as 10 us.
    Line("1 KiB row encrypt+decrypt (us per row)", t.ours / rows * 1e6, t.floor / rows * 1e6, "us", 1.5);

    // ---- key wrapping ----
    std::string salt(16, 's'), out(32, '\0');
    t = Alternate(
        9, [&] { failures += !sync::Wrap("correct horse battery", key); },
        [&] {
            // Three passes over 65536 KiB with two lanes; 21 is the length of the passphrase.
            // These have to follow the parameters Wrap uses, or the 1.05 goal compares different
            // work.
            failures += argon2id_hash_raw(3, 65536, 2, "correct horse battery", 21, salt.data(), salt.size(),
                                          out.data(), out.size()) != ARGON2_OK;
        });
    Line("Wrap of a data key (ms)", t.ours * 1e3, t.floor * 1e3, "ms", 1.05);

    // ---- requests ----
    kyv::testing::FakeService svc;
    kyv::testing::FakeSync fake(svc);
    fake.Grant("t", "u");
    // Answers the token granted above without any work, so obtaining a token adds next to nothing
    // to the client's time.
    struct Fixed final : sync::TokenSource {
        Result<std::string> AccessToken(const Context&) override { return std::string("t"); }
        Result<std::string> RefreshRejectedAccessToken(const Context&) override { return std::string("t"); }
    };
    FakeClock clock(Time::Unix(1700000000));
    auto transport = std::make_shared<network::Transport>([] { return Result<network::Config>(network::Config{}); },
                                                          [](const network::Diagnostic&) {});
    network::Client http(transport, std::chrono::seconds(30));
    sync::API api(svc.url(), http, std::make_shared<Fixed>(), clock);
    api.SetGeneration("g1");
    const Context bg = Context::Background();
    network::Request bare;
    bare.URL = svc.url() + kyv::testing::FakeSync::kBase + "/usage";
    // The token and generation repeat what `api` is given, so the fake sees the same account on
    // both sides.
    bare.Header = {{"X-KYV-Sync-Protocol", "4"}, {"Authorization", "Bearer t"}, {"X-KYV-Sync-Generation", "g1"}};
    failures += !api.Usage(bg);  // warms the connection
    // The default 2000 requests give 133 per round; a count below 15 still gives one.
    const int per_round = std::max(1, requests / 15);
    t = Alternate(
        15,
        [&] {
            for (int i = 0; i < per_round; ++i) failures += !api.Usage(bg);
        },
        [&] {
            for (int i = 0; i < per_round; ++i) {
                // Reading the body to its end is part of the timed work, so the floor covers the
                // whole reply and not just its status.
                auto res = http.Do(bare);
                if (!res || res->Status != 200 || !res->body->ReadAll(sync::kMaxReplyBytes)) ++failures;
            }
        });
    // Rates, so higher is better: 9,000 requests a second against 10,000 is a ratio of 0.90 and
    // just meets the goal.
    Line("GET /usage to the local fake (requests/s)", per_round / t.ours, per_round / t.floor, "/s", 0.90, false);

    // ---- captures: each side on a database of its own, in chunks taken turn about ----
    std::vector<std::shared_ptr<db::DB>> dbs;
    for (const char* name : {"ours", "bare"}) {
        auto opened = db::InitializeDBAt((home / name).string(), "stable");
        if (!opened) {
            std::fprintf(stderr, "database: %s\n", opened.error().message.c_str());
            return 1;
        }
        dbs.push_back(*opened);
    }
    const std::string scope(64, 'a');
    sync::Store store(db::BoundDB(dbs[0], bg), scope, clock);
    // Used only to create the same tables in the second database; the bare side then writes them
    // with its own SQL.
    sync::Store bare_tables(db::BoundDB(dbs[1], bg), scope, clock);
    if (!store.AutoMigrate() || !bare_tables.AutoMigrate()) return 1;
    const std::string plain(600, 'p');
    const Time now = clock.Now().UTC();
    // 10,000 captures run as ten chunks of 1,000. 25 captures give chunks of 2, the last holding
    // the single one left over.
    const int chunk = std::max(1, captures / 10);
    double ours_total = 0, floor_total = 0;
    for (int start = 0; start < captures; start += chunk) {
        int end = std::min(captures, start + chunk);
        ours_total += Seconds([&] {
            // The ids repeat after 500, so 10,000 calls touch each item 20 times, mostly updating
            // existing items; the snapshot differs on every call.
            for (int i = start; i < end; ++i)
                failures += !store.Capture(fmt::format("u-{}", i % 500), "upsert", fmt::format("s-{}", i), plain);
        });
        // The same rows by bare transactions: the item read, the outbox insert, the item write.
        floor_total += Seconds([&] {
            for (int i = start; i < end; ++i) {
                std::string uuid = fmt::format("u-{}", i % 500);
                auto st = dbs[1]->WriteTx([&](db::Tx& tx) -> Status {
                    // Zeros stand for an item not yet stored: its first write gets rev 1, and the
                    // next write of the same id reads 1 and stores 2.
                    int64_t rev = 0, server = 0;
                    auto found = tx.QueryRow("SELECT rev, server_rev FROM sync_items WHERE scope = ? AND uuid = ?",
                                             {scope, uuid}, [&](const db::Row& r) -> Status {
                                                 rev = r.Int(0);
                                                 server = r.Int(1);
                                                 return ok();
                                             });
                    // Not found is expected the first time an id comes up; any other error ends
                    // the transaction.
                    if (!found && !db::IsNotFound(found.error())) return found;
                    KYV_TRY(tx.Exec("INSERT INTO todo_sync_outboxes_v2 (scope, item_uuid, op, rev, base_rev, "
                                    "operation_id, plain_json, created_at) VALUES (?, ?, 'upsert', ?, ?, ?, ?, ?)",
                                    {scope, uuid, rev + 1, server, uuid::NewRandom(), plain, now}));
                    // On a conflict only `rev` and `snapshot` change; `server_rev` and `conflict`
                    // keep their stored values.
                    KYV_TRY(tx.Exec("INSERT INTO sync_items (scope, uuid, rev, server_rev, snapshot, conflict) VALUES "
                                    "(?, ?, ?, ?, ?, false) ON CONFLICT (scope, uuid) DO UPDATE SET "
                                    "rev = excluded.rev, snapshot = excluded.snapshot",
                                    {scope, uuid, rev + 1, server, fmt::format("s-{}", i)}));
                    return ok();
                });
                failures += !st;
            }
        });
    }
    // Scales the mean time of one capture to 10,000 captures in milliseconds, so the label holds
    // for any count: 1,000 captures in 0.5 s print as 5000 ms.
    Line("10,000 Capture calls (ms)", ours_total / captures * 1e7, floor_total / captures * 1e7, "ms", 1.5);

    // The databases are closed before the folder holding their files is deleted.
    for (auto& d : dbs) (void)d->Close();
    std::filesystem::remove_all(home);
    if (failures) std::printf("%d operations failed\n", failures);
    return failures ? 1 : 0;
}
