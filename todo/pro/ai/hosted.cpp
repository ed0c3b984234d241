/*
 * Asks the hosted service for the signed-in account's models, credits and single request states,
 * and turns the first two into typed values. Every call passes through managedGet, which requires
 * a signed-in account, fetches a token and maps a bad status to a text for the user. The readers
 * then check member types, and a mismatch they report leaves Hosted as the one malformed-reply
 * error. The bound methods bring their own 20-second context, while the other calls run under
 * their caller's.
 */
#include "todo/pro/ai/hosted.h"

#include <fmt/format.h>

#include "common/unicode.h"
#include "common/url.h"
#include "platform/desktop/bind.h"

namespace kyv::todo::pro::ai {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReplyLimit = 1048576;
// An error body is read only to tell the 403 cases apart, so it gets a far smaller limit than a
// reply's 1 MiB.
constexpr std::size_t kErrorBodyLimit = 4096;

Error Mismatch(const Json& value, std::string_view key, std::string_view want) {
    return Error(fmt::format("hosted reply: member \"{}\": {}", key, json::InvalidTypeText(value, want)));
}
constexpr json::FieldReader kRead(Mismatch);

// An object member, or null when absent or null; any other type fails.
Result<const Json*> Object(const Json& obj, std::string_view key) {
    const Json* v = json::Member(obj, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) return fail(Mismatch(*v, key, "map"));
    return v;
}

// Each element of a list member through `read`; absent or null is an empty list.
template <class T>
Result<std::vector<T>> List(const Json& obj, std::string_view key, Result<T> (*read)(const Json&)) {
    std::vector<T> out;
    const Json* v = json::Member(obj, key);
    if (!v || v->is_null()) return out;
    if (!v->is_array()) return fail(Mismatch(*v, key, "sequence"));
    for (const auto& e : *v) {
        // A null element becomes a default value and keeps its place: [null, {...}] gives two
        // entries. In a model list that entry has an empty id, so hostedModels drops it later.
        if (e.is_null()) {
            out.emplace_back();
            continue;
        }
        // One element of the wrong shape fails the whole list; no partial list is returned.
        auto item = read(e);
        KYV_TRY(item);
        out.push_back(std::move(*item));
    }
    return out;
}

// `what` only names the place in the error text; for a list element it is the name of the list.
Status RequireObject(const Json& j, std::string_view what) {
    if (j.is_object()) return ok();
    return fail(Mismatch(j, what, "map"));
}

Result<HostedCredits::Grant> ReadGrant(const Json& j) {
    KYV_TRY(RequireObject(j, "next_grants"));
    HostedCredits::Grant g;
    KYV_TRY(kRead.Member(j, "at", g.at));
    KYV_TRY(kRead.Member(j, "credits_micro", g.credits_micro));
    return g;
}

Result<HostedCredits::Request> ReadRequest(const Json& j) {
    KYV_TRY(RequireObject(j, "requests"));
    HostedCredits::Request r;
    KYV_TRY(kRead.Member(j, "id", r.id));
    KYV_TRY(kRead.Member(j, "product_key", r.product_key));
    KYV_TRY(kRead.Member(j, "state", r.state));
    KYV_TRY(kRead.Member(j, "actual_micro", r.actual_micro));
    KYV_TRY(kRead.Member(j, "created_at", r.created_at));
    return r;
}

// An absent amount is written as null, which keeps it distinct from a real 0.
Json Optional(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Error StatusError(int status, std::string_view body) {
    switch (status) {
        case 401: return Error("登录已失效，请重新登录后刷新积分与模型");
        case 402: return Error("KYV 积分不足，请补充积分后重试");
        case 403:
            // The body must equal this text once trimmed; any other 403, one with an empty body
            // included, gets the general text about missing rights.
            if (unicode::TrimSpace(body) == "Internal AI testing only")
                return Error("测试站托管模型仅限内部联调，请使用内部测试隧道后刷新积分与模型");
            return Error("当前账号无权使用托管模型，请检查模型授权后重试");
        case 429: return Error("请求过于频繁，请稍后刷新积分与模型");
        default: return Error(fmt::format("KYV 托管服务暂不可用，请稍后刷新积分与模型（HTTP {}）", status));
    }
}

// The service's order decides, not the size of the limit. If the first tool model has a limit of 0
// and the second 4096, the second is returned. The pointer leads into `models` and is valid only
// as long as that vector is unchanged.
const HostedModel* FirstWith(const std::vector<HostedModel>& models, bool HostedModel::*capability) {
    for (const auto& m : models)
        if (m.*capability && !m.id.empty() && m.max_output_tokens > 0) return &m;
    return nullptr;
}

}  // namespace

Json HostedModel::ToJson() const {
    return Json{{"id", id},
                {"name", name},
                {"max_output_tokens", max_output_tokens},
                {"supports_tools", supports_tools},
                {"supports_images", supports_images},
                {"rates",
                 {{"input", rates.input}, {"output", rates.output}, {"cache_read", rates.cache_read},
                  {"cache_write", rates.cache_write}}}};
}

Result<HostedModel> HostedModel::FromJson(const Json& j) {
    KYV_TRY(RequireObject(j, "data"));
    HostedModel m;
    KYV_TRY(kRead.Member(j, "id", m.id));
    KYV_TRY(kRead.Member(j, "name", m.name));
    KYV_TRY(kRead.Member(j, "max_output_tokens", m.max_output_tokens));
    KYV_TRY(kRead.Member(j, "supports_tools", m.supports_tools));
    KYV_TRY(kRead.Member(j, "supports_images", m.supports_images));
    auto rates = Object(j, "rates");
    KYV_TRY(rates);
    // Without rates the model is still accepted and its four rates keep their defaults.
    if (*rates) {
        KYV_TRY(kRead.Member(**rates, "input", m.rates.input));
        KYV_TRY(kRead.Member(**rates, "output", m.rates.output));
        KYV_TRY(kRead.Member(**rates, "cache_read", m.rates.cache_read));
        KYV_TRY(kRead.Member(**rates, "cache_write", m.rates.cache_write));
    }
    return m;
}

Json HostedCredits::ToJson() const {
    Json grants = Json::array();
    for (const auto& g : next_grants) grants.push_back(Json{{"at", g.at}, {"credits_micro", g.credits_micro}});
    Json reqs = Json::array();
    for (const auto& r : requests)
        reqs.push_back(Json{{"id", r.id},
                            {"product_key", r.product_key},
                            {"state", r.state},
                            {"actual_micro", Optional(r.actual_micro)},
                            {"created_at", r.created_at}});
    return Json{{"enabled", enabled},
                {"summary",
                 {{"available_micro", summary.available_micro},
                  {"total_micro", Optional(summary.total_micro)},
                  {"used_micro", Optional(summary.used_micro)},
                  {"reserved_micro", summary.reserved_micro},
                  {"debt_micro", summary.debt_micro}}},
                {"next_grants", std::move(grants)},
                {"requests", std::move(reqs)}};
}

Result<HostedCredits> HostedCredits::FromJson(const Json& j) {
    KYV_TRY(RequireObject(j, "data"));
    HostedCredits c;
    KYV_TRY(kRead.Member(j, "enabled", c.enabled));
    auto summary = Object(j, "summary");
    KYV_TRY(summary);
    // A missing summary is no error: its amounts stay at their defaults and the lists below are
    // still read.
    if (*summary) {
        const Json& s = **summary;
        KYV_TRY(kRead.Member(s, "available_micro", c.summary.available_micro));
        KYV_TRY(kRead.Member(s, "total_micro", c.summary.total_micro));
        KYV_TRY(kRead.Member(s, "used_micro", c.summary.used_micro));
        KYV_TRY(kRead.Member(s, "reserved_micro", c.summary.reserved_micro));
        KYV_TRY(kRead.Member(s, "debt_micro", c.summary.debt_micro));
    }
    auto grants = List<Grant>(j, "next_grants", ReadGrant);
    KYV_TRY(grants);
    c.next_grants = std::move(*grants);
    auto reqs = List<Request>(j, "requests", ReadRequest);
    KYV_TRY(reqs);
    c.requests = std::move(*reqs);
    return c;
}

const HostedModel* firstToolModel(const std::vector<HostedModel>& models) {
    return FirstWith(models, &HostedModel::supports_tools);
}
const HostedModel* firstImageModel(const std::vector<HostedModel>& models) {
    return FirstWith(models, &HostedModel::supports_images);
}

Hosted::Hosted(std::shared_ptr<account::Manager> accounts, TokenFn token, ClientFn http)
    : accounts_(std::move(accounts)), token_(std::move(token)), http_(std::move(http)) {}

std::string Hosted::baseURL() const {
    std::string_view base = accounts_->client().BaseURL;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

// Returns the whole reply object, with "data" still inside; each caller judges that member itself.
Result<Json> Hosted::managedGet(const Context& ctx, std::string_view path) {
    // Signed out, the call ends before a token is asked for.
    if (!accounts_->GetState().LoggedIn) return fail(std::string(kHostedUnavailable));
    auto token = token_(ctx);
    KYV_TRY(token);
    network::Request req;
    req.Method = "GET";
    req.URL = baseURL() + std::string(path);
    req.Set("Authorization", "Bearer " + *token);
    req.Ctx = ctx;
    auto res = http_(20s).Do(std::move(req));
    if (!res) return fail(network::Wrap(res.error(), kHostedOperation));
    std::string body;
    // A reply without a body leaves the text empty, which under status 200 fails the parse below
    // and counts as malformed.
    if (res->body) {
        auto read = res->body->ReadAll(res->Status == 200 ? kReplyLimit : kErrorBodyLimit);
        // Closed before the read is judged, so the body is released on the failing path too.
        res->body->Close();
        // When the body of an error reply cannot be read, the status still decides the message.
        if (!read) return fail(res->Status == 200 ? Error(std::string(kHostedMalformed)) : StatusError(res->Status, ""));
        body = std::move(*read);
    }
    if (res->Status != 200) return fail(StatusError(res->Status, body));
    auto j = json::Parse(body);
    if (!j || !j->is_object()) return fail(std::string(kHostedMalformed));
    return std::move(*j);
}

Result<std::vector<HostedModel>> Hosted::hostedModels(const Context& ctx) {
    auto reply = managedGet(ctx, kModelsPath);
    KYV_TRY(reply);
    auto all = List<HostedModel>(*reply, "data", HostedModel::FromJson);
    if (!all) return fail(std::string(kHostedMalformed));
    std::vector<HostedModel> usable;
    // Either capability is enough here, so the list can hold models that only take images; callers
    // choose by capability through firstToolModel or firstImageModel. A model without an id or a
    // positive output limit is dropped.
    for (auto& m : *all)
        if ((m.supports_tools || m.supports_images) && !m.id.empty() && m.max_output_tokens > 0)
            usable.push_back(std::move(m));
    return usable;
}

Result<HostedModel> Hosted::resolveManagedProvider(const Context& ctx) {
    if (!accounts_->GetState().LoggedIn) return fail(std::string(kHostedUnavailable));
    auto models = hostedModels(ctx);
    KYV_TRY(models);
    // The list is fetched anew on each call. Having no usable tool model gives the same error as
    // being signed out.
    const HostedModel* m = firstToolModel(*models);
    if (!m) return fail(std::string(kHostedUnavailable));
    // Returned as a copy, since m points into the local list.
    return *m;
}

Result<Json> Hosted::requestStatus(const Context& ctx, std::string_view server_request_id) {
    // Escaping keeps a "/" or "?" in the id from changing the path or the query.
    auto reply = managedGet(ctx, std::string(kRequestsPath) + url::Escape(server_request_id) + "?product_key=todo");
    KYV_TRY(reply);
    const Json* data = json::Member(*reply, "data");
    // A status must carry an object here, whereas GetHostedCredits accepts missing data.
    if (!data || !data->is_object()) return fail(std::string(kHostedMalformed));
    return *data;
}

Result<std::vector<HostedModel>> Hosted::GetHostedModels() {
    // The same context is handed to the token fetch and the request, so the 20 seconds are shared
    // by both.
    return hostedModels(Context::WithTimeout(Context::Background(), 20s));
}

Result<HostedCredits> Hosted::GetHostedCredits() {
    auto reply = managedGet(Context::WithTimeout(Context::Background(), 20s), kCreditsPath);
    KYV_TRY(reply);
    const Json* data = json::Member(*reply, "data");
    // Absent or null data reads as default credits, not as an error; data of another type is
    // malformed.
    if (!data || data->is_null()) return HostedCredits{};
    auto credits = HostedCredits::FromJson(*data);
    if (!credits) return fail(std::string(kHostedMalformed));
    return credits;
}

std::vector<platform::desktop::BoundMethod> HostedMethods(Hosted& h) {
    using platform::desktop::Method;
    return {Method("GetHostedModels", h, &Hosted::GetHostedModels), Method("GetHostedCredits", h, &Hosted::GetHostedCredits)};
}

}  // namespace kyv::todo::pro::ai
