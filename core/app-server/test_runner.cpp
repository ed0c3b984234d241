// A stand-in product runner for process tests only (never shipped): each product call sends one
// host request on its session and answers with what came back.
#include <chrono>
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "core/app-server/server.h"
#include "core/app-server/session_open.h"

namespace {

using namespace kyv;
using namespace kyv::core::app_server;

// Blocks the calling thread on one host request and wraps the answer as the "host" member of the
// result. Each failure, including one of the host call itself, becomes an error response with the
// request's id and trace.
Response RunOneHostRequest(CoreState& state, const Request& req) {
    auto refuse = [&](std::string_view reason) { return ErrorResponse(req.id, reason, req.trace); };
    if (!req.params || !req.params->is_object()) return refuse("malformed product call params");
    const Json& p = *req.params;
    const Json* sid = json::Member(p, "session_id");
    const Json* scope_json = json::Member(p, "scope");
    const Json* reference = json::Member(p, "reference");
    // The scope is only checked for presence here; its shape is checked by
    // DeserializeProductScope.
    if (sid == nullptr || !sid->is_string() || scope_json == nullptr || reference == nullptr ||
        !reference->is_string())
        return refuse("malformed product call params");
    auto scope = DeserializeProductScope(*scope_json);
    if (!scope) return refuse("malformed product call params");
    auto session = state.sessions->get(sid->get<std::string>(), *scope);
    if (!session) return refuse("unknown or closed product session");

    Json callback = Json::object();
    callback["session_id"] = session->session_id;
    callback["epoch"] = session->scope.epoch;
    callback["reference"] = *reference;
    // A callback in the params replaces the whole stamp, so a test can send one that does not
    // match the session.
    if (const Json* c = json::Member(p, "callback")) callback = *c;
    Json params = Json::object();
    params["callback"] = callback;
    if (const Json* payload = json::Member(p, "payload")) params["payload"] = *payload;
    // A host_method that is not text is ignored and this default is used.
    std::string method = "product/transport@send";
    if (const Json* m = json::Member(p, "host_method"); m != nullptr && m->is_string()) method = m->get<std::string>();

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(session->host_timeout_ms);
    auto r = session->bridge.transport->rpc->Call(method, std::move(params), *session->cancelled, deadline);
    // Runs before the result is looked at, so that a failed or cancelled call leaves no records of
    // its reference behind either.
    PurgeReferenceRecords(*session->bridge.transport->callbacks, reference->get<std::string>());
    if (!r) return refuse(r.error().message);
    Json result = Json::object();
    result["host"] = std::move(*r);
    return Response{req.id, std::move(result), std::nullopt, req.trace};
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a closed pipe then fails with an error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    ProductServices services = NoProductRunner();
    services.run_product_call = RunOneHostRequest;
    int status = RunStdioCore(argc, argv, std::move(services));
    // _exit does not flush stdio buffers, so both streams are flushed by hand first.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}
