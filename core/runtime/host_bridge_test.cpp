// The runner's host requests: params as written, strict answers, and the wait on the real
// host-request state with a scripted host on the other end.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/app-server/message.h"
#include "core/runtime/host_bridge.h"

namespace kyv::core::runtime {
namespace {

using namespace std::chrono_literals;

// Attempt 2 makes the suffix of the reference visible. body_text stays empty, so a bridge given
// this request writes its body from the Json value.
TransportRequest Send() {
    TransportRequest r;
    r.origin = "https://api.example.com";
    r.scope = {"todo", "production", "p1", "todo-list", 7};
    r.operation = "tool_session";
    r.session_id = "kyv-s";
    r.authorization = AuthorizationMode::kByok;
    r.request_key = "pmr-abc";
    r.attempt = 2;
    r.path = "/chat/completions";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = Json{{"model", "m"}, {"messages", Json::array()}};
    r.timeout_ms = 1500;
    return r;
}

// The literals pin the exact bytes, with members in name order. WriteTransportParams depends on
// that order, since it looks for the last "wire" that opens with a null body.
TEST(HostBridge, ParamsAsWritten) {
    EXPECT_EQ(app_server::WriteValue(TransportParams(Send())),
              R"({"attempt":2,"callback":{"epoch":7,"reference":"pmr-abc:attempt:2","session_id":"kyv-s"},)"
              R"("idempotency_key":"pmr-abc","tag":{"authorization":"byok","environment":"production","epoch":7,)"
              R"("operation":"tool_session","origin":"https://api.example.com","principal":"p1","product":"todo",)"
              R"("resource":"todo-list","session_id":"kyv-s"},"timeout_ms":1500,"wire":{"body":{"messages":[],"model":"m"},)"
              R"("headers":{"Content-Type":"application/json"},"path":"/chat/completions","response_mode":"json"}})");
    // Written with the body's text put in its place: the same text, even where other members hold
    // what the body's place looks like.
    for (std::string tricky : {"p1", R"("wire":{"body":null)"}) {
        // The second value is the very text that is searched for. It stands in the principal,
        // ahead of the wire object, and in the body's model. Its quotes are escaped once written,
        // so the search still finds the real place.
        TransportRequest r = Send();
        r.scope.principal = tricky;
        r.body["model"] = tricky;
        auto written = WriteTransportParams(r, app_server::WriteValue(r.body));
        EXPECT_EQ(written.text, app_server::WriteValue(TransportParams(r))) << tricky;
        // The params object must keep null for the body, yet carry the full callback, because the
        // bridge passes both it and the text to the call.
        EXPECT_TRUE(written.params["wire"]["body"].is_null());
        EXPECT_EQ(written.params["callback"], TransportParams(r)["callback"]);
    }
    // Filled by position: scope, session, call id, tool, arguments, dispatch id, timeout. The
    // expected text shows kyv-d twice, as the dispatch id and as the callback's reference.
    ToolDispatchRequest d{{"todo", "production", "p1", "todo-list", 7}, "kyv-s", "c1", "add", Json{{"t", 1}}, "kyv-d", 9};
    EXPECT_EQ(app_server::WriteValue(DispatchParams(d)),
              R"({"arguments":{"t":1},"call_id":"c1","callback":{"epoch":7,"reference":"kyv-d","session_id":"kyv-s"},)"
              R"("dispatch_id":"kyv-d","scope":{"environment":"production","epoch":7,"principal":"p1","product":"todo",)"
              R"("resource":"todo-list"},"session_id":"kyv-s","timeout_ms":9,"tool":"add"})");
}

// Turns an outcome into one line, so that a table of answers can be compared as strings.
// BridgeFailed is what remains when no other alternative matches.
std::string Describe(const TransportOutcome& o) {
    if (auto* c = std::get_if<TransportCompleted>(&o))
        return "completed " + std::to_string(c->response.status) + " " + c->response.body;
    if (auto* r = std::get_if<TransportRefused>(&o)) return "refused " + TransportFailureText(r->failure);
    if (auto* p = std::get_if<TransportPendingUnknown>(&o)) return "pending " + p->request_ref;
    return "bridge failed";
}

std::string Describe(const ToolDispatchOutcome& o) {
    if (auto* s = std::get_if<ToolSucceeded>(&o)) return "succeeded " + json::Write(s->result);
    if (auto* f = std::get_if<ToolFailed>(&o)) return "failed " + f->reason;
    if (std::holds_alternative<ToolDenied>(o)) return "denied";
    return "bridge failed";
}

// The first case is a good response, and the next five each break one rule: an extra member, a
// status above 65535, a float status, a mode in the wrong case, a missing mode. The empty bodies
// among them are not the cause, since any string is accepted there.
TEST(HostBridge, TransportAnswers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"outcome":"completed","response":{"status":200,"response_mode":"json","body":"{}"}})", "completed 200 {}"},
        {R"({"outcome":"completed","response":{"status":200,"response_mode":"json","body":"{}","extra":1}})", "bridge failed"},
        {R"({"outcome":"completed","response":{"status":70000,"response_mode":"json","body":""}})", "bridge failed"},
        {R"({"outcome":"completed","response":{"status":200.0,"response_mode":"json","body":""}})", "bridge failed"},
        {R"({"outcome":"completed","response":{"status":200,"response_mode":"JSON","body":""}})", "bridge failed"},
        {R"({"outcome":"completed","response":{"status":200,"body":""}})", "bridge failed"},
        {R"({"outcome":"rejected","reason":"rate_limited"})", "refused RateLimited { retry_safe: false }"},
        {R"({"outcome":"rejected","reason":"server_error","retry_safe":true})", "refused ServerError { retry_safe: true }"},
        {R"({"outcome":"rejected","reason":"server_error","retry_safe":"yes"})", "refused ServerError { retry_safe: false }"},
        {R"({"outcome":"rejected","reason":"disconnected"})", "refused Disconnected"},
        {R"({"outcome":"rejected","reason":"quota"})", "bridge failed"},
        {R"({"outcome":"rejected"})", "bridge failed"},
        {R"({"outcome":"pending_unknown","request_ref":"r-1"})", "pending r-1"},
        {R"({"outcome":"pending_unknown"})", "bridge failed"},
        {R"({"outcome":"done"})", "bridge failed"},
        {R"({"outcome":5})", "bridge failed"},
        {R"([])", "bridge failed"},
    };
    for (const auto& [answer, want] : cases) EXPECT_EQ(Describe(ReadTransportAnswer(Json::parse(answer))), want) << answer;
}

// Shows where this reader differs from the transport one: a missing result and a numeric reason
// are tolerated, while pending_unknown is no outcome of a tool call and fails.
TEST(HostBridge, DispatchAnswers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"outcome":"succeeded","result":{"id":3}})", R"(succeeded {"id":3})"},
        {R"({"outcome":"succeeded"})", "succeeded null"},
        {R"({"outcome":"failed","reason":"gone"})", "failed gone"},
        {R"({"outcome":"failed","reason":5})", "failed domain tool failed"},
        {R"({"outcome":"denied","reason":"x"})", "denied"},
        {R"({"outcome":"pending_unknown","request_ref":"r"})", "bridge failed"},
        {R"({"result":1})", "bridge failed"},
    };
    for (const auto& [answer, want] : cases) EXPECT_EQ(Describe(ReadDispatchAnswer(Json::parse(answer))), want) << answer;
}

// The record map is shared with the bridge's host state, so a test can put a stamp in and see it
// purged. Member order matters: host is built from callbacks, and outbound is taken from host.
struct Host {
    std::shared_ptr<app_server::CallbackRecords> callbacks = std::make_shared<app_server::CallbackRecords>();
    std::shared_ptr<app_server::HostRequests> host = std::make_shared<app_server::HostRequests>(
        app_server::HostRequests{std::make_shared<app_server::HostRpc>(), callbacks});
    app_server::Channel<app_server::Request>::Receiver outbound = *host->rpc->TakeOutbound();

    // Plays the server loop and the host for one request: records its stamp, then answers.
    std::thread Answer(std::optional<Json> result, std::atomic<bool>* cancel = nullptr) {
        // The thread captures this, so it must be joined before the Host goes away. Passing
        // nullopt leaves the request unanswered, and a cancel flag is raised only after the stamp
        // is recorded.
        return std::thread([this, result, cancel] {
            auto req = outbound.Recv();
            ASSERT_TRUE(req);
            int64_t id = std::get<int64_t>(req->id);
            {
                // The stamp must be in the map before the answer or the cancel wakes the caller.
                // Otherwise the purge could run first and the record would be added after it,
                // failing the check for an empty map.
                std::lock_guard lock(callbacks->mu);
                callbacks->records[id] = (*req->params)["callback"];
            }
            if (result) host->rpc->Deliver(id, *result);
            if (cancel) cancel->store(true);
        });
    }
};

TEST(HostBridge, SendWaitsForTheHostAndPurgesItsStamp) {
    Host h;
    HostBridge bridge(h.host);
    std::atomic<bool> cancelled{false};
    // Started before Send, which blocks this thread until an answer comes; the helper waits in
    // Recv for the request.
    auto t = h.Answer(Json::parse(R"({"outcome":"rejected","reason":"forbidden"})"));
    EXPECT_EQ(Describe(bridge.Send(Send(), cancelled)), "refused Forbidden");
    // Joined before the map is read below without its lock.
    t.join();
    EXPECT_TRUE(h.callbacks->records.empty());
}

TEST(HostBridge, ACancelledWaitFailsAndPurgesItsStamp) {
    Host h;
    HostBridge bridge(h.host);
    std::atomic<bool> cancelled{false};
    auto t = h.Answer(std::nullopt, &cancelled);
    // The timeout is ten minutes, so a prompt failure can come only from the flag and not from the
    // deadline.
    ToolDispatchRequest d{{"todo", "production", "p1", "todo-list", 7}, "kyv-s", "c1", "add", Json::object(), "kyv-d",
                          600000};
    EXPECT_EQ(Describe(bridge.Dispatch(d, cancelled)), "bridge failed");
    t.join();
    EXPECT_TRUE(h.callbacks->records.empty());
    // The state is new and has sent one request, so its first id is the cancelled one; it must no
    // longer wait for an answer.
    EXPECT_FALSE(h.host->rpc->IsPending(app_server::HostRpc::kFirstId));
}

}  // namespace
}  // namespace kyv::core::runtime
