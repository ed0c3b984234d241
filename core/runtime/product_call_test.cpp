// The product call: its checks in order, and the answer built from the runner's outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <memory>

#include "core/app-server/session_open.h"
#include "core/runtime/product_call.h"

namespace kyv::core::runtime {
namespace {

// A session table with the callback and host records it works with, new for each test. callbacks
// has to be declared first, because members are initialized in declaration order and the other two
// read it.
struct Table {
    std::shared_ptr<app_server::CallbackRecords> callbacks = std::make_shared<app_server::CallbackRecords>();
    std::shared_ptr<app_server::HostRequests> host = std::make_shared<app_server::HostRequests>(
        app_server::HostRequests{std::make_shared<app_server::HostRpc>(), callbacks});
    app_server::SessionTable sessions{callbacks};

    // Builds a session for a fixed scope, inserts it and returns the id that the table gave it. A
    // call finds the session only with the same scope, so one sent with epoch 6 misses a session
    // opened at 5.
    std::string Open(bool with_tools, uint64_t epoch = 5) {
        app_server::SessionOpenParams p;
        p.scope = {"todo", "production", "p1", "todo-list", epoch};
        p.origin = "https://api.example.com";
        p.provider = {model::WireProtocol::OpenAIChat, "m", model::ResponseMode::Json};
        if (with_tools) p.tools = {{"list_todos", "", Json::object()}};
        auto s = app_server::BuildSession(p, app_server::PackProfile::kTodo,
                                          {host, host, std::make_shared<std::atomic<bool>>(false)}, sessions);
        EXPECT_TRUE(s);
        auto id = sessions.insert(*s);
        EXPECT_TRUE(id);
        return *id;
    }
};

// The JSON form of the scope used in Open; the two are kept equal by hand, and a difference would
// make the lookups fail.
Json Scope(uint64_t epoch = 5) {
    return Json{{"product", "todo"}, {"environment", "production"}, {"principal", "p1"}, {"resource", "todo-list"},
                {"epoch", epoch}};
}

// Params that pass every check, with the optional images and overlay left out. The budget numbers
// are signed ints here, so they take the signed branch of ReadU64.
Json Params(const std::string& id) {
    return Json{{"session_id", id},
                {"scope", Scope()},
                {"source", "task"},
                {"content", "c"},
                {"budget", {{"context_tokens", 8192}, {"reserved_output_tokens", 1024}, {"max_output_tokens", 512},
                            {"l2_tokens", 4096}}}};
}

// The fixed id 9 and trace "t-9" let the tests see that both come back in the response.
app_server::Request Call(std::string method, std::optional<Json> params) {
    return app_server::Request{int64_t{9}, std::move(method), std::move(params), std::string("t-9")};
}

// A runner that reaches no host: it records one model entry, completes it at index 0 and puts the
// number of the kind into the text, which shows what the method was mapped to. The prompt count is
// left unset and the completion count is 4.
RunnerResult Answer(app_server::ProductSession&, const CallInput& in, CallKind kind) {
    in.audit->Record(kAuditModel, "pmr-1");
    in.audit->Update(0, kStateCompleted, AuditUsage{3, 4, 7});
    return RunnerOutput{"kind " + std::to_string(static_cast<int>(kind)), 0, {}, std::nullopt, 4};
}

// Cases start from accepted params and change what one check looks at, so the expected reason
// tells which check answered. Both grants are given throughout the table; the missing text grant
// is tried after the loop.
TEST(ProductCall, ChecksInOrder) {
    Table t;
    std::string plain = t.Open(false);
    std::string tools = t.Open(true);
    // Returns an edited copy, so no case affects another.
    auto with = [&](const std::string& id, auto edit) {
        Json p = Params(id);
        edit(p);
        return std::optional<Json>(p);
    };
    // The arguments are context, reserve, largest output and l2. For example, budget(8192, 1024,
    // 1025, 1) is refused because the output exceeds the reserve by one.
    auto budget = [&](uint64_t context, uint64_t reserved, uint64_t max_output, uint64_t l2) {
        return with(plain, [=](Json& p) {
            p["budget"] = {{"context_tokens", context}, {"reserved_output_tokens", reserved},
                           {"max_output_tokens", max_output}, {"l2_tokens", l2}};
        });
    };
    struct Case {
        std::string method;
        std::optional<Json> params;
        std::string reason;  // empty: the runner ran
    };
    // Several rows sit on a limit: a context of 1048576 with a reserve of 1048575 runs, and
    // 1048577 is refused. The two padded ids fix the order of the last session checks: the known
    // one reaches the comparison with the id as given, the unknown one stops at the lookup.
    const std::vector<Case> cases = {
        {"text/complete", std::nullopt, "session id must not be empty"},
        {"text/complete", Json::array(), "session id must not be empty"},
        {"text/complete", with(plain, [](Json& p) { p["session_id"] = "   "; }), "session id must not be empty"},
        {"text/complete", with(plain, [](Json& p) { p["session_id"] = 5; }), "session id must not be empty"},
        {"text/complete", with(plain, [](Json& p) { p["temperature"] = 1; }), "malformed product call params"},
        {"text/complete", with(plain, [](Json& p) { p["images"] = nullptr; }), "malformed product call params"},
        {"text/complete", with(plain, [](Json& p) { p.erase("content"); }), "malformed product call params"},
        {"text/complete", with(plain, [](Json& p) { p["scope"]["epoch"] = -1; }), "malformed product call params"},
        {"text/complete", with(plain, [](Json& p) { p["scope"]["epoch"] = 5.0; }), "malformed product call params"},
        {"text/complete", with(plain, [](Json& p) { p["scope"]["x"] = ""; }), "malformed product call params"},
        {"text/complete", with(plain, [](Json& p) { p["budget"]["max_output_tokens"] = 4294967296; }),
         "malformed product call params"},
        {"text/complete", with(plain, [](Json& p) { p["images"] = Json::array({{{"mime", "image/png"}}}); }),
         "malformed product call params"},
        {"text/complete", with(plain, [](Json& p) { p["source"] = "Task"; }),
         "context source must be task, retrieval or mail_data"},
        {"text/complete", budget(1048576, 1048575, 1048575, 1), ""},
        {"text/complete", budget(1048577, 1024, 512, 1), "product call budget is invalid"},
        {"text/complete", budget(8192, 8192, 512, 1), "product call budget is invalid"},
        {"text/complete", budget(8192, 1024, 0, 1), "product call budget is invalid"},
        {"text/complete", budget(8192, 1024, 1025, 1), "product call budget is invalid"},
        {"text/complete", budget(8192, 1024, 512, 0), "product call budget is invalid"},
        {"text/complete", with(plain, [](Json& p) { p["scope"]["epoch"] = 6; }), "unknown or closed product session"},
        {"text/complete", with("nope", [](Json&) {}), "unknown or closed product session"},
        {"tool/session", with(plain, [](Json&) {}), "domain tool capability not granted for this operation"},
        {"tool/session", with(tools, [](Json&) {}), ""},
        {"text/complete", with(plain, [&](Json& p) { p["session_id"] = " " + plain + "\n"; }),
         "product call params disagree on session id"},
        {"text/complete", with("x", [&](Json& p) { p["session_id"] = " nope"; }), "unknown or closed product session"},
        {"text/complete", with(plain, [](Json& p) { p["overlay"] = nullptr; }), ""},
        {"structured/complete", with(plain, [](Json&) {}), ""},
        {"embedding/generate", with(plain, [](Json&) {}), "not a product contract method: embedding/generate"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.method + " " + (tc.params ? tc.params->dump() : "<none>"));
        auto r = RunProductCall(Call(tc.method, tc.params), kGrantText | kGrantDomainTools, t.sessions, Answer);
        EXPECT_EQ(r.trace, "t-9");
        if (tc.reason.empty()) {
            // The streamed text is evaluated only when the assertion fails, which is when the
            // response holds an error to print.
            ASSERT_TRUE(r.result) << r.error->data->dump();
            continue;
        }
        ASSERT_TRUE(r.error);
        // Comparing the whole text also catches an extra member or a non-empty audit. The reason
        // is pasted in without escaping, so one that holds a quote or backslash would need it
        // added here.
        EXPECT_EQ(app_server::WriteValue(*r.error->data),
                  R"({"audit":[],"reason":")" + tc.reason + R"(","state":"rejected"})");
    }
    // The domain tools grant does not stand in for the text grant. The session exists, so the call
    // gets past the lookup to the grant check.
    auto no_text = RunProductCall(Call("text/complete", Params(plain)), kGrantDomainTools, t.sessions, Answer);
    EXPECT_EQ((*no_text.error->data)["reason"], "text capability not granted for this operation");
}

TEST(ProductCall, AnswersCarryTheAuditAndTheTrace) {
    Table t;
    std::string id = t.Open(true);
    // The grants value 3 is kGrantText | kGrantDomainTools, that is 1 + 2.
    auto ok = RunProductCall(Call("structured/complete", Params(id)), 3, t.sessions, Answer);
    // "kind 1" is kStructured. prompt_tokens is absent from the result because Answer left it
    // unset, although the usage inside the audit has 3.
    EXPECT_EQ(app_server::WriteResponse(ok),
              R"({"id":9,"result":{"audit":[{"kind":"model","reference":"pmr-1","state":"completed",)"
              R"("usage":{"completion_tokens":4,"prompt_tokens":3,"total_tokens":7}}],"completion_tokens":4,)"
              R"("text":"kind 1","tool_rounds":0,"tools":[]},"trace":"t-9"})");
    // Records an entry and fails without updating it, so the entry keeps the state it was recorded
    // with, "pending_unknown".
    auto unconfirmed = [](app_server::ProductSession&, const CallInput& in, CallKind) -> RunnerResult {
        in.audit->Record(kAuditModel, "pmr-2");
        return std::unexpected(ProductError::Unconfirmed("pmr-2"));
    };
    auto request = Call("tool/session", Params(id));
    // With no trace on the request, the written response leaves the member out instead of writing
    // null.
    request.trace.reset();
    // The audit is taken after the runner has failed, so the unfinished entry is in the error, and
    // request_ref appears because of the error's kind.
    EXPECT_EQ(app_server::WriteResponse(RunProductCall(request, 3, t.sessions, unconfirmed)),
              R"({"id":9,"error":{"code":-32602,"message":"invalid params","data":{"audit":[{"kind":"model",)"
              R"("reference":"pmr-2","state":"pending_unknown"}],"reason":"managed completion unconfirmed",)"
              R"("request_ref":"pmr-2","state":"pending_unknown"}}})");
}

}  // namespace
}  // namespace kyv::core::runtime
