/*
 * Keeps one row for each AI request, from the moment it is dispatched until its outcome is known.
 * BeginAI inserts the row or, when the reference is already stored, returns that row if it
 * describes the same request. FinishAIs later writes state, status, attempt and any result, usage
 * or audit text to rows found by principal and reference. The read methods share one column list
 * and one row reader, and each is limited to a principal.
 */
#include "todo/pro/store/journal.h"

#include <fmt/format.h>

#include "todo/db/scan.h"
#include "todo/db/schema.h"

namespace kyv::todo::pro::store {

namespace {

using db::IndexKind;
using detail::PutIf;
using db::Row;
using db::Tx;
using db::Values;

// The one column list for the insert and every select. ReadAI and the values in BeginAI follow its
// order by position, so a new column goes into all three, the placeholders and Migrate. Note that
// updated_at stands before created_at: both are times, so a swap would compile and go unnoticed.
constexpr const char* kAICols =
    "reference, kind, principal, environment, resource, epoch, session_id, conversation_id, request_id, origin, "
    "authorization, server_request_id, request_hash, state, http_status, attempt, evidence, result, audit, usage, "
    "updated_at, created_at";
Result<AIRequest> ReadAI(const Row& r) {
    AIRequest a;
    KYV_TRY(db::Scan(r, a.Reference, a.Kind, a.Principal, a.Environment, a.Resource, a.Epoch, a.SessionID,
                     a.ConversationID, a.RequestID, a.Origin, a.Authorization, a.ServerRequestID, a.RequestHash,
                     a.State, a.HTTPStatus, a.Attempt, a.Evidence, a.Result, a.Audit, a.Usage, a.UpdatedAt,
                     a.CreatedAt));
    return a;
}

bool ValidJson(std::string_view s) { return static_cast<bool>(json::Parse(s)); }

}  // namespace

// Leaves out the principal, the origin and the request hash. A zero HTTP status or attempt is
// omitted, so a reader has to take a missing member as not set.
Json AIRequest::ToJson() const {
    Json j{{"reference", Reference}, {"kind", Kind},       {"environment", Environment},       {"resource", Resource},
           {"epoch", Epoch},         {"sessionId", SessionID}, {"conversationId", ConversationID}, {"requestId", RequestID},
           {"authorization", Authorization}};
    PutIf(j, "serverRequestId", ServerRequestID);
    j["state"] = State;
    if (HTTPStatus != 0) j["httpStatus"] = HTTPStatus;
    if (Attempt != 0) j["attempt"] = Attempt;
    PutIf(j, "evidence", Evidence);
    PutIf(j, "result", Result);
    PutIf(j, "audit", Audit);
    PutIf(j, "usage", Usage);
    j["updatedAt"] = UpdatedAt.RFC3339Nano();
    j["createdAt"] = CreatedAt.RFC3339Nano();
    return j;
}

Status Journal::Migrate(Tx& tx) {
    using namespace detail;
    return db::Migrate(
        tx, {"pro_ai_requests",
             {TextKey("reference"), Text("kind"), Text("principal", IndexKind::Plain), Text("environment"), Text("resource"),
              Int("epoch"), Text("session_id"), Int("conversation_id", IndexKind::Plain), Text("request_id"),
              Text("origin"), Text("authorization"), Text("server_request_id"), Text("request_hash"), Text("state"),
              Int("http_status"), Int("attempt"), Text("evidence"), Text("result"), Text("audit"), Text("usage"),
              When("updated_at"), When("created_at")}});
}

Result<Journal::BegunAI> Journal::BeginAI(AIRequest req) {
    KYV_TRY(Ready());
    // The reference and principal find the row again, and the hash is needed to tell a repeat from
    // a different request.
    if (req.Reference.empty() || req.Principal.empty() || req.RequestHash.empty())
        return fail("incomplete AI fact identity");
    // Overwrites whatever state and times the caller passed in.
    req.State = "dispatched";
    req.CreatedAt = req.UpdatedAt = Now();
    return db_->Write<BegunAI>([&](Tx& tx) -> Result<BegunAI> {
        auto n = tx.Exec(
            fmt::format("INSERT INTO pro_ai_requests({}) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                        "ON CONFLICT DO NOTHING",
                        kAICols),
            {req.Reference, req.Kind, req.Principal, req.Environment, req.Resource, req.Epoch, req.SessionID,
             req.ConversationID, req.RequestID, req.Origin, req.Authorization, req.ServerRequestID, req.RequestHash,
             req.State, req.HTTPStatus, req.Attempt, req.Evidence, req.Result, req.Audit, req.Usage, req.UpdatedAt,
             req.CreatedAt});
        KYV_TRY(n);
        // One inserted row means the reference was new. With 0 the conflict clause skipped the
        // insert, and the stored row decides below.
        if (*n == 1) return BegunAI{req, true};
        // Searches by principal as well, so a row that another principal holds under this
        // reference is not handed out.
        auto stored = db::First<AIRequest>(
            tx, fmt::format("SELECT {} FROM pro_ai_requests WHERE principal = ? AND reference = ?", kAICols),
            {req.Principal, req.Reference}, ReadAI);
        KYV_TRY(stored);
        const AIRequest& s = *stored;
        // State, attempt and results are not compared, since FinishAIs changes them. A repeat
        // therefore gets the stored row with its progress and created set to false, while the same
        // reference with, say, epoch 4 instead of 3 is refused.
        if (s.RequestHash == req.RequestHash && s.Kind == req.Kind && s.Environment == req.Environment &&
            s.Resource == req.Resource && s.Authorization == req.Authorization && s.Origin == req.Origin &&
            s.SessionID == req.SessionID && s.Epoch == req.Epoch)
            return BegunAI{std::move(*stored), false};
        return fail("AI reference belongs to different immutable intent");
    });
}

Result<AIRequest> Journal::GetAIRequest(std::string_view principal, std::string_view reference) {
    KYV_TRY(Ready());
    return db_->Read<AIRequest>([&](Tx& tx) {
        return db::First<AIRequest>(tx, fmt::format("SELECT {} FROM pro_ai_requests WHERE principal = ? AND reference = ?", kAICols),
                              {principal, reference}, ReadAI);
    });
}

Result<std::vector<AIRequest>> Journal::ChatAIRequests(std::string_view principal, std::string_view environment,
                                                     std::string_view request_id) {
    KYV_TRY(Ready());
    return db_->Read<std::vector<AIRequest>>([&](Tx& tx) {
        // Oldest first; rowid settles the order of rows with equal times.
        return db::Collect<AIRequest>(
            tx,
            fmt::format("SELECT {} FROM pro_ai_requests WHERE principal = ? AND environment = ? AND request_id = ? "
                        "ORDER BY created_at ASC, rowid ASC",
                        kAICols),
            {principal, environment, request_id}, ReadAI);
    });
}

Result<std::vector<AIRequest>> Journal::AIRequests(std::string_view principal, uint64_t conversation_id) {
    KYV_TRY(Ready());
    return db_->Read<std::vector<AIRequest>>([&](Tx& tx) {
        std::string sql = fmt::format("SELECT {} FROM pro_ai_requests WHERE principal = ?", kAICols);
        Values args{principal};
        // Conversation 0 means no filter, so the newest 200 rows of the principal come back
        // whatever their conversation.
        if (conversation_id != 0) {
            sql += " AND conversation_id = ?";
            args.emplace_back(conversation_id);
        }
        sql += " ORDER BY created_at DESC, rowid DESC LIMIT 200";
        return db::Collect<AIRequest>(tx, sql, args, ReadAI);
    });
}

Status Journal::FinishAI(const AIRequest& req) { return FinishAIs({req}); }

Status Journal::FinishAIs(const std::vector<AIRequest>& reqs) {
    if (auto st = Ready(); !st) return st;
    if (reqs.empty()) return ok();
    // Every request is checked before the transaction opens, so one malformed text keeps the whole
    // batch from being written.
    for (const AIRequest& req : reqs) {
        if (!req.Usage.empty() && !ValidJson(req.Usage)) return fail("invalid usage fact");
        if (!req.Result.empty() && !ValidJson(req.Result)) return fail("invalid fact result");
        if (!req.Audit.empty() && !ValidJson(req.Audit)) return fail("invalid fact audit");
    }
    Time now = Now();
    return db_->WriteTx([&](Tx& tx) -> Status {
        for (const AIRequest& req : reqs) {
            // A model row that is settled or released, and a tool row that has succeeded, keep
            // their state. If a tool row is at succeeded and a late call brings another state, the
            // state stays but http_status, attempt and updated_at are still overwritten. The first
            // placeholder is the one after ELSE, so the state leads the arguments.
            std::string sql =
                "UPDATE pro_ai_requests SET state = CASE WHEN kind = 'model' AND state IN ('settled','released') THEN state "
                "WHEN kind = 'tool' AND state = 'succeeded' THEN state ELSE ? END, http_status = ?, attempt = ?, updated_at = ?";
            Values args{req.State, req.HTTPStatus, req.Attempt, now};
            for (auto [col, v] : {std::pair{"usage", &req.Usage}, std::pair{"result", &req.Result}, std::pair{"audit", &req.Audit}}) {
                // An empty text means nothing new, so the stored value is kept and cannot be
                // cleared this way.
                if (v->empty()) continue;
                sql += fmt::format(", {} = ?", col);
                args.emplace_back(*v);
            }
            sql += " WHERE principal = ? AND reference = ?";
            args.emplace_back(req.Principal);
            args.emplace_back(req.Reference);
            auto n = tx.Exec(sql, args);
            KYV_TRY(n);
            // No row has this principal and reference. The error rolls back the updates made
            // earlier in the batch.
            if (*n != 1) return fail(db::NotFound());
        }
        return ok();
    });
}

}  // namespace kyv::todo::pro::store
