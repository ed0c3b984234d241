#pragma once
// A fake of the sync service, installed on a FakeService (the fake account service's listener),
// so one local address serves sign-in, tokens and sync alike. It keeps each account's records,
// change feed, objects, keys, account key and setting in memory and answers every endpoint of the
// sync client and of the object transfers; fake_sync.md is the service contract it follows.
//
//   testing::FakeService svc;
//   testing::FakeSync sync(svc);
//   sync.Grant("at-1", "u-1");                          // a bearer token of an account
//   sync.SeedKeys("u-1", pass_envelope_json, rescue_envelope_json);
//   sync.Fault("GET", testing::FakeSync::kBase + "/usage", {.status = 429, .retry_after = "120"});
//
// Every request stays in the service's request log (svc.Requests()).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_service.h"

namespace kyv::testing {

// What a path answers instead of its endpoint, for the next `times` requests (-1: all).
struct SyncFault {
    int status = 0;                       // answer with this status and `body`
    std::string body;                     // the answer's bytes (with status 0: a 200 of them)
    std::string retry_after;              // a Retry-After header on the answer
    std::chrono::milliseconds delay{0};   // a wait before answering (then the endpoint, unless more is set)
    std::chrono::milliseconds hold{0};    // the endpoint runs, then its answer waits this long (Held() lists it)
    bool abort = false;                   // announce the answer's length, send half of it and hang up
                                          // (without `body`: the endpoint's own answer, after it ran)
    std::string redirect;                 // a 302 to this address
    std::string token;                    // only requests bearing this token (empty: every request)
    int times = -1;
};

class FakeSync {
public:
    static inline const std::string kBase = "/api/v1/products/todo/sync";

    // One request as the service served it: when it came and when its answer was ready.
    struct Exchange {
        std::string method, path, token;
        int status = 0;
        std::chrono::steady_clock::time_point begun, ended;
    };

    struct Record {
        int64_t rev = 0;
        std::string content;  // the encrypted row; empty for a deletion
        bool deleted = false;
        int64_t seq = 0;      // its place in the change feed
    };

    explicit FakeSync(FakeService& service);
    // Waits for the requests it is still answering (a delayed one among them); its routes answer
    // 503 from then on, while the service listens.
    ~FakeSync();
    FakeSync(const FakeSync&) = delete;
    FakeSync& operator=(const FakeSync&) = delete;

    // Bearer tokens; any other token is answered 401 "AUTH_INVALID_TOKEN".
    void Grant(const std::string& token, const std::string& account);
    void Revoke(const std::string& token);

    // The passphrase and rescue envelopes (JSON texts) that GET /keys answers.
    void SeedKeys(const std::string& account, std::string passphrase, std::string rescue);
    // The account-managed key (standard base64) as the service holds it.
    void SetAccountKey(const std::string& account, std::string dek);
    std::string AccountKey(const std::string& account);
    std::string Generation(const std::string& account);
    void SetSetting(const std::string& account, bool enabled);
    bool Setting(const std::string& account);
    void SetQuota(const std::string& account, int64_t bytes, int64_t objects, int64_t object_bytes);
    // What POST /protocol answers.
    void SetProtocol(int64_t minimum, int64_t supported);
    void Fault(const std::string& method, const std::string& path, SyncFault fault);
    void ClearFaults();

    // A push operation refused as stale, beside the record as the service held it then.
    struct Refusal {
        std::string token, uuid, op;
        std::string content;  // the refused operation's encrypted row
        Record held;
    };

    // A push operation applied: the token that pushed it and the record as it became.
    struct Application {
        std::string token, uuid;
        Record record;
    };

    std::map<std::string, Record> Records(const std::string& account);
    // Every push operation the service refused as stale: (token that pushed it, its uuid).
    std::set<std::pair<std::string, std::string>> Refused(const std::string& account);
    // The same, each refusal in the order made.
    std::vector<Refusal> Refusals(const std::string& account);
    // Every push operation applied, in the order applied.
    std::vector<Application> Applications(const std::string& account);
    std::vector<Exchange> Exchanges();
    // The requests whose endpoint ran and whose answer a `hold` kept back, in that order; a request
    // is listed from the moment its endpoint has run, before the answer goes out.
    std::vector<Recorded> Held();
    std::set<std::string> Objects(const std::string& account);
    // A record as another device would have pushed it (content as given, deleted when empty),
    // moved to the end of the feed.
    void Seed(const std::string& account, const std::string& uuid, int64_t rev, std::string content);
    // An object's stored (encrypted) bytes, while the service holds it.
    std::optional<std::string> ObjectBytes(const std::string& account, const std::string& id);
    // The service loses an object: its download address answers 404.
    void DropObject(const std::string& account, const std::string& id);

private:
    struct Object {
        std::string bytes, mime, item;
    };
    struct Account {
        std::string generation = "g1";
        std::string dek;
        std::optional<std::string> pass, rescue;
        bool enabled = false;
        std::map<std::string, Record> records;
        int64_t seq = 0;
        std::map<std::string, std::string> outcomes;  // operation id -> its answer entry (JSON)
        std::map<std::string, bool> applied;          // operation id -> applied
        std::set<std::pair<std::string, std::string>> refused;  // (token, uuid)
        std::vector<Refusal> refusals;
        std::vector<Application> applications;
        std::map<std::string, Object> objects;        // by object id
        std::map<std::string, std::vector<std::string>> item_objects;  // uuid -> confirmed object ids
        int64_t quota = 1 << 30, max_objects = 10000, max_object_bytes = 10 * 1024 * 1024 + 28;
    };
    struct Upload {
        std::string account, id, mime, item;
        int64_t size = 0;
    };
    using Handler = FakeService::Handler;

    void Route(const std::string& method, const std::string& path, Handler h, bool prefix = false);
    // The fault of a request, if one applies (counted down).
    std::optional<SyncFault> TakeFault(const std::string& method, const std::string& path, const std::string& token);
    // The account of the request's bearer token, or an answer 401 already written.
    Account* Authorize(const Recorded& req, httplib::Response& res, std::string* name = nullptr);
    bool StaleGeneration(const Account& a, const Recorded& req, httplib::Response& res);

    void Keys(const Recorded& req, httplib::Response& res);
    void Push(const Recorded& req, httplib::Response& res);
    void Pull(const Recorded& req, httplib::Response& res);
    void Presign(const Recorded& req, httplib::Response& res);
    void DownloadURL(const Recorded& req, httplib::Response& res);
    void Usage(const Recorded& req, httplib::Response& res);
    void Reset(const Recorded& req, httplib::Response& res);
    void Protocol(const Recorded& req, httplib::Response& res);
    void AccountKeyEndpoint(const Recorded& req, httplib::Response& res);
    void Settings(const Recorded& req, httplib::Response& res);
    void PutObject(const Recorded& req, httplib::Response& res);
    void GetObject(const Recorded& req, httplib::Response& res);

    // Outlives the fake in the routes' handlers, which a request may still run.
    struct Life {
        std::mutex mu;
        std::condition_variable cv;
        int running = 0;
        bool gone = false;
    };

    FakeService& service_;
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
    std::mutex mu_;
    std::map<std::string, std::string> tokens_;
    std::map<std::string, Account> accounts_;
    std::map<std::string, Upload> uploads_;  // by signature
    std::map<std::string, std::string> downloads_;  // signature -> "account\nid"
    std::map<std::string, std::vector<SyncFault>> faults_;
    std::vector<Exchange> exchanges_;
    std::vector<Recorded> held_;
    int64_t minimum_ = 4, supported_ = 4;
};

}  // namespace kyv::testing
