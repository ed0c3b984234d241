/*
 * Plays a sync server held in memory on top of a FakeService. The constructor registers the
 * endpoints through Route, whose wrapper counts running requests, applies a matching injected
 * fault and logs the exchange. Most endpoints then lock mu_, turn the bearer token into an account
 * and work on its state. Records go up by push and come back by pull in the order of a per-account
 * sequence number. Object bytes take two steps: a signed URL is handed out first, then a PUT or
 * GET under /objects/ is checked against that signature. The test's own setters and getters lock
 * mu_ too, so they can be used while requests run.
 */
#include "testing/fake_sync.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "common/crypto.h"
#include "common/json.h"

namespace kyv::testing {

namespace {

void Data(httplib::Response& res, const Json& data, int status = 200) {
    res.status = status;
    res.set_content(json::Write(Json{{"data", data}}), "application/json");
}

// Returns void so that a handler can refuse and leave in one statement, "return Refuse(...)".
void Refuse(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    res.status = status;
    res.set_content(json::Write(Json{{"error", Json{{"code", code}, {"message", message}}}}), "application/json");
}

// The request's JSON object, or a 400 answer.
std::optional<Json> Body(const Recorded& req, httplib::Response& res) {
    auto j = json::Parse(req.body);
    if (!j || !j->is_object()) {
        Refuse(res, 400, "BAD_REQUEST", "body must be a JSON object");
        return std::nullopt;
    }
    return *j;
}

// A missing key and a value of another type both give "", so callers treat them alike.
std::string Text(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Zero stands for missing or not an integer. Presign thus refuses a body without a size, and Push
// takes an op without base_rev as based on revision 0.
int64_t Number(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Walks the pairs between "&" signs. For "since=5&limit=2" and "limit", the first pair ends at 7,
// the next starts at 8 and gives "2". The "=" is part of the comparison, so a key never matches a
// longer name that begins with it. Values are returned raw, without percent-decoding.
std::string QueryValue(const std::string& query, const std::string& key) {
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        std::string pair = query.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

// Summed afresh on each call, so dropping objects or resetting an account needs no running total
// to be kept in step.
template <class Objects>
int64_t Used(const Objects& objects) {
    int64_t used = 0;
    for (const auto& [id, o] : objects) used += static_cast<int64_t>(o.bytes.size());
    return used;
}

// Gives "" when the header is absent or has another scheme; such a request can only meet faults
// that name no token.
std::string BearerToken(const Recorded& req) {
    std::string auth = req.Header("Authorization");
    return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
}

// The form of a SHA-256 in lowercase hex. Capitals are refused, since ids are compared as plain
// strings with what Sha256Hex gives.
bool IsObjectID(const std::string& id) {
    return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

// Routes whose path ends in a variable part are registered as prefixes. The handlers capture this
// and stay in the service after this object is gone, which is why Route guards them with life_.
FakeSync::FakeSync(FakeService& service) : service_(service) {
    Route("GET", kBase + "/keys", [this](auto& q, auto& r) { Keys(q, r); });
    Route("POST", kBase + "/conditional-push", [this](auto& q, auto& r) { Push(q, r); });
    Route("GET", kBase + "/pull", [this](auto& q, auto& r) { Pull(q, r); });
    Route("POST", kBase + "/attachments/presign", [this](auto& q, auto& r) { Presign(q, r); });
    Route("GET", kBase + "/attachments/", [this](auto& q, auto& r) { DownloadURL(q, r); }, true);
    Route("GET", kBase + "/usage", [this](auto& q, auto& r) { Usage(q, r); });
    Route("POST", kBase + "/reset", [this](auto& q, auto& r) { Reset(q, r); });
    Route("POST", kBase + "/protocol", [this](auto& q, auto& r) { Protocol(q, r); });
    Route("GET", kBase + "/account-key", [this](auto& q, auto& r) { AccountKeyEndpoint(q, r); });
    Route("POST", kBase + "/account-key", [this](auto& q, auto& r) { AccountKeyEndpoint(q, r); });
    Route("GET", kBase + "/settings", [this](auto& q, auto& r) { Settings(q, r); });
    Route("PUT", kBase + "/settings", [this](auto& q, auto& r) { Settings(q, r); });
    Route("PUT", "/objects/", [this](auto& q, auto& r) { PutObject(q, r); }, true);
    Route("GET", "/objects/", [this](auto& q, auto& r) { GetObject(q, r); }, true);
}

// Setting gone first turns new requests away with 503; the wait then lets those already inside
// finish, including any that sleep in a delay or hold. Without the wait they would go on using
// freed members.
FakeSync::~FakeSync() {
    std::unique_lock lk(life_->mu);
    life_->gone = true;
    life_->cv.wait(lk, [this] { return life_->running == 0; });
}

// Builds two layers around the endpoint. The inner one may replace, delay or cut the answer; the
// outer one guards the object's lifetime and logs the result.
void FakeSync::Route(const std::string& method, const std::string& path, Handler h, bool prefix) {
    Handler faulty = [this, method, h = std::move(h)](const Recorded& req, httplib::Response& res) {
        // Looked up by the path actually requested, so on a prefix route a fault must name the
        // full path, not the prefix.
        auto fault = TakeFault(method, req.path, BearerToken(req));
        if (fault) {
            // A delay or Retry-After does not end the request by itself: with no other effect set,
            // the endpoint still runs below and gives its normal answer.
            if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
            if (!fault->retry_after.empty()) res.set_header("Retry-After", fault->retry_after);
            // The endpoint does not run here, so the account's state stays as it was.
            if (!fault->redirect.empty()) {
                res.status = 302;
                res.set_header("Location", fault->redirect);
                return;
            }
            if (fault->abort) {
                // Without a body of its own the endpoint runs, and its answer is what gets cut.
                if (fault->body.empty()) h(req, res);
                // Shared with the provider below, which is called after this handler has returned
                // and its locals are gone.
                auto body = std::make_shared<std::string>(fault->body.empty() ? res.body : fault->body);
                // A status set in the fault comes first, then the endpoint's own if it ran, then
                // 200 for a body given by the fault.
                res.status = fault->status ? fault->status : (fault->body.empty() ? res.status : 200);
                res.body.clear();
                res.headers.erase("Content-Type");
                // Announces the full length but delivers half, then returns false to break off. A
                // body of 100 bytes is announced as 100 and stops after 50, so the client sees a
                // truncated answer.
                res.set_content_provider(body->size(), "application/json",
                                         [body](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset == 0) sink.write(body->data(), body->size() / 2);
                                             return false;
                                         });
                return;
            }
            // A canned answer in place of the endpoint's: a body without a status goes out as 200,
            // a status without a body goes out empty.
            if (fault->status || !fault->body.empty()) {
                res.status = fault->status ? fault->status : 200;
                res.set_content(fault->body, "application/json");
                return;
            }
            // The endpoint runs before the sleep, so its changes are already visible while the
            // client still waits. held_ lets a test see that this point was reached. mu_ is not
            // held during the sleep, so other requests go on.
            if (fault->hold.count() > 0) {
                h(req, res);
                {
                    std::lock_guard lk(mu_);
                    held_.push_back(req);
                }
                std::this_thread::sleep_for(fault->hold);
                return;
            }
        }
        h(req, res);
    };
    // Holds life by value, so the check below works even after the FakeSync is destroyed. Until it
    // has passed, nothing may be reached through this.
    Handler wrapped = [this, life = life_, method, faulty = std::move(faulty)](const Recorded& req, httplib::Response& res) {
        {
            // The check and the increment share one lock; otherwise the destructor could see zero
            // running requests between them and finish.
            std::lock_guard lk(life->mu);
            if (life->gone) return Refuse(res, 503, "GONE", "the sync service has stopped");
            ++life->running;
        }
        // Counts down on every way out, exceptions included. It is declared before the log entry
        // and its lock, so it is destroyed after them and the destructor cannot proceed while
        // exchanges_ is being written.
        struct Done {
            Life& life;
            ~Done() {
                std::lock_guard lk(life.mu);
                --life.running;
                life.cv.notify_all();
            }
        } done{*life};
        Exchange e{method, req.path, BearerToken(req), 0, std::chrono::steady_clock::now(), {}};
        faulty(req, res);
        // The end time includes any delay or hold, but not the sending of the body. Entries are
        // appended as handlers finish, so overlapping requests are logged in order of completion,
        // not arrival.
        e.status = res.status;
        e.ended = std::chrono::steady_clock::now();
        std::lock_guard lk(mu_);
        exchanges_.push_back(std::move(e));
    };
    if (prefix) service_.HandlePrefix(method, path, std::move(wrapped));
    else service_.Handle(method, path, std::move(wrapped));
}

// Takes the first listed fault whose token is empty or equal to the caller's. With times 2 it
// serves two requests and is then removed; with times 0 or less it stays until ClearFaults. The
// result is a copy made before the countdown, since erasing would leave a reference dangling.
std::optional<SyncFault> FakeSync::TakeFault(const std::string& method, const std::string& path,
                                             const std::string& token) {
    std::lock_guard lk(mu_);
    auto it = faults_.find(method + " " + path);
    if (it == faults_.end()) return std::nullopt;
    auto& list = it->second;
    auto f = std::find_if(list.begin(), list.end(), [&](const SyncFault& x) { return x.token.empty() || x.token == token; });
    if (f == list.end()) return std::nullopt;
    SyncFault taken = *f;
    if (f->times > 0 && --f->times == 0) list.erase(f);
    return taken;
}

// Faults for one endpoint queue up in the order added. One without a token and without a limit
// hides those added after it.
void FakeSync::Fault(const std::string& method, const std::string& path, SyncFault fault) {
    std::lock_guard lk(mu_);
    faults_[method + " " + path].push_back(std::move(fault));
}

void FakeSync::ClearFaults() {
    std::lock_guard lk(mu_);
    faults_.clear();
}

// Several tokens may name one account, which is how a test sets up more than one client on the
// same data. Granting a known token again moves it to the new account.
void FakeSync::Grant(const std::string& token, const std::string& account) {
    std::lock_guard lk(mu_);
    tokens_[token] = account;
    accounts_[account];
}

// Only the token goes; the account keeps its data, and the next request with that token gets 401.
void FakeSync::Revoke(const std::string& token) {
    std::lock_guard lk(mu_);
    tokens_.erase(token);
}

void FakeSync::SeedKeys(const std::string& account, std::string passphrase, std::string rescue) {
    std::lock_guard lk(mu_);
    accounts_[account].pass = std::move(passphrase);
    accounts_[account].rescue = std::move(rescue);
}

// An empty key counts as none: GET then answers 404 and the next POST sets a new one.
void FakeSync::SetAccountKey(const std::string& account, std::string dek) {
    std::lock_guard lk(mu_);
    accounts_[account].dek = std::move(dek);
}

// Like the other lookups by account here, this creates an unknown account with default values
// instead of failing.
std::string FakeSync::AccountKey(const std::string& account) {
    std::lock_guard lk(mu_);
    return accounts_[account].dek;
}

std::string FakeSync::Generation(const std::string& account) {
    std::lock_guard lk(mu_);
    return accounts_[account].generation;
}

void FakeSync::SetSetting(const std::string& account, bool enabled) {
    std::lock_guard lk(mu_);
    accounts_[account].enabled = enabled;
}

bool FakeSync::Setting(const std::string& account) {
    std::lock_guard lk(mu_);
    return accounts_[account].enabled;
}

// Stored objects are never removed to fit. If they already exceed the new limit, later pushes and
// presigns are refused.
void FakeSync::SetQuota(const std::string& account, int64_t bytes, int64_t objects, int64_t object_bytes) {
    std::lock_guard lk(mu_);
    Account& a = accounts_[account];
    a.quota = bytes;
    a.max_objects = objects;
    a.max_object_bytes = object_bytes;
}

// Changes only what the Protocol endpoint reports; Authorize goes on requiring version 4.
void FakeSync::SetProtocol(int64_t minimum, int64_t supported) {
    std::lock_guard lk(mu_);
    minimum_ = minimum;
    supported_ = supported;
}

// Deleted records are included, with their deleted flag set and their content empty.
std::map<std::string, FakeSync::Record> FakeSync::Records(const std::string& account) {
    std::lock_guard lk(mu_);
    return accounts_[account].records;
}

std::set<std::pair<std::string, std::string>> FakeSync::Refused(const std::string& account) {
    std::lock_guard lk(mu_);
    return accounts_[account].refused;
}

std::vector<FakeSync::Refusal> FakeSync::Refusals(const std::string& account) {
    std::lock_guard lk(mu_);
    return accounts_[account].refusals;
}

std::vector<FakeSync::Application> FakeSync::Applications(const std::string& account) {
    std::lock_guard lk(mu_);
    return accounts_[account].applications;
}

std::vector<FakeSync::Exchange> FakeSync::Exchanges() {
    std::lock_guard lk(mu_);
    return exchanges_;
}

std::vector<Recorded> FakeSync::Held() {
    std::lock_guard lk(mu_);
    return held_;
}

std::set<std::string> FakeSync::Objects(const std::string& account) {
    std::lock_guard lk(mu_);
    std::set<std::string> out;
    for (const auto& [id, o] : accounts_[account].objects) out.insert(id);
    return out;
}

// Writes a record as if another client had pushed it, but without any revision check. Empty
// content makes it a deletion, which must be read before the string is moved away. The new
// sequence number makes the next pull return it.
void FakeSync::Seed(const std::string& account, const std::string& uuid, int64_t rev, std::string content) {
    std::lock_guard lk(mu_);
    Account& a = accounts_[account];
    Record& r = a.records[uuid];
    r.rev = rev;
    r.deleted = content.empty();
    r.content = std::move(content);
    r.seq = ++a.seq;
}

std::optional<std::string> FakeSync::ObjectBytes(const std::string& account, const std::string& id) {
    std::lock_guard lk(mu_);
    auto& objects = accounts_[account].objects;
    auto it = objects.find(id);
    if (it == objects.end()) return std::nullopt;
    return it->second.bytes;
}

// The item still lists the id. Pull leaves out its metadata, and a push that confirms it gets 409.
void FakeSync::DropObject(const std::string& account, const std::string& id) {
    std::lock_guard lk(mu_);
    accounts_[account].objects.erase(id);
}

// ---- requests (each handler runs with mu_ held from Authorize on) ----

FakeSync::Account* FakeSync::Authorize(const Recorded& req, httplib::Response& res, std::string* name) {
    // The caller must already hold mu_ and may use the returned account only while it does. On
    // null the refusal has been written, so the handler just returns. name is set only on success.
    std::string auth = req.Header("Authorization");
    auto it = auth.rfind("Bearer ", 0) == 0 ? tokens_.find(auth.substr(7)) : tokens_.end();
    if (it == tokens_.end()) {
        Refuse(res, 401, "AUTH_INVALID_TOKEN", "access token is invalid or expired");
        return nullptr;
    }
    if (req.Header("X-KYV-Sync-Protocol") != "4") {
        Refuse(res, 400, "PROTOCOL_UNSUPPORTED", "sync protocol 4 required");
        return nullptr;
    }
    if (name) *name = it->second;
    return &accounts_[it->second];
}

// A request without the header passes. After a reset from "g1" to "g2", one that still sends "g1"
// gets 409. Keys, AccountKeyEndpoint and Reset do not call this, so a client with an old
// generation can still learn the new one.
bool FakeSync::StaleGeneration(const Account& a, const Recorded& req, httplib::Response& res) {
    std::string g = req.Header("X-KYV-Sync-Generation");
    if (g.empty() || g == a.generation) return false;
    Refuse(res, 409, "VAULT_RESET", "the sync vault was reset; fetch the current key generation");
    return true;
}

void FakeSync::Keys(const Recorded& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    Account* a = Authorize(req, res);
    if (!a) return;
    if (!a->pass || !a->rescue) return Refuse(res, 404, "NOT_FOUND", "no passphrase envelopes");
    Data(res, Json{{"generation", a->generation},
                   {"envelope_pass", *a->pass},
                   {"envelope_rescue", *a->rescue},
                   {"updated_at", "2024-01-01T00:00:00Z"}});
}

// Checks that concern the whole request come first and refuse it before anything changes. After
// that each op is judged alone, and the answer is 200 even if some or all are rejected.
void FakeSync::Push(const Recorded& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    Account* a = Authorize(req, res);
    if (!a || StaleGeneration(*a, req, res)) return;
    auto body = Body(req, res);
    if (!body) return;
    const Json& ops = (*body)["ops"];
    const Json& confirmations = (*body)["attachments"];
    if (!ops.is_array() || !confirmations.is_array()) return Refuse(res, 400, "BAD_REQUEST", "ops and attachments required");
    // Only object bytes count, not record content. An account filled exactly to its quota can
    // still push.
    if (Used(a->objects) > a->quota) return Refuse(res, 403, "QUOTA_EXCEEDED", "storage quota exceeded");
    for (const auto& c : confirmations)
        if (!a->objects.contains(Text(c, "sha256")))
            return Refuse(res, 409, "ATTACHMENT_MISSING", "an attachment was not uploaded");
    Json applied = Json::array(), rejected = Json::array();
    for (const auto& op : ops) {
        std::string uuid = Text(op, "uuid"), id = Text(op, "operation_id");
        int64_t rev = Number(op, "rev"), base = Number(op, "base_rev");
        // A repeated operation_id gets its first outcome again and changes nothing. Otherwise a
        // client that lost the answer would see its own success as stale: an op from 1 to 2, sent
        // again, would find revision 2 instead of 1. Ops without an id are judged afresh each
        // time.
        if (auto seen = a->outcomes.find(id); !id.empty() && seen != a->outcomes.end()) {
            (a->applied[id] ? applied : rejected).push_back(*json::Parse(seen->second));
            continue;
        }
        // Creates an entry for an unknown uuid, so that new and existing records pass the same
        // check; a refused op removes it again below.
        Record& r = a->records[uuid];
        Json entry = Json{{"uuid", uuid}, {"rev", rev}};
        // The op must build on the stored revision and raise it. With 3 stored, base 3 and rev 4
        // is applied; base 2 and rev 4 is stale, and so is base 3 and rev 3.
        bool ok = r.rev == base && rev > base;
        if (ok) {
            r.rev = rev;
            r.deleted = Text(op, "op") == "delete";
            r.content = r.deleted ? "" : Text(op, "content");
            // A change moves the record to the end of the feed, so a client that pulled its
            // earlier version gets it again.
            r.seq = ++a->seq;
            a->applications.push_back(Application{BearerToken(req), uuid, r});
            entry["outcome"] = "applied";
            entry["reason"] = "";
            applied.push_back(entry);
        } else {
            // Copies the record that won, so it must come before the erase below, which ends the
            // life of r. The refusals list keeps each attempt, while the refused set holds a token
            // and uuid pair once.
            a->refusals.push_back(Refusal{BearerToken(req), uuid, Text(op, "op"), Text(op, "content"), r});
            // Sequence numbers start at 1, so 0 marks an entry that was made just above and never
            // written.
            if (r.seq == 0) a->records.erase(uuid);
            entry["outcome"] = "stale_rev";
            entry["reason"] = "STALE_REV";
            a->refused.emplace(BearerToken(req), uuid);
            rejected.push_back(entry);
        }
        // Rejections are remembered as well; the applied flag tells a repeat which of the two
        // lists the stored entry belongs in.
        if (!id.empty()) {
            a->outcomes[id] = json::Write(entry);
            a->applied[id] = ok;
        }
    }
    // Ids already linked to the item are skipped, so pushing the same attachment again does not
    // list it twice in a pull.
    for (const auto& c : confirmations) {
        auto& list = a->item_objects[Text(c, "item_uuid")];
        if (std::find(list.begin(), list.end(), Text(c, "sha256")) == list.end()) list.push_back(Text(c, "sha256"));
    }
    Data(res, Json{{"applied", applied}, {"rejected", rejected}});
}

void FakeSync::Pull(const Recorded& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    Account* a = Authorize(req, res);
    if (!a || StaleGeneration(*a, req, res)) return;
    // A missing value parses as 0: without since the feed starts at the beginning, and without
    // limit the page size becomes 500.
    int64_t since = std::atoll(QueryValue(req.query, "since").c_str());
    int64_t limit = std::atoll(QueryValue(req.query, "limit").c_str());
    if (limit <= 0 || limit > 500) limit = 500;
    std::vector<std::pair<int64_t, std::string>> feed;
    for (const auto& [uuid, r] : a->records)
        if (r.seq > since) feed.emplace_back(r.seq, uuid);
    // Pairs compare by sequence number first, so the page holds the oldest changes and the cursor
    // can only move forward.
    std::sort(feed.begin(), feed.end());
    Json changes = Json::array(), tombstones = Json::array(), metas = Json::array();
    // Starts at since, so an empty page returns the caller's own cursor. With changes at 5 and 8,
    // since 3 and limit 1, the page holds 5, next_cursor is 5 and has_more is true, as 1 < 2.
    int64_t next = since;
    std::size_t n = std::min<std::size_t>(feed.size(), static_cast<std::size_t>(limit));
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [seq, uuid] = feed[i];
        const Record& r = a->records[uuid];
        if (r.deleted) {
            tombstones.push_back(
                Json{{"rev", r.rev}, {"uuid", uuid}, {"deleted_at", "2024-01-01T00:00:00Z"}, {"change_seq", seq}});
        } else {
            changes.push_back(Json{{"uuid", uuid}, {"rev", r.rev}, {"content", r.content},
                                   {"updated_at", "2024-01-01T00:00:00Z"}, {"change_seq", seq}});
            // Sent only with live records, and only for objects still stored; tombstones carry no
            // attachment data.
            for (const auto& id : a->item_objects[uuid])
                if (auto o = a->objects.find(id); o != a->objects.end())
                    metas.push_back(Json{{"sha256", id}, {"size", o->second.bytes.size()}, {"mime", o->second.mime},
                                         {"item_uuid", uuid}});
        }
        next = seq;
    }
    Data(res, Json{{"changes", changes}, {"tombstones", tombstones}, {"attachments_meta", metas},
                   {"next_cursor", next}, {"has_more", n < feed.size()}});
}

void FakeSync::Presign(const Recorded& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    std::string account;
    Account* a = Authorize(req, res, &account);
    if (!a || StaleGeneration(*a, req, res)) return;
    auto body = Body(req, res);
    if (!body) return;
    std::string id = Text(*body, "sha256");
    int64_t size = Number(*body, "size");
    if (!IsObjectID(id) || size <= 0) return Refuse(res, 400, "BAD_REQUEST", "sha256 and size required");
    if (size > a->max_object_bytes) return Refuse(res, 413, "OBJECT_TOO_LARGE", "object too large");
    // The announced size is added to what is stored: with a quota of 100 and 90 used, 10 more
    // passes and 11 is refused. The object count must still be below its limit.
    if (Used(a->objects) + size > a->quota || static_cast<int64_t>(a->objects.size()) >= a->max_objects)
        return Refuse(res, 403, "QUOTA_EXCEEDED", "storage quota exceeded");
    std::string sig = RandomHex(32);
    // The PUT carries no bearer token, so the signature has to stand for the account, the id and
    // the size agreed here.
    uploads_[sig] = Upload{account, id, Text(*body, "mime"), Text(*body, "item_uuid"), size};
    Data(res, Json{{"object_key", id},
                   {"method", "PUT"},
                   {"put_url", service_.url() + "/objects/" + id + "?sig=" + sig},
                   {"expires_in", 900},
                   {"headers", Json{{"Content-Type", Text(*body, "mime")}}}});
}

void FakeSync::DownloadURL(const Recorded& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    std::string account;
    Account* a = Authorize(req, res, &account);
    if (!a || StaleGeneration(*a, req, res)) return;
    // Leaves "<id>/download-url". The suffix test also ensures that the subtraction below cannot
    // go under zero.
    std::string rest = req.path.substr(kBase.size() + std::string("/attachments/").size());
    const std::string suffix = "/download-url";
    if (!rest.ends_with(suffix)) return Refuse(res, 404, "NOT_FOUND", "no such endpoint");
    std::string id = rest.substr(0, rest.size() - suffix.size());
    // Stored ids are lowercase, so an id in capitals is found as well.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!a->objects.contains(id)) return Refuse(res, 404, "NOT_FOUND", "object not found");
    std::string sig = RandomHex(32);
    // GetObject splits this at the first newline, so an account name must not contain one.
    downloads_[sig] = account + "\n" + id;
    Data(res, Json{{"object_key", id}, {"get_url", service_.url() + "/objects/" + id + "?sig=" + sig},
                   {"expires_in", 900}});
}

void FakeSync::Usage(const Recorded& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    Account* a = Authorize(req, res);
    if (!a) return;
    Data(res, Json{{"used_bytes", Used(a->objects)},
                   {"quota_bytes", a->quota},
                   {"object_count", a->objects.size()},
                   {"max_object_bytes", a->max_object_bytes},
                   {"max_object_count", a->max_objects}});
}

// Empties the vault but keeps the key envelopes, the account key, the setting and the limits. The
// sequence counter also goes on, so records pushed later lie beyond any cursor handed out before
// the reset.
void FakeSync::Reset(const Recorded& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    Account* a = Authorize(req, res);
    if (!a) return;
    a->records.clear();
    a->outcomes.clear();
    a->applied.clear();
    a->objects.clear();
    a->item_objects.clear();
    // Skips the leading letter and counts up: "g4" becomes "g5". The string must not be empty, or
    // the pointer would pass its end.
    a->generation = "g" + std::to_string(std::atoll(a->generation.c_str() + 1) + 1);
    Data(res, Json{{"generation", a->generation}});
}

// The body must be a JSON object, but none of its fields are used.
void FakeSync::Protocol(const Recorded& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    Account* a = Authorize(req, res);
    if (!a) return;
    auto body = Body(req, res);
    if (!body) return;
    Data(res, Json{{"minimum", minimum_}, {"supported", supported_}});
}

void FakeSync::AccountKeyEndpoint(const Recorded& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    Account* a = Authorize(req, res);
    if (!a) return;
    if (req.method == "POST") {
        auto body = Body(req, res);
        if (!body) return;
        std::string offered = Text(*body, "dek");
        // The first POST settles the key and later offers are ignored, so clients that race all
        // receive the same one. A POST without an offer makes a random 32-byte key in Base64.
        if (a->dek.empty()) a->dek = offered.empty() ? Base64Encode(RandomBytes(32)) : offered;
    }
    if (a->dek.empty()) return Refuse(res, 404, "NOT_FOUND", "no account key");
    Data(res, Json{{"dek", a->dek}, {"generation", a->generation}});
}

void FakeSync::Settings(const Recorded& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    Account* a = Authorize(req, res);
    if (!a) return;
    if (req.method == "PUT") {
        auto body = Body(req, res);
        if (!body) return;
        auto it = body->find("enabled");
        if (it == body->end() || !it->is_boolean()) return Refuse(res, 400, "BAD_REQUEST", "enabled must be a boolean");
        // A PUT falls through to the shared answer below and so returns the value just stored.
        a->enabled = it->get<bool>();
    }
    Data(res, Json{{"enabled", a->enabled}});
}

void FakeSync::PutObject(const Recorded& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(QueryValue(req.query, "sig"));
    std::string id = req.path.substr(std::string("/objects/").size());
    if (it == uploads_.end() || it->second.id != id) return Refuse(res, 403, "SIGNATURE_INVALID", "bad signature");
    // A mismatch leaves the signature in place, so the client can send the right bytes to the same
    // URL.
    if (Sha256Hex(req.body) != id || static_cast<int64_t>(req.body.size()) != it->second.size)
        return Refuse(res, 400, "OBJECT_MISMATCH", "object does not match its id or size");
    accounts_[it->second.account].objects[id] = Object{req.body, it->second.mime, it->second.item};
    // The signature is good for one stored upload, and a second PUT with it gets 403. Erasing
    // comes last because the lines above still read the entry.
    uploads_.erase(it);
    res.status = 200;
}

void FakeSync::GetObject(const Recorded& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    auto it = downloads_.find(QueryValue(req.query, "sig"));
    std::string id = req.path.substr(std::string("/objects/").size());
    if (it == downloads_.end()) return Refuse(res, 403, "SIGNATURE_INVALID", "bad signature");
    std::string account = it->second.substr(0, it->second.find('\n'));
    auto& objects = accounts_[account].objects;
    auto o = objects.find(id);
    // A signature issued for another id gives 404, not 403, and so does an object dropped since
    // the URL was handed out. Download signatures are not used up, so the same URL can be fetched
    // again.
    if (it->second != account + "\n" + id || o == objects.end()) return Refuse(res, 404, "NOT_FOUND", "object not found");
    res.status = 200;
    res.set_content(o->second.bytes, "application/octet-stream");
}

}  // namespace kyv::testing
