/*
 * Opens sessions on a running core, sends product calls over them and turns each JSON answer into
 * a typed result; it also reads the model catalogue from a short-lived core. Host::OpenSession
 * builds the request, checks the answer and puts one SessionState in the host's table, which the
 * returned Session shares. Text, ToolSession and TextWithImages each end in Session::execute,
 * which refuses a closed session before anything is sent. ReadModelCatalog starts its own host,
 * makes one request and closes it before looking at the answer, and ModelCatalogCache keeps the
 * first good result.
 */
#include "todo/pro/corehost/session.h"

#include <fmt/format.h>

#include "common/protocol.h"
#include "todo/pro/corehost/json_read.h"

namespace kyv::todo::pro::corehost {
namespace {

// Turns the raw result of a product call into a Receipt. Any member of the wrong type gives the
// same error, while absent ones keep their defaults: {"text":"a cat"} is a valid receipt with
// tool_rounds 0.
Result<Receipt> ReadReceipt(std::string_view raw) {
    auto malformed = [] { return fail("corehost: malformed contract result"); };
    auto j = json::Read(raw, {.allow_duplicates = true});
    if (!j || !j->is_object()) return malformed();
    Receipt r;
    if (!kRead.Member(*j, "text", r.text) || !kRead.Member(*j, "tool_rounds", r.tool_rounds)) return malformed();
    if (const Json* tools = json::Member(*j, "tools"); tools && !tools->is_null()) {
        if (!tools->is_array()) return malformed();
        for (const auto& t : *tools) {
            // A null element still takes a place, so the list keeps the core's length and order:
            // [null, {...}] gives two entries, the first with empty strings and succeeded false.
            if (t.is_null()) {
                r.tools.emplace_back();
                continue;
            }
            DispatchedTool d;
            if (!t.is_object() || !kRead.Member(t, "tool", d.tool) || !kRead.Member(t, "call_id", d.call_id) ||
                !kRead.Member(t, "succeeded", d.succeeded))
                return malformed();
            r.tools.push_back(std::move(d));
        }
    }
    // The counts are optional so that "not reported" stays distinct from a reported 0. Absent or
    // null leaves the optional unset.
    for (auto [key, out] : {std::pair{"prompt_tokens", &r.prompt_tokens}, std::pair{"completion_tokens", &r.completion_tokens}}) {
        if (const Json* v = json::Member(*j, key); v && !v->is_null()) {
            int64_t n = 0;
            if (!kRead.Member(*j, key, n)) return malformed();
            *out = n;
        }
    }
    // Cut from the raw text rather than from the parsed value, so the receipt carries it as JSON
    // text. The string is a copy because raw is only a view of the caller's buffer, which is gone
    // once execute returns.
    r.audit = std::string(RawMember(raw, "audit"));
    return r;
}

// Cancel and Close both name the session by its id together with the scope given at open.
Json ScopeParams(const std::string& session_id, const Scope& scope) {
    return Json{{"session_id", session_id}, {"scope", scope.ToJson()}};
}

// Each element of a list member through `read`; absent or null is an empty list.
template <class T, class F>
Status ReadList(const Json& obj, std::string_view key, std::vector<T>& out, F read) {
    const Json* v = json::Member(obj, key);
    if (!v || v->is_null()) return ok();
    if (!v->is_array()) return fail(TypeText(key, "a list"));
    for (const auto& e : *v) {
        T item;
        // A null element is kept as a default T, so positions in the list don't shift.
        if (!e.is_null()) {
            if (!e.is_object()) return fail(TypeText(key, "a list of objects"));
            // The first bad element ends the read, with the earlier ones already in out. FromJson
            // then drops its whole catalogue, so a half-read list never reaches a caller.
            KYV_TRY(read(e, item));
        }
        out.push_back(std::move(item));
    }
    return ok();
}

// Keeps three states apart: absent or null leaves out as it was, while true and false are stored.
// ModelCatalog::ToJson relies on this to leave out a flag that was not given.
Status ReadOptionalBool(const Json& obj, std::string_view key, std::optional<bool>& out) {
    const Json* v = json::Member(obj, key);
    if (!v || v->is_null()) return ok();
    if (!v->is_boolean()) return fail(TypeText(key, "a boolean"));
    out = v->get<bool>();
    return ok();
}

}  // namespace

Json ProviderConfig::ToJson() const {
    return Json{{"protocol", protocol}, {"model", model}, {"response_mode", response_mode}};
}

Json Budget::ToJson() const {
    return Json{{"context_tokens", context_tokens}, {"reserved_output_tokens", reserved_output_tokens},
                {"max_output_tokens", max_output_tokens}, {"l2_tokens", l2_tokens}};
}

// The tests compare the written text, so the order of insertion here matters to them: images first
// if there are any, and budget last.
Json CallParams::ToJson() const {
    Json j = Json::object();
    if (!images.empty()) {
        Json list = Json::array();
        for (const auto& i : images) list.push_back(Json{{"mime", i.mime}, {"data", i.data}});
        j["images"] = std::move(list);
    }
    j["session_id"] = session_id;
    j["scope"] = scope.ToJson();
    j["source"] = source;
    j["content"] = content;
    // Left out when empty. Otherwise it goes in as a string value, so its own quotes are escaped
    // in the request.
    if (!overlay.empty()) j["overlay"] = overlay;
    j["budget"] = budget.ToJson();
    return j;
}

// Scope and tool schemas are checked before the request, so those refusals send nothing. The
// session enters the table only after every check on the answer has passed, so a refused open
// leaves no entry behind.
Result<Session> Host::OpenSession(const Context& ctx, const Scope& scope, const ProviderConfig& provider,
                                  const std::vector<ToolDeclaration>& tools, const Limits& limits) {
    if (scope.product != "todo") return fail("corehost: todo host can only open todo scopes");
    Json p = Json::object();
    p["scope"] = scope.ToJson();
    p["origin"] = transport_.Origin;
    p["provider"] = provider.ToJson();
    p["authorization"] = transport_.Kind;
    if (!tools.empty()) {
        Json list = Json::array();
        for (const auto& t : tools) {
            // The declaration holds the schema as text. It is parsed here so that it travels as a
            // JSON object instead of a quoted string, and so that bad JSON is reported with the
            // tool's name.
            auto schema = json::Parse(t.parameters_schema);
            if (!schema) return fail(fmt::format("corehost: parameters schema of tool {}: {}", t.name, schema.error().message));
            list.push_back(Json{{"name", t.name}, {"description", t.description}, {"parameters_schema", std::move(*schema)}});
        }
        p["tools"] = std::move(list);
    }
    Json l = Json::object();
    // Only positive limits are sent, which leaves the others to the core: {4, 0, 1000} sends
    // max_tool_rounds and host_timeout_ms. If none is positive, the "limits" member is missing
    // altogether.
    if (limits.max_tool_rounds > 0) l["max_tool_rounds"] = limits.max_tool_rounds;
    if (limits.max_auth_refreshes > 0) l["max_auth_refreshes"] = limits.max_auth_refreshes;
    if (limits.host_timeout_ms > 0) l["host_timeout_ms"] = limits.host_timeout_ms;
    if (!l.empty()) p["limits"] = std::move(l);

    auto r = call(ctx, protocol::kSessionOpen, p);
    KYV_TRY(r);
    auto malformed = [] { return fail("corehost: malformed session/open result"); };
    auto j = json::Read(r->result, {.allow_duplicates = true});
    auto state = std::make_shared<SessionState>();
    // The epoch is read only to check its type. The state below keeps the scope as requested,
    // whatever number comes back.
    uint64_t epoch = 0;
    bool tool_session = false;
    if (!j || !j->is_object() || !kRead.Member(*j, "session_id", state->ID) || !kRead.Member(*j, "epoch", epoch))
        return malformed();
    if (const Json* surface = json::Member(*j, "surface"); surface && !surface->is_null()) {
        // Takes the three flags that nothing here acts on; reading them still makes a wrong type
        // count as malformed.
        bool unused = false;
        if (!surface->is_object() || !kRead.Member(*surface, "image_input", state->imageInput) ||
            !kRead.Member(*surface, "tool_session", tool_session) || !kRead.Member(*surface, "text", unused) ||
            !kRead.Member(*surface, "structured_json", unused) || !kRead.Member(*surface, "embedding", unused))
            return malformed();
    }
    // The reader accepts an absent member, so a missing session_id arrives here as an empty
    // string.
    if (state->ID.empty()) return malformed();
    // Matters only when tools were declared. An answer without a surface leaves tool_session
    // false, so it fails here too.
    if (!tools.empty() && !tool_session) return fail("corehost: core did not enable the tool session surface");
    state->scope = scope;
    // The session gets a context of its own, so Cancel and Close can end it without cancelling the
    // caller's.
    state->ctx = Context::WithCancel(ctx);
    {
        // The lock covers the insertion alone; the request to the core is already over, so other
        // threads don't wait for it.
        std::lock_guard lk(mu_);
        sessions_[state->ID] = state;
    }
    // Needs a Host owned by a shared_ptr, or shared_from_this throws. The Session then keeps the
    // host alive.
    return Session(shared_from_this(), std::move(state));
}

// Erasing an unknown id does nothing, so a second Close passes through here without effect.
void Host::removeSession(const std::string& id) {
    std::lock_guard lk(mu_);
    sessions_.erase(id);
}

// True only for the moment the lock is held; another thread may close the session right
// afterwards.
bool Host::hasSession(const std::string& id) const {
    std::lock_guard lk(mu_);
    return sessions_.contains(id);
}

Result<Receipt> Session::Text(const Context& ctx, std::string_view source, std::string_view content,
                              std::string_view overlay, const Budget& budget) {
    return call(ctx, protocol::kTextComplete, source, content, overlay, budget);
}

Result<Receipt> Session::ToolSession(const Context& ctx, std::string_view source, std::string_view content,
                                     std::string_view overlay, const Budget& budget) {
    return call(ctx, protocol::kToolSession, source, content, overlay, budget);
}

// Fills CallParams itself because call() has no way to pass images. The overlay stays empty and is
// therefore not sent.
Result<Receipt> Session::TextWithImages(const Context& ctx, std::string_view content, std::vector<Image> images,
                                        const Budget& budget) {
    // Uses the flag stored at open, so the refusal needs no request.
    if (!state_->imageInput) return fail("corehost: packaged core does not support image input");
    CallParams p;
    p.images = std::move(images);
    p.session_id = state_->ID;
    p.scope = state_->scope;
    p.source = "task";
    p.content = content;
    p.budget = budget;
    return execute(ctx, protocol::kTextComplete, p);
}

Result<Receipt> Session::call(const Context& ctx, std::string_view method, std::string_view source,
                              std::string_view content, std::string_view overlay, const Budget& budget) {
    CallParams p;
    p.session_id = state_->ID;
    p.scope = state_->scope;
    p.source = source;
    p.content = content;
    p.overlay = overlay;
    p.budget = budget;
    return execute(ctx, method, p);
}

Result<Receipt> Session::execute(const Context& ctx, std::string_view method, const CallParams& params) {
    // Close sets this flag as its first step, so a call begun after that stops here.
    if (state_->closed.load()) return fail("corehost: session is closed");
    auto r = host_->call(ctx, method, params.ToJson());
    KYV_TRY(r);
    return ReadReceipt(r->result);
}

// The local context is cancelled first, so the host side ends even if the request fails. Product
// calls run on the caller's context and closed stays unset, so Text still works afterwards.
Status Session::Cancel(const Context& ctx) {
    state_->ctx.cancel();
    auto r = host_->call(ctx, protocol::kSessionCancel, ScopeParams(state_->ID, state_->scope));
    KYV_TRY(r);
    return ok();
}

// Flag, context and table entry are settled before the request, so the session is over for the
// host even if the core answers with an error. It uses host_->call directly because execute would
// now refuse.
Status Session::Close(const Context& ctx) {
    state_->closed = true;
    state_->ctx.cancel();
    host_->removeSession(state_->ID);
    auto r = host_->call(ctx, protocol::kSessionClose, ScopeParams(state_->ID, state_->scope));
    KYV_TRY(r);
    return ok();
}

Json ModelCatalog::ToJson() const {
    Json ps = Json::array();
    for (const auto& p : providers) {
        Json eps = Json::array();
        for (const auto& e : p.endpoints) eps.push_back(Json{{"plan", e.plan}, {"format", e.format}, {"api_base", e.api_base}});
        ps.push_back(Json{{"id", p.id}, {"name", p.name}, {"website", p.website}, {"endpoints", std::move(eps)},
                          {"default_models", p.default_models}});
    }
    Json pr = Json::array();
    for (const auto& m : presets) {
        Json pms = Json::array();
        for (const auto& pm : m.plan_models) {
            Json o{{"model_id", pm.model_id}, {"label", pm.label}, {"context_window", pm.context_window}};
            // Written only when known, so a reader can tell "not stated" from false. The preset's
            // own flags below are plain bools and always appear.
            if (pm.supports_vision) o["supports_vision"] = *pm.supports_vision;
            if (pm.supports_tools) o["supports_tools"] = *pm.supports_tools;
            pms.push_back(std::move(o));
        }
        pr.push_back(Json{{"id", m.id},
                          {"name", m.name},
                          {"provider_id", m.provider_id},
                          {"model_name", m.model_name},
                          {"plan", m.plan},
                          {"format", m.format},
                          {"context_window", m.context_window},
                          {"supports_vision", m.supports_vision},
                          {"supports_tools", m.supports_tools},
                          {"supports_image_generation", m.supports_image_generation},
                          {"supports_video_generation", m.supports_video_generation},
                          {"supports_speech_synthesis", m.supports_speech_synthesis},
                          {"plan_models", std::move(pms)}});
    }
    return Json{{"providers", std::move(ps)},
                {"presets", std::move(pr)},
                {"allow_custom_provider", allow_custom_provider},
                {"allow_custom_model", allow_custom_model}};
}

// Builds the catalogue from nested ReadList calls and returns the first error from any depth.
// Members without a field here are dropped, so ToJson cannot pass them on.
Result<ModelCatalog> ModelCatalog::FromJson(const Json& j) {
    KYV_TRY(RequireObject(j, "model catalogue"));
    ModelCatalog c;
    KYV_TRY(ReadList(j, "providers", c.providers, [](const Json& e, ModelProvider& p) -> Status {
        KYV_TRY(kRead.Member(e, "id", p.id));
        KYV_TRY(kRead.Member(e, "name", p.name));
        KYV_TRY(kRead.Member(e, "website", p.website));
        KYV_TRY(ReadList(e, "endpoints", p.endpoints, [](const Json& x, ModelEndpoint& ep) -> Status {
            KYV_TRY(kRead.Member(x, "plan", ep.plan));
            KYV_TRY(kRead.Member(x, "format", ep.format));
            return kRead.Member(x, "api_base", ep.api_base);
        }));
        return ReadStrings(e, "default_models", p.default_models);
    }));
    KYV_TRY(ReadList(j, "presets", c.presets, [](const Json& e, ModelPreset& m) -> Status {
        // Each pair holds a pointer into m, so one loop fills all the string members. KYV_TRY
        // inside it leaves the lambda, not just the loop.
        for (auto [key, out] : {std::pair{"id", &m.id}, std::pair{"name", &m.name}, std::pair{"provider_id", &m.provider_id},
                                std::pair{"model_name", &m.model_name}, std::pair{"plan", &m.plan},
                                std::pair{"format", &m.format}})
            KYV_TRY(kRead.Member(e, key, *out));
        KYV_TRY(kRead.Member(e, "context_window", m.context_window));
        for (auto [key, out] : {std::pair{"supports_vision", &m.supports_vision}, std::pair{"supports_tools", &m.supports_tools},
                                std::pair{"supports_image_generation", &m.supports_image_generation},
                                std::pair{"supports_video_generation", &m.supports_video_generation},
                                std::pair{"supports_speech_synthesis", &m.supports_speech_synthesis}})
            KYV_TRY(kRead.Member(e, key, *out));
        return ReadList(e, "plan_models", m.plan_models, [](const Json& x, PlanModel& pm) -> Status {
            KYV_TRY(kRead.Member(x, "model_id", pm.model_id));
            KYV_TRY(kRead.Member(x, "label", pm.label));
            KYV_TRY(kRead.Member(x, "context_window", pm.context_window));
            KYV_TRY(ReadOptionalBool(x, "supports_vision", pm.supports_vision));
            return ReadOptionalBool(x, "supports_tools", pm.supports_tools);
        });
    }));
    KYV_TRY(kRead.Member(j, "allow_custom_provider", c.allow_custom_provider));
    KYV_TRY(kRead.Member(j, "allow_custom_model", c.allow_custom_model));
    return c;
}

Result<ModelCatalog> ReadModelCatalog(const Context& ctx, const Launcher& launcher, const PairingLocator& locate) {
    auto paths = locate();
    KYV_TRY(paths);
    TransportConfig catalogue;
    catalogue.Kind = std::string(kKindCatalog);
    auto host = launcher.Start(ctx, nullptr, paths->first, paths->second, std::move(catalogue));
    KYV_TRY(host);
    // The result is held unchecked until the host is closed; testing it first would return early
    // on a failed request and skip the Close.
    auto r = (*host)->call(ctx, protocol::kModelCatalog, Json::object());
    (*host)->Close();
    KYV_TRY(r);
    auto j = json::Read(r->result, {.allow_duplicates = true});
    if (!j) return fail("corehost: malformed model catalogue: " + j.error().message());
    auto c = ModelCatalog::FromJson(*j);
    if (!c) return fail_wrap("corehost: malformed model catalogue", c.error());
    // One empty list is enough to refuse: a provider without any presets fails, and an absent list
    // counts as empty.
    if (c->providers.empty() || c->presets.empty()) return fail("corehost: empty model catalogue");
    return c;
}

// The lock is held during the read, so callers arriving meanwhile wait and then get a copy of the
// stored catalogue. After a failure nothing is stored, and the next caller in line reads again.
Result<ModelCatalog> ModelCatalogCache::GetModelCatalog() {
    std::lock_guard lk(mu_);
    if (catalog_) return *catalog_;
    // Starts from the background context because the result serves every caller; only limit_
    // bounds it.
    auto c = read_(Context::WithTimeout(Context::Background(), limit_));
    KYV_TRY(c);
    catalog_ = *c;
    return c;
}

}  // namespace kyv::todo::pro::corehost
