/*
 * Keeps one stored row per provider request and moves it through the request's life. observeModel
 * writes the row before a send and updates it when the send ends; recordCoreOutcome merges the
 * audit returned by a call into the same rows; queryAIRequest later replaces state, result and
 * usage with the hosted service's own account of the request. Rows are looked up by principal and
 * reference, and further identity fields are compared before a row changes. The bound calls check
 * that the service is ready first, and a query holds the execution gate shared until it returns.
 */
#include "todo/pro/ai/journal.h"

#include <chrono>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/unicode.h"
#include "todo/db/db.h"
#include "todo/db/deferred_sync.h"
#include "todo/pro/ai/endpoint.h"

namespace kyv::todo::pro::ai {
namespace {

using namespace std::chrono_literals;

Error Mismatch(const Json& value, std::string_view key, std::string_view want) {
    return Error(fmt::format("member \"{}\": {}", key, json::InvalidTypeText(value, want)));
}
// Typed reads of members; a value of the wrong type becomes an error through Mismatch, which names
// the member.
constexpr json::FieldReader kRead(Mismatch);

struct AuditEntry {
    std::string kind, reference, state, usage;  // usage as JSON text, "" when absent or null
    std::string text;                            // the whole entry as JSON text
};

Result<AuditEntry> ReadAuditEntry(const Json& j) {
    if (!j.is_object()) return fail("decode audit entry: " + json::InvalidTypeText(j, "struct AuditEntry"));
    AuditEntry e;
    // The three reads share one lambda so that whichever fails first gets the same "decode audit
    // entry" prefix.
    auto st = [&]() -> Status {
        KYV_TRY(kRead.Member(j, "kind", e.kind));
        KYV_TRY(kRead.Member(j, "reference", e.reference));
        return kRead.Member(j, "state", e.state);
    }();
    if (!st) return fail_wrap("decode audit entry", st.error());
    // Usage is kept as text whatever its shape; null counts as absent, so that the merge can leave
    // an earlier usage in place.
    if (const Json* u = json::Member(j, "usage"); u && !u->is_null()) e.usage = json::Write(*u);
    e.text = json::Write(j);
    return e;
}

// The hosted service's status of one request, re-encoded in its own member order.
struct RequestStatus {
    std::string id, product_key, state;
    Json usage;
    std::optional<int64_t> actual_micro;
    std::string execution_state;
    std::optional<Json> error;
    // usage and actual_micro are written as null when unknown, while error is left out altogether.
    Json ToJson() const {
        Json j{{"id", id},
               {"product_key", product_key},
               {"state", state},
               {"usage", usage},
               {"actual_micro", actual_micro ? Json(*actual_micro) : Json(nullptr)},
               {"execution_state", execution_state}};
        if (error) j["error"] = *error;
        return j;
    }
};

// Absent members keep their defaults, so a status with only id, product_key and state reads
// without error; a member of the wrong type fails the read.
Result<RequestStatus> ReadStatus(const Json& data) {
    RequestStatus s;
    KYV_TRY(kRead.Member(data, "id", s.id));
    KYV_TRY(kRead.Member(data, "product_key", s.product_key));
    KYV_TRY(kRead.Member(data, "state", s.state));
    KYV_TRY(kRead.Member(data, "actual_micro", s.actual_micro));
    KYV_TRY(kRead.Member(data, "execution_state", s.execution_state));
    if (const Json* u = json::Member(data, "usage")) s.usage = *u;
    if (const Json* e = json::Member(data, "error"); e && !e->is_null()) {
        if (!e->is_object()) return fail(Mismatch(*e, "error", "map"));
        std::string code, field;
        KYV_TRY(kRead.Member(*e, "code", code));
        KYV_TRY(kRead.Member(*e, "field", field));
        // Only code and field are taken over, so anything else in the service's error stays out of
        // the stored result.
        s.error = Json{{"code", code}, {"field", field}};
    }
    return s;
}

}  // namespace

// The service and hosted are held by reference and must outlive the journal.
RequestJournal::RequestJournal(const Facilities& f, Hosted& hosted, std::shared_ptr<ExecutionGate> gate,
                               std::string environment)
    : svc_(*f.service), store_(f.store), accounts_(f.accounts), hosted_(hosted), gate_(std::move(gate)),
      environment_(std::move(environment)) {}

// Read afresh on each call, so the rows within reach change with the account. A login without an
// email counts as signed out.
std::string RequestJournal::principal() {
    account::State st = accounts_->GetState();
    return st.LoggedIn && !st.Email.empty() ? st.Email : std::string(kLocalConnection);
}

// Records one fact of a send. A "dispatched" fact creates the row or, for a permitted re-send,
// reopens it; any other state needs a row that already exists. An error on a "dispatched" fact
// means the send was not recorded as allowed.
Status RequestJournal::observeModel(const coreRuntime& rt, const corehost::ModelFact& fact) {
    // The whole scope is compared, epoch included: a fact of epoch 8 is refused by a runtime of
    // epoch 7.
    if (!(fact.scope == rt.scope)) return fail(corehost::ErrDispatchDenied());
    store::Journal& journal = store_->journal;
    store::AIRequest row;
    row.Reference = fact.Reference;
    row.Kind = "model";
    row.Principal = fact.scope.principal;
    row.Environment = fact.scope.environment;
    row.Resource = fact.scope.resource;
    row.Epoch = fact.scope.epoch;
    row.SessionID = fact.SessionID;
    row.ConversationID = rt.meta.ConversationID;
    row.RequestID = rt.meta.RequestID;
    row.Origin = fact.Origin;
    row.Authorization = fact.Authorization;
    row.ServerRequestID = fact.ServerRequestID;
    row.RequestHash = fact.RequestHash;
    row.Attempt = fact.Attempt;

    if (fact.State == "dispatched") {
        auto begun = journal.BeginAI(row);
        KYV_TRY(begun);
        // A new row already holds what the fact says.
        if (begun->created) return ok();
        // Only the re-send after an authorisation refresh goes out again under a reference.
        const store::AIRequest& stored = begun->request;
        // After attempt 1 ended with 401, attempt 2 is accepted and attempt 3 refused. A row still
        // "dispatched" has an unknown outcome, and sending again could run the request twice.
        if (stored.State != "response_received" || stored.HTTPStatus != 401 || fact.Attempt != stored.Attempt + 1)
            return fail(corehost::ErrOutcomePendingUnknown());
        // Starting from the stored row keeps what it has gathered; only state, status and attempt
        // are overwritten below.
        row = stored;
    } else {
        auto stored = journal.GetAIRequest(fact.scope.principal, fact.Reference);
        KYV_TRY(stored);
        // The reference alone is not enough: the end of a send must come from the session and
        // request content that began it.
        if (stored->SessionID != fact.SessionID || stored->RequestHash != fact.RequestHash)
            return fail(corehost::ErrDispatchDenied());
        row = std::move(*stored);
    }
    row.State = fact.State;
    row.HTTPStatus = fact.HTTPStatus;
    row.Attempt = fact.Attempt;
    // A send, and a re-send, is on disk before it leaves. How it ended goes on disk with the next
    // commit that waits: the record of the next request, or the one that ends the call.
    std::optional<db::DeferredSync> deferred;
    // The object has to live until FinishAI has returned, so it is declared outside the condition.
    // For "dispatched" it stays empty and the commit waits for the disk.
    if (fact.State != "dispatched") deferred.emplace();
    return journal.FinishAI(row);
}

// Takes the receipt's audit if there is a receipt, otherwise the one carried by a call error. No
// audit, a blank one or "null" leaves the rows alone and succeeds.
Status RequestJournal::recordCoreOutcome(const coreRuntime& rt, const corehost::Receipt* receipt,
                                         const Error* call_error) {
    std::string audit;
    if (receipt) audit = receipt->audit;
    else if (call_error)
        if (const corehost::CallError* e = corehost::AsCallError(*call_error)) audit = e->Audit;
    if (unicode::TrimSpace(audit).empty() || unicode::TrimSpace(audit) == "null") return ok();
    auto entries = json::Parse(audit, {.allow_duplicates = true});
    if (!entries) return fail_wrap("decode audit", entries.error());
    if (!entries->is_array()) return fail("decode audit: " + json::InvalidTypeText(*entries, "a sequence"));

    store::Journal& journal = store_->journal;
    // The entries up to the first that cannot be merged are written, in one commit: the reply
    // waits for it.
    std::vector<store::AIRequest> rows;
    auto merged = [&]() -> Status {
        for (const Json& raw : *entries) {
            auto entry = ReadAuditEntry(raw);
            KYV_TRY(entry);
            auto row = journal.GetAIRequest(rt.scope.principal, entry->reference);
            KYV_TRY(row);
            // A runtime has up to two sessions, and a row of either belongs to it; the principal
            // alone would also match rows of other sessions.
            bool own_session = (rt.chatSession && row->SessionID == rt.chatSession->ID()) ||
                               (rt.suggestSession && row->SessionID == rt.suggestSession->ID());
            if (!own_session || row->Kind != entry->kind) return fail(corehost::ErrDispatchDenied());
            row->State = entry->state;
            row->Audit = entry->text;
            // An entry without usage leaves the recorded usage standing.
            if (!entry->usage.empty()) row->Usage = entry->usage;
            rows.push_back(std::move(*row));
        }
        return ok();
    }();
    // Runs even when the merge stopped early, with the rows gathered so far. If this write fails,
    // its error is returned in place of the merge's.
    KYV_TRY(journal.FinishAIs(rows));
    return merged;
}

// The checks run from the outside in: environment, then tool rows, then own-key rows, which return
// unchanged because the hosted service knows nothing of them. Only a hosted row leads to a
// request.
Result<store::AIRequest> RequestJournal::queryAIRequest(store::AIRequest row) {
    if (row.Environment != environment_) return fail(corehost::ErrDispatchDenied());
    if (row.Kind == "tool") return reconcileTool_ ? reconcileTool_(std::move(row)) : Result<store::AIRequest>(row);
    if (row.Authorization == corehost::kKindByok) return row;
    auto account = splitOrigin(hosted_.baseURL());
    // A server request id means something only to the service that received the request, so a row
    // from another origin is not asked about here.
    if (!account || row.Origin != account->origin || row.ServerRequestID.empty())
        return fail(corehost::ErrDispatchDenied());

    auto data = hosted_.requestStatus(Context::WithTimeout(Context::Background(), 20s), row.ServerRequestID);
    KYV_TRY(data);
    auto status = ReadStatus(*data);
    if (!status) return fail(std::string(kHostedMalformed));
    // Checked before the row is touched, so an answer about another request or product, or one
    // with a blank state, changes nothing in the store.
    if (status->id != row.ServerRequestID || status->product_key != kProductTodo ||
        unicode::TrimSpace(status->state).empty())
        return fail(std::string(kStatusMismatch));

    store::Journal& journal = store_->journal;
    row.State = status->state;
    row.Result = json::Write(status->ToJson());
    if (!status->usage.is_null()) row.Usage = json::Write(status->usage);
    KYV_TRY(journal.FinishAI(row));
    // Read back so that the caller gets the row as stored.
    return journal.GetAIRequest(row.Principal, row.Reference);
}

Result<store::AIRequest> RequestJournal::QueryAIRequest(std::string_view reference) {
    KYV_TRY(svc_.ready());
    std::shared_lock gate(*gate_);
    // Taken once, so that the row and the chat submission are looked up for the same account even
    // if it changes during the request.
    const std::string who = principal();
    store::Store& st = *store_;
    auto row = st.journal.GetAIRequest(who, reference);
    KYV_TRY(row);
    auto updated = queryAIRequest(std::move(*row));
    KYV_TRY(updated);
    auto submission = st.chat.GetChatSubmission(who, environment_, updated->RequestID);
    if (submission) {
        // Only an unsettled submission is reconciled, after the row is up to date, since it is
        // settled from the rows. Requests without a submission are normal, hence the tolerated
        // "not found" below.
        if (submission->State == "pending_unknown" && reconcileChatFacts_) KYV_TRY(reconcileChatFacts_(*submission));
    } else if (!db::IsNotFound(submission.error())) {
        return fail(submission.error());
    }
    return updated;
}

// A conversation id of 0 lists the rows of all conversations.
Result<std::vector<store::AIRequest>> RequestJournal::GetAIRequests(uint64_t conversation_id) {
    KYV_TRY(svc_.ready());
    return store_->journal.AIRequests(principal(), conversation_id);
}

// The methods refer to j, which must outlive them.
std::vector<platform::desktop::BoundMethod> JournalMethods(RequestJournal& j) {
    using platform::desktop::Method;
    return {Method("QueryAIRequest", j, &RequestJournal::QueryAIRequest),
            Method("GetAIRequests", [&j](const ConversationID& id) { return j.GetAIRequests(id.value); })};
}

}  // namespace kyv::todo::pro::ai
