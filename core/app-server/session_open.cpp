/*
 * Turns the JSON params of a session/open request into a live session in the table, and reads the
 * id and scope by which later requests name one. Opening goes in three steps: the params are read
 * strictly into plain structs, a session is built from them with its checks and compiled tool
 * schemas, and the table enters it or refuses its epoch. Reading settles shape, types and caps,
 * while building settles meaning, such as a non-zero epoch or a canonical origin. A session and
 * its host bridge share one cancel flag.
 */
#include "core/app-server/session_open.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <arpa/inet.h>

#include <fmt/format.h>

#include "common/error.h"
#include "common/unicode.h"
#include "core/app-server/ids.h"

namespace kyv::core::app_server {
namespace {

// The members of a strict record in declared order (null for absent ones). Objects must hold only
// the listed members and the first `required` of them; arrays hold `array_min` to all of them.
std::optional<std::vector<const Json*>> Fields(const Json& v, std::initializer_list<std::string_view> names,
                                               std::size_t required, std::size_t array_min) {
    // The pointers lead into v, so v must outlive them. A member that is present but holds JSON
    // null gives a non-null pointer; only an absent one gives nullptr. A four-element array read
    // against six names leaves the last two as nullptr.
    std::vector<const Json*> out(names.size(), nullptr);
    if (v.is_array()) {
        if (v.size() < array_min || v.size() > names.size()) return std::nullopt;
        for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
        return out;
    }
    if (!v.is_object()) return std::nullopt;
    for (const auto& [k, val] : v.items()) {
        std::size_t i = 0;
        for (auto n : names) {
            if (n == k) break;
            ++i;
        }
        if (i == names.size()) return std::nullopt;
        out[i] = &val;
    }
    // Only objects come this far; for arrays array_min has already done this work.
    for (std::size_t i = 0; i < required; ++i)
        if (out[i] == nullptr) return std::nullopt;
    return out;
}

std::optional<uint64_t> ReadU64(const Json& v) {
    // Unsigned is tried first because a value above the signed 64-bit maximum would not survive
    // the signed read. Floating-point numbers are refused, even 5.0.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
}

// Gives a pointer into the JSON value, or nullptr for an absent member or another type, so one
// null test by the caller covers both.
const std::string* ReadString(const Json* v) {
    return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A spelling, or an object whose one member is named by a spelling and holds null.
template <std::size_t N>
std::optional<std::size_t> ReadEnum(const Json& v, const std::string_view (&spellings)[N]) {
    std::string_view text;
    if (v.is_string()) {
        text = v.get_ref<const std::string&>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        text = v.begin().key();
    } else {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < N; ++i)
        if (spellings[i] == text) return i;
    return std::nullopt;
}

// ReadEnum gives a position in these lists and the callers cast it to the enum, so each list must
// keep its enum's order: "byok" at position 1 becomes AuthorizationMode::kByok.
constexpr std::string_view kProtocols[] = {"openai_chat", "openai_responses", "anthropic_messages"};
constexpr std::string_view kModes[] = {"json", "sse"};
constexpr std::string_view kAuthModes[] = {"managed", "byok"};

bool IsBlank(std::string_view s) { return unicode::TrimSpace(s).empty(); }

// WHATWG serialisation of an IPv6 address: the first longest run of two or more zero pieces
// becomes "::", pieces in lower-case hexadecimal without leading zeros.
std::string SerializeIpv6(const in6_addr& a) {
    uint16_t p[8];
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint16_t>(a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1]);
    // Starting at length 1 leaves a lone zero piece written as "0", and the strict comparison
    // below keeps the first of two equally long runs.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (p[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && p[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written one colon, so only a run at the very
            // start needs two. For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5:
            // "2001:db8:" gains ":", i moves on to 7, and the result is "2001:db8::1".
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", p[i]);
        if (i != 7) out += ":";
    }
    return out;
}

bool CanonicalIpv4(std::string_view host) {
    int parts = 0;
    while (true) {
        auto dot = host.find('.');
        std::string_view part = host.substr(0, dot);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + (c - '0');
        }
        if (n > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

bool CanonicalHost(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        std::string inner(host.substr(1, host.size() - 2));
        in6_addr a;
        if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
        return SerializeIpv6(a) == inner;
    }
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
    // A host whose last label is a number is an IPv4 address to a URL parser.
    std::string_view last = host;
    // One trailing dot is dropped only to find the last label. CanonicalIpv4 still gets the whole
    // host, so "1.2.3.4." fails there on its empty fifth part.
    if (last.back() == '.') last.remove_suffix(1);
    if (auto dot = last.rfind('.'); dot != std::string_view::npos) last.remove_prefix(dot + 1);
    bool numeric = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
    bool hex = last.size() >= 2 && last[0] == '0' && last[1] == 'x' &&
               last.substr(2).find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (numeric || hex) return CanonicalIpv4(host);
    return true;
}

}  // namespace

// Accepts an http or https origin only in its canonical spelling, apart from trailing slashes.
// Paths, user names and upper-case letters need no check of their own here, since CanonicalHost
// refuses their characters.
bool OriginMatchesUrl(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    std::string_view rest;
    std::string_view default_port;
    if (origin.starts_with("https://")) {
        rest = origin.substr(8);
        default_port = "443";
    } else if (origin.starts_with("http://")) {
        rest = origin.substr(7);
        default_port = "80";
    } else {
        return false;
    }
    if (rest.empty()) return false;
    std::string_view host = rest, port;
    // An IPv6 host has colons of its own, so its port is sought after the bracket. In "[::1]:8080"
    // the match is at 4 and the step below moves it to the colon at 5.
    std::size_t colon = rest.front() == '[' ? rest.find("]:") : rest.rfind(':');
    if (colon != std::string_view::npos) {
        if (rest.front() == '[') ++colon;
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
        if (port.size() > 1 && port[0] == '0') return false;
        // The length test comes first so that std::stoul gets at most five digits and cannot
        // overflow. A default port is refused for its own scheme only: 443 fails under https but
        // passes under http.
        if (port.size() > 5 || std::stoul(std::string(port)) > 65535 || port == default_port) return false;
    }
    return CanonicalHost(host);
}

// Needs all five members, as an object or an array in this order. Epoch 0 is read here and refused
// later by BuildSession.
std::optional<ProductScope> DeserializeProductScope(const Json& v) {
    auto f = Fields(v, {"product", "environment", "principal", "resource", "epoch"}, 5, 5);
    if (!f) return std::nullopt;
    ProductScope s;
    std::string* dst[] = {&s.product, &s.environment, &s.principal, &s.resource};
    for (int i = 0; i < 4; ++i) {
        const std::string* t = ReadString((*f)[i]);
        if (t == nullptr) return std::nullopt;
        *dst[i] = *t;
    }
    auto epoch = ReadU64(*(*f)[4]);
    if (!epoch) return std::nullopt;
    s.epoch = *epoch;
    return s;
}

std::optional<ResponseMode> DeserializeResponseMode(const Json& v) {
    auto i = ReadEnum(v, kModes);
    if (!i) return std::nullopt;
    return static_cast<ResponseMode>(*i);
}

// The first four members are required, so their pointers are used without a test. Tools and limits
// may be left out, but an explicit null for either is refused.
std::optional<SessionOpenParams> ReadSessionOpenParams(const Json& v) {
    auto f = Fields(v, {"scope", "origin", "provider", "authorization", "tools", "limits"}, 4, 4);
    if (!f) return std::nullopt;
    SessionOpenParams p;
    auto scope = DeserializeProductScope(*(*f)[0]);
    const std::string* origin = ReadString((*f)[1]);
    if (!scope || origin == nullptr) return std::nullopt;
    p.scope = std::move(*scope);
    p.origin = *origin;

    auto w = Fields(*(*f)[2], {"protocol", "model", "response_mode"}, 3, 3);
    if (!w) return std::nullopt;
    auto protocol = ReadEnum(*(*w)[0], kProtocols);
    const std::string* model = ReadString((*w)[1]);
    auto mode = DeserializeResponseMode(*(*w)[2]);
    if (!protocol || model == nullptr || !mode) return std::nullopt;
    p.provider = WireConfig{static_cast<WireProtocol>(*protocol), *model, *mode};

    auto auth = ReadEnum(*(*f)[3], kAuthModes);
    if (!auth) return std::nullopt;
    p.authorization = static_cast<AuthorizationMode>(*auth);

    if (const Json* tools = (*f)[4]) {
        if (!tools->is_array()) return std::nullopt;
        for (const auto& t : *tools) {
            auto tf = Fields(t, {"name", "description", "parameters_schema"}, 3, 3);
            if (!tf) return std::nullopt;
            const std::string* name = ReadString((*tf)[0]);
            const std::string* description = ReadString((*tf)[1]);
            if (name == nullptr || description == nullptr) return std::nullopt;
            p.tools.push_back(ProductToolDeclaration{*name, *description, *(*tf)[2]});
        }
    }
    if (const Json* limits = (*f)[5]) {
        if (!limits->is_object() && !limits->is_array()) return std::nullopt;
        // As an object any of the limits may be missing; as an array all three places must be
        // there, though each may hold null to take the default.
        auto lf = Fields(*limits, {"max_tool_rounds", "max_auth_refreshes", "host_timeout_ms"}, 0, 3);
        if (!lf) return std::nullopt;
        auto value = [&](int i, uint64_t fallback) -> std::optional<uint64_t> {
            const Json* m = (*lf)[i];
            if (m == nullptr || m->is_null()) return fallback;
            return ReadU64(*m);
        };
        auto rounds = value(0, Limits{}.max_tool_rounds);
        auto refreshes = value(1, Limits{}.max_auth_refreshes);
        auto timeout = value(2, Limits{}.host_timeout_ms);
        // The range test must precede the narrowing cast below, which would turn 4294967296
        // refreshes into 0.
        if (!rounds || !refreshes || !timeout || *refreshes > UINT32_MAX) return std::nullopt;
        // Values above a cap are lowered to it, not refused.
        p.limits.max_tool_rounds = std::min(*rounds, kMaxToolRoundsCap);
        p.limits.max_auth_refreshes = std::min(static_cast<uint32_t>(*refreshes), kMaxAuthRefreshesCap);
        p.limits.host_timeout_ms = std::min(*timeout, kHostTimeoutCapMs);
    }
    return p;
}

// Checks the meaning of params that are already well formed and builds the session without
// entering it in the table. Since the reader has capped the timeout, only 0 can fail the timeout
// test for params it produced.
Result<std::shared_ptr<ProductSession>> BuildSession(const SessionOpenParams& p, PackProfile profile,
                                                     HostBridge bridge, SessionTable& table) {
    static constexpr std::string_view kOutside = "target resource outside session scope";
    if (p.scope.product != PackProfileName(profile) || p.scope.epoch == 0) return fail(std::string(kOutside));
    if (IsBlank(p.scope.principal) || IsBlank(p.scope.resource) || IsBlank(p.scope.environment))
        return fail(std::string(kOutside));
    if (!OriginMatchesUrl(p.origin)) return fail(std::string(kOutside));
    if (IsBlank(p.provider.model) || p.limits.host_timeout_ms < 1 || p.limits.host_timeout_ms > kHostTimeoutCapMs)
        return fail(std::string(kOutside));

    auto session = std::make_shared<ProductSession>();
    for (const auto& tool : p.tools) {
        static constexpr std::string_view kTool = "domain tool is ungranted or arguments violate schema";
        // The validators map fills as the loop runs, so a name found in it is a duplicate within
        // this request.
        if (IsBlank(tool.name) || session->validators.contains(tool.name)) return fail(std::string(kTool));
        auto validator = schema::Compile(tool.parameters_schema);
        if (!validator) return fail(std::string(kTool));
        session->validators[tool.name] = std::move(*validator);
    }
    // A live session is never replaced by one that happens to draw the same id.
    do {
        session->session_id = NewIdentifier();
    } while (table.contains(session->session_id));
    session->tools = p.tools;
    auto pack = BuiltinPack(profile);
    if (!pack) return fail("product pack rejected: " + pack.error().message);
    session->pack = std::move(*pack);
    session->scope = p.scope;
    session->origin = p.origin;
    session->profile = profile;
    session->authorization = p.authorization;
    session->model = p.provider.model;
    session->protocol = p.provider.protocol;
    session->response_mode = p.provider.response_mode;
    // The session's own default flag gives way to the bridge's, so that closing the session is
    // seen through both. This must come before the bridge is moved from, or the session would be
    // left with a null flag.
    session->cancelled = bridge.cancelled;
    session->bridge = std::move(bridge);
    session->max_tool_rounds = p.limits.max_tool_rounds;
    session->host_timeout_ms = p.limits.host_timeout_ms;
    session->max_auth_refreshes = p.limits.max_auth_refreshes;
    return session;
}

// Reads, builds and enters a session, then answers with its epoch, id and surface. The scheme is
// tested ahead of BuildSession so that a wrong one gets its own message.
Result<Json> OpenSession(const std::optional<Json>& params, PackProfile profile,
                         const std::shared_ptr<HostRequests>& host, SessionTable& table) {
    if (!params) return fail("session/open params are required");
    auto p = ReadSessionOpenParams(*params);
    if (!p) return fail("malformed session/open params");
    if (!p->origin.starts_with("https://") && !p->origin.starts_with("http://"))
        return fail("session origin must be an http(s) URL");
    HostBridge bridge{host, host, std::make_shared<std::atomic<bool>>(false)};
    auto session = BuildSession(*p, profile, std::move(bridge), table);
    KYV_TRY(session);
    // This can still fail: a session built in full is dropped when the table already knows a newer
    // epoch for its scope.
    auto id = table.insert(*session);
    KYV_TRY(id);
    // The surface is fixed and depends on neither the params nor the profile.
    Json surface = Json::object();
    surface["embedding"] = false;
    surface["image_input"] = true;
    surface["structured_json"] = true;
    surface["text"] = true;
    surface["tool_session"] = true;
    Json result = Json::object();
    result["epoch"] = p->scope.epoch;
    result["session_id"] = *id;
    result["surface"] = std::move(surface);
    return result;
}

// Only reads the reference; whether such a session is open is for the table to say, which compares
// the whole scope, epoch included.
Result<SessionReference> ParseSessionRefParams(const std::optional<Json>& params) {
    if (!params) return fail("session reference params are required");
    auto f = Fields(*params, {"session_id", "scope"}, 2, 2);
    if (!f) return fail("malformed session reference params");
    const std::string* id = ReadString((*f)[0]);
    auto scope = DeserializeProductScope(*(*f)[1]);
    if (id == nullptr || !scope) return fail("malformed session reference params");
    if (IsBlank(*id)) return fail("session id must not be empty");
    return SessionReference{*id, std::move(*scope)};
}

}  // namespace kyv::core::app_server
