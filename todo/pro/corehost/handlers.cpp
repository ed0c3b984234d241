// The core's host requests: provider transport and tool dispatch. Both prove that the request
// belongs to a session this host opened and still owns, bound the work by the request's deadline
// and the life of the session and the host, and answer with an outcome object.
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "common/crypto.h"
#include "todo/pro/corehost/host.h"
#include "todo/pro/corehost/json_read.h"

namespace kyv::todo::pro::corehost {
namespace {

using namespace std::chrono_literals;

// When the request has no callback, these defaults remain. The empty reference then makes
// callbackSession() refuse the request, so reading need not treat it as an error.
struct CallbackStamp {
    std::string session_id;
    uint64_t epoch = 0;
    std::string reference;
};

// Shared by the tag of a provider request and the scope of a tool dispatch, which carry the same
// five members. The first member that cannot be read ends it.
Status ReadScopeMembers(const Json& j, Scope& s) {
    KYV_TRY(kRead.Member(j, "product", s.product));
    KYV_TRY(kRead.Member(j, "environment", s.environment));
    KYV_TRY(kRead.Member(j, "principal", s.principal));
    KYV_TRY(kRead.Member(j, "resource", s.resource));
    return kRead.Member(j, "epoch", s.epoch);
}

// An object member, or null when absent; fails on any other type.
Result<const Json*> ObjectMember(const Json& obj, std::string_view key) {
    const Json* v = json::Member(obj, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) return fail(TypeText(key, "an object"));
    return v;
}

Result<CallbackStamp> ReadCallback(const Json& params) {
    CallbackStamp c;
    auto cb = ObjectMember(params, "callback");
    KYV_TRY(cb);
    if (!*cb) return c;
    KYV_TRY(kRead.Member(**cb, "session_id", c.session_id));
    KYV_TRY(kRead.Member(**cb, "epoch", c.epoch));
    KYV_TRY(kRead.Member(**cb, "reference", c.reference));
    return c;
}

// The values as received, not yet checked against the host. wire is optional so that a request
// without one can be told from one whose members are empty.
struct TransportParams {
    Scope scope;
    std::string origin, authorization, session_id;
    std::string idempotency_key;
    std::optional<WireRequest> wire;
    int64_t timeout_ms = 0;
    CallbackStamp callback;
    int64_t attempt = 0;
};

// Fails only on values of the wrong shape. Empty ones pass and are judged in onTransportSend(), so
// the core hears "malformed" for the first and "denied" for the second. raw_params must be the
// text that p was parsed from, because the body is cut out of it.
Result<TransportParams> ReadTransportParams(const Json& p, std::string_view raw_params) {
    TransportParams t;
    // No params gives the defaults: without a request key and a wire, the caller denies them.
    if (p.is_null()) return t;
    if (!p.is_object()) return fail("params: expected an object");
    auto tag = ObjectMember(p, "tag");
    KYV_TRY(tag);
    if (*tag) {
        KYV_TRY(ReadScopeMembers(**tag, t.scope));
        KYV_TRY(kRead.Member(**tag, "origin", t.origin));
        KYV_TRY(kRead.Member(**tag, "authorization", t.authorization));
        KYV_TRY(kRead.Member(**tag, "session_id", t.session_id));
    }
    KYV_TRY(kRead.Member(p, "idempotency_key", t.idempotency_key));
    auto wire = ObjectMember(p, "wire");
    KYV_TRY(wire);
    if (*wire) {
        WireRequest w;
        KYV_TRY(kRead.Member(**wire, "path", w.path));
        KYV_TRY(kRead.Member(**wire, "response_mode", w.response_mode));
        auto headers = ObjectMember(**wire, "headers");
        KYV_TRY(headers);
        if (*headers)
            for (const auto& [name, value] : (*headers)->items()) {
                // One value that is not a string refuses the whole request; nothing is converted
                // or skipped.
                if (!value.is_string()) return fail(TypeText("headers", "strings"));
                w.headers.emplace_back(name, value.get<std::string>());
            }
        // The body exactly as its JSON text arrived: the request hash and the provider see it so.
        w.body = std::string(RawMember(RawMember(raw_params, "wire"), "body"));
        t.wire = std::move(w);
    }
    KYV_TRY(kRead.Member(p, "timeout_ms", t.timeout_ms));
    auto cb = ReadCallback(p);
    KYV_TRY(cb);
    t.callback = std::move(*cb);
    KYV_TRY(kRead.Member(p, "attempt", t.attempt));
    return t;
}

struct DispatchParams {
    DispatchID id;
    std::string tool;
    int64_t timeout_ms = 0;
    CallbackStamp callback;
};

// Reads everything but the arguments, which onToolDispatch() takes from the raw text for the
// dispatcher.
Result<DispatchParams> ReadDispatchParams(const Json& p) {
    DispatchParams d;
    if (p.is_null()) return d;
    if (!p.is_object()) return fail("params: expected an object");
    KYV_TRY(kRead.Member(p, "dispatch_id", d.id.dispatch_id));
    KYV_TRY(kRead.Member(p, "call_id", d.id.call_id));
    KYV_TRY(kRead.Member(p, "session_id", d.id.session_id));
    auto scope = ObjectMember(p, "scope");
    KYV_TRY(scope);
    if (*scope) KYV_TRY(ReadScopeMembers(**scope, d.id.scope));
    KYV_TRY(kRead.Member(p, "tool", d.tool));
    KYV_TRY(kRead.Member(p, "timeout_ms", d.timeout_ms));
    auto cb = ReadCallback(p);
    KYV_TRY(cb);
    d.callback = std::move(*cb);
    return d;
}

// Gives the text as a JSON string with its quotation marks, ready to be placed in a hand-built
// object.
std::string Str(std::string_view s) {
    std::string out;
    json::AppendString(out, s);
    return out;
}

// Doubled braces are literal ones to fmt: the reference "k1" gives
// {"outcome":"pending_unknown","request_ref":"k1"}.
std::string PendingUnknown(std::string_view ref) {
    return fmt::format(R"({{"outcome":"pending_unknown","request_ref":{}}})", Str(ref));
}

std::chrono::milliseconds HandlerTimeout(int64_t timeout_ms) {
    // A value outside 1 to 600000 ms is not clamped but replaced by five minutes: 600000 stays ten
    // minutes, while 600001, 0 and -5 all become 300000.
    return timeout_ms >= 1 && timeout_ms <= 600000 ? std::chrono::milliseconds(timeout_ms) : 300000ms;
}

}  // namespace

// Keeps the registration beside the context, so that the link to the host lasts as long as the
// handler that holds this object.
struct Host::HandlerContext {
    Context ctx;
    Context::Registration host_done;
};

// The work ends at whichever comes first: its timeout, the end of the session or the end of the
// host. The session is the parent context; the host is tied in by a callback, as a context is
// derived from one parent.
Host::HandlerContext Host::handlerContext(const SessionState& session, int64_t timeout_ms) {
    Context c = Context::WithTimeout(session.ctx, HandlerTimeout(timeout_ms));
    auto reg = ctx_.on_done([c] { c.cancel(); });
    return HandlerContext{c, std::move(reg)};
}

// Finds the session and checks the request against it. Each failure gives the same error, so the
// answer does not tell which check failed.
Result<std::shared_ptr<SessionState>> Host::callbackSession(const std::string& session_id,
                                                            const std::string& callback_session_id,
                                                            uint64_t callback_epoch,
                                                            const std::string& callback_reference, const Scope& scope) {
    std::shared_ptr<SessionState> s;
    {
        // The lock covers only the lookup. The shared pointer keeps the session alive for the
        // checks after it, even if it leaves the map meanwhile.
        std::lock_guard lk(mu_);
        if (closed_) return fail(ErrDispatchDenied());
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) return fail(ErrDispatchDenied());
        s = it->second;
    }
    // The scope, its epoch included, must equal the session's, and the callback must name that
    // same session and epoch. With a session at epoch 5, a callback with epoch 6 is refused
    // although the tag itself is right.
    if (!(s->scope == scope) || session_id != callback_session_id || callback_epoch != scope.epoch ||
        callback_reference.empty() || ctx_.done() || s->ctx.done() || s->closed.load())
        return fail(ErrDispatchDenied());
    return s;
}

// Records the request, sends it and records how it ended. budget is the largest answer in bytes
// that may be returned. After the first record, a lost answer is reported as pending_unknown and
// not as a failure, so the core does not take the request for one that never happened.
Result<std::string> Host::onTransportSend(const Json& params, std::string_view raw_params, std::size_t budget) {
    auto p = ReadTransportParams(params, raw_params);
    if (!p) return fail("malformed transport params");
    // The origin is compared as plain text, so the configured one with an extra "/" at its end is
    // denied.
    if (p->origin != transport_.Origin || p->authorization != transport_.Kind || p->idempotency_key.empty() || !p->wire)
        return fail(ErrDispatchDenied());
    auto session = callbackSession(p->session_id, p->callback.session_id, p->callback.epoch, p->callback.reference,
                                   p->scope);
    KYV_TRY(session);
    auto hc = handlerContext(**session, p->timeout_ms);
    // Carries the attempt number to the token source, which send() calls with this context.
    Context ctx = Context::WithValue(hc.ctx, std::string(kRefreshKey), p->attempt);
    const WireRequest& wire = *p->wire;
    const std::string& key = p->idempotency_key;

    ModelFact fact;
    fact.Reference = key;
    fact.SessionID = (*session)->ID;
    fact.scope = (*session)->scope;
    fact.Origin = p->origin;
    fact.Authorization = p->authorization;
    // The same function makes the Idempotency-Key header in send(), so the record and the provider
    // hold the same id.
    if (p->authorization == kKindManaged) fact.ServerRequestID = idempotencyUUID(key);
    // Hashed in pieces: a large body is not copied for it.
    Sha256Hasher hash;
    for (std::string_view part : {std::string_view(wire.path), std::string_view("|"), std::string_view(wire.response_mode),
                                  std::string_view("|"), std::string_view(wire.body)})
        hash.Update(part);
    // The hash covers path, mode and body joined by "|", for example
    // /chat/completions|json|{"model":"m"}.
    fact.RequestHash = HexEncode(hash.Final());
    fact.Attempt = p->attempt;
    fact.State = "dispatched";
    // The record comes before the send, and a failure to write it stops the request: no request
    // leaves without a trace.
    if (observe_ && !observe_->Observe(fact)) return fail("unable to record model request before transport");

    // Whatever kept the answer from coming back, the provider may have acted on the request.
    auto unknown = [&]() -> Result<std::string> {
        fact.State = "pending_unknown";
        // With neither an answer nor a record of its absence, the core gets an error in place of
        // an outcome.
        if (observe_ && !observe_->Observe(fact)) return fail("model completion requires durable reconciliation");
        return PendingUnknown(key);
    };
    auto res = send(transport_, ctx, &wire, key, HandlerTimeout(p->timeout_ms));
    if (!res) return unknown();
    std::string completed = R"({"outcome":"completed","response":{"body":)";
    json::AppendString(completed, res->body);
    completed += fmt::format(R"(,"response_mode":{},"status":{}}}}})", Str(res->response_mode), res->status);
    // The core ends on a frame over its limit: such an answer is never written.
    if (completed.size() > budget) return unknown();
    fact.State = "response_received";
    fact.HTTPStatus = res->status;
    // The answer is held back when it cannot be recorded, so the core never sees a completion that
    // the record lacks.
    if (observe_ && !observe_->Observe(fact)) return PendingUnknown(key);
    return completed;
}

// Runs one tool call and sorts its end into an outcome: succeeded, failed, denied or
// pending_unknown. Shape is checked first, then the dispatcher, then ownership, and the errors are
// reported in that order.
Result<std::string> Host::onToolDispatch(const Json& params, std::string_view raw_params, std::size_t budget) {
    auto p = ReadDispatchParams(params);
    if (!p) return fail("malformed dispatch params");
    if (!dispatcher_) return fail("no domain dispatcher is installed");
    auto session = callbackSession(p->id.session_id, p->callback.session_id, p->callback.epoch, p->callback.reference,
                                   p->id.scope);
    if (!session || p->id.dispatch_id.empty() || p->id.call_id.empty()) return fail(ErrDispatchDenied());
    auto hc = handlerContext(**session, p->timeout_ms);
    // Gives the dispatcher the ids and scope of the call, which are not among its arguments.
    Context ctx = Context::WithValue(hc.ctx, std::string(kDispatchKey), p->id);
    // The arguments are a view into raw_params, passed on as their JSON text and not parsed here.
    auto r = dispatcher_->Dispatch(ctx, p->tool, RawMember(raw_params, "arguments"));
    const std::string& ref = p->id.dispatch_id;
    if (r) {
        // The answer must stay one well-formed frame whatever the dispatcher gives.
        if (!json::Read(*r, {.max_depth = 512, .allow_duplicates = true}))
            return std::string(R"({"outcome":"failed","reason":"tool result is not valid JSON"})");
        constexpr std::string_view head = R"({"outcome":"succeeded","result":)";
        std::string succeeded = Compact(*r);
        // Only one copy of a large result at a time.
        std::string().swap(*r);
        // The head has 32 characters and the closing brace one more, so the result {"id":7} with
        // its 8 makes 41. The tool has already run at this point, hence pending_unknown and not
        // failed.
        if (head.size() + succeeded.size() + 1 > budget) return PendingUnknown(ref);
        succeeded.insert(0, head);
        succeeded += '}';
        return succeeded;
    }
    // A tool may return an error of its own after its context has ended, so the context is asked
    // as well as the error.
    auto ended = ctx.err();
    const Error& e = r.error();
    // Cancellation is tested before the deadline and counts as a denial. A passed deadline leaves
    // open whether the tool took effect, so it becomes pending_unknown.
    if (e.is(kDispatchDeniedCode) || e.is(kContextCanceled) || (ended && ended->is(kContextCanceled)))
        return std::string(R"({"outcome":"denied"})");
    if (e.is(kPendingUnknownCode) || e.is(kDeadlineExceeded) || (ended && ended->is(kDeadlineExceeded)))
        return PendingUnknown(ref);
    return fmt::format(R"({{"outcome":"failed","reason":{}}})", Str(e.message));
}

}  // namespace kyv::todo::pro::corehost
