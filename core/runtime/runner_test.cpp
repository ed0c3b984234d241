// The runner against a scripted transport and dispatcher, with the real adapters and validator.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>

#include "common/crypto.h"
#include "common/unicode.h"
#include "core/app-server/message.h"
#include "core/app-server/session_open.h"
#include "core/runtime/runner.h"
#include "core/testing/provider_answers.h"

namespace kyv::core::runtime {
namespace {

using model::ModelToolCall;
using model::ModelUsage;
using model::WireProtocol;
using testing::ProviderBody;
using testing::ScriptedTurn;
using K = ProductErrorKind;

// Plays the provider side. Each send is copied into seen and answered by the next function in
// script. An exhausted script gives BridgeFailed, so an unplanned extra send shows up as an
// unconfirmed call instead of a crash.
class ScriptedTransport : public ModelTransport {
public:
    std::vector<TransportRequest> seen;
    std::deque<std::function<TransportOutcome(const TransportRequest&)>> script;
    TransportOutcome Send(const TransportRequest& r, const std::atomic<bool>&) override {
        seen.push_back(r);
        if (script.empty()) return BridgeFailed{};
        // The function is moved out before the pop, so it stays alive while it runs.
        auto next = std::move(script.front());
        script.pop_front();
        return next(r);
    }
};

// Plays the host's tools. Unless a test replaces answer, each dispatch succeeds with {"ok":true},
// and seen keeps the requests in dispatch order.
class ScriptedDispatcher : public DomainToolDispatcher {
public:
    std::vector<ToolDispatchRequest> seen;
    std::function<ToolDispatchOutcome(const ToolDispatchRequest&)> answer = [](const ToolDispatchRequest&) {
        return ToolDispatchOutcome(ToolSucceeded{Json{{"ok", true}}});
    };
    ToolDispatchOutcome Dispatch(const ToolDispatchRequest& r, const std::atomic<bool>&) override {
        seen.push_back(r);
        return answer(r);
    }
};

// Strict enough to refuse bad arguments: a title that is missing or not a string fails, and so
// does an extra property.
const Json kAddSchema = Json::parse(R"({"type":"object","properties":{"title":{"type":"string"}},
                                        "required":["title"],"additionalProperties":false})");

// Bundles a real session with scripted ports. Tests script the replies, adjust the input or
// session, call Run and then inspect seen and the audit log. Scripted replies hold a pointer to
// the harness, so it must stay in place until they have run.
struct Harness {
    std::shared_ptr<app_server::ProductSession> session;
    ScriptedTransport transport;
    ScriptedDispatcher dispatcher;
    TokenEstimator estimator;
    std::shared_ptr<AuditLog> audit = std::make_shared<AuditLog>();
    CallInput input;

    // The limits are given in the order tool rounds, auth refreshes, host timeout in milliseconds.
    explicit Harness(WireProtocol protocol = WireProtocol::OpenAIChat,
                     model::ResponseMode mode = model::ResponseMode::Json, app_server::Limits limits = {}) {
        app_server::SessionOpenParams p;
        p.scope = {"todo", "production", "principal-1", "todo-list", 5};
        p.origin = "https://api.example.com";
        p.provider = {protocol, "model-1", mode};
        p.authorization = AuthorizationMode::kByok;
        p.tools = {{"add_todo", "Adds a task", kAddSchema}, {"list_todos", "Lists tasks", Json::object()}};
        p.limits = limits;
        auto callbacks = std::make_shared<app_server::CallbackRecords>();
        app_server::SessionTable table(callbacks);
        auto host = std::make_shared<app_server::HostRequests>(
            app_server::HostRequests{std::make_shared<app_server::HostRpc>(), callbacks});
        // Building the session through the production path supplies the tool validators and the
        // pack that the runner reads. The host bridges passed here are not used by the runs,
        // because Run supplies the scripted ports.
        auto s = app_server::BuildSession(p, app_server::PackProfile::kTodo,
                                          {host, host, std::make_shared<std::atomic<bool>>(false)}, table);
        EXPECT_TRUE(s) << s.error().message;
        session = *s;
        input.content = "Plan my day";
        input.source = SourceKind::kTask;
        // Leaves 100,000 - 4,096 = 95,904 tokens for the prompt, allows 1,024 output tokens per
        // turn and 50,000 for the context.
        input.budget = {100000, 4096, 1024, 50000};
        input.audit = audit;
    }

    // Answers the next send with the provider's body for this turn.
    void Reply(ScriptedTurn turn, uint16_t status = 200) {
        // The body is written when the send happens, in the session's own protocol and mode, so
        // one scripted turn works for each wire format. The status may be an error code while the
        // body stays well formed.
        transport.script.push_back([this, turn, status](const TransportRequest&) {
            return TransportOutcome(TransportCompleted{
                {status, session->response_mode, ProviderBody(session->protocol, session->response_mode, turn)}});
        });
    }
    // For outcomes that a provider body cannot express, such as a host refusal or a bridge
    // failure.
    void Reply(TransportOutcome outcome) {
        transport.script.push_back([outcome](const TransportRequest&) { return outcome; });
    }
    RunnerResult Run(CallKind kind = CallKind::kText) {
        RunnerPorts ports{transport, dispatcher, estimator};
        // Tool calls take the public tool entry, so its check for an empty tool list is part of
        // the path under test.
        if (kind == CallKind::kTool) return RunToolSession(*session, input, ports);
        return RunProductExecution(*session, input, kind, ports);
    }
    // Gives the audit entries in recorded order as "kind:state", which lets a test compare the
    // whole history at once.
    std::vector<std::string> States() const {
        std::vector<std::string> out;
        for (const auto& e : audit->Snapshot()) out.push_back(std::string(e.kind) + ":" + std::string(e.state));
        return out;
    }
};

// The default arguments satisfy kAddSchema, so a test that changes one part fails for that part
// alone. No usage is reported.
ScriptedTurn Call(std::string id, std::string name = "add_todo", std::string args = R"({"title":"a"})") {
    return ScriptedTurn{"", {ModelToolCall{std::move(id), std::move(name), std::move(args)}}, std::nullopt};
}

// Runs the same call through all six pairs of protocol and response mode, so a difference in path,
// headers or body fields shows up under its own trace.
TEST(Runner, TextCallInEachWireFormatAndMode) {
    for (auto protocol : {WireProtocol::OpenAIChat, WireProtocol::OpenAIResponses, WireProtocol::AnthropicMessages}) {
        for (auto mode : {model::ResponseMode::Json, model::ResponseMode::Sse}) {
            SCOPED_TRACE(std::string(model::wire_protocol_name(protocol)) + "/" + std::string(model::response_mode_name(mode)));
            Harness h(protocol, mode);
            h.Reply(ScriptedTurn{"Done.", {}, ModelUsage{30, 5, 35}});
            auto out = h.Run();
            ASSERT_TRUE(out) << out.error().Reason();
            EXPECT_EQ(out->text, "Done.");
            // Text calls report 0 rounds although one model round ran.
            EXPECT_EQ(out->tool_rounds, 0u);
            EXPECT_EQ(out->prompt_tokens, 30u);
            EXPECT_EQ(out->completion_tokens, 5u);
            ASSERT_EQ(h.transport.seen.size(), 1u);
            const TransportRequest& r = h.transport.seen[0];
            EXPECT_EQ(r.operation, "single");
            EXPECT_EQ(r.attempt, 1u);
            EXPECT_EQ(r.origin, "https://api.example.com");
            // Four characters of "pmr-" and 64 hex digits of a SHA-256 digest.
            EXPECT_EQ(r.request_key.size(), 68u);
            // The counter is 1 because this is the first request of a fresh session. Recomputing
            // the key from the parsed body also shows that it matches the key taken from the
            // written text.
            EXPECT_EQ(r.request_key, RequestKey(h.session->session_id, 1, "single", r.body));
            const bool sse = mode == model::ResponseMode::Sse;
            EXPECT_EQ(r.body["stream"], sse);
            const char* limit = protocol == WireProtocol::OpenAIResponses ? "max_output_tokens" : "max_tokens";
            EXPECT_EQ(r.body[limit], 1024);
            // The usage option belongs to chat streams alone, so it must be absent in the other
            // five combinations.
            EXPECT_EQ(r.body.contains("stream_options"), protocol == WireProtocol::OpenAIChat && sse);
            std::string path = protocol == WireProtocol::OpenAIChat       ? "/chat/completions"
                               : protocol == WireProtocol::OpenAIResponses ? "/responses"
                                                                           : "/messages";
            EXPECT_EQ(r.path, path);
            // The Anthropic format adds its version header to the content type.
            EXPECT_EQ(r.headers.size(), protocol == WireProtocol::AnthropicMessages ? 2u : 1u);
            EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
            // The conversation: contract rules, system prompt, then the context message.
            std::string body = app_server::WriteValue(r.body);
            EXPECT_NE(body.find("Follow the host's fixed product identity"), std::string::npos);
            EXPECT_NE(body.find("You are the built-in assistant of KYV Zido"), std::string::npos);
            // The quotes are escaped because the context is itself JSON, carried inside a JSON
            // string of the body.
            EXPECT_NE(body.find(R"({\"source\":\"task\",\"content\":\"Plan my day\"})"), std::string::npos);
            EXPECT_EQ(body.find("add_todo"), std::string::npos);  // no tools on a text call
            EXPECT_EQ(h.States(), std::vector<std::string>{"model:completed"});
            EXPECT_EQ(h.audit->Snapshot()[0].usage, (AuditUsage{30, 5, 35}));
        }
    }
}

// Follows one full loop: the model asks for a tool, the dispatcher runs it, and the second request
// carries the result back.
TEST(Runner, ToolSessionRunsToolsAndFeedsResultsBack) {
    Harness h;
    h.Reply(ScriptedTurn{"  Adding it.  ", {ModelToolCall{"c1", "add_todo", R"({"title":"a"})"}}, ModelUsage{10, 2, 12}});
    h.Reply(ScriptedTurn{"All set.", {}, ModelUsage{20, 3, 23}});
    auto out = h.Run(CallKind::kTool);
    ASSERT_TRUE(out) << out.error().Reason();
    EXPECT_EQ(out->text, "All set.");
    // One round asked for the tool and one gave the answer; both count.
    EXPECT_EQ(out->tool_rounds, 2u);
    // Usage is summed over the rounds: 10 + 20 prompt tokens here and 2 + 3 completion tokens
    // below.
    EXPECT_EQ(out->prompt_tokens, 30u);
    EXPECT_EQ(out->completion_tokens, 5u);
    ASSERT_EQ(out->tools.size(), 1u);
    EXPECT_EQ(out->tools[0].call_id, "c1");
    EXPECT_TRUE(out->tools[0].succeeded);
    EXPECT_EQ(h.States(), (std::vector<std::string>{"model:completed", "tool:succeeded", "model:completed"}));

    ASSERT_EQ(h.dispatcher.seen.size(), 1u);
    const ToolDispatchRequest& d = h.dispatcher.seen[0];
    EXPECT_EQ(d.call_id, "c1");
    EXPECT_EQ(d.tool, "add_todo");
    EXPECT_EQ(d.arguments, Json::parse(R"({"title":"a"})"));
    EXPECT_EQ(d.session_id, h.session->session_id);
    EXPECT_EQ(d.timeout_ms, 300000u);
    EXPECT_TRUE(d.dispatch_id.starts_with("kyv-"));
    // Entry 0 is the first model send, so the tool's entry is at index 1. Its reference must equal
    // the id the host received, or the two records could not be matched.
    EXPECT_EQ(h.audit->Snapshot()[1].reference, d.dispatch_id);

    // The second request replays the folded assistant turn and the tool message.
    ASSERT_EQ(h.transport.seen.size(), 2u);
    EXPECT_EQ(h.transport.seen[1].operation, "tool_session");
    // The counter moves from 1 to 2 and the body has grown, so the keys differ.
    EXPECT_NE(h.transport.seen[0].request_key, h.transport.seen[1].request_key);
    const Json& messages = h.transport.seen[1].body["messages"];
    // Contract rules, system prompt, user context, the assistant's turn and one tool message.
    ASSERT_EQ(messages.size(), 5u);
    // The folded turn has lost the spaces that surrounded the model's text.
    EXPECT_EQ(messages[3]["content"], "Adding it.");
    EXPECT_EQ(messages[3]["tool_calls"][0]["id"], "c1");
    EXPECT_EQ(messages[4]["role"], "tool");
    EXPECT_EQ(messages[4]["tool_call_id"], "c1");
    // Compared as exact text, which also pins the field order and the absence of "error" on
    // success.
    EXPECT_EQ(messages[4]["content"],
              R"({"output":{"ok":true},"request_id":"c1","status":"ok","tool":"add_todo","truncated":false})");
    // The first request of a tool session already names the tools on offer.
    EXPECT_NE(app_server::WriteValue(h.transport.seen[0].body).find("add_todo"), std::string::npos);
}

// The answer needs no tool, yet its round counts as one. Without reported usage the totals stay
// empty and do not become zero.
TEST(Runner, ToolSessionAnsweredAtOnceIsOneRound) {
    Harness h;
    h.Reply(ScriptedTurn{"Nothing to do.", {}, std::nullopt});
    auto out = h.Run(CallKind::kTool);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->tool_rounds, 1u);
    EXPECT_TRUE(out->tools.empty());
    EXPECT_FALSE(out->prompt_tokens || out->completion_tokens);
    EXPECT_EQ(h.States(), std::vector<std::string>{"model:completed"});
}

// Covers a limit of 0, where nothing may be sent, and 8, where the eighth round's tool still runs.
TEST(Runner, RoundLimit) {
    for (uint64_t limit : {0u, 8u}) {
        Harness h(WireProtocol::OpenAIChat, model::ResponseMode::Json, {limit, 1, 300000});
        // One more reply is scripted than the limit allows, so stopping is the runner's doing and
        // not an empty script. The ids differ because a repeated id would be refused first.
        for (uint64_t i = 0; i <= limit; ++i) h.Reply(Call("c" + std::to_string(i)));
        auto out = h.Run(CallKind::kTool);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().Reason(), "tool session round limit reached");
        EXPECT_EQ(h.transport.seen.size(), limit);
        EXPECT_EQ(h.dispatcher.seen.size(), limit);
    }
}

// Three blocks cover a refresh that does not help, one that does, and a session that allows none.
TEST(Runner, AuthRefreshes) {
    const TransportOutcome expired = TransportRefused{{TransportFailure::Kind::kAuthExpired}};
    {
        // One refresh is allowed, so the expired authorization may be met twice: the first leads
        // to a second attempt and the second ends the call.
        Harness h(WireProtocol::OpenAIChat, model::ResponseMode::Json, {8, 1, 300000});
        h.Reply(expired);
        h.Reply(ScriptedTurn{}, 401);  // a 401 status counts the same
        auto out = h.Run();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().Reason(), "auth refresh limit reached");
        ASSERT_EQ(h.transport.seen.size(), 2u);
        EXPECT_EQ(h.transport.seen[0].attempt, 1u);
        EXPECT_EQ(h.transport.seen[1].attempt, 2u);
        // A retry is the same request under a new attempt number, so the key must not change.
        EXPECT_EQ(h.transport.seen[0].request_key, h.transport.seen[1].request_key);
        // Both attempts have an entry of their own, and the check below shows that they share one
        // reference.
        EXPECT_EQ(h.States(), (std::vector<std::string>{"model:rejected", "model:rejected"}));
        auto audit = h.audit->Snapshot();
        EXPECT_EQ(audit[0].reference, audit[1].reference);
    }
    {
        Harness h(WireProtocol::OpenAIChat, model::ResponseMode::Json, {8, 1, 300000});
        h.Reply(expired);
        h.Reply(ScriptedTurn{"ok", {}, std::nullopt});
        EXPECT_TRUE(h.Run());
        EXPECT_EQ(h.States(), (std::vector<std::string>{"model:rejected", "model:completed"}));
    }
    {
        // With no refresh allowed, the first expiry already ends the call, after a single send.
        Harness h(WireProtocol::OpenAIChat, model::ResponseMode::Json, {8, 0, 300000});
        h.Reply(expired);
        auto out = h.Run();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().Reason(), "auth refresh limit reached");
        EXPECT_EQ(h.transport.seen.size(), 1u);
    }
}

// Each case checks three things together: the error's text, the state and reference it carries,
// and the state left in the audit log. Definite refusals have no reference, while unconfirmed
// results name the request key or the reference the host supplied.
TEST(Runner, TransportOutcomes) {
    struct Case {
        std::function<void(Harness&)> reply;
        std::string reason, state, ref;  // ref "key" stands for the request key
        std::string entry;
    };
    using TK = TransportFailure::Kind;
    // Pairs a valid provider body with the given status, so the status alone decides the result.
    auto status = [](uint16_t s) { return [s](Harness& h) { h.Reply(ScriptedTurn{"x", {}, std::nullopt}, s); }; };
    auto outcome = [](TransportOutcome o) { return [o](Harness& h) { h.Reply(o); }; };
    const std::vector<Case> cases = {
        {status(503), "managed completion unconfirmed", "pending_unknown", "key", "pending_unknown"},
        {status(408), "managed completion unconfirmed", "pending_unknown", "key", "pending_unknown"},
        {status(404), "managed transport rejected: InvalidRequest", "rejected", "", "rejected"},
        {status(429), "managed transport rejected: RateLimited { retry_safe: false }", "rejected", "", "rejected"},
        {status(302), "managed transport rejected: OriginViolation", "rejected", "", "rejected"},
        {status(402), "managed transport rejected: InsufficientBalance", "rejected", "", "rejected"},
        {[](Harness& h) { h.Reply(TransportCompleted{{200, model::ResponseMode::Json, "{not json"}}); },
         "managed completion unconfirmed", "pending_unknown", "key", "pending_unknown"},
        {outcome(TransportRefused{{TK::kServerError, true}}), "managed transport rejected: ServerError { retry_safe: true }",
         "rejected", "", "rejected"},
        {outcome(TransportRefused{{TK::kForbidden}}), "managed transport rejected: Forbidden", "rejected", "", "rejected"},
        // A cut-off send may have reached the provider: unconfirmed, and its entry stays unknown.
        {outcome(TransportRefused{{TK::kDisconnected}}), "managed completion unconfirmed", "pending_unknown", "key",
         "pending_unknown"},
        {outcome(TransportPendingUnknown{"host-ref-1"}), "managed completion unconfirmed", "pending_unknown",
         "host-ref-1", "pending_unknown"},
        {outcome(BridgeFailed{}), "managed completion unconfirmed", "pending_unknown", "key", "pending_unknown"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.reason);
        Harness h;
        tc.reply(h);
        auto out = h.Run();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().Reason(), tc.reason);
        EXPECT_EQ(out.error().State(), tc.state);
        // The key is not known until the send has happened, so "key" is resolved here from the
        // recorded request.
        EXPECT_EQ(out.error().request_ref, tc.ref == "key" ? h.transport.seen[0].request_key : tc.ref);
        EXPECT_EQ(h.States(), std::vector<std::string>{"model:" + tc.entry});
    }
}

// Each case spoils one property of a tool call. The duplicate-id case also shows that validation
// covers the whole turn first, since its first call is valid and still does not run.
TEST(Runner, ToolCallsThatFailValidationDispatchNothing) {
    const std::vector<std::pair<std::string, std::vector<ScriptedTurn>>> cases = {
        {"duplicate ids in one turn",
         {ScriptedTurn{"", {{"c1", "add_todo", R"({"title":"a"})"}, {"c1", "add_todo", R"({"title":"b"})"}}, {}}}},
        {"unknown tool", {Call("c1", "delete_everything", "{}")}},
        {"array arguments", {Call("c1", "add_todo", R"([{"title":"a"}])")}},
        {"arguments not JSON", {Call("c1", "add_todo", R"({"title":)")}},
        {"arguments break the schema", {Call("c1", "add_todo", R"({"title":5})")}},
        {"blank id", {Call("  ")}},
    };
    for (const auto& [name, turns] : cases) {
        SCOPED_TRACE(name);
        Harness h;
        for (const auto& t : turns) h.Reply(t);
        auto out = h.Run(CallKind::kTool);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().Reason(), "domain tool is ungranted or arguments violate schema");
        EXPECT_TRUE(h.dispatcher.seen.empty());
        // The model's answer did arrive, so its entry is completed; the refusal comes before a
        // tool entry is recorded.
        EXPECT_EQ(h.States(), std::vector<std::string>{"model:completed"});
    }
    // An id used in an earlier round is refused in a later one, before that round dispatches.
    Harness h;
    h.Reply(Call("c1"));
    // The new id comes first on purpose: if calls ran as they were checked, c2 would be dispatched
    // before the repeated c1 was noticed.
    h.Reply(ScriptedTurn{"", {{"c2", "add_todo", R"({"title":"b"})"}, {"c1", "add_todo", R"({"title":"c"})"}}, {}});
    auto out = h.Run(CallKind::kTool);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, K::kToolUngranted);
    // The one dispatch is c1 from the first round.
    EXPECT_EQ(h.dispatcher.seen.size(), 1u);
}

// Neither a failure nor a denial ends the session. The model gets both results and answers in a
// second round.
TEST(Runner, FailedAndDeniedToolsReachTheModel) {
    Harness h;
    h.Reply(ScriptedTurn{"", {{"c1", "add_todo", R"({"title":"a"})"}, {"c2", "list_todos", "{}"}}, {}});
    h.Reply(ScriptedTurn{"Could not.", {}, {}});
    h.dispatcher.answer = [](const ToolDispatchRequest& r) -> ToolDispatchOutcome {
        // The two calls take different outcomes, which shows that the second still runs after the
        // first has failed.
        if (r.call_id == "c1") return ToolFailed{"disk full"};
        return ToolDenied{};
    };
    auto out = h.Run(CallKind::kTool);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->tools.size(), 2u);
    EXPECT_FALSE(out->tools[0].succeeded || out->tools[1].succeeded);
    EXPECT_EQ(h.States(), (std::vector<std::string>{"model:completed", "tool:failed", "tool:denied", "model:completed"}));
    const Json& m = h.transport.seen[1].body["messages"];
    // Indexes 0 to 2 hold the opening messages and 3 the assistant's turn, so the results start at
    // 4, in call order. The host's reason is passed on as given.
    EXPECT_EQ(m[4]["content"],
              R"({"error":"disk full","output":null,"request_id":"c1","status":"error","tool":"add_todo","truncated":false})");
    // A denial carries no reason from the host, so the runner's fixed text appears.
    EXPECT_EQ(m[5]["content"],
              R"({"error":"denied: outside session scope","output":null,"request_id":"c2","status":"error","tool":"list_todos","truncated":false})");
}

// The tool may or may not have run, so the call ends without another model round. The error names
// the dispatch id, and the entry stays pending_unknown.
TEST(Runner, DispatchBridgeFailureIsUnconfirmedByDispatchId) {
    Harness h;
    h.Reply(Call("c1"));
    h.dispatcher.answer = [](const ToolDispatchRequest&) { return ToolDispatchOutcome(BridgeFailed{}); };
    auto out = h.Run(CallKind::kTool);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, K::kCompletionUnconfirmed);
    EXPECT_EQ(out.error().request_ref, h.dispatcher.seen[0].dispatch_id);
    EXPECT_EQ(h.States(), (std::vector<std::string>{"model:completed", "tool:pending_unknown"}));
}

TEST(Runner, ToolResultsAreCutAtACharacterBoundary) {
    // Starts as true so that the first check proves the function writes false.
    bool truncated = true;
    // A string value's text is its characters plus two quotes.
    Json exact(std::string(kMaxToolResultBytes - 2, 'a'));
    EXPECT_EQ(BoundToolOutput(exact, truncated), exact);
    EXPECT_FALSE(truncated);
    // One character more makes 100,001 bytes. The cut removes the closing quote, the rest no
    // longer parses, and the partial text comes back as a string that begins with a quote.
    Json over(std::string(kMaxToolResultBytes - 1, 'a'));
    Json out = BoundToolOutput(over, truncated);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(out, Json("\"" + std::string(kMaxToolResultBytes - 1, 'a')));
    // A three-byte character across the limit is left out whole.
    Json straddle(std::string(kMaxToolResultBytes - 2, 'a') + "\xE2\x9C\x93");
    out = BoundToolOutput(straddle, truncated);
    EXPECT_TRUE(truncated);
    ASSERT_TRUE(out.is_string());
    EXPECT_EQ(out.get<std::string>(), "\"" + std::string(kMaxToolResultBytes - 2, 'a'));
    EXPECT_TRUE(unicode::IsValidUtf8(out.get<std::string>()));
}

// The answer must be one JSON object once outer whitespace is removed. Arrays, bare words, empty
// text and text after the object are refused.
TEST(Runner, StructuredOutput) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {" \n {\"a\":1}  ", true}, {"[1]", false}, {"word", false}, {"", false}, {"{\"a\":1} x", false}};
    for (const auto& [text, ok] : cases) {
        Harness h;
        h.Reply(ScriptedTurn{text, {}, {}});
        auto out = h.Run(CallKind::kStructured);
        EXPECT_EQ(out.has_value(), ok) << text;
        if (ok) {
            // The caller gets the text as the model wrote it, with the whitespace that the check
            // ignored.
            EXPECT_EQ(out->text, text);
        } else {
            EXPECT_EQ(out.error().Reason(), "structured output contract violated");
        }
    }
}

// The call goes out without tools, so a tool call in the answer cannot be granted. The send itself
// succeeded, and its audit entry says so.
TEST(Runner, TextCallAskingForAToolIsRefusedAfterItsRequestCompleted) {
    Harness h;
    h.Reply(Call("c1"));
    auto out = h.Run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Reason(), "domain tool is ungranted or arguments violate schema");
    EXPECT_EQ(h.States(), std::vector<std::string>{"model:completed"});
}

// 1,025 completion tokens are one above the harness's limit of 1,024.
TEST(Runner, OutputOverTheLimitFails) {
    Harness h;
    h.Reply(ScriptedTurn{"long", {}, ModelUsage{10, 1025, 1035}});
    auto out = h.Run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Reason(), "product generation exceeded output budget");
}

// Each case breaks one thing in an otherwise valid call, and the cases follow the sequence of
// checks in Prepare.
TEST(Runner, PreparationChecksInOrder) {
    // A PNG signature with filler behind it. It passes as image/png, and the last case uses the
    // same bytes under another type.
    std::string png = Base64Encode(std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
    struct Case {
        std::string name;
        std::function<void(Harness&)> setup;
        CallKind kind;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"cancelled", [](Harness& h) { h.session->cancelled->store(true); }, CallKind::kText, "product call cancelled"},
        {"image on a tool call", [&](Harness& h) { h.input.images = {{"image/png", png}}; }, CallKind::kTool,
         "invalid product image input"},
        {"output above reserve", [](Harness& h) { h.input.budget.max_output_tokens = 5000; }, CallKind::kText,
         "product pack rejected: InvalidBudget"},
        {"profile mismatch", [](Harness& h) { h.session->pack.manifest.profile = app_server::PackProfile::kMail; },
         CallKind::kText, "product pack rejected: ProfileMismatch"},
        {"overlay too large", [](Harness& h) { h.input.overlay = std::string(8193, ' '); }, CallKind::kText,
         "product pack rejected: OverlayTooLarge"},
        {"overlay null word", [](Harness& h) { h.input.overlay = "null"; }, CallKind::kText,
         "product pack rejected: InvalidOverlay"},
        {"markdown on structured", [](Harness& h) { h.input.overlay = R"({"output_format":"markdown"})"; },
         CallKind::kStructured, "product pack rejected: OutputConflict"},
        {"context above l2", [](Harness& h) { h.input.budget.l2_tokens = 5; }, CallKind::kText,
         "product pack rejected: ContextTooLarge"},
        {"prompt above budget", [](Harness& h) { h.input.budget = {4400, 4096, 1024, 50000}; }, CallKind::kText,
         "product pack rejected: PromptTooLarge"},
        {"two images", [&](Harness& h) { h.input.images = {{"image/png", png}, {"image/png", png}}; }, CallKind::kText,
         "invalid product image input"},
        {"png named jpeg", [&](Harness& h) { h.input.images = {{"image/jpeg", png}}; }, CallKind::kText,
         "invalid product image input"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        tc.setup(h);
        auto out = h.Run(tc.kind);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().Reason(), tc.reason);
        // Refusals during preparation come before the first send, so the transport has seen
        // nothing and the audit log is empty.
        EXPECT_TRUE(h.transport.seen.empty());
        EXPECT_TRUE(h.audit->Snapshot().empty());
    }
}

// The preferences become a fourth message after the user's, and a member set to null is left out
// of them.
TEST(Runner, OverlayAddsDisplayPreferences) {
    Harness h;
    h.input.overlay = R"({"language":"zh-CN","tone":null})";
    h.input.content = "say \"hi\"\nnow";
    h.Reply(ScriptedTurn{"ok", {}, {}});
    ASSERT_TRUE(h.Run());
    const Json& m = h.transport.seen[0].body["messages"];
    ASSERT_EQ(m.size(), 4u);
    // Quotes and the line break in the content are escaped, so user text cannot end the JSON
    // string it sits in.
    EXPECT_EQ(m[2]["content"], "{\"source\":\"task\",\"content\":\"say \\\"hi\\\"\\nnow\"}");
    EXPECT_EQ(m[3]["role"], "system");
    EXPECT_EQ(m[3]["content"], R"(Display preferences: {"language":"zh-CN"})");
}

// An image is charged a fixed 65,536 tokens whatever its size. Each protocol nests the payload
// differently, so the three runs cover the three shapes that ScrubImages knows.
TEST(Runner, ALargeImageInEachWireShapeIsEstimatedFlat) {
    // Its base64 text alone would be estimated far above the prompt budget.
    std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1'000'000, 'p');
    std::string b64 = Base64Encode(bytes);
    for (auto protocol : {WireProtocol::OpenAIChat, WireProtocol::OpenAIResponses, WireProtocol::AnthropicMessages}) {
        SCOPED_TRACE(model::wire_protocol_name(protocol));
        Harness h(protocol);
        // Leaves 195,904 prompt tokens, of which 130,368 remain for text after the flat image
        // charge.
        h.input.budget = {200'000, 4096, 1024, 50000};
        h.input.images = {{"image/png", b64}};
        h.Reply(ScriptedTurn{"I see it.", {}, {}});
        auto out = h.Run();
        ASSERT_TRUE(out) << out.error().Reason();
        // The request that was sent still holds the whole image; the marker went into the copy
        // used for the estimate.
        EXPECT_NE(app_server::WriteValue(h.transport.seen[0].body).find(b64), std::string::npos);
        // With a budget below the flat image estimate the same call is refused before sending.
        Harness small(protocol);
        // Leaves 65,904 prompt tokens, so the flat charge spares 368 for text, which the body
        // exceeds. Preparation still passes, because its estimate does not count images.
        small.input.budget = {70000, 4096, 1024, 50000};
        small.input.images = {{"image/png", b64}};
        auto refused = small.Run();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().Reason(), "product request budget exceeded");
        EXPECT_TRUE(small.transport.seen.empty());
    }
}

// The flag is raised inside the send, as if a cancel came in while the host was working. The
// caller gets the cancel and not the answer that had arrived.
TEST(Runner, CancelDuringASendEndsCancelledEvenWhenTheHostCompletes) {
    Harness h;
    h.transport.script.push_back([&](const TransportRequest&) {
        h.session->cancelled->store(true);
        return TransportOutcome(TransportCompleted{
            {200, model::ResponseMode::Json, ProviderBody(WireProtocol::OpenAIChat, model::ResponseMode::Json, {"ok", {}, {}})}});
    });
    auto out = h.Run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Reason(), "product call cancelled");
    EXPECT_EQ(out.error().State(), "cancelled");
    // The entry is updated before the flag is read again, so the log keeps what really happened to
    // the request.
    EXPECT_EQ(h.States(), std::vector<std::string>{"model:completed"});
}

// Two runs on one session build equal bodies, because each run starts its conversation afresh. The
// session's counter is what keeps their keys apart.
TEST(Runner, SameBodyTwiceGetsTwoKeys) {
    Harness h;
    h.Reply(ScriptedTurn{"a", {}, {}});
    h.Reply(ScriptedTurn{"a", {}, {}});
    ASSERT_TRUE(h.Run());
    ASSERT_TRUE(h.Run());
    ASSERT_EQ(h.transport.seen.size(), 2u);
    EXPECT_EQ(h.transport.seen[0].body, h.transport.seen[1].body);
    EXPECT_NE(h.transport.seen[0].request_key, h.transport.seen[1].request_key);
    // The second call uses counter 2, which shows that the count carries over from one run to the
    // next.
    EXPECT_EQ(h.transport.seen[1].request_key, RequestKey(h.session->session_id, 2, "single", h.transport.seen[1].body));
}

}  // namespace
}  // namespace kyv::core::runtime
