/*
 * Keeps the AI connection settings: it reads and saves them, tries them out, and turns them into
 * the provider record that model calls run with. Plain fields live as rows in the settings store,
 * while the API key lives in the keyring. configMu_ guards both, together with the flag that marks
 * the stored key as unreliable. Input passes through normalizeConnection before a save or an
 * own-key test, and a stored key is reused only for the provider and base URL it was saved with.
 * The hosted provider takes a separate path that uses the account login and token instead of a
 * key.
 */
#include "todo/pro/ai/connection.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/unicode.h"
#include "platform/desktop/bind.h"
#include "todo/pro/ai/endpoint.h"

namespace kyv::todo::pro::ai {
namespace {

using namespace std::chrono_literals;

inline constexpr std::string_view kRowProvider = "provider", kRowProtocol = "protocol", kRowPlan = "plan",
                                  kRowBaseURL = "base_url", kRowModel = "model";
constexpr int64_t kMaxOutputCap = 4096;
const corehost::Budget kTestBudget{4096, 1024, 64, 2048};

bool Blank(std::string_view s) { return unicode::TrimSpace(s).empty(); }

bool KnownProtocol(std::string_view p) {
    return p == "openai_chat" || p == "openai_responses" || p == "anthropic_messages";
}

std::string Row(const std::map<std::string, std::string>& rows, std::string_view key) {
    auto it = rows.find(std::string(key));
    return it == rows.end() ? std::string() : it->second;
}

}  // namespace

// Masks every occurrence of the key in the message: with key "abcd1234", "bad abcd1234" becomes
// "bad ***". Keys under four characters are left alone. An empty key would match forever, and a
// very short one would blank out ordinary text. From four characters up, each replacement shortens
// the message, so the loop ends even for a key made of asterisks.
Error withoutKey(Error e, std::string_view key) {
    if (key.size() < 4) return e;
    for (std::size_t at; (at = e.message.find(key)) != std::string::npos;) e.message.replace(at, key.size(), "***");
    return e;
}

Json Config::ToJson() const {
    Json j{{"provider", Provider}, {"protocol", Protocol}, {"plan", Plan},
           {"baseUrl", BaseURL},   {"model", Model},       {"hasKey", HasKey}};
    if (!KeyringError.empty()) j["keyringError"] = KeyringError;
    return j;
}

// Null gives a default Config, and a missing or null member keeps its default. hasKey and
// keyringError are output only, so values sent for them are ignored.
Result<Config> Config::FromJson(const Json& j) {
    if (j.is_null()) return Config{};
    if (!j.is_object()) return fail("config must be a JSON object");
    Config c;
    for (auto [key, out] : {std::pair{"provider", &c.Provider}, std::pair{"protocol", &c.Protocol},
                            std::pair{"plan", &c.Plan}, std::pair{"baseUrl", &c.BaseURL}, std::pair{"model", &c.Model}}) {
        const Json* v = json::Member(j, key);
        if (!v || v->is_null()) continue;
        if (!v->is_string()) return fail(fmt::format("config member \"{}\" must be a string", key));
        *out = v->get<std::string>();
    }
    return c;
}

Connection::Connection(const Facilities& f, keyring::Keyring& keys, corehost::ModelCatalogCache& catalog, Hosted& hosted,
                       Runtime& runtime, RequestJournal& journal)
    : svc_(*f.service), store_(f.store), accounts_(f.accounts), keys_(keys), catalog_(catalog), hosted_(hosted), runtime_(runtime),
      journal_(journal) {}

// The caller must hold configMu_. The read can also write, because it fills in a missing protocol
// row. A keyring problem does not fail the read: it is put in KeyringError so the other settings
// can still be shown.
Result<Connection::Stored> Connection::readLocked(bool with_key) {
    KYV_TRY(svc_.ready());
    store::Settings& settings = store_->settings;
    auto rows = settings.All();
    KYV_TRY(rows);
    Stored s;
    Config& c = s.config;
    c.Provider = Row(*rows, kRowProvider);
    c.Protocol = Row(*rows, kRowProtocol);
    // Settings of a version that knew only the chat format.
    if (!c.Provider.empty() && c.Provider != kProviderHosted && c.Protocol.empty()) {
        // This runs before an empty provider is defaulted to hosted, so a store with no provider
        // saved is not touched. If the write fails, the whole read fails.
        KYV_TRY(settings.SetSetting(kRowProtocol, "openai_chat"));
        c.Protocol = "openai_chat";
    }
    if (c.Provider.empty()) c.Provider = std::string(kProviderHosted);
    c.Plan = Row(*rows, kRowPlan);
    c.BaseURL = Row(*rows, kRowBaseURL);
    c.Model = Row(*rows, kRowModel);
    // For hosted, only the returned copy is cleared, not the rows. HasKey then means that the
    // account is logged in, and the keyring is not consulted.
    if (normalizeProvider(c.Provider) == kProviderHosted) {
        c.Protocol.clear();
        c.Plan.clear();
        c.BaseURL.clear();
        c.Model.clear();
        c.HasKey = accounts_->GetState().LoggedIn;
    } else if (configKeyUncertain_) {
        c.KeyringError = std::string(kKeyUncertain);
    } else if (auto key = keys_.Get(); !key) {
        c.KeyringError = key.error().message;
    } else {
        c.HasKey = !Blank(*key);
        if (with_key) s.key = std::move(*key);
    }
    return s;
}

Result<Config> Connection::GetConfig() {
    std::lock_guard lk(configMu_);
    auto s = readLocked(false);
    KYV_TRY(s);
    return s->config;
}

// Unlike GetConfig, this needs a usable key, so a KeyringError that was only reported there
// becomes a failure here.
Result<Connection::Stored> Connection::loadClientConfig() {
    std::lock_guard lk(configMu_);
    auto s = readLocked(true);
    KYV_TRY(s);
    if (!s->config.KeyringError.empty()) return fail(s->config.KeyringError);
    return s;
}

// Returns a cleaned copy or the first reason to refuse it. A catalogue provider is accepted by id
// alone. Its endpoints serve only to fill an empty base URL, so a base URL typed by the user is
// kept whatever the plan.
Result<Config> Connection::normalizeConnection(const Config& in) {
    Config c;
    c.Provider = normalizeProvider(in.Provider);
    c.BaseURL = trimBaseURL(in.BaseURL);
    c.Model = std::string(unicode::TrimSpace(in.Model));
    c.Protocol = in.Protocol;
    c.Plan = in.Plan;
    // Hosted drops all other fields and returns before the catalogue is needed, so saving it
    // writes empty strings over the old rows.
    if (c.Provider == kProviderHosted) return Config{std::string(kProviderHosted)};

    auto catalog = catalog_.GetModelCatalog();
    KYV_TRY(catalog);
    bool accepted = c.Provider == "custom" && catalog->allow_custom_provider;
    for (const auto& p : catalog->providers) {
        if (p.id != c.Provider) continue;
        accepted = true;
        for (const auto& ep : p.endpoints) {
            // The catalogue's "anthropic" is the protocol called "anthropic_messages" here;
            // without the mapping such an endpoint could not match c.Protocol.
            std::string format = ep.format == "anthropic" ? "anthropic_messages" : ep.format;
            if (format != "openai_chat" && format != "openai_responses" && format != "anthropic_messages")
                return fail("corehost: unsupported catalogue format");
            if (ep.plan == c.Plan && format == c.Protocol && c.BaseURL.empty()) {
                c.BaseURL = trimBaseURL(ep.api_base);
                break;
            }
        }
        break;
    }
    if (!accepted) return fail(fmt::format("unknown provider: {}", c.Provider));
    if (!KnownProtocol(c.Protocol)) return fail("select a model API protocol");
    if (c.BaseURL.empty() || c.Model.empty()) return fail("base url and model are required");
    // Only the check matters here, the split parts are dropped. A base URL that cannot be split is
    // refused before it is stored.
    KYV_TRY(splitKeyOrigin(c.BaseURL));
    return c;
}

// Holds configMu_ from the checks to the rollback, so readers never see new rows paired with an
// old key. For hosted the key argument is ignored and the keyring is left as it is.
Status Connection::SaveConfig(const Config& in, std::string_view key) {
    std::lock_guard lk(configMu_);
    KYV_TRY(svc_.ready());
    auto c = normalizeConnection(in);
    KYV_TRY(c);
    const bool hosted = c->Provider == kProviderHosted;
    if (hosted) KYV_TRY(hosted_.resolveManagedProvider(Context::WithTimeout(Context::Background(), 20s)));
    const bool new_key = !key.empty() && !hosted;
    if (configKeyUncertain_ && !new_key && !hosted) return fail(std::string(kKeyUncertain));

    store::Settings& settings = store_->settings;
    std::string previous;
    if (!hosted) {
        // Read before anything is written, because it is both the key to restore on failure and
        // the one that may be carried over.
        auto stored = keys_.Get();
        KYV_TRY(stored);
        previous = std::move(*stored);
        // Without a new key, the stored one may stay only if provider and base URL are unchanged.
        // Changing just the model passes; going from hosted back to an own provider needs the key
        // again, since the saved provider differs.
        if (!new_key && !Blank(previous)) {
            auto provider = settings.GetSetting(kRowProvider);
            KYV_TRY(provider);
            auto base = settings.GetSetting(kRowBaseURL);
            KYV_TRY(base);
            if (normalizeProvider(*provider) != c->Provider || trimBaseURL(*base) != c->BaseURL)
                return fail("enter an API key to save a different provider or base URL");
        }
    }

    bool key_saved = false;
    // The keyring write runs inside SetSettings. If the settings fail after it, key_saved is true
    // and the old key must be put back; if the key write itself fails, there is nothing to undo.
    Status st = settings.SetSettings({{std::string(kRowProvider), c->Provider},
                                      {std::string(kRowBaseURL), c->BaseURL},
                                      {std::string(kRowModel), c->Model},
                                      {std::string(kRowProtocol), c->Protocol},
                                      {std::string(kRowPlan), c->Plan}},
                                     [&]() -> Status {
                                         if (!new_key) return ok();
                                         KYV_TRY(keys_.Save(key));
                                         key_saved = true;
                                         return ok();
                                     });
    if (!st) {
        if (!key_saved) return st;
        // An empty previous key means there was none, so restoring that state is a delete.
        Status restored = previous.empty() ? keys_.Delete() : keys_.Save(previous);
        if (!restored) {
            configKeyUncertain_ = true;
            return fail(fmt::format("{}: {}", kKeyUncertain, st.error().message));
        }
        return st;
    }
    if (new_key) configKeyUncertain_ = false;
    return ok();
}

coreProvider Connection::hostedProvider(const Endpoint& account, const HostedModel& m, std::string principal) {
    coreProvider p;
    p.kind = std::string(corehost::kKindManaged);
    p.protocol = "openai_chat";
    p.origin = account.origin;
    p.basePath = account.path + std::string(kManagedBasePath);
    p.model = m.id;
    // A model limit of 8192 becomes 4096, while a limit of 1000 stays 1000.
    p.maxOutput = std::min(m.max_output_tokens, kMaxOutputCap);
    p.accountBase = hosted_.baseURL();
    p.token = hosted_.token();
    p.principal = std::move(principal);
    return p;
}

// Tests the values passed in, not the saved ones, and stores no settings from them. A blank key
// falls back to the stored key.
Result<std::string> Connection::TestConnection(const Config& in, std::string_view key) {
    Result<std::string> reply = fail("");
    std::string used_key;
    if (normalizeProvider(in.Provider) == kProviderHosted) {
        Context ctx = Context::WithTimeout(Context::Background(), 45s);
        account::State state = accounts_->GetState();
        if (!state.LoggedIn) return fail(std::string(kHostedUnavailable));
        auto models = hosted_.hostedModels(ctx);
        KYV_TRY(models);
        const HostedModel* m = firstToolModel(*models);
        if (!m) return fail(std::string(kHostedUnavailable));
        auto account = splitOrigin(hosted_.baseURL());
        KYV_TRY(account);
        reply = probeViaCore(ctx, hostedProvider(*account, *m, state.Email));
    } else {
        auto c = normalizeConnection(in);
        KYV_TRY(c);
        used_key = std::string(key);
        if (Blank(used_key)) {
            used_key.clear();
            // The lock covers only the read of the stored key and is released before the model
            // call, so a slow test does not block the settings.
            std::lock_guard lk(configMu_);
            auto stored = readLocked(true);
            KYV_TRY(stored);
            if (!stored->config.KeyringError.empty()) return fail(stored->config.KeyringError);
            if (!Blank(stored->key)) {
                // The stored key must not be sent to an address it was not saved for.
                if (normalizeProvider(stored->config.Provider) != c->Provider ||
                    trimBaseURL(stored->config.BaseURL) != c->BaseURL)
                    return fail("enter an API key to test a different provider or base URL");
                used_key = std::move(stored->key);
            }
        }
        if (Blank(used_key)) return fail("api key is required");
        reply = testConnectionViaCore(Context::WithTimeout(Context::Background(), 45s), used_key, *c);
    }
    if (!reply) return fail(withoutKey(reply.error(), used_key));
    std::string_view trimmed = unicode::TrimSpace(*reply);
    std::string lower = asciiLower(trimmed);
    if (lower.size() > 3 && lower.starts_with("pong")) return reply;
    return fail(fmt::format("unexpected model reply: {}", unicode::TruncateCodePoints(trimmed, 40)));
}

Result<std::string> Connection::testConnectionViaCore(const Context& ctx, std::string_view key, const Config& c) {
    auto endpoint = splitKeyOrigin(c.BaseURL);
    KYV_TRY(endpoint);
    account::State state = accounts_->GetState();
    coreProvider p;
    p.kind = std::string(corehost::kKindByok);
    p.protocol = c.Protocol;
    p.origin = endpoint->origin;
    p.basePath = endpoint->path;
    p.model = c.Model;
    p.maxOutput = kMaxOutputCap;
    p.apiKey = std::string(key);
    // A test of an own key works without a login, so a fixed principal stands in when there is no
    // account email.
    p.principal = state.LoggedIn && !state.Email.empty() ? state.Email : std::string(kLocalConnection);
    return probeViaCore(ctx, p);
}

Result<std::string> Connection::probeViaCore(const Context& parent, const coreProvider& p) {
    Context ctx = Context::WithValue(parent, std::string(kCoreMetaKey), coreCallMeta{0, "connection-test"});
    auto rt = runtime_.coreRTFor(ctx, p, CallMode::ConnectionTest);
    KYV_TRY(rt);
    RuntimeLease lease(runtime_, *rt);
    auto receipt = lease->suggestSession->Text(ctx, "task", kProbeText, "", kTestBudget);
    // The outcome is recorded before the receipt is checked, so failed calls reach the journal
    // too. Exactly one of the two pointers is set. If recording fails, that error is returned in
    // place of the call's own.
    KYV_TRY(journal_.recordCoreOutcome(*lease, receipt ? &*receipt : nullptr, receipt ? nullptr : &receipt.error()));
    KYV_TRY(receipt);
    return receipt->text;
}

// A login is required here even with an own key, unlike in TestConnection. The vision flag affects
// only the hosted model choice; with an own key the configured model is used as it is.
Result<coreProvider> Connection::resolveCoreProviderFor(const Context& ctx, bool vision) {
    auto stored = loadClientConfig();
    KYV_TRY(stored);
    account::State state = accounts_->GetState();
    if (!state.LoggedIn || state.Email.empty()) return fail(std::string(kNotLoggedIn));
    const Config& c = stored->config;
    if (normalizeProvider(c.Provider) == kProviderHosted) {
        auto models = hosted_.hostedModels(ctx);
        KYV_TRY(models);
        const HostedModel* m = vision ? firstImageModel(*models) : firstToolModel(*models);
        if (!m) return fail(vision ? Coded("CAPTURE_VISION_UNAVAILABLE") : Error(std::string(kHostedUnavailable)));
        auto account = splitOrigin(hosted_.baseURL());
        KYV_TRY(account);
        return hostedProvider(*account, *m, state.Email);
    }
    // Rows come back from the store without passing normalizeConnection, so blank values have to
    // be caught again here.
    if (Blank(c.BaseURL) || Blank(c.Model)) return fail("ai is not configured yet");
    if (Blank(stored->key)) return fail("api key is not configured");
    auto endpoint = splitKeyOrigin(c.BaseURL);
    KYV_TRY(endpoint);
    coreProvider p;
    p.kind = std::string(corehost::kKindByok);
    p.protocol = c.Protocol;
    p.origin = endpoint->origin;
    p.basePath = endpoint->path;
    p.model = c.Model;
    p.maxOutput = kMaxOutputCap;
    p.apiKey = std::move(stored->key);
    p.principal = state.Email;
    return p;
}

// Only these three are exposed to the page. The methods that return the key itself stay out of the
// list; GetConfig tells the page only whether one exists.
std::vector<platform::desktop::BoundMethod> ConnectionMethods(Connection& c) {
    using platform::desktop::Method;
    // The page passes the connection and the key text.
    return {Method("GetConfig", c, &Connection::GetConfig), Method("SaveConfig", c, &Connection::SaveConfig),
            Method("TestConnection", c, &Connection::TestConnection)};
}

}  // namespace kyv::todo::pro::ai
