#pragma once
// The assistant's connection: the hosted model service of the signed-in account (provider
// "hosted"), or a provider of the model catalogue or a custom one reached with the user's own API
// key. Five settings rows hold the choice; the key lives only in the desktop's credential store.
// The page reads, saves and tests the connection here; every assistant call resolves where its
// model requests go here.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/desktop/binding.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/ai/endpoint.h"
#include "todo/pro/ai/hosted.h"
#include "todo/pro/ai/journal.h"
#include "todo/pro/ai/runtime.h"
#include "todo/pro/corehost/session.h"
#include "todo/pro/keyring/keyring.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/service.h"

namespace kyv::todo::pro::ai {

inline constexpr std::string_view kProviderHosted = "hosted";
inline constexpr std::string_view kKeyUncertain =
    "API key could not be restored after a failed save; re-enter and save your API key before using BYOK";
inline constexpr std::string_view kProbeText = "Reply with the single word: pong";

// The connection as the page sees it. HasKey and KeyringError are only reported.
struct Config {
    std::string Provider, Protocol, Plan, BaseURL, Model;
    bool HasKey = false;
    std::string KeyringError;
    Json ToJson() const;
    // From the page: the five texts (absent ones empty); the reported members are ignored.
    static Result<Config> FromJson(const Json& j);
};

class Connection {
public:
    Connection(const Facilities& f, keyring::Keyring& keys, corehost::ModelCatalogCache& catalog, Hosted& hosted,
               Runtime& runtime, RequestJournal& journal);

    // Bound methods.
    Result<Config> GetConfig();
    Status SaveConfig(const Config& c, std::string_view key);
    // The model's reply to the test prompt.
    Result<std::string> TestConnection(const Config& c, std::string_view key);

    // The stored connection and, for an own key, the stored key (a key error is the error).
    struct Stored {
        Config config;
        std::string key;
    };
    Result<Stored> loadClientConfig();
    // The connection to save or test: normalised and checked against the model catalogue.
    Result<Config> normalizeConnection(const Config& c);
    // Where the model requests of a call go (vision: the call sends images).
    Result<coreProvider> resolveCoreProviderFor(const Context& ctx, bool vision);

private:
    // The stored connection; with `with_key`, the key of an own-key provider read too. Under configMu_.
    Result<Stored> readLocked(bool with_key);
    Result<std::string> testConnectionViaCore(const Context& ctx, std::string_view key, const Config& c);
    Result<std::string> probeViaCore(const Context& ctx, const coreProvider& p);
    coreProvider hostedProvider(const Endpoint& account, const HostedModel& m, std::string principal);

    service::ProService& svc_;
    std::shared_ptr<store::Store> store_;
    std::shared_ptr<account::Manager> accounts_;
    keyring::Keyring& keys_;
    corehost::ModelCatalogCache& catalog_;
    Hosted& hosted_;
    Runtime& runtime_;
    RequestJournal& journal_;

    std::mutex configMu_;  // over the settings rows of the connection, the key and the flag below
    bool configKeyUncertain_ = false;
};

// Every occurrence of an own key in an error's text as "***": whatever a provider echoes back, the
// key reaches no page and no log.
Error withoutKey(Error e, std::string_view key);

// GetConfig, SaveConfig and TestConnection.
std::vector<platform::desktop::BoundMethod> ConnectionMethods(Connection& c);

}  // namespace kyv::todo::pro::ai
