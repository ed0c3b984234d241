/*
 * Turns each sync operation into one HTTP exchange with a JSON body or query, and its answer into
 * typed records or an Error. The typed methods build their input and pass it to call(), which
 * checks the path's rate-limit deadline, gets a bearer token, has send() do the exchange and opens
 * the reply's envelope; Record, Each and the field readers then decode the data. Two pieces of
 * state are shared between calls, each under its own mutex: the deadlines per path, and a pair of
 * generations. A generation read from the service goes out in request headers only after
 * BindReadGeneration or SetGeneration makes it current.
 */
#include "todo/pro/sync/client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "common/unicode.h"
#include "todo/pro/sync/fields.h"

namespace kyv::todo::pro::sync {

namespace {

ServerError Server(std::string code, std::string message, int status) {
    ServerError e;
    e.Code = std::move(code);
    e.Message = std::move(message);
    e.Status = status;
    return e;
}

// For answers that carry no usable error of their own: a 502 under "HTTP_ERROR" ends up with the
// text "HTTP_ERROR: status 502".
ServerError StatusError(std::string code, int status) {
    return Server(std::move(code), fmt::format("status {}", status), status);
}

// The data of an answer as an object of the given record type; null data reads as {}.
Result<Json> Record(const Json& data, std::string_view type) {
    if (data.is_null()) return Json::object();
    // `type` only names the expected record in the error text; it does not affect decoding.
    if (!data.is_object()) return fail(fields::TypeError(data, "data", type));
    return data;
}

// Each element of an array member read by `read`.
template <class T, class F>
Status Each(const Json& obj, std::string_view name, std::string_view type, std::vector<T>& out, F read) {
    // The result holds a pointer to the array, and a null pointer leaves `out` untouched and
    // counts as success.
    auto arr = fields::Array(obj, name, type);
    KYV_TRY(arr);
    if (!*arr) return ok();
    for (const auto& e : **arr) {
        T item;
        // A null element skips the reader and is still appended as a default item, so `out` keeps
        // the length and order of the array. The first bad element ends the call with the earlier
        // ones already in `out`.
        if (!e.is_null()) {
            if (!e.is_object()) return fail(fields::TypeError(e, name, type));
            KYV_TRY(read(e, item));
        }
        out.push_back(std::move(item));
    }
    return ok();
}

struct OpOutcome {
    std::string UUID;
    int64_t Rev = 0;
    std::string Outcome, Reason;
};
// Reader for Each, used for both lists of a push answer.
Status ReadOutcome(const Json& j, OpOutcome& o) {
    KYV_TRY(fields::Str(j, "uuid", o.UUID));
    KYV_TRY(fields::Int(j, "rev", o.Rev));
    KYV_TRY(fields::Str(j, "outcome", o.Outcome));
    return fields::Str(j, "reason", o.Reason);
}

// Text of the path up to its query: the key of its rate-limit deadline.
std::string LimitKey(std::string_view path) { return std::string(path.substr(0, path.find('?'))); }

}  // namespace

// The Error owns a copy of this object as its detail, which is how AsServerError gets Code, Status
// and RetryAt back without parsing the text.
Error ServerError::ToError() const {
    Error e(Code + ": " + Message);
    e.detail = std::make_shared<ServerError>(*this);
    return e;
}

// The pointer is not owned by the caller: it refers to the detail held by `e`. Null means the
// error did not come from a ServerError, so check before use.
const ServerError* AsServerError(const Error& e) { return e.find<ServerError>(); }

bool IsServerCode(const Error& e, std::string_view code) {
    const ServerError* s = AsServerError(e);
    return s && s->Code == code;
}

// Reads the value first as a count of seconds, then as an HTTP date. At `now`, "120" gives now+120
// s and "600" is cut to now+300 s. A date that is not after `now`, like text that cannot be read,
// gives the full 300 s rather than no wait.
Time RetryDeadline(std::string_view retry_after, const Time& now) {
    // Never further off than that, whatever the server says: a date in the year 9999 would hold
    // sync for the life of the process.
    const Time latest = now.Add(kLongestRetry);
    std::string_view v = unicode::TrimSpace(retry_after);
    // At most ten digits, so the sum below stays under 10^10 and cannot overflow 64 bits. Signs,
    // fractions and inner spaces fail the digit test.
    if (!v.empty() && v.size() <= 10 && v.find_first_not_of("0123456789") == std::string_view::npos) {
        uint64_t n = 0;
        for (char c : v) n = n * 10 + static_cast<uint64_t>(c - '0');
        // "0" and counts above 2^32-1 are not taken as seconds and fall through to the date
        // attempt.
        if (n >= 1 && n <= 4294967295ull) return std::min(now.Add(std::chrono::seconds(n)), latest);
    }
    if (auto t = Time::ParseHTTPDate(retry_after); t && t->After(now)) return std::min(*t, latest);
    return latest;
}

// ---- wire records ----

Json PushOp::ToJson() const {
    Json j = Json::object();
    j["uuid"] = UUID;
    j["rev"] = Rev;
    j["base_rev"] = BaseRev;
    j["operation_id"] = OperationID;
    j["op"] = Op;
    j["content"] = Content;
    // The caller's figure, sent as it is; it is not computed from Content here.
    j["content_size"] = ContentSize;
    return j;
}

Json AttachmentConfirmation::ToJson() const {
    Json j = Json::object();
    j["sha256"] = SHA256;
    j["size"] = Size;
    j["mime"] = Mime;
    j["item_uuid"] = ItemUUID;
    return j;
}

// ---- API ----

API::API(std::string base_url, network::Client http, std::shared_ptr<TokenSource> tokens, Clock& clock)
    : base_url_(std::move(base_url)), http_(std::move(http)), tokens_(std::move(tokens)), clock_(clock) {}

// Returns a copy, so the caller can use it after the lock is released.
std::string API::Generation() const {
    std::shared_lock lk(generationMu_);
    return generation_;
}

void API::SetGeneration(std::string generation) {
    std::unique_lock lk(generationMu_);
    generation_ = std::move(generation);
}

// Both fields change hands under one exclusive lock, so no reader sees a half-copied value. Until
// this runs, requests keep sending the earlier generation even though a newer one has been read.
void API::BindReadGeneration() {
    std::unique_lock lk(generationMu_);
    generation_ = readGeneration_;
}

std::string API::ReadGeneration() const {
    std::shared_lock lk(generationMu_);
    return readGeneration_;
}

void API::setReadGeneration(std::string generation) {
    std::unique_lock lk(generationMu_);
    readGeneration_ = std::move(generation);
}

// Records a 429 for `key` and builds the error for it. A deadline only moves later: with now+200 s
// stored, a further answer asking for 60 s leaves it at now+200 s, so concurrent requests cannot
// reopen a path early.
ServerError API::limit(const std::string& key, const std::string& retry_after) {
    Time deadline = RetryDeadline(retry_after, clock_.Now());
    std::lock_guard lk(retryMu_);
    Time& stored = retryUntil_[key];
    if (deadline.After(stored)) stored = deadline;
    ServerError e = Server(std::string(kRateLimited), std::string(kRateLimitedText), 429);
    // The stored deadline, not the one just computed, because the stored one is what call()
    // enforces.
    e.RetryAt = stored;
    return e;
}

// One exchange with no retry. Only a transport failure, a failed read or a 429 is an error here;
// any other status, 401 included, comes back as a Reply for call() to judge.
Result<API::Reply> API::send(const Context& ctx, std::string_view method, std::string_view path, const std::string* body,
                             const std::string& token) {
    network::Request req;
    req.Method = std::string(method);
    req.URL = base_url_ + std::string(kBasePath) + std::string(path);
    req.Ctx = ctx;
    if (body) {
        req.Header.emplace_back("Content-Type", "application/json");
        req.Body = *body;
    }
    req.Header.emplace_back(std::string(kProtocolHeader), std::string(kProtocolVersion));
    req.Header.emplace_back("Authorization", "Bearer " + token);
    // Read anew for each send, so a repeat after a 401 carries whatever generation is current by
    // then.
    req.Header.emplace_back(std::string(kGenerationHeader), Generation());
    auto res = http_.Do(std::move(req));
    if (!res) return fail(network::Wrap(res.error(), kTransportOperation));
    if (res->Status == 429) {
        std::string retry_after = res->Get("Retry-After");
        res->body->Close();
        // `path` must still have the form call() was given, since both sides derive the same key
        // from it. A 429 body is closed unread.
        return fail(limit(LimitKey(path), retry_after).ToError());
    }
    auto text = res->body->ReadAll(kMaxReplyBytes);
    // Closed before the result is checked, so a failed read releases the body too.
    res->body->Close();
    if (!text) return fail(network::Wrap(text.error(), kReadOperation));
    return Reply{res->Status, std::move(*text)};
}

// The checks run from cheapest to dearest: a finished context or a closed path fails before any
// token is asked for, and a missing token fails before anything is sent.
Result<Json> API::call(const Context& ctx, std::string_view method, std::string_view path, const Json* body) {
    if (auto e = ctx.err()) return fail(*e);
    std::string key = LimitKey(path);
    {
        // The lock lives only in this block. send() may reach limit(), which takes the same
        // non-recursive mutex, so holding it across the exchange would deadlock as well as
        // serialize all requests.
        std::lock_guard lk(retryMu_);
        if (auto it = retryUntil_.find(key); it != retryUntil_.end() && clock_.Now().Before(it->second)) {
            ServerError e = Server(std::string(kRateLimited), std::string(kRateLimitedText), 429);
            e.RetryAt = it->second;
            return fail(e.ToError());
        }
    }
    if (!tokens_) return fail(std::string(kNotLoggedIn));
    auto token = tokens_->AccessToken(ctx);
    KYV_TRY(token);
    if (token->empty()) return fail(std::string(kNotLoggedIn));

    std::string encoded;
    if (body) encoded = json::Write(*body);
    // Points into `encoded`, which outlives both sends, so a repeat after a 401 sends identical
    // bytes. Null means no body and no Content-Type header.
    const std::string* payload = body ? &encoded : nullptr;
    auto reply = send(ctx, method, path, payload, *token);
    KYV_TRY(reply);
    // A second 401 is not repeated; it goes through the envelope and status handling below like
    // any other answer.
    if (reply->status == 401) {
        auto fresh = tokens_->RefreshRejectedAccessToken(ctx);
        KYV_TRY(fresh);
        reply = send(ctx, method, path, payload, *fresh);
        KYV_TRY(reply);
    }

    const int status = reply->status;
    auto bad = [&] { return fail(StatusError("BAD_RESPONSE", status).ToError()); };
    auto envelope = json::Parse(reply->body);
    // Comes before the status check, so a 500 with an HTML page is reported as BAD_RESPONSE, not
    // HTTP_ERROR; the status is kept in either case.
    if (!envelope || !envelope->is_object()) return bad();
    // A non-null "error" fails the call whatever the status, even 200.
    const Json* err = fields::Find(*envelope, "error");
    if (err && !err->is_null()) {
        std::string code, message;
        if (!err->is_object() || !fields::Str(*err, "code", code) || !fields::Str(*err, "message", message))
            return bad();
        return fail(Server(std::move(code), std::move(message), status).ToError());
    }
    if (status >= 400) return fail(StatusError("HTTP_ERROR", status).ToError());
    const Json* data = fields::Find(*envelope, "data");
    // Absent data becomes null, which Record in turn reads as an empty object.
    return data ? *data : Json();
}

// The answered generation becomes the read generation, not the current one; the caller binds it
// when ready.
Result<Keys> API::GetKeys(const Context& ctx) {
    auto data = call(ctx, "GET", "/keys", nullptr);
    KYV_TRY(data);
    auto rec = Record(*data, "keysResponse");
    KYV_TRY(rec);
    std::string generation, pass, rescue;
    KYV_TRY(fields::Str(*rec, "generation", generation));
    KYV_TRY(fields::Str(*rec, "envelope_pass", pass));
    KYV_TRY(fields::Str(*rec, "envelope_rescue", rescue));
    // Stored before the envelopes are parsed, so it is updated even when one of them is malformed
    // and the call fails.
    setReadGeneration(std::move(generation));
    auto p = Envelope::Parse(pass);
    auto r = Envelope::Parse(rescue);
    if (!p || !r) return fail(ErrEnvelopeMalformed());
    return Keys{std::move(*p), std::move(*r)};
}

Result<PushResult> API::Push(const Context& ctx, std::string_view device_id, const std::vector<PushOp>& ops,
                             const std::vector<AttachmentConfirmation>& confirmations) {
    Json body = Json::object();
    body["device_id"] = std::string(device_id);
    // Both arrays are created up front, so an empty list is sent as [] and not left out.
    body["ops"] = Json::array();
    for (const auto& op : ops) body["ops"].push_back(op.ToJson());
    body["attachments"] = Json::array();
    for (const auto& c : confirmations) body["attachments"].push_back(c.ToJson());
    auto data = call(ctx, "POST", "/conditional-push", &body);
    KYV_TRY(data);
    auto rec = Record(*data, "pushResponse");
    KYV_TRY(rec);
    std::vector<OpOutcome> applied, rejected;
    KYV_TRY(Each(*rec, "applied", "opOutcome", applied, ReadOutcome));
    KYV_TRY(Each(*rec, "rejected", "opOutcome", rejected, ReadOutcome));
    PushResult out;
    // Revision 7 of item "a" gives Accepted["a"] = 7 and Outcomes["a:7"] = "applied". If an item
    // is listed twice, the later entry wins in Accepted.
    for (const auto& a : applied) {
        out.Accepted[a.UUID] = a.Rev;
        out.Outcomes[fmt::format("{}:{}", a.UUID, a.Rev)] = "applied";
    }
    for (const auto& r : rejected) {
        // Either field can mark a stale revision. Rejections for any other reason leave no trace
        // in the result, so a caller finds such an item in neither Accepted nor Stale.
        if (r.Outcome != "stale_rev" && r.Reason != "STALE_REV") continue;
        out.Stale[r.UUID] = true;
        out.Outcomes[fmt::format("{}:{}", r.UUID, r.Rev)] = "stale_rev";
    }
    return out;
}

// The query is not part of the rate-limit key, so a 429 on one page closes "/pull" for every
// cursor and limit.
Result<PullPage> API::Pull(const Context& ctx, int64_t cursor, int64_t limit) {
    auto data = call(ctx, "GET", fmt::format("/pull?since={}&limit={}", cursor, limit), nullptr);
    KYV_TRY(data);
    auto rec = Record(*data, "pullResponse");
    KYV_TRY(rec);
    PullPage page;
    KYV_TRY(Each(*rec, "changes", "pullChange", page.Changes, [](const Json& j, RemoteChange& c) -> Status {
        KYV_TRY(fields::Str(j, "uuid", c.UUID));
        KYV_TRY(fields::Int(j, "rev", c.Rev));
        return fields::Str(j, "content", c.Content);
    }));
    KYV_TRY(Each(*rec, "tombstones", "pullTombstone", page.Tombstones, [](const Json& j, RemoteTombstone& t) -> Status {
        KYV_TRY(fields::Int(j, "rev", t.Rev));
        return fields::Str(j, "uuid", t.UUID);
    }));
    KYV_TRY(Each(*rec, "attachments_meta", "attachmentMeta", page.AttachmentsMeta,
                 [](const Json& j, AttachmentMeta& m) -> Status {
                     KYV_TRY(fields::Str(j, "sha256", m.SHA256));
                     KYV_TRY(fields::Int(j, "size", m.Size));
                     KYV_TRY(fields::Str(j, "mime", m.Mime));
                     return fields::Str(j, "item_uuid", m.ItemUUID);
                 }));
    KYV_TRY(fields::Int(*rec, "next_cursor", page.NextCursor));
    KYV_TRY(fields::Bool(*rec, "has_more", page.HasMore));
    return page;
}

Result<PresignResponse> API::PresignPut(const Context& ctx, std::string_view object_id, int64_t size,
                                        std::string_view mime, std::string_view item_uuid) {
    Json body = Json::object();
    body["sha256"] = std::string(object_id);
    body["size"] = size;
    body["mime"] = std::string(mime);
    // Left out when empty, so the service sees no item rather than an empty id.
    if (!item_uuid.empty()) body["item_uuid"] = std::string(item_uuid);
    auto data = call(ctx, "POST", "/attachments/presign", &body);
    KYV_TRY(data);
    auto rec = Record(*data, "presignResponse");
    KYV_TRY(rec);
    PresignResponse out;
    KYV_TRY(fields::Str(*rec, "object_key", out.ObjectKey));
    KYV_TRY(fields::Str(*rec, "method", out.Method));
    KYV_TRY(fields::Str(*rec, "put_url", out.PutURL));
    KYV_TRY(fields::Int(*rec, "expires_in", out.ExpiresIn));
    auto headers = fields::Object(*rec, "headers", "map[string]string");
    KYV_TRY(headers);
    if (*headers) {
        for (const auto& [k, v] : (*headers)->items()) {
            // One value that is not a string, null included, fails the whole call instead of being
            // skipped.
            if (!v.is_string()) return fail(fields::TypeError(v, "headers", "string"));
            out.Headers.emplace_back(k, v.get<std::string>());
        }
    }
    return out;
}

Result<DownloadURLResponse> API::DownloadURL(const Context& ctx, std::string_view object_id) {
    // The object id is part of the path and so of the rate-limit key: a 429 here closes the path
    // for this object only.
    auto data = call(ctx, "GET", fmt::format("/attachments/{}/download-url", object_id), nullptr);
    KYV_TRY(data);
    auto rec = Record(*data, "downloadURLResponse");
    KYV_TRY(rec);
    DownloadURLResponse out;
    KYV_TRY(fields::Str(*rec, "object_key", out.ObjectKey));
    KYV_TRY(fields::Str(*rec, "get_url", out.GetURL));
    KYV_TRY(fields::Int(*rec, "expires_in", out.ExpiresIn));
    return out;
}

// The type is written sync::Usage because inside the class the plain name means this method.
Result<sync::Usage> API::Usage(const Context& ctx) {
    auto data = call(ctx, "GET", "/usage", nullptr);
    KYV_TRY(data);
    auto rec = Record(*data, "Usage");
    KYV_TRY(rec);
    sync::Usage u;
    KYV_TRY(fields::Int(*rec, "used_bytes", u.UsedBytes));
    KYV_TRY(fields::Int(*rec, "quota_bytes", u.QuotaBytes));
    KYV_TRY(fields::Int(*rec, "object_count", u.ObjectCount));
    KYV_TRY(fields::Int(*rec, "max_object_bytes", u.MaxObjectBytes));
    KYV_TRY(fields::Int(*rec, "max_object_count", u.MaxObjectCount));
    return u;
}

// The answer's data is ignored, and both stored generations stay as they are.
Status API::Reset(const Context& ctx) {
    auto data = call(ctx, "POST", "/reset", nullptr);
    KYV_TRY(data);
    return ok();
}

Result<ProtocolSupport> API::NegotiateProtocol(const Context& ctx) {
    Json body = Json::object();
    // A number in the body, separate from the text kProtocolVersion that send() puts in the header
    // of the same request. The answered range is returned without being compared with it.
    body["protocol"] = 4;
    auto data = call(ctx, "POST", "/protocol", &body);
    KYV_TRY(data);
    auto rec = Record(*data, "protocolResponse");
    KYV_TRY(rec);
    ProtocolSupport out;
    KYV_TRY(fields::Int(*rec, "minimum", out.Minimum));
    KYV_TRY(fields::Int(*rec, "supported", out.Supported));
    return out;
}

// Leaves the stored generations alone, so a caller can look at the key first; accountKey is the
// variant that records the read generation.
Result<AccountKey> API::fetchAccountKey(const Context& ctx, std::string_view method, std::string_view key_text) {
    Json body = Json::object();
    if (!key_text.empty()) body["dek"] = std::string(key_text);
    // Only "POST" sends the body, so `key_text` has no effect with another method. A "POST"
    // without key text sends {}.
    auto data = call(ctx, method, "/account-key", method == "POST" ? &body : nullptr);
    KYV_TRY(data);
    auto rec = Record(*data, "accountKeyResponse");
    KYV_TRY(rec);
    std::string dek, generation;
    KYV_TRY(fields::Str(*rec, "dek", dek));
    KYV_TRY(fields::Str(*rec, "generation", generation));
    auto key = RestoreDEK(dek);
    KYV_TRY(key);
    // A key without a generation is refused, since it could not be tied to a generation header
    // later.
    if (generation.empty()) return fail(ErrEnvelopeMalformed());
    return AccountKey{std::move(*key), std::move(generation)};
}

Result<DEK> API::accountKey(const Context& ctx, std::string_view method, std::string_view key_text) {
    auto got = fetchAccountKey(ctx, method, key_text);
    KYV_TRY(got);
    // Reached only after the key was restored and the generation found non-empty, so a failed
    // fetch keeps the previous read generation.
    setReadGeneration(got->Generation);
    return std::move(got->Key);
}

Result<bool> API::accountSettings(const Context& ctx, std::string_view method, bool enabled) {
    Json body = Json::object();
    body["enabled"] = enabled;
    // `enabled` reaches the service only with "PUT"; for a read its value does not matter.
    auto data = call(ctx, method, "/settings", method == "PUT" ? &body : nullptr);
    KYV_TRY(data);
    auto rec = Record(*data, "accountSettingsResponse");
    KYV_TRY(rec);
    const Json* v = fields::Find(*rec, "enabled");
    // An absent or null setting is an error, so that a missing answer is not mistaken for
    // "disabled".
    if (!v || v->is_null()) return fail(std::string(kInvalidAccountSettings));
    if (!v->is_boolean()) return fail(fields::TypeError(*v, "enabled", "bool"));
    return v->get<bool>();
}

}  // namespace kyv::todo::pro::sync
