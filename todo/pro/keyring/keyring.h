#pragma once
// The application's secrets in the desktop's credential store, under one service name per release
// channel: the assistant's own provider key and named per-account entries. Never a file, never a
// fallback: a store error reads "system keychain is not available: <cause>".
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/keyring/keyring.h"

namespace kyv::todo::pro::keyring {

inline constexpr std::string_view kEmptySecretText = "api key must not be empty";
inline constexpr std::string_view kEmptySecretCode = "keyring_empty_secret";
inline constexpr std::string_view kUnavailableText = "system keychain is not available";
inline constexpr std::string_view kUnavailableCode = "keychain_unavailable";
inline constexpr std::string_view kByokEntry = "pro-byok-key";
inline constexpr std::string_view kAccountTokenEntry = "pro-account-token";

// "kyv-taskdeck" with the channel's suffix; another channel fails with
// "unsupported release channel: <channel>".
Result<std::string> ServiceName(std::string_view channel);

// The replaceable operations every access goes through.
struct Ops {
    std::function<Status(std::string_view service, std::string_view entry, std::string_view secret)> set;
    std::function<Result<std::string>(std::string_view service, std::string_view entry)> get;
    std::function<Status(std::string_view service, std::string_view entry)> del;
};
// Operations over a backend (set and delete of the store, get through package credentials).
Ops OpsFor(std::shared_ptr<platform::keyring::Backend> backend);

class Keyring {
public:
    // The built channel's service name over `ops`.
    explicit Keyring(Ops ops);
    Keyring(Ops ops, std::string channel);

    Status Save(std::string_view key);
    Result<std::string> Get();
    Status Delete();
    Status SaveAccount(std::string_view entry, std::string_view value);
    Result<std::string> GetAccount(std::string_view entry);
    Status DeleteAccount(std::string_view entry);

private:
    Ops ops_;
    std::string channel_;
};

// The process's keyring over the desktop's Secret Service.
Keyring& Default();

}  // namespace kyv::todo::pro::keyring
