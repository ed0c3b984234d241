/*
 * Reads and checks addresses, turns errors into user-facing failures, and handles headers and log
 * text for the HTTP layer; no code here opens a connection. FromJson checks only the types of a
 * proxy setting, while Validate judges the address, using ParseURL and then the raw text for
 * details the parsed parts do not show. An error passes through failure or Wrap into a Failure,
 * which ToError packs into an Error and AsFailure finds again.
 */
#include "todo/pro/network/network.h"

#include <algorithm>
#include <cctype>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/unicode.h"

namespace kyv::todo::pro::network {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

}  // namespace

std::optional<URLParts> ParseURL(std::string_view url) {
    // curl reads the text only up to a NUL byte, while callers go on with the whole of it; no
    // address holds a control byte.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<URLParts> out;
    std::string text(url);
    // The flag accepts schemes curl cannot transfer, so callers must check the scheme themselves.
    // Text without a scheme is not completed with a default one.
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        auto get = [u](CURLUPart part) -> std::optional<std::string> {
            char* v = nullptr;
            // curl reports an absent part as an error code, which becomes nullopt here. A returned
            // string belongs to the caller and is freed once copied.
            if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return std::nullopt;
            std::string s(v);
            curl_free(v);
            return s;
        };
        URLParts p;
        p.scheme = Lower(get(CURLUPART_SCHEME).value_or(""));
        p.host = get(CURLUPART_HOST).value_or("");
        if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
        p.port = get(CURLUPART_PORT).value_or("");
        p.path = get(CURLUPART_PATH).value_or("");
        p.user = get(CURLUPART_USER) || get(CURLUPART_PASSWORD) || get(CURLUPART_OPTIONS);
        p.query = get(CURLUPART_QUERY).has_value();
        p.fragment = get(CURLUPART_FRAGMENT).has_value();
        out = std::move(p);
    }
    curl_url_cleanup(u);
    return out;
}

// A colon inside the host can only mean an IPv6 address, whose brackets ParseURL removed; without
// them the port could not be told apart.
std::string URLParts::HostPort() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return port.empty() ? h : h + ":" + port;
}

Json Config::ToJson() const { return Json{{"proxyEnabled", ProxyEnabled}, {"proxyUrl", ProxyURL}}; }

// A null member counts as absent and keeps its default, while a wrong type fails the whole read.
// Other members are ignored.
Result<Config> Config::FromJson(const Json& j) {
    if (!j.is_object()) return fail("network config must be a JSON object");
    Config c;
    if (const Json* v = json::Member(j, "proxyEnabled"); v && !v->is_null()) {
        if (!v->is_boolean()) return fail("proxyEnabled must be a boolean");
        c.ProxyEnabled = v->get<bool>();
    }
    if (const Json* v = json::Member(j, "proxyUrl"); v && !v->is_null()) {
        if (!v->is_string()) return fail("proxyUrl must be a string");
        c.ProxyURL = v->get<std::string>();
    }
    return c;
}

// An address is checked even while the proxy is off; only an empty one passes then. Trimming
// affects the local view alone, so c.ProxyURL keeps its surrounding spaces.
Status Validate(const Config& c) {
    std::string_view addr = unicode::TrimSpace(c.ProxyURL);
    if (addr.empty()) {
        if (!c.ProxyEnabled) return ok();
        return fail(std::string(kProxyMissingText));
    }
    auto invalid = [] { return fail(std::string(kProxyInvalidText)); };
    // Control bytes and a query or fragment marker (even an empty one) are never part of a proxy address.
    for (unsigned char ch : addr)
        if (ch < 0x20 || ch == 0x7f || ch == '?' || ch == '#') return invalid();
    auto p = ParseURL(addr);
    if (!p || (p->scheme != "http" && p->scheme != "https") || p->host.empty() || p->user) return invalid();
    // Written with "//" and an authority (no opaque form); a "@" in the authority is user
    // information, even an empty one; the path is empty or "/".
    std::size_t colon = addr.find(':');
    if (colon == std::string_view::npos || addr.compare(colon, 3, "://") != 0) return invalid();
    std::string_view authority = addr.substr(colon + 3);
    authority = authority.substr(0, authority.find('/'));
    if (authority.find('@') != std::string_view::npos) return invalid();
    std::string_view path = addr.substr(colon + 3 + authority.size());
    if (!path.empty() && path != "/") return invalid();
    // As a request address: curl's strict reading of a scheme it supports.
    CURLU* strict = curl_url();
    std::string text(addr);
    bool good = strict && curl_url_set(strict, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(strict);
    if (!good) return fail(std::string(kProxyMalformedText));
    return ok();
}

bool IsNetwork(const Error& e) { return e.is(kNetworkCode) || e.find<Failure>() != nullptr; }

// A kind outside the table gives an empty string, which leaves a gap in the middle of
// Failure::Text.
std::string_view KindText(std::string_view kind) {
    if (kind == "cancelled") return "请求已取消";
    if (kind == "timeout") return "连接超时";
    if (kind == "dns") return "域名解析失败";
    if (kind == "tls") return "安全连接失败";
    if (kind == "connection") return "网络连接失败";
    if (kind == "read") return "响应读取失败";
    return "";
}

std::string Failure::Text() const {
    return fmt::format("{}：{}，{}", Operation, KindText(Kind), Proxy ? "请检查代理地址及代理服务后重试" : "请检查网络后重试");
}

Error Failure::ToError() const {
    Error e(Text(), std::string(kNetworkCode));
    // The detail is a copy, so the Error stays valid after this Failure is gone.
    e.detail = std::make_shared<Failure>(*this);
    return e;
}

const Failure* AsFailure(const Error& e) { return e.find<Failure>(); }

Error MakeTransportError(std::string message, TransportError::Class cls) {
    Error e(std::move(message));
    auto d = std::make_shared<TransportError>();
    d->cls = cls;
    e.detail = std::move(d);
    return e;
}

// The order of the tests decides the kind. A Timeout error whose message mentions "TLS handshake"
// is "timeout", because its class is tested before the text is searched. The text searches serve
// errors that carry no matching class: "x509: unknown issuer" becomes "tls". Whatever fits no test
// is "connection".
Failure failure(const Error& err, std::string_view operation, bool proxy) {
    using C = TransportError::Class;
    Failure f;
    f.Operation = std::string(operation);
    f.Proxy = proxy;
    f.Cause = err;
    const TransportError* t = err.find<TransportError>();
    auto has = [&](C c) { return t && t->cls == c; };
    std::string lower = Lower(err.message);
    if (has(C::Cancelled) || err.message == kContextCanceled) {
        f.Kind = "cancelled";
    } else if (has(C::DNS)) {
        f.Kind = "dns";
    } else if (has(C::Timeout) || has(C::DeadlineExceeded) || err.message == kDeadlineExceeded) {
        f.Kind = "timeout";
    } else if (has(C::TLS) || has(C::UnknownAuthority) || lower.find("tls") != std::string::npos ||
               lower.find("x509") != std::string::npos) {
        f.Kind = "tls";
    } else {
        f.Kind = "connection";
    }
    return f;
}

Error Wrap(const Error& err, std::string_view operation) {
    if (const Failure* f = AsFailure(err)) {
        // Kind, Proxy and Cause stay as first classified, so the proxy advice in the text survives
        // the renaming.
        Failure copy = *f;
        copy.Operation = std::string(operation);
        return copy.ToError();
    }
    return failure(err, operation, false).ToError();
}

// Expects a bare path, since a query at the end would defeat the suffix tests. The first match
// wins: "/v1/chat/completions" gives "model" and "/v1/models" gives "model_catalogue".
std::string requestOperation(std::string_view path) {
    if (path == "/api/v1/auth/refresh") return "login_refresh";
    if (path.ends_with("/chat/completions") || path.ends_with("/responses") || path.ends_with("/messages"))
        return "model";
    if (path.starts_with("/api/v1/products/todo/sync")) return "cloud_sync";
    if (path.ends_with("/models")) return "model_catalogue";
    return "account_service";
}

// Carries no address, header or body, only the classified fields.
std::string DiagnosticLine(const Diagnostic& d) {
    return fmt::format("Zido HTTP failure operation={} stage={} kind={} proxy={} elapsed_ms={} status={}", d.Operation,
                       d.Stage, d.Kind, d.Proxy ? "true" : "false", d.ElapsedMillis, d.Status);
}

// A missing header and one with an empty value both give an empty string.
std::string Request::Get(std::string_view name) const {
    for (const auto& [k, v] : Header)
        if (EqualFold(k, name)) return v;
    return {};
}

void Request::Set(std::string name, std::string value) {
    // Erasing must come before the move, because the comparison still reads name. The header ends
    // up last in the list, with the new spelling of its name.
    std::erase_if(Header, [&](const auto& kv) { return EqualFold(kv.first, name); });
    Header.emplace_back(std::move(name), std::move(value));
}

std::string Response::Get(std::string_view name) const {
    for (const auto& [k, v] : Header)
        if (EqualFold(k, name)) return v;
    return {};
}

std::string RedactURL(std::string_view url) {
    std::size_t cut = url.find_first_of("?#");
    std::string_view base = url.substr(0, cut);
    // User information never reaches an error text either.
    std::size_t scheme_end = base.find("://");
    if (scheme_end != std::string_view::npos) {
        std::size_t auth_start = scheme_end + 3;
        std::size_t auth_end = base.find('/', auth_start);
        std::string_view auth = base.substr(auth_start, auth_end == std::string_view::npos ? auth_end : auth_end - auth_start);
        // The last '@' counts, so a password that itself holds one is removed whole: "u:p@x@host"
        // leaves "host". An '@' after the first '/' belongs to the path and stays.
        std::size_t at = auth.rfind('@');
        if (at != std::string_view::npos)
            return std::string(base.substr(0, auth_start)) + std::string(base.substr(auth_start + at + 1));
    }
    return std::string(base);
}

std::string RequestErrorText(std::string_view method, std::string_view url, std::string_view detail) {
    // "POST" is written as "Post"; the check for an empty method guards the access to the first
    // character.
    std::string m = Lower(method);
    if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
    return fmt::format("{} \"{}\": {}", m, RedactURL(url), detail);
}

Client::RedirectRule RefuseRedirects(std::string text) {
    // The rule owns its text, so it can outlive the call that made it.
    return [text = std::move(text)](const Request&, const std::vector<std::string>&) -> Status { return fail(text); };
}

}  // namespace kyv::todo::pro::network
