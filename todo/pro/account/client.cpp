/*
 * Talks to the account service over HTTP and turns its JSON answers into typed records or errors.
 * The public requests go through callFor and call to do_, which makes one round trip; decodeResult
 * then separates the service's own errors from unusable answers and passes "data" to the record's
 * FromJson. A 401 on a request with an access token is retried once with a token from
 * OnUnauthorized. The rest picks and checks the service address for the build environment, derives
 * storage names from it, and keeps a persistent id for this installation.
 */
#include "todo/pro/account/client.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/unicode.h"
#include "common/url.h"
#include "todo/release/release.h"

namespace kyv::todo::pro::account {

namespace {

std::string_view TrimSlashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

// Any want other than "string" is reported as an integer; a further kind of field would need its
// own wording here.
Error DecodeMismatch(const Json&, std::string_view key, std::string_view want) {
    return Error(fmt::format("decode \"{}\": expected {}", key, want == "string" ? "a string" : "an integer"));
}
Status DecodeObject(const Json& j) {
    if (!j.is_object()) return fail("decode: expected an object");
    return ok();
}

// The code goes into the text and into the error's own code, and a full copy travels as detail.
// AsAPI finds that copy, so callers can still read the HTTP status from it.
Error ErrAPI::ToError() const {
    Error e(Code + ": " + Message, Code);
    e.detail = std::make_shared<ErrAPI>(*this);
    return e;
}

Error APIError(std::string code, std::string message, int status) {
    ErrAPI a;
    a.Code = std::move(code);
    a.Message = std::move(message);
    a.Status = status;
    return a.ToError();
}

// Null when the error holds no ErrAPI; decodeResult relies on this to tell service errors from
// other failures.
const ErrAPI* AsAPI(const Error& e) { return e.find<ErrAPI>(); }

// The first field of the wrong type ends decoding with its error. Absent fields do not: the tests
// answer without expires_in and the login still starts.
Result<flowStartResponse> flowStartResponse::FromJson(const Json& j) {
    flowStartResponse r;
    KYV_TRY(DecodeObject(j));
    KYV_TRY(DecodeString(j, "flow_id", r.FlowID));
    KYV_TRY(DecodeString(j, "login_url", r.LoginURL));
    KYV_TRY(DecodeInt(j, "expires_in", r.ExpiresIn));
    return r;
}

Result<flowStatusResponse> flowStatusResponse::FromJson(const Json& j) {
    flowStatusResponse r;
    KYV_TRY(DecodeObject(j));
    KYV_TRY(DecodeString(j, "status", r.Status));
    KYV_TRY(DecodeString(j, "ticket", r.Ticket));
    KYV_TRY(DecodeInt(j, "expires_in", r.ExpiresIn));
    KYV_TRY(DecodeString(j, "client", r.Client));
    return r;
}

Json DeviceInfo::ToJson() const {
    return Json{{"installation_id", InstallationID}, {"device_type", DeviceType}, {"os_name", OSName},
                {"os_version", OSVersion},          {"architecture", Architecture}, {"app_version", AppVersion}};
}

Result<ticketExchangeResponse> ticketExchangeResponse::FromJson(const Json& j) {
    ticketExchangeResponse r;
    KYV_TRY(DecodeObject(j));
    KYV_TRY(DecodeString(j, "access_token", r.AccessToken));
    KYV_TRY(DecodeInt(j, "access_token_expires_in", r.AccessTokenExpiresIn));
    KYV_TRY(DecodeString(j, "refresh_token", r.RefreshToken));
    KYV_TRY(DecodeInt(j, "refresh_token_expires_in", r.RefreshTokenExpiresIn));
    KYV_TRY(DecodeString(j, "device_id", r.DeviceID));
    KYV_TRY(DecodeString(j, "email", r.Email));
    return r;
}

// An answer without refresh_token still decodes and leaves the field empty, so whoever stores the
// tokens has to check for it.
Result<refreshResponse> refreshResponse::FromJson(const Json& j) {
    refreshResponse r;
    KYV_TRY(DecodeObject(j));
    KYV_TRY(DecodeString(j, "access_token", r.AccessToken));
    KYV_TRY(DecodeInt(j, "access_token_expires_in", r.AccessTokenExpiresIn));
    KYV_TRY(DecodeString(j, "refresh_token", r.RefreshToken));
    return r;
}

// Uses the same keys as FromJson, so a written profile can be read back. Change both together.
Json Profile::ToJson() const {
    return Json{{"user_id", UserID}, {"email", Email}, {"display_name", DisplayName}, {"avatar_url", AvatarURL},
                {"portal_url", PortalURL}};
}

Result<Profile> Profile::FromJson(const Json& j) {
    Profile r;
    KYV_TRY(DecodeObject(j));
    KYV_TRY(DecodeString(j, "user_id", r.UserID));
    KYV_TRY(DecodeString(j, "email", r.Email));
    KYV_TRY(DecodeString(j, "display_name", r.DisplayName));
    KYV_TRY(DecodeString(j, "avatar_url", r.AvatarURL));
    KYV_TRY(DecodeString(j, "portal_url", r.PortalURL));
    return r;
}

Client Client::NewClient(std::string_view base_url) {
    auto transport = std::make_shared<network::Transport>();
    // Redirects are refused, so a request and its Authorization header are not carried on to
    // another address.
    Client c(network::Client(transport, kRequestLimit, network::RefuseRedirects(std::string(kRedirectRejected))));
    // Request paths begin with a slash, so the base must not end with one.
    c.BaseURL = std::string(TrimSlashes(base_url));
    return c;
}

// Every HTTP status counts as an answer, 401 and 500 included. The result is an error only when
// the client is not configured or the exchange itself fails.
Result<Client::Answer> Client::do_(const Context& ctx, std::string_view method, std::string_view path,
                                   const Json* request, std::string_view access_token) const {
    // A stored configuration error is more precise than the missing address, so it is reported
    // first.
    if (ConfigError) return fail(*ConfigError);
    if (BaseURL.empty()) return fail(APIError("SANDBOX_NOT_CONFIGURED", "configure a sandbox account API"));
    network::Request req;
    req.Method = std::string(method);
    req.URL = BaseURL + std::string(path);
    req.Ctx = ctx;
    if (request) {
        req.Body = json::Write(*request, {.escaping = json::Escaping::Html});
        req.Set("Content-Type", "application/json");
    }
    req.Set("Accept", "application/json");
    // There is one Authorization header for two uses: the access token takes it when there is one,
    // and only requests without a token can carry the site's Basic credentials.
    if (!access_token.empty()) {
        req.Set("Authorization", "Bearer " + std::string(access_token));
    } else {
        std::string_view basic = unicode::TrimSpace(SiteAccessBasic);
        std::size_t colon = basic.find(':');
        // Both sides of the colon must be non-empty: "u:p" is sent, while ":p", "u:" and "up" are
        // ignored.
        if (colon != std::string_view::npos && colon > 0 && colon + 1 < basic.size())
            req.Set("Authorization", "Basic " + Base64Encode(basic));
    }
    std::string operation = path == "/api/v1/auth/refresh" ? "登录续期" : "连接 KYV 账号服务";
    auto res = HTTP.Do(std::move(req));
    if (!res) return fail(network::Wrap(res.error(), operation));
    auto body = res->body->ReadAll(kMaxAnswer);
    // Closed before the result of the read is checked, so the body is released on failure too.
    res->body->Close();
    if (!body) return fail(network::Wrap(body.error(), operation + "读取响应"));
    return Answer{res->Status, std::move(*body)};
}

Status Client::call(const Context& ctx, std::string_view method, std::string_view path, const Json* request,
                    std::string_view access_token, const std::function<Status(const Json& data)>& into) const {
    auto a = do_(ctx, method, path, request, access_token);
    if (!a) return fail(a.error());
    // Only a request that carried a token can be retried. refreshSession passes none, so a 401 on
    // the refresh itself does not call OnUnauthorized again.
    if (a->status == 401 && !access_token.empty() && OnUnauthorized) {
        auto fresh = OnUnauthorized(ctx);
        if (!fresh) return fail(fresh.error());
        // An empty token means there is nothing to retry with, so the error of the original 401 is
        // reported.
        if (fresh->empty()) return fail(decodeError(a->status, a->body));
        // The second answer is decoded whatever its status, so another 401 becomes an error and
        // not a loop.
        a = do_(ctx, method, path, request, *fresh);
        if (!a) return fail(a.error());
    }
    return decodeResult(a->status, a->body, into);
}

namespace {

Result<Json> ParseBody(std::string_view body) { return json::Parse(body); }

}  // namespace

// Returns an error for every input, even a successful answer: {"data":{}} with 200 gives "request
// failed: status 200". Only a result that AsAPI recognises proves that the service reported an
// error.
Error decodeError(int status, std::string_view body) {
    auto j = ParseBody(body);
    auto unexpected = [&] { return Error(fmt::format("unexpected response (status {})", status)); };
    if (!j || !(j->is_object() || j->is_null())) return unexpected();
    // A body of null is accepted as an answer without members, which leads to the plain status
    // error.
    const Json* e = j->is_object() ? json::Member(*j, "error") : nullptr;
    if (!e || e->is_null()) return Error(fmt::format("request failed: status {}", status));
    if (!e->is_object()) return unexpected();
    std::string code, message;
    if (!DecodeString(*e, "code", code) || !DecodeString(*e, "message", message)) return unexpected();
    return APIError(std::move(code), std::move(message), status);
}

Status decodeResult(int status, std::string_view body, const std::function<Status(const Json& data)>& into) {
    Error e = decodeError(status, body);
    // An error object in the body wins over the status, so it fails the request even when it comes
    // with 200.
    if (AsAPI(e)) return fail(std::move(e));
    auto j = ParseBody(body);
    if (!j || !(j->is_object() || j->is_null())) return fail(fmt::format("unexpected response (status {})", status));
    if (status >= 400) return fail(fmt::format("request failed: status {}", status));
    const Json* data = j->is_object() ? json::Member(*j, "data") : nullptr;
    // Missing or null data is a success and into is not called. callFor then returns a record with
    // default fields, so callers must check what they need.
    if (into && data && !data->is_null()) return into(*data);
    return ok();
}

// call, decoding "data" into a record of type T.
template <class T>
Result<T> Client::callFor(const Context& ctx, std::string_view method, std::string_view path, const Json* request,
                          std::string_view access_token) const {
    T out;
    // The lambda may capture out by reference because call runs it before returning.
    auto st = call(ctx, method, path, request, access_token, [&](const Json& d) -> Status {
        auto r = T::FromJson(d);
        if (!r) return fail(r.error());
        out = std::move(*r);
        return ok();
    });
    if (!st) return fail(st.error());
    return out;
}

Result<flowStartResponse> Client::StartDesktopFlow(const Context& ctx, std::string_view app_key) const {
    Json req{{"client", app_key}};
    return callFor<flowStartResponse>(ctx, "POST", "/api/v1/auth/desktop/flows", &req, "");
}

Result<flowStatusResponse> Client::DesktopFlowStatus(const Context& ctx, std::string_view flow_id) const {
    // The id is escaped because it comes from the service and becomes part of the path.
    return callFor<flowStatusResponse>(ctx, "GET", "/api/v1/auth/desktop/flows/" + PathEscape(flow_id), nullptr, "");
}

Result<ticketExchangeResponse> Client::ExchangeTicket(const Context& ctx, std::string_view flow_id, std::string_view ticket,
                                                      std::string_view device_name, const DeviceInfo* device) const {
    Json req{{"flow_id", flow_id}, {"ticket", ticket}, {"device_name", device_name}};
    // Without a device the key is left out of the request; it is not sent as null.
    if (device) req["device"] = device->ToJson();
    return callFor<ticketExchangeResponse>(ctx, "POST", "/api/v1/auth/desktop/ticket-exchange", &req, "");
}

Result<refreshResponse> Client::refreshSession(const Context& ctx, std::string_view refresh_token) const {
    Json req{{"refresh_token", refresh_token}};
    return callFor<refreshResponse>(ctx, "POST", "/api/v1/auth/refresh", &req, "");
}

Result<Profile> Client::GetProfile(const Context& ctx, std::string_view access_token) const {
    auto got = callFor<Profile>(ctx, "GET", "/api/v1/auth/me", nullptr, access_token);
    if (!got) return fail(got.error());
    Profile& out = *got;
    // This also catches an answer without data, which arrives here as an empty profile.
    if (out.UserID.empty()) return fail(APIError("PROFILE_INVALID", "账号信息暂不可用，请重试"));
    // "/a.png" is taken as a path on the account service and gets BaseURL in front. "//host/a.png"
    // names a host of its own and stays unchanged, as do full addresses.
    if (out.AvatarURL.starts_with('/') && !out.AvatarURL.starts_with("//")) out.AvatarURL = BaseURL + out.AvatarURL;
    return out;
}

Result<std::string> EnvironmentBaseURL(std::string_view environment, std::string_view override_url) {
    std::string o(TrimSlashes(unicode::TrimSpace(override_url)));
    const auto& id = release::Build();
    std::string production(TrimSlashes(id.api_origin_production));
    if (environment == "production") {
        // In production the override may only repeat the built-in address; trailing slashes and
        // outer spaces make no difference.
        if (o.empty() || o == production) return production;
        return fail(APIError("PAYMENT_ENVIRONMENT_MISMATCH", "production endpoint is fixed by the release"));
    }
    if (environment != "sandbox") return fail(APIError("PAYMENT_ENVIRONMENT_MISMATCH", "unsupported build environment"));
    std::string url = o.empty() ? std::string(TrimSlashes(id.api_origin_sandbox)) : o;
    auto p = network::ParseURL(url);
    auto invalid = [] { return fail(APIError("ACCOUNT_ENDPOINT_INVALID", "invalid account endpoint")); };
    if (!p || p->host.empty() || p->user || p->query || p->fragment) return invalid();
    // Looks at the raw text as well, so a bare "?" or "#" with nothing behind it is refused
    // however the parser reports it.
    if (url.find_first_of("?#") != std::string::npos || url.find('@') != std::string::npos) return invalid();
    // Request paths are appended directly to this address, so it must be an origin without a path
    // of its own.
    if (!p->path.empty() && p->path != "/") return invalid();
    std::string production_host;
    if (auto pp = network::ParseURL(production)) production_host = pp->host;
    // Only the host is compared, without regard to case, so another port or scheme on the
    // production host is refused too.
    if (!production_host.empty() && Lower(p->host) == Lower(production_host))
        return fail(APIError("PAYMENT_ENVIRONMENT_MISMATCH", "sandbox cannot use the production API"));
    bool loopback = p->host == "localhost" || p->host == "127.0.0.1" || p->host == "::1";
    if (!(p->scheme == "https" || (p->scheme == "http" && loopback)))
        return fail(APIError("ACCOUNT_ENDPOINT_INVALID", "HTTPS is required"));
    return url;
}

const char* AccountOverride() {
    const char* env = std::getenv("KYV_ACCOUNT_BASE_URL");
    // An unset variable becomes "", because the callers turn the result into a string_view, which
    // must not be built from null.
    return env ? env : "";
}

std::string accountBaseURL() {
    auto url = EnvironmentBaseURL(release::Build().environment, AccountOverride());
    // The reason for a refusal is dropped here. Callers see an empty address, which do_ answers
    // with SANDBOX_NOT_CONFIGURED.
    return url ? *url : std::string();
}

// Gives the environment, a dot and 16 hex digits from the first 8 bytes of the address hash, plus
// ".beta" for a channel of that name. Stored settings are keyed by this, so a change of format
// would lose sight of existing entries.
std::string storageScope(std::string_view environment, std::string_view base_url, std::string_view channel) {
    auto digest = Sha256(TrimSlashes(base_url));
    std::string scope = fmt::format("{}.{}", environment, HexEncode(std::span<const uint8_t>(digest.data(), 8)));
    if (channel != "stable") scope += "." + std::string(channel);
    return scope;
}

std::pair<std::string, std::string> systemDeviceDetails() {
    utsname u{};
    std::string version;
    // If uname fails, the version stays empty and the device is still described.
    if (uname(&u) == 0) {
        // "6.1.0-18-amd64": the numbers before the first other character.
        std::string_view r(u.release);
        std::size_t end = 0;
        while (end < r.size() && (std::isdigit(static_cast<unsigned char>(r[end])) || r[end] == '.')) ++end;
        version = std::string(TrimSlashes(r.substr(0, end)));
        while (!version.empty() && version.back() == '.') version.pop_back();
    }
    return {version, "computer"};
}

DeviceInfo localDeviceInfo() {
    DeviceInfo d;
    auto [version, type] = systemDeviceDetails();
    std::string_view platform = release::kPlatform;  // "<os>-<architecture>"
    // Splits at the first dash, so an architecture that contains a dash itself stays whole.
    std::size_t dash = platform.find('-');
    d.DeviceType = type;
    d.OSName = std::string(platform.substr(0, dash));
    d.OSVersion = version;
    d.Architecture = std::string(platform.substr(dash + 1));
    d.AppVersion = release::Build().version;
    return d;
}

Result<DeviceInfo> installationInfo(kyv::Mutex& mu, KV* kv, std::string_view storage_scope) {
    // Held across both reading and writing; otherwise two first calls could each create an id and
    // one would return an id that is then overwritten.
    std::lock_guard lk(mu);
    if (!kv) return fail("device identity storage is unavailable");
    std::string key = "account.installation-id." + std::string(storage_scope);
    auto id = kv->GetSetting(key);
    if (!id) return fail(id.error());
    if (id->empty()) {
        *id = RandomHex(32);
        // A new id is returned only once it has been saved, so the service is not given an id that
        // the next start would not know.
        if (auto st = kv->SetSetting(key, *id); !st) return fail(wrap("device identity storage", st.error()));
    }
    auto raw = HexDecode(*id);
    // A damaged id is an error and is not replaced, since a new one would make this installation
    // look like another device.
    if (!raw || raw->size() != 16) return fail("invalid persisted device installation identity");
    DeviceInfo d = localDeviceInfo();
    d.InstallationID = *id;
    return d;
}

// The slash is not among the characters listed here, so an id containing one stays a single path
// segment.
std::string PathEscape(std::string_view s) { return url::Escape(s, "$&+,:;=@"); }

}  // namespace kyv::todo::pro::account
