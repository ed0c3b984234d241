/*
 * Reads and writes secrets in a credential store, addressed by a service name taken from the
 * release channel and an entry name. The calls without an entry name use the account calls with
 * one fixed entry. Each access resolves the service name first, so an unsupported channel fails
 * before the store is touched.
 */
#include "todo/pro/keyring/keyring.h"

#include "common/error.h"
#include "todo/credentials/credentials.h"
#include "todo/release/release.h"

namespace kyv::todo::pro::keyring {

namespace {

// Keeps the cause's message but replaces its code, so callers can test for one code.
Error Unavailable(const Error& cause) {
    Error e(std::string(kUnavailableText) + ": " + cause.message, std::string(kUnavailableCode));
    return e;
}

}  // namespace

Result<std::string> ServiceName(std::string_view channel) {
    auto names = release::NamesFor(channel);
    KYV_TRY(names);
    return names->credential_service;
}

Ops OpsFor(std::shared_ptr<platform::keyring::Backend> backend) {
    // Each lambda shares ownership of the backend, keeping it alive as long as the operations.
    Ops o;
    o.set = [backend](std::string_view s, std::string_view e, std::string_view v) { return backend->Set(s, e, v); };
    o.get = [backend](std::string_view s, std::string_view e) { return credentials::Get(*backend, s, e); };
    o.del = [backend](std::string_view s, std::string_view e) { return backend->Delete(s, e); };
    return o;
}

Keyring::Keyring(Ops ops) : Keyring(std::move(ops), release::Build().channel) {}
Keyring::Keyring(Ops ops, std::string channel) : ops_(std::move(ops)), channel_(std::move(channel)) {}

Status Keyring::Save(std::string_view key) { return SaveAccount(kByokEntry, key); }
Result<std::string> Keyring::Get() { return GetAccount(kByokEntry); }
Status Keyring::Delete() { return DeleteAccount(kByokEntry); }

Status Keyring::SaveAccount(std::string_view entry, std::string_view value) {
    // Empty is refused because GetAccount returns "" for a missing entry.
    if (value.empty()) return fail(std::string(kEmptySecretText), std::string(kEmptySecretCode));
    auto service = ServiceName(channel_);
    KYV_TRY(service);
    if (auto st = ops_.set(*service, entry, value); !st) return fail(Unavailable(st.error()));
    return ok();
}

Result<std::string> Keyring::GetAccount(std::string_view entry) {
    auto service = ServiceName(channel_);
    KYV_TRY(service);
    auto v = ops_.get(*service, entry);
    if (!v) {
        if (platform::keyring::IsNotFound(v.error())) return std::string();
        return fail(Unavailable(v.error()));
    }
    return v;
}

Status Keyring::DeleteAccount(std::string_view entry) {
    auto service = ServiceName(channel_);
    KYV_TRY(service);
    // A missing entry counts as deleted, so deleting twice succeeds.
    if (auto st = ops_.del(*service, entry); !st && !platform::keyring::IsNotFound(st.error()))
        return fail(Unavailable(st.error()));
    return ok();
}

Keyring& Default() {
    // Built on the first call, then shared.
    static Keyring k(OpsFor(platform::keyring::SecretService()));
    return k;
}

}  // namespace kyv::todo::pro::keyring
