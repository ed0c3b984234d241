/*
 * Turns a request into one product call: the params are read strictly into a record, checked in a
 * fixed order, matched to an open session and handed to a runner, whose outcome becomes the
 * response. The call and its runner share the audit log by pointer, so entries recorded before a
 * failure still reach the error data. Refusals made before the runner starts carry an empty audit
 * and the state "rejected", while a failed runner supplies its own reason and state.
 */
#include "core/runtime/product_call.h"

#include <memory>
#include <tuple>

#include "common/unicode.h"
#include "core/app-server/session_open.h"

namespace kyv::core::runtime {
namespace {

// Takes an integer stored as signed or unsigned, since a number built in code from a plain int is
// not tagged unsigned. A missing member, a negative number and a float such as 5.0 all give
// nothing.
std::optional<uint64_t> ReadU64(const Json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

// The members of an object that holds only `names`; null entries for absent ones.
std::optional<std::vector<const Json*>> Members(const Json& v, std::initializer_list<std::string_view> names) {
    if (!v.is_object()) return std::nullopt;
    // A key's position in names is its slot here, so callers read the slots in the order they
    // listed the names. The pointers refer into v, which has to outlive the result.
    std::vector<const Json*> out(names.size(), nullptr);
    for (const auto& [key, value] : v.items()) {
        std::size_t i = 0;
        for (auto n : names) {
            if (n == key) break;
            ++i;
        }
        // The inner loop ran through without a match, so the key is unknown and the whole object
        // is refused.
        if (i == names.size()) return std::nullopt;
        out[i] = &value;
    }
    return out;
}

const std::string* AsString(const Json* v) {
    return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<Budget> ReadBudget(const Json& v) {
    auto m = Members(v, {"context_tokens", "reserved_output_tokens", "max_output_tokens", "l2_tokens"});
    if (!m) return std::nullopt;
    auto context = ReadU64((*m)[0]), reserved = ReadU64((*m)[1]), max_output = ReadU64((*m)[2]),
         l2 = ReadU64((*m)[3]);
    // The upper bound is tested before the narrowing cast below, so 4294967296 is refused instead
    // of wrapping to 0. How the numbers relate to each other is left to BudgetIsValid.
    if (!context || !reserved || !max_output || !l2 || *max_output > UINT32_MAX) return std::nullopt;
    return Budget{*context, *reserved, static_cast<uint32_t>(*max_output), *l2};
}

std::optional<std::vector<ProductImage>> ReadImages(const Json& v) {
    if (!v.is_array()) return std::nullopt;
    std::vector<ProductImage> out;
    for (const auto& e : v) {
        // Only the shape is read here; the mime and the base64 text are copied as they came. One
        // bad entry refuses the whole list.
        auto m = Members(e, {"mime", "data"});
        if (!m) return std::nullopt;
        const std::string* mime = AsString((*m)[0]);
        const std::string* data = AsString((*m)[1]);
        if (mime == nullptr || data == nullptr) return std::nullopt;
        out.push_back(ProductImage{*mime, *data});
    }
    return out;
}

Json ErrorData(const ProductError& e, const std::vector<AuditEntry>& audit) {
    Json data = Json::object();
    data["audit"] = AuditToJson(audit);
    data["reason"] = e.Reason();
    // Other kinds leave the key out rather than writing a null.
    if (e.kind == ProductErrorKind::kCompletionUnconfirmed) data["request_ref"] = e.request_ref;
    data["state"] = std::string(e.State());
    return data;
}

Json ResultObject(const RunnerOutput& out, const std::vector<AuditEntry>& audit) {
    Json r = Json::object();
    r["audit"] = AuditToJson(audit);
    // A count of 0 is still written; only an unset one is left out.
    if (out.completion_tokens) r["completion_tokens"] = *out.completion_tokens;
    if (out.prompt_tokens) r["prompt_tokens"] = *out.prompt_tokens;
    r["text"] = out.text;
    r["tool_rounds"] = out.tool_rounds;
    r["tools"] = ToolOutcomesToJson(out.tools);
    return r;
}

}  // namespace

std::optional<ProductCallParams> ReadProductCallParams(const Json& params) {
    auto m = Members(params, {"images", "session_id", "scope", "source", "content", "overlay", "budget"});
    if (!m) return std::nullopt;
    // The names bind by position to the list given to Members, so a change in the order of one
    // must be made in the other.
    const auto& [images, session_id, scope, source, content, overlay, budget] =
        std::tie((*m)[0], (*m)[1], (*m)[2], (*m)[3], (*m)[4], (*m)[5], (*m)[6]);
    ProductCallParams p;
    // Absent images leave an empty list, but a null is refused because ReadImages wants an array.
    // The overlay below differs: null counts as absent there.
    if (images != nullptr) {
        auto list = ReadImages(*images);
        if (!list) return std::nullopt;
        p.images = std::move(*list);
    }
    const std::string* id = AsString(session_id);
    const std::string* src = AsString(source);
    const std::string* text = AsString(content);
    // AsString gives null for an absent member and for one of another type, so this one test
    // covers both.
    if (id == nullptr || src == nullptr || text == nullptr || scope == nullptr || budget == nullptr)
        return std::nullopt;
    p.session_id = *id;
    p.source = *src;
    p.content = *text;
    if (!scope->is_object()) return std::nullopt;
    auto s = app_server::DeserializeProductScope(*scope);
    if (!s) return std::nullopt;
    p.scope = std::move(*s);
    if (overlay != nullptr && !overlay->is_null()) {
        if (!overlay->is_string()) return std::nullopt;
        p.overlay = overlay->get<std::string>();
    }
    auto b = ReadBudget(*budget);
    if (!b) return std::nullopt;
    p.budget = *b;
    return p;
}

// The tests chain to 1 <= max_output <= reserved < context <= kMaxContextTokens. With a context of
// 8192 and a reserve of 1024, the output may be 1 to 1024, while a reserve of 8192 fails because
// it leaves nothing for the input. l2_tokens is not compared with the others.
bool BudgetIsValid(const Budget& b) {
    return b.max_output_tokens >= 1 && b.reserved_output_tokens >= b.max_output_tokens &&
           b.reserved_output_tokens < b.context_tokens && b.context_tokens <= kMaxContextTokens && b.l2_tokens >= 1;
}

// The two bridge adapters live on this stack frame and end with the call, while the estimator is
// static and shared by all calls. Text and structured calls take the same path and are told apart
// by kind.
RunnerResult RunOnSessionBridges(app_server::ProductSession& session, const CallInput& input, CallKind kind) {
    static const TokenEstimator kEstimator;
    HostBridge transport(session.bridge.transport);
    HostBridge dispatcher(session.bridge.tool_dispatch);
    RunnerPorts ports{transport, dispatcher, kEstimator};
    if (kind == CallKind::kTool) return RunToolSession(session, input, ports);
    return RunProductExecution(session, input, kind, ports);
}

app_server::Response RunProductCall(const app_server::Request& request, uint32_t grants,
                                    app_server::SessionTable& sessions, const RunnerFn& runner) {
    auto audit = std::make_shared<AuditLog>();
    auto refuse = [&](std::string_view reason) {
        app_server::RpcError e = app_server::InvalidParamsError(reason);
        (*e.data)["audit"] = Json::array();
        (*e.data)["state"] = "rejected";
        return app_server::Response{request.id, std::nullopt, std::move(e), request.trace};
    };
    // 1. A session id to look for.
    const Json* params = request.params ? &*request.params : nullptr;
    // The id is looked at before the strict reading, so absent params, an array or an id of 5 give
    // the session id reason and not the malformed one. Passing this step also means params is not
    // null at the dereference below.
    const Json* id = params != nullptr && params->is_object() ? json::Member(*params, "session_id") : nullptr;
    if (id == nullptr || !id->is_string() || unicode::TrimSpace(id->get_ref<const std::string&>()).empty())
        return refuse("session id must not be empty");
    const std::string trimmed(unicode::TrimSpace(id->get_ref<const std::string&>()));
    // 2. to 4. The params as a record, the source and the budget.
    auto p = ReadProductCallParams(*params);
    if (!p) return refuse("malformed product call params");
    auto source = SourceKindFromName(p->source);
    if (!source) return refuse("context source must be task, retrieval or mail_data");
    if (!BudgetIsValid(p->budget)) return refuse("product call budget is invalid");
    // 5. to 8. The session, the grants and the id as given.
    auto session = sessions.get(trimmed, p->scope);
    if (!session) return refuse("unknown or closed product session");
    if (!(grants & kGrantText)) return refuse("text capability not granted for this operation");
    const std::string& method = request.method;
    // A session opened without tools is refused with the same reason as a missing grant.
    if (method == "tool/session" && (!(grants & kGrantDomainTools) || session->tools.empty()))
        return refuse("domain tool capability not granted for this operation");
    // The lookup used the trimmed id, so a padded id of an open session gets this far and is
    // refused here, while a padded unknown id has already failed the lookup.
    if (p->session_id != trimmed) return refuse("product call params disagree on session id");
    // 9. The runner of the method.
    CallKind kind;
    // An unknown method is refused last, so a request with both a bad budget and a bad method
    // reports the budget.
    if (method == "tool/session") {
        kind = CallKind::kTool;
    } else if (method == "text/complete") {
        kind = CallKind::kText;
    } else if (method == "structured/complete") {
        kind = CallKind::kStructured;
    } else {
        return refuse("not a product contract method: " + method);
    }
    // The content, images and overlay are moved out of p, so they must not be read from it
    // afterwards. audit is copied as a pointer, which lets the snapshots below see what the runner
    // recorded.
    CallInput input{std::move(p->content), *source, std::move(p->images), std::move(p->overlay), p->budget, audit};
    RunnerResult out = runner(*session, input, kind);
    if (!out) {
        app_server::RpcError e = app_server::InvalidParamsError("");
        // Replaces the data as a whole, so the state comes from the runner's error and is not
        // "rejected".
        e.data = ErrorData(out.error(), audit->Snapshot());
        return app_server::Response{request.id, std::nullopt, std::move(e), request.trace};
    }
    return app_server::Response{request.id, ResultObject(*out, audit->Snapshot()), std::nullopt, request.trace};
}

// The call leaves the runner argument out and so gets RunOnSessionBridges. state.sessions is
// dereferenced on each request and has to be set before the first one.
app_server::ProductServices ProductRunner() {
    app_server::ProductServices s;
    s.run_product_call = [](app_server::CoreState& state, const app_server::Request& request) {
        return RunProductCall(request, state.capability_grants, *state.sessions);
    };
    return s;
}

}  // namespace kyv::core::runtime
