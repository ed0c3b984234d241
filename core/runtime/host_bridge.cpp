/*
 * Builds the params of the two host requests, sends them over the shared RPC and turns the answers
 * into typed outcomes. Send and Dispatch take the same path: build the params, block in the call
 * until it ends, purge the callback records of the request's reference, then read the answer. The
 * purge comes before the check for failure, so a failed call leaves no record behind either. An
 * unknown outcome gives the same BridgeFailed as a failed call, so a caller cannot tell the two
 * apart.
 */
#include "core/runtime/host_bridge.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/app-server/catalog.h"

namespace kyv::core::runtime {
namespace {

std::string_view AuthorizationName(AuthorizationMode m) {
    return m == AuthorizationMode::kByok ? "byok" : "managed";
}

// The reference must be the one that Send or Dispatch later purges by; with another value the
// record of this stamp would outlive the request.
Json Callback(const std::string& session_id, uint64_t epoch, const std::string& reference) {
    return Json{{"epoch", epoch}, {"reference", reference}, {"session_id", session_id}};
}

std::chrono::steady_clock::time_point DeadlineAfter(uint64_t timeout_ms) {
    auto now = std::chrono::steady_clock::now();
    // Far enough to mean "never" without overflowing the clock.
    constexpr uint64_t kCap = uint64_t{1} << 40;
    // The cap of 2^40 ms is almost 35 years, or about 1.1e18 ns, which fits a signed 64-bit
    // nanosecond count with room for the current time. A timeout of 0 gives a deadline that has
    // already come.
    return now + std::chrono::milliseconds(std::min(timeout_ms, kCap));
}

const std::string* StringMember(const Json& obj, std::string_view key) {
    const Json* v = json::Member(obj, key);
    return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// {"status","response_mode","body"}, no other member and none missing.
std::optional<model::WireResponse> ReadWireResponse(const Json& v) {
    // A count of three plus the three successful lookups below is what rules out an extra member;
    // the lookups alone would let one through.
    if (!v.is_object() || v.size() != 3) return std::nullopt;
    const Json* status = json::Member(v, "status");
    const std::string* mode = StringMember(v, "response_mode");
    const std::string* body = StringMember(v, "body");
    if (status == nullptr || mode == nullptr || body == nullptr) return std::nullopt;
    uint64_t code;
    // The JSON library holds a parsed 200 as unsigned, but a value built from a signed int as
    // signed, so both forms are taken. A float such as 200.0 matches neither branch and is
    // refused.
    if (status->is_number_unsigned()) {
        code = status->get<uint64_t>();
    } else if (status->is_number_integer() && status->get<int64_t>() >= 0) {
        code = static_cast<uint64_t>(status->get<int64_t>());
    } else {
        return std::nullopt;
    }
    // Keeps the cast to uint16_t below from wrapping: 70000 would otherwise turn into 4464.
    if (code > 65535) return std::nullopt;
    auto response_mode = model::parse_response_mode(*mode);
    if (!response_mode) return std::nullopt;
    return model::WireResponse{static_cast<uint16_t>(code), *response_mode, *body};
}

}  // namespace

namespace {

// The body is an argument of its own so that WriteTransportParams can put null there without
// copying or changing r.
Json TransportParamsWith(const TransportRequest& r, Json body) {
    // The reference names one attempt, while the idempotency key stays the same across attempts:
    // key pmr-abc at attempt 2 gives pmr-abc:attempt:2. Send builds this string again for its
    // purge, so both places must change together.
    std::string reference = r.request_key + ":attempt:" + std::to_string(r.attempt);
    Json tag = Json::object();
    tag["authorization"] = std::string(AuthorizationName(r.authorization));
    tag["environment"] = r.scope.environment;
    tag["epoch"] = r.scope.epoch;
    tag["operation"] = r.operation;
    tag["origin"] = r.origin;
    tag["principal"] = r.scope.principal;
    tag["product"] = r.scope.product;
    tag["resource"] = r.scope.resource;
    tag["session_id"] = r.session_id;
    Json wire = Json::object();
    wire["body"] = std::move(body);
    app_server::SerializeStringMapField(wire, "headers", r.headers);
    wire["path"] = r.path;
    wire["response_mode"] = std::string(model::response_mode_name(r.response_mode));
    Json p = Json::object();
    p["attempt"] = r.attempt;
    p["callback"] = Callback(r.session_id, r.scope.epoch, reference);
    p["idempotency_key"] = r.request_key;
    p["tag"] = std::move(tag);
    p["timeout_ms"] = r.timeout_ms;
    p["wire"] = std::move(wire);
    return p;
}

}  // namespace

Json TransportParams(const TransportRequest& r) { return TransportParamsWith(r, r.body); }

// body_text goes in as it is, without parsing or escaping, so it must already be the JSON text of
// the body. The returned params still hold null there.
WrittenParams WriteTransportParams(const TransportRequest& r, std::string_view body_text) {
    WrittenParams w{TransportParamsWith(r, nullptr), {}};
    w.text = app_server::WriteValue(w.params);
    // "wire" sorts last among the params and "body" first within it; inside a string every quote
    // is escaped, so the last such text is the body's place.
    static constexpr std::string_view kPlace = R"("wire":{"body":null)";
    // kPlace is 19 characters long, so at lands 15 past its start, on the n of null, and the four
    // characters replaced are exactly that word.
    std::size_t at = w.text.rfind(kPlace) + kPlace.size() - 4;
    w.text.replace(at, 4, body_text);
    return w;
}

Json DispatchParams(const ToolDispatchRequest& r) {
    Json p = Json::object();
    p["arguments"] = r.arguments;
    p["call_id"] = r.call_id;
    // The dispatch id serves as the reference unchanged, with no attempt suffix as in the
    // transport params.
    p["callback"] = Callback(r.session_id, r.scope.epoch, r.dispatch_id);
    p["dispatch_id"] = r.dispatch_id;
    p["scope"] = Json{{"environment", r.scope.environment},
                      {"epoch", r.scope.epoch},
                      {"principal", r.scope.principal},
                      {"product", r.scope.product},
                      {"resource", r.scope.resource}};
    p["session_id"] = r.session_id;
    p["timeout_ms"] = r.timeout_ms;
    p["tool"] = r.tool;
    return p;
}

TransportOutcome ReadTransportAnswer(const Json& result) {
    const std::string* outcome = result.is_object() ? StringMember(result, "outcome") : nullptr;
    if (outcome == nullptr) return BridgeFailed{};
    if (*outcome == "completed") {
        const Json* response = json::Member(result, "response");
        auto wire = response ? ReadWireResponse(*response) : std::nullopt;
        if (!wire) return BridgeFailed{};
        return TransportCompleted{std::move(*wire)};
    }
    if (*outcome == "rejected") {
        const std::string* reason = StringMember(result, "reason");
        auto kind = reason ? TransportFailureFromReason(*reason) : std::nullopt;
        if (!kind) return BridgeFailed{};
        TransportFailure f{*kind, false};
        // Only these two kinds take retry_safe from the host; the others keep false whatever the
        // answer says. A missing or non-boolean value, such as "yes", also counts as false.
        if (f.kind == TransportFailure::Kind::kRateLimited || f.kind == TransportFailure::Kind::kServerError) {
            const Json* safe = json::Member(result, "retry_safe");
            f.retry_safe = safe != nullptr && safe->is_boolean() && safe->get<bool>();
        }
        return TransportRefused{f};
    }
    if (*outcome == "pending_unknown") {
        const std::string* ref = StringMember(result, "request_ref");
        if (ref == nullptr) return BridgeFailed{};
        return TransportPendingUnknown{*ref};
    }
    return BridgeFailed{};
}

// More lenient than the transport reader: a success without a result carries null, and a failure
// without a string reason gets a fixed text. Only the outcome itself must be known.
ToolDispatchOutcome ReadDispatchAnswer(const Json& result) {
    const std::string* outcome = result.is_object() ? StringMember(result, "outcome") : nullptr;
    if (outcome == nullptr) return BridgeFailed{};
    if (*outcome == "succeeded") {
        const Json* value = json::Member(result, "result");
        return ToolSucceeded{value ? *value : Json(nullptr)};
    }
    if (*outcome == "failed") {
        const std::string* reason = StringMember(result, "reason");
        return ToolFailed{reason ? *reason : std::string("domain tool failed")};
    }
    if (*outcome == "denied") return ToolDenied{};
    return BridgeFailed{};
}

TransportOutcome HostBridge::Send(const TransportRequest& request, const std::atomic<bool>& cancelled) {
    std::string reference = request.request_key + ":attempt:" + std::to_string(request.attempt);
    Result<Json> answer;
    if (request.body_text.empty()) {
        answer = host_->rpc->Call(kTransportMethod, TransportParams(request), cancelled, DeadlineAfter(request.timeout_ms));
    } else {
        // The written text travels beside the params, whose body is null but whose callback is
        // complete.
        auto [params, text] = WriteTransportParams(request, request.body_text);
        answer = host_->rpc->Call(kTransportMethod, std::move(params), cancelled, DeadlineAfter(request.timeout_ms),
                                  std::move(text));
    }
    app_server::PurgeReferenceRecords(*host_->callbacks, reference);
    // A host's refusal does not end here: it is a good answer whose outcome is "rejected", and the
    // reader handles it.
    if (!answer) return BridgeFailed{};
    return ReadTransportAnswer(*answer);
}

ToolDispatchOutcome HostBridge::Dispatch(const ToolDispatchRequest& request, const std::atomic<bool>& cancelled) {
    auto answer = host_->rpc->Call(kDispatchMethod, DispatchParams(request), cancelled,
                                   DeadlineAfter(request.timeout_ms));
    app_server::PurgeReferenceRecords(*host_->callbacks, request.dispatch_id);
    if (!answer) return BridgeFailed{};
    return ReadDispatchAnswer(*answer);
}

}  // namespace kyv::core::runtime
