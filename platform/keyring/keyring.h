#pragma once
// The desktop's credential store (the Secret Service over D-Bus), and an in-memory stand-in for
// unit tests. A credential is found by its target name "<service>:<entry>" and carries the entry
// as its user name. There is no fallback: without a reachable keyring every call fails.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kyv::platform::keyring {

// The code of a "no such credential" answer.
inline constexpr std::string_view kNotFoundCode = "keyring_not_found";
inline constexpr std::string_view kNotFoundText = "secret not found in keyring";
bool IsNotFound(const Error& e);

class Backend {
public:
    virtual ~Backend() = default;
    virtual Status Set(std::string_view service, std::string_view entry, std::string_view secret) = 0;
    // Fails with kNotFoundCode when there is no such credential.
    virtual Result<std::string> Get(std::string_view service, std::string_view entry) = 0;
    // Fails with kNotFoundCode when there is no such credential.
    virtual Status Delete(std::string_view service, std::string_view entry) = 0;
};

// The Secret Service of the user's D-Bus session, stored in its default (persistent) collection.
std::shared_ptr<Backend> SecretService();

// For unit tests only: nothing leaves the process. `Fail` makes every call fail with that text.
class MemoryBackend final : public Backend {
public:
    Status Set(std::string_view service, std::string_view entry, std::string_view secret) override;
    Result<std::string> Get(std::string_view service, std::string_view entry) override;
    Status Delete(std::string_view service, std::string_view entry) override;
    void Fail(std::string text);
    std::map<std::string, std::string> Entries() const;  // by target name

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> items_;
    std::string fail_;
};

std::string TargetName(std::string_view service, std::string_view entry);

}  // namespace kyv::platform::keyring
