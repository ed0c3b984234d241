// The real kyv-core-todo driven as the host drives it: product calls answered by scripted host
// replies, tool dispatches, cancellation, deadlines and concurrent calls.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/testing/core_process.h"
#include "core/testing/provider_answers.h"

namespace kyv::core::runtime {
namespace {

using namespace kyv::core::testing;
using model::ResponseMode;
using model::WireProtocol;

// One tool with a required title; the scripted model calls it by this name.
const Json kTools = Json::parse(R"([{"name":"add_todo","description":"Adds a task","parameters_schema":
    {"type":"object","properties":{"title":{"type":"string"}},"required":["title"]}}])");

// Runs a core process for each test and plays the host towards it. Open uses protocol and mode to
// set up the session, and Completed uses them to write the provider's body, so a test that changes
// them must do so before Open and keep them until its answers are sent.
class Host : public ::testing::Test {
protected:
    Core c;
    WireProtocol protocol = WireProtocol::OpenAIChat;
    ResponseMode mode = ResponseMode::Json;

    void SetUp() override { Initialize(c); }

    // Takes the next frame as the answer to session/open, so any frame still due from earlier
    // calls has to be read first or come later.
    std::string Open(Json id, uint64_t epoch = 5, std::optional<uint64_t> timeout_ms = std::nullopt) {
        Json p = OpenParams(Scope(epoch), timeout_ms);
        p["provider"]["protocol"] = std::string(model::wire_protocol_name(protocol));
        p["provider"]["response_mode"] = std::string(model::response_mode_name(mode));
        p["tools"] = kTools;
        c.Send(Req(std::move(id), "session/open", p));
        Json a = c.Read();
        EXPECT_TRUE(a.contains("result")) << a.dump();
        return a["result"].value("session_id", "");
    }
    // The epoch defaults to the 5 that Open uses; a session opened at another epoch needs the same
    // one passed here. The params are the same for all product methods.
    static Json Product(Json id, std::string method, const std::string& session, uint64_t epoch = 5) {
        Json budget{{"context_tokens", 65536}, {"reserved_output_tokens", 4096}, {"max_output_tokens", 2048},
                    {"l2_tokens", 16384}};
        return Req(std::move(id), std::move(method),
                   Json{{"session_id", session}, {"scope", Scope(epoch)}, {"source", "task"},
                        {"content", "What is due today?"}, {"budget", budget}});
    }
    // Also checks that a host request has an integer id and no trace, even when the product call
    // that caused it carried one.
    Json ReadHostRequest(std::string_view method) {
        Json r = c.Read();
        EXPECT_EQ(r.value("method", ""), method) << r.dump();
        EXPECT_TRUE(r["id"].is_number_integer());
        EXPECT_FALSE(r.contains("trace"));
        return r;
    }
    // Echoes the request's callback stamp along with its id. The core drops an answer whose stamp
    // does not match, so a test of that case alters the copy afterwards.
    static Json Answer(const Json& host_request, Json result) {
        result["callback"] = host_request["params"]["callback"];
        return Json{{"id", host_request["id"]}, {"result", std::move(result)}};
    }
    Json Completed(const Json& host_request, const ScriptedTurn& turn) const {
        Json response{{"status", 200}, {"response_mode", std::string(model::response_mode_name(mode))},
                      {"body", ProviderBody(protocol, mode, turn)}};
        return Answer(host_request, Json{{"outcome", "completed"}, {"response", response}});
    }
};

// Goes through two model requests with one tool call between them, in three wire formats, and
// expects the same result from each.
TEST_F(Host, ToolSessionThroughEachWireFormat) {
    const std::pair<WireProtocol, ResponseMode> formats[] = {{WireProtocol::OpenAIChat, ResponseMode::Json},
                                                             {WireProtocol::OpenAIResponses, ResponseMode::Sse},
                                                             {WireProtocol::AnthropicMessages, ResponseMode::Json}};
    // One process serves all rounds, so ids keep rising: 10 and 11, then 12 and 13, then 14 and
    // 15.
    int id = 10;
    for (auto [p, m] : formats) {
        SCOPED_TRACE(model::wire_protocol_name(p));
        protocol = p;
        mode = m;
        std::string s = Open(id++);
        Json call = Product(id++, "tool/session", s);
        call["trace"] = "t-tool";
        c.Send(call);

        Json send = ReadHostRequest("product/transport@send");
        const Json& sp = send["params"];
        EXPECT_EQ(sp["attempt"], 1);
        EXPECT_EQ(sp["callback"]["reference"], sp["idempotency_key"].get<std::string>() + ":attempt:1");
        EXPECT_EQ(sp["callback"]["session_id"], s);
        EXPECT_EQ(sp["tag"]["operation"], "tool_session");
        EXPECT_EQ(sp["tag"]["authorization"], "byok");
        EXPECT_EQ(sp["timeout_ms"], 300000);
        EXPECT_TRUE(sp["wire"]["body"].is_object());
        EXPECT_EQ(sp["wire"]["response_mode"], std::string(model::response_mode_name(m)));
        // The empty text with one tool call makes the core dispatch the tool and then ask the
        // model again.
        c.Send(Completed(send, ScriptedTurn{"", {{"call-1", "add_todo", R"({"title":"milk"})"}}, model::ModelUsage{40, 6, 46}}));

        Json dispatch = ReadHostRequest("product/tool@dispatch");
        const Json& dp = dispatch["params"];
        EXPECT_EQ(dp["tool"], "add_todo");
        EXPECT_EQ(dp["call_id"], "call-1");
        EXPECT_EQ(dp["arguments"], Json::parse(R"({"title":"milk"})"));
        EXPECT_EQ(dp["callback"]["reference"], dp["dispatch_id"]);
        c.Send(Answer(dispatch, Json{{"outcome", "succeeded"}, {"result", Json{{"id", 7}}}}));

        Json second = ReadHostRequest("product/transport@send");
        // The second round is a new request and not another attempt at the first, so it needs its
        // own key.
        EXPECT_NE(second["params"]["idempotency_key"], sp["idempotency_key"]);
        c.Send(Completed(second, ScriptedTurn{"Added milk.", {}, model::ModelUsage{60, 4, 64}}));

        Json a = c.Read();
        ASSERT_TRUE(a.contains("result")) << a.dump();
        EXPECT_EQ(a["trace"], "t-tool");
        const Json& r = a["result"];
        EXPECT_EQ(r["text"], "Added milk.");
        // Equals the two model requests, not the single tool call. The token counts are sums over
        // both: 40 + 60 prompt and 6 + 4 completion.
        EXPECT_EQ(r["tool_rounds"], 2);
        EXPECT_EQ(r["prompt_tokens"], 100);
        EXPECT_EQ(r["completion_tokens"], 10);
        EXPECT_EQ(json::Write(r["tools"]), R"([{"call_id":"call-1","succeeded":true,"tool":"add_todo"}])");
        // One entry for each host request, in order, with the tool in the middle. The last one's
        // usage is the 64 of its own round, not the sum of 46 and 64.
        ASSERT_EQ(r["audit"].size(), 3u);
        EXPECT_EQ(r["audit"][1]["kind"], "tool");
        EXPECT_EQ(r["audit"][1]["reference"], dp["dispatch_id"]);
        EXPECT_EQ(r["audit"][1]["state"], "succeeded");
        EXPECT_EQ(r["audit"][2]["usage"]["total_tokens"], 64);
    }
    c.CloseStdin();
    EXPECT_EQ(c.Wait(), 0);
}

TEST_F(Host, CancelEndsAWaitingCallAndLateAnswersAreIgnored) {
    std::string s = Open(2);
    c.Send(Product(3, "text/complete", s));
    Json send = ReadHostRequest("product/transport@send");
    c.Send(Req(4, "session/cancel", Json{{"session_id", s}, {"scope", Scope(5)}}));
    // The answers to the cancel and to the cancelled call may come in either order, so they are
    // compared as a set.
    std::set<std::string> got;
    for (int i = 0; i < 2; ++i) {
        Json a = c.Read(5s);
        got.insert(a.contains("result") ? json::Write(a["result"])
                                        : Reason(a) + " " + a["error"]["data"]["state"].get<std::string>() + " " +
                                              json::Write(a["error"]["data"]["audit"]));
    }
    // The model request had already gone out, so its audit entry says pending_unknown. Its
    // reference is the bare idempotency key, without the attempt suffix.
    EXPECT_EQ(got, (std::set<std::string>{
                       R"({"cancelled":true,"ok":true})",
                       fmt::format(R"(product call cancelled cancelled [{{"kind":"model","reference":"{}","state":"pending_unknown"}}])",
                                   send["params"]["idempotency_key"].get<std::string>())}));
    // This answer must produce no frame: the next one read has to be the reply to call 5, which
    // also shows that the cancel closed the session.
    c.Send(Completed(send, ScriptedTurn{"late", {}, {}}));
    c.Send(Product(5, "text/complete", s));
    EXPECT_EQ(Reason(c.Read()), "unknown or closed product session");
    c.CloseStdin();
    EXPECT_EQ(c.Wait(), 0);
}

TEST_F(Host, StampsDeadlinesAndErrorAnswers) {
    // A timeout of 300 ms lets the test reach the deadline quickly.
    std::string s = Open(2, 5, 300);
    c.Send(Product(3, "text/complete", s));
    Json send = ReadHostRequest("product/transport@send");
    // Answers that do not match the recorded stamp are dropped; the request runs into its deadline.
    Json wrong_ref = Completed(send, ScriptedTurn{"x", {}, {}});
    // One answer has the right id and a wrong reference, the other the right stamp and its id as a
    // string. Each fails on one point only, so both checks are covered.
    wrong_ref["result"]["callback"]["reference"] = "other";
    Json string_id = Completed(send, ScriptedTurn{"x", {}, {}});
    string_id["id"] = json::Write(send["id"]);
    c.Send(wrong_ref);
    c.Send(string_id);
    Json a = c.Read();
    EXPECT_EQ(Reason(a), "managed completion unconfirmed");
    // The caller gets the idempotency key to refer to the request by, since the host may still
    // have carried it out.
    EXPECT_EQ(a["error"]["data"]["request_ref"], send["params"]["idempotency_key"]);
    EXPECT_EQ(a["error"]["data"]["state"], "pending_unknown");
    // Correct in id and stamp but past the deadline. Opening the next session reads the very next
    // frame, so a reply to this would show up there.
    c.Send(Completed(send, ScriptedTurn{"late", {}, {}}));

    // An error answer found through its data's stamp ends the request as unconfirmed at once.
    std::string s2 = Open(4);
    c.Send(Product(5, "structured/complete", s2));
    Json send2 = ReadHostRequest("product/transport@send");
    // This session was opened without the short timeout, so the failure comes from the error
    // answer and not from the 300 ms deadline.
    c.Send(Json{{"id", send2["id"]},
                {"error", Json{{"code", -32603}, {"message", "egress failed"},
                               {"data", Json{{"callback", send2["params"]["callback"]}, {"reason", "r"}}}}}});
    EXPECT_EQ(Reason(c.Read()), "managed completion unconfirmed");
    c.ExpectNoFrame(200ms);
    c.CloseStdin();
    EXPECT_EQ(c.Wait(), 0);
}

TEST_F(Host, ConcurrentCallsGetDistinctKeysAndWholeFrames) {
    std::string s = Open(2);
    const int n = 24;
    for (int i = 0; i < n; ++i) {
        Json call = Product(100 + i, "text/complete", s);
        // Lengths run from 4096 to 4119, one for each call, so a mixed-up answer is noticed.
        call["params"]["content"] = std::string(4096 + i, 'p');
        c.Send(call);
    }
    std::vector<Json> sends;
    std::set<std::string> keys;
    // All requests are collected before the first answer, so the 24 calls wait at the same time.
    // They may arrive in any order.
    for (int i = 0; i < n; ++i) {
        sends.push_back(ReadHostRequest("product/transport@send"));
        keys.insert(sends.back()["params"]["idempotency_key"].get<std::string>());
    }
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(n));
    // Answers go out in the reverse order of arrival, so the core has to match them by id. Each
    // reply is the length of the content found in that request.
    for (auto it = sends.rbegin(); it != sends.rend(); ++it) {
        std::string content = (*it)["params"]["wire"]["body"]["messages"][2]["content"];
        c.Send(Completed(*it, ScriptedTurn{fmt::format("{}", content.size()), {}, {}}));
    }
    std::set<int64_t> answered;
    for (int i = 0; i < n; ++i) {
        Json a = c.Read();
        ASSERT_TRUE(a.contains("result")) << a.dump();
        // The id leads back to the length sent: 100 expects 4126 and 123 expects 4149. The wrapper
        // around the content adds the 30.
        int64_t id = a["id"];
        // The context message is the content wrapped in {"source":"task","content":…}.
        EXPECT_EQ(a["result"]["text"], fmt::format("{}", 4096 + (id - 100) + 30));
        answered.insert(id);
    }
    // As many different ids as calls, over as many reads, means that no call was answered twice.
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(n));
    c.CloseStdin();
    EXPECT_EQ(c.Wait(), 0);
}

TEST_F(Host, NewerEpochSupersedesAndEndOfInputWhileWaitingExitsZero) {
    std::string a5 = Open(2);
    std::string b5 = Open(3);
    c.Send(Product(4, "text/complete", a5));
    c.Send(Product(5, "text/complete", b5));
    // Reading both requests first makes sure that the two calls are waiting at the host, and keeps
    // their frames from being taken for the answer to the next Open.
    ReadHostRequest("product/transport@send");
    ReadHostRequest("product/transport@send");
    // Opening at epoch 6 ends the calls of both epoch 5 sessions, though neither is named.
    std::string s6 = Open(6, 6);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(Reason(c.Read()), "product call cancelled");
    c.Send(Product(7, "text/complete", s6, 6));
    // Left unanswered on purpose, so that a call is waiting while the threads are listed and when
    // input ends.
    ReadHostRequest("product/transport@send");
    auto names = c.ThreadNames();
    EXPECT_EQ(names.count("stdin-reader"), 1u);
    // A call's thread writes its host requests itself: no thread forwards them.
    EXPECT_EQ(names.count("ide-host-rpc"), 0u);
    // The name is 15 characters long, the most that Linux keeps for a thread.
    EXPECT_EQ(names.count("product-contrac"), 1u);
    EXPECT_EQ(names.count("notify-bridge"), 0u);
    c.CloseStdin();
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(c.err(), "");
    // The waiting call ends with the process and gets no answer frame.
    EXPECT_EQ(c.RestOfOutput(), "");
}

}  // namespace
}  // namespace kyv::core::runtime
