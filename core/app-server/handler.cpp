// Answers to every request the loop handles itself: the handshake, shutdown and the methods
// served while the binding is ready.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/protocol.h"
#include "common/unicode.h"
#include "core/app-server/ids.h"
#include "core/app-server/server.h"
#include "core/app-server/session_open.h"

namespace kyv::core::app_server {
namespace {

constexpr std::string_view kInitOnce = "product initialization required exactly once";
constexpr std::string_view kBindingRejected = "product core binding rejected";

Json OkResult() {
    Json j = Json::object();
    j["ok"] = true;
    return j;
}

// The shape the strict reading relies on.
bool PrecheckInitializeParams(const Json& p) {
    if (!p.is_object()) return false;
    const Json* core = json::Member(p, "product_core");
    if (core == nullptr || !core->is_object()) return false;
    const Json* profile = json::Member(*core, "profile");
    const Json* pack = json::Member(*core, "pack");
    if (profile == nullptr || !profile->is_string() || pack == nullptr || !pack->is_object()) return false;
    const Json* pack_profile = json::Member(*pack, "profile");
    return pack_profile != nullptr && pack_profile->is_string();
}

// Exact member counts, together with finding each expected name, mean that an extra member makes
// the request unreadable instead of being ignored. Nothing is returned for a bad profile or
// manifest either.
std::optional<ProductBinding> DeserializeInitializeRequest(const Json& p) {
    if (!p.is_object() || p.size() != 1) return std::nullopt;
    const Json* core = json::Member(p, "product_core");
    if (core == nullptr || !core->is_object() || core->size() != 3) return std::nullopt;
    const Json* contract = json::Member(*core, "contract");
    const Json* profile = json::Member(*core, "profile");
    const Json* pack = json::Member(*core, "pack");
    if (contract == nullptr || !contract->is_string() || profile == nullptr || !profile->is_string() || pack == nullptr)
        return std::nullopt;
    auto prof = DeserializePackProfile(profile->get_ref<const std::string&>());
    auto manifest = DeserializePackManifest(*pack);
    if (!prof || !manifest) return std::nullopt;
    return ProductBinding{contract->get<std::string>(), *prof, std::move(*manifest)};
}

// Describes this core's own binding, not the requested one; Answer calls it only after the two
// compared equal.
Json InitializeResult(const ProductBinding& own) {
    Json j = Json::object();
    j["execution_available"] = true;
    Json methods = Json::array();
    for (auto m : protocol::kMethods) methods.push_back(std::string(m));
    j["methods"] = std::move(methods);
    j["product_core"] = BindingToJson(own);
    j["protocol_version"] = std::string(protocol::kProtocolVersion);
    j["server_name"] = std::string(protocol::kServerName);
    return j;
}

// Runs with the context lock held by Answer, and ctx refers to the state under that lock, so
// assigning it here needs no further locking. Refusals leave the state ready, except for a
// repeated handshake.
HandlerAnswer DispatchReadyMethod(CoreState& state, ProductState& ctx, const Request& req, std::string trace) {
    // Every path answers once, so the trace moves into that answer.
    auto answer = [&](Json result) {
        return HandlerAnswer{Response{req.id, std::move(result), {}, std::move(trace)}, false};
    };
    auto refuse = [&](std::string_view reason, bool last = false) {
        return HandlerAnswer{ErrorResponse(req.id, reason, std::move(trace)), last};
    };
    const std::string& m = req.method;
    // A second handshake is not harmless repetition: it moves the state to rejected and marks this
    // answer as the last.
    if (m == "initialize") {
        ctx = ProductState::kRejected;
        return refuse(kInitOnce, true);
    }
    if (m == "model/catalog") {
        // Without a catalogue builder the answer is still a success: empty provider and preset
        // lists, with both custom flags at their default of true.
        return answer(CatalogToJson(state.services.build_catalog ? state.services.build_catalog() : ModelCatalog{}));
    }
    if (m == "session/open") {
        auto r = OpenSession(req.params, state.binding.profile, state.host, *state.sessions);
        if (!r) return refuse(r.error().message);
        return answer(std::move(*r));
    }
    // Both methods close the session in the same way; cancel differs only in the extra "cancelled"
    // member of its result. The reference must parse first, and a close that returns false becomes
    // a refusal.
    if (m == "session/close" || m == "session/cancel") {
        auto ref = ParseSessionRefParams(req.params);
        if (!ref) return refuse(ref.error().message);
        if (!state.sessions->close(ref->session_id, ref->scope)) return refuse("unknown or closed product session");
        Json result = OkResult();
        if (m == "session/cancel") result["cancelled"] = true;
        return answer(std::move(result));
    }
    if (m == "embedding/generate")
        return refuse("embedding contract unsupported in this build; dependent surfaces stay closed");
    // Catches every name without a branch above, including those IsProductMethod accepts, should
    // one arrive here.
    return refuse("product execution is not enabled in this build");
}

}  // namespace

// The comparison is exact and case-sensitive. A name added here gets no branch in
// DispatchReadyMethod by itself.
bool IsProductMethod(std::string_view m) {
    return m == "text/complete" || m == "structured/complete" || m == "tool/session";
}

namespace {

// Chooses the answer from the method and the current state. Shutdown is tested first, so it
// succeeds before the handshake as well as after it; next comes the ready state, and what remains
// must be a handshake.
HandlerAnswer Answer(CoreState& state, const Request& req, std::string trace) {
    // Held until the answer is built, so the state cannot change between the check and the
    // transition. Work done in DispatchReadyMethod, such as opening a session, therefore also runs
    // under this lock.
    std::lock_guard lock(state.context.mu);
    ProductState& ctx = state.context.state;
    if (req.method == "shutdown") {
        ctx = ProductState::kShutDown;
        return HandlerAnswer{Response{req.id, OkResult(), {}, std::move(trace)}, true};
    }
    if (ctx == ProductState::kReady) return DispatchReadyMethod(state, ctx, req, std::move(trace));
    // Outside the ready state, a method other than initialize or shutdown sets the rejected state
    // and gets a last answer; the client cannot probe first and initialize later.
    if (req.method != "initialize") {
        ctx = ProductState::kRejected;
        return HandlerAnswer{ErrorResponse(req.id, kInitOnce, std::move(trace)), true};
    }
    std::optional<ProductBinding> requested;
    if (req.params && PrecheckInitializeParams(*req.params)) requested = DeserializeInitializeRequest(*req.params);
    // Missing parameters, a wrong shape and a well-formed but different binding share one refusal,
    // so the message does not tell them apart. The empty case is tested first because the
    // comparison dereferences the optional.
    if (!requested || !(*requested == state.binding)) {
        ctx = ProductState::kRejected;
        return HandlerAnswer{ErrorResponse(req.id, kBindingRejected, std::move(trace)), true};
    }
    ctx = ProductState::kReady;
    return HandlerAnswer{Response{req.id, InitializeResult(state.binding), {}, std::move(trace)}, false};
}

}  // namespace

HandlerAnswer HandleRequest(CoreState& state, Request& req) {
    // A missing or whitespace-only trace counts as absent, and the response then carries a new
    // identifier.
    bool echoed = req.trace && !unicode::TrimSpace(*req.trace).empty();
    bool plain = echoed && req.trace_plain;
    // Moves the trace text out of the request, so req.trace must not be relied on after this call.
    // Answer receives it as a separate argument and does not read it from req.
    HandlerAnswer a = Answer(state, req, echoed ? std::move(*req.trace) : NewIdentifier());
    // The flag describes the request's own trace text, so it is carried over only when that text
    // is echoed and stays false for a new identifier.
    a.response.trace_plain = plain;
    return a;
}

}  // namespace kyv::core::app_server
