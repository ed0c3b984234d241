// The request journal: the facts of provider requests, the audits of calls merged into the rows,
// and rows brought up to date through the page's calls.
#include "todo/pro/ai/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "todo/pro/ai/testing/rig.h"

namespace kyv::todo::pro::ai {
namespace {

using kyv::testing::FakeHosted;
using testing::Rig;

// Spelled out rather than taken from the code, so that a changed message fails the tests.
const std::string kDenied = "corehost: tool dispatch denied by host ownership check";
const std::string kPending = "corehost: outcome pending unknown";

class JournalTest : public pro::testing::ServiceTest {};

// A runtime as the journal sees it: its scope, sessions and call meta, without a core.
std::shared_ptr<coreRuntime> Handmade(const std::string& environment, const std::string& session = "s-1") {
    // The session has no core behind it, because the journal only compares its id. Chat and
    // suggestions share the one session, so either comparison in the merge accepts its rows.
    auto rt = std::make_shared<coreRuntime>();
    rt->scope = {"todo", environment, "ann@example.com", "todo-list", 7};
    auto s = std::make_shared<corehost::SessionState>();
    s->ID = session;
    s->scope = rt->scope;
    rt->chatSession = corehost::Session(nullptr, s);
    rt->suggestSession = rt->chatSession;
    rt->meta = {12, "req-1"};
    return rt;
}

// Session, origin and request hash are fixed, so facts with the same reference describe the same
// request unless a test changes them. The default status 0 stands for a send without an answer
// yet.
corehost::ModelFact Fact(const coreRuntime& rt, const std::string& ref, const std::string& state, int64_t attempt,
                         int status = 0) {
    corehost::ModelFact f;
    f.Reference = ref;
    f.SessionID = "s-1";
    f.scope = rt.scope;
    f.Origin = "https://api.example.com";
    f.Authorization = "byok";
    f.RequestHash = "hash-1";
    f.Attempt = attempt;
    f.State = state;
    f.HTTPStatus = status;
    return f;
}

// Walks one reference through its life in order; each step relies on the row the previous one left
// behind.
TEST_F(JournalTest, EachReferenceIsSentOnceButForARefreshedToken) {
    Rig r(store_);
    const auto handle = Handmade(r.environment);
    const coreRuntime& rt = *handle;
    struct Step {
        corehost::ModelFact fact;
        std::string error;  // "" : recorded
        std::string state;  // the row's state afterwards
        int64_t attempt;
    };
    // The fact is taken by value, so each change affects its own step only.
    auto with = [&](corehost::ModelFact f, auto change) {
        change(f);
        return f;
    };
    // Attempt 1 is recorded, and its repeat refused while the outcome is open. After the 401
    // attempt 3 is refused for skipping a number, and attempt 2 with another hash for being a
    // different request; plain attempt 2 passes. Then another session, hash or epoch cannot end
    // the send, while the matching fact can. The last step reports the end of a send that never
    // began.
    const std::vector<Step> steps = {
        {Fact(rt, "ref-a", "dispatched", 1), "", "dispatched", 1},
        {Fact(rt, "ref-a", "dispatched", 1), kPending, "dispatched", 1},
        {Fact(rt, "ref-a", "response_received", 1, 401), "", "response_received", 1},
        {Fact(rt, "ref-a", "dispatched", 3), kPending, "response_received", 1},
        {with(Fact(rt, "ref-a", "dispatched", 2), [](auto& f) { f.RequestHash = "hash-2"; }),
         "AI reference belongs to different immutable intent", "response_received", 1},
        {Fact(rt, "ref-a", "dispatched", 2), "", "dispatched", 2},
        {Fact(rt, "ref-a", "dispatched", 3), kPending, "dispatched", 2},
        {with(Fact(rt, "ref-a", "response_received", 2, 200), [](auto& f) { f.SessionID = "s-2"; }), kDenied, "dispatched", 2},
        {with(Fact(rt, "ref-a", "response_received", 2, 200), [](auto& f) { f.RequestHash = "hash-9"; }), kDenied, "dispatched", 2},
        {with(Fact(rt, "ref-a", "response_received", 2, 200), [](auto& f) { f.scope.epoch = 8; }), kDenied, "dispatched", 2},
        {Fact(rt, "ref-a", "response_received", 2, 200), "", "response_received", 2},
        {Fact(rt, "ref-z", "pending_unknown", 1), "record not found", "response_received", 2},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        Status st = r.journal.observeModel(rt, s.fact);
        if (s.error.empty()) {
            EXPECT_TRUE(st) << "step " << i << ": " << st.error().message;
        } else {
            ASSERT_FALSE(st) << "step " << i;
            EXPECT_EQ(st.error().message, s.error) << "step " << i;
        }
        // Read after refused steps as well, always for ref-a, to show that a refusal leaves state
        // and attempt as they were.
        auto row = store_->journal.GetAIRequest("ann@example.com", "ref-a");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->State, s.state) << "step " << i;
        EXPECT_EQ(row->Attempt, s.attempt) << "step " << i;
    }
    auto row = *store_->journal.GetAIRequest("ann@example.com", "ref-a");
    EXPECT_EQ(row.HTTPStatus, 200);
    // Conversation and request id come from the runtime's meta, not from the fact, and survive the
    // re-send.
    EXPECT_EQ(row.ConversationID, 12u);
    EXPECT_EQ(row.RequestID, "req-1");
    EXPECT_EQ(row.Epoch, 7u);
    EXPECT_EQ(row.Kind, "model");
}

TEST_F(JournalTest, AResendAfterAnExpiredTokenEndToEnd) {
    Rig r(store_);
    r.SignIn();
    // Only the first completion is answered with 401; the second reaches the fake's normal reply.
    r.acct.svc.ReplyOnce("POST", FakeHosted::kCompletions, 401, R"({"error":{"code":"AUTH_INVALID_TOKEN"}})");
    r.acct.svc.Reply("POST", "/api/v1/auth/refresh", 200,
                     R"({"data":{"access_token":"at-2","access_token_expires_in":900,"refresh_token":"rt-2"}})");
    auto got = r.oneshot.actionText("Say pong");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->text, "pong");
    auto calls = r.hosted_svc.Completions();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Header("Authorization"), "Bearer at-1");
    EXPECT_EQ(calls[1].Header("Authorization"), "Bearer at-2");
    // The same key on both sends marks them as one request, while the token has changed from at-1
    // to at-2.
    EXPECT_EQ(calls[0].Header("Idempotency-Key"), calls[1].Header("Idempotency-Key"));
    auto rows = r.Rows("ann@example.com");
    // The re-send reuses the row, so there is one row at attempt 2 rather than two rows.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Attempt, 2);
    EXPECT_EQ(rows[0].HTTPStatus, 200);
    // "completed" comes from the audit merged at the end of the call.
    EXPECT_EQ(rows[0].State, "completed");
    EXPECT_EQ(rows[0].ServerRequestID, calls[0].Header("Idempotency-Key"));
    EXPECT_NE(rows[0].Audit.find(R"("reference":")" + rows[0].Reference + "\""), std::string::npos) << rows[0].Audit;
}

TEST_F(JournalTest, AuditsMergeIntoTheCallsOwnRows) {
    Rig r(store_);
    const auto own = Handmade(r.environment);
    const coreRuntime& rt = *own;
    for (const char* ref : {"ref-a", "ref-b"}) ASSERT_TRUE(r.journal.observeModel(rt, Fact(rt, ref, "dispatched", 1)));
    // Same principal but another session: the lookup finds ref-c, and only the session comparison
    // can refuse it.
    const auto other = Handmade(r.environment, "s-9");
    auto foreign = Fact(*other, "ref-c", "dispatched", 1);
    // The fact has to name the session of its own runtime, since Fact always fills in s-1.
    foreign.SessionID = "s-9";
    ASSERT_TRUE(r.journal.observeModel(*other, foreign));

    auto merge = [&](const std::string& audit) {
        corehost::Receipt receipt;
        receipt.audit = audit;
        return r.journal.recordCoreOutcome(rt, &receipt, nullptr);
    };
    auto state = [&](const char* ref) { return store_->journal.GetAIRequest("ann@example.com", ref)->State; };
    EXPECT_TRUE(merge(""));
    EXPECT_TRUE(merge("null"));
    EXPECT_EQ(state("ref-a"), "dispatched");
    EXPECT_TRUE(merge("{").error().message.starts_with("decode audit: ")) << merge("{").error().message;
    // An entry must match a row that was recorded before its send; the audit cannot create one.
    EXPECT_EQ(merge(R"([{"kind":"model","reference":"ref-x","state":"completed"}])").error().message, "record not found");
    // The row exists and the session is right, but it was recorded as "model", so the kind alone
    // causes the refusal.
    EXPECT_EQ(merge(R"([{"kind":"tool","reference":"ref-a","state":"completed"}])").error().message, kDenied);
    // Another session's row stops the merge there.
    EXPECT_EQ(merge(R"([{"kind":"model","reference":"ref-a","state":"completed","usage":{"prompt_tokens":3}},)"
                    R"({"kind":"model","reference":"ref-c","state":"completed"},)"
                    R"({"kind":"model","reference":"ref-b","state":"completed"}])")
                  .error()
                  .message,
              kDenied);
    auto a = *store_->journal.GetAIRequest("ann@example.com", "ref-a");
    EXPECT_EQ(a.State, "completed");
    EXPECT_EQ(a.Usage, R"({"prompt_tokens":3})");
    // The row keeps its own entry, not the whole array.
    EXPECT_EQ(a.Audit, R"({"kind":"model","reference":"ref-a","state":"completed","usage":{"prompt_tokens":3}})");
    EXPECT_EQ(state("ref-b"), "dispatched");
    EXPECT_EQ(state("ref-c"), "dispatched");

    // A failed call carries its audit in the error.
    corehost::CallError e;
    e.State = "rejected";
    e.Reason = "provider refused";
    // A null usage must leave the column empty rather than store the text "null".
    e.Audit = R"([{"kind":"model","reference":"ref-b","state":"rejected","usage":null}])";
    // Goes through the general Error type, from which the journal has to recover the call error
    // and its audit.
    Error err = e.ToError();
    ASSERT_TRUE(r.journal.recordCoreOutcome(rt, nullptr, &err));
    auto b = *store_->journal.GetAIRequest("ann@example.com", "ref-b");
    EXPECT_EQ(b.State, "rejected");
    EXPECT_EQ(b.Usage, "");
}

TEST_F(JournalTest, RowsThroughThePage) {
    Rig r(store_);
    r.SignIn();
    ASSERT_TRUE(r.oneshot.actionText("hosted"));
    const store::AIRequest hosted = r.Rows("ann@example.com")[0];
    // The rest of the test depends on this being a hosted row; an own-key row would be returned
    // without asking the service.
    ASSERT_EQ(hosted.Authorization, "managed");
    const std::string id = hosted.ServerRequestID;
    auto query = [&](const std::string& ref) { return r.Call("QueryAIRequest", Json::array({ref})); };

    // The service's answer must be about this request.
    for (const Json& status : {Json{{"id", "someone-else"}, {"product_key", "todo"}, {"state", "settled"}},
                               Json{{"id", id}, {"product_key", "other"}, {"state", "settled"}},
                               Json{{"id", id}, {"product_key", "todo"}, {"state", " "}}}) {
        r.hosted_svc.SetStatus(id, status);
        EXPECT_EQ(query(hosted.Reference).error().message, "request status identity mismatch");
    }
    // A state of the wrong type already fails the reading, so the answer counts as malformed
    // before its identity is compared.
    r.hosted_svc.SetStatus(id, Json{{"id", id}, {"product_key", "todo"}, {"state", 5}});
    EXPECT_EQ(query(hosted.Reference).error().message, "KYV 托管服务响应异常，请稍后刷新积分与模型");
    // None of the refused answers above has changed the stored row.
    EXPECT_EQ(store_->journal.GetAIRequest("ann@example.com", hosted.Reference)->State, "completed");
    // The null error and the unknown member "extra" must both be missing from the stored result
    // below.
    r.hosted_svc.SetStatus(id, Json{{"id", id},
                                    {"product_key", "todo"},
                                    {"state", "settled"},
                                    {"usage", {{"credits", 12}}},
                                    {"actual_micro", 1200},
                                    {"execution_state", "executed"},
                                    {"error", nullptr},
                                    {"extra", true}});
    auto settled = query(hosted.Reference);
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_EQ((*settled)["state"], "settled");
    EXPECT_EQ((*settled)["result"],
              R"({"id":")" + id +
                  R"(","product_key":"todo","state":"settled","usage":{"credits":12},"actual_micro":1200,"execution_state":"executed"})");
    EXPECT_EQ((*settled)["usage"], R"({"credits":12})");
    EXPECT_EQ(r.acct.svc.Requests().back().target, "/api/v1/products/managed/requests/" + id + "?product_key=todo");
    // The page gets the row without the account and the address it was sent to.
    EXPECT_FALSE(settled->contains("principal"));
    EXPECT_FALSE(settled->contains("origin"));

    // Rows the service cannot speak for.
    const std::vector<std::pair<std::string, std::string>> foreign = {
        {"https://old-account.example.com", r.environment}, {r.acct.svc.url(), "production"}};
    for (const auto& [origin, environment] : foreign) {
        store::AIRequest row = hosted;
        // A reference of its own makes BeginAI create a new row instead of running into the hosted
        // one.
        row.Reference = "ref-" + environment + "-" + origin;
        row.Origin = origin;
        row.Environment = environment;
        ASSERT_TRUE(store_->journal.BeginAI(row));
        EXPECT_EQ(query(row.Reference).error().message, kDenied) << origin << " " << environment;
    }
    EXPECT_EQ(query("ref-nothing").error().message, "record not found");

    // An own key's row is not asked about.
    r.SaveOwnKey();
    ASSERT_TRUE(r.oneshot.actionText("own key"));
    const store::AIRequest own = r.Rows("ann@example.com")[0];
    ASSERT_EQ(own.Authorization, "byok");
    // Comparing the listener's count before and after shows that the query was answered from the
    // store alone.
    const std::size_t asked = r.acct.svc.Count();
    auto same = query(own.Reference);
    ASSERT_TRUE(same);
    EXPECT_EQ(json::Write(*same), json::Write(own.ToJson()));
    EXPECT_EQ(r.acct.svc.Count(), asked);

    // Listing: newest first; signed out, the rows of the connection test.
    auto all = r.Call("GetAIRequests", Json::array({0}));
    ASSERT_TRUE(all);
    // The hosted row, the two foreign ones and the own-key row: the list is not narrowed to the
    // current environment.
    EXPECT_EQ(all->size(), 4u);
    EXPECT_EQ((*all)[0]["reference"], own.Reference);
    EXPECT_EQ(r.Call("GetAIRequests", Json::array({12}))->size(), 0u);
    // The id is unsigned, so -1 is turned away while the arguments are read, before the journal is
    // called.
    EXPECT_EQ(r.Call("GetAIRequests", Json::array({-1})).error().message, "argument 0: expected a conversation id");
    ASSERT_TRUE(r.acct.bridge->Logout());
    // Signing out changes the principal, so the account's four rows drop out of the list though
    // they remain stored.
    EXPECT_EQ(r.Call("GetAIRequests", Json::array({0}))->size(), 0u);
    // A connection test made while signed out records its request under the local principal, which
    // is the single row listed next.
    ASSERT_TRUE(r.connection.TestConnection({"custom", "openai_chat", "", r.provider.url() + "/v1", "m"}, "sk-test-key"));
    EXPECT_EQ(r.Call("GetAIRequests", Json::array({0}))->size(), 1u);
}

}  // namespace
}  // namespace kyv::todo::pro::ai
