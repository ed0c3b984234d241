/*
 * Stores, reads and deletes secrets by service and entry, through libsecret or in a map. Both
 * backends build their key with TargetName and report a missing item with the same NotFound error,
 * so callers can tell it from other failures with IsNotFound. Each backend holds its own mutex
 * while it works on its store, and the libsecret calls block until the service answers.
 */
#include "platform/keyring/keyring.h"

#include <libsecret/secret.h>

namespace kyv::platform::keyring {

namespace {

Error NotFound() { return Error(std::string(kNotFoundText), std::string(kNotFoundCode)); }

// Attributes: the target name (the lookup key) and the user name.
const SecretSchema* Schema() {
    // Static because the returned pointer is used after this function ends. DONT_MATCH_NAME makes
    // libsecret match by attributes alone, whatever the schema name of the stored item.
    static const SecretSchema schema = {
        "kyv.todo.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        }};
    return &schema;
}

// Takes ownership of e and frees it after the message is copied. Null is accepted because Set also
// comes here when the store reports failure without an error.
Error FromGError(GError* e) {
    Error out(e && e->message ? e->message : "unknown keyring error");
    if (e) g_error_free(e);
    return out;
}

class SecretServiceBackend final : public Backend {
public:
    Status Set(std::string_view service, std::string_view entry, std::string_view secret) override {
        // Copies give the C calls NUL-terminated strings, which a string_view does not promise.
        std::string target = TargetName(service, entry), user(entry), value(secret);
        std::lock_guard lk(mu_);
        GError* err = nullptr;
        gboolean ok_ = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), value.c_str(),
                                                  nullptr, &err, "target", target.c_str(), "user", user.c_str(), nullptr);
        if (!ok_ || err) return fail(FromGError(err));
        return ok();
    }
    Result<std::string> Get(std::string_view service, std::string_view entry) override {
        std::string target = TargetName(service, entry);
        std::lock_guard lk(mu_);
        GError* err = nullptr;
        gchar* v = secret_password_lookup_sync(Schema(), nullptr, &err, "target", target.c_str(), nullptr);
        if (err) return fail(FromGError(err));
        // No error and no value is libsecret's way to say that nothing matched, so err is checked
        // first.
        if (!v) return fail(NotFound());
        std::string out(v);
        // libsecret's own function clears the memory before freeing it.
        secret_password_free(v);
        return out;
    }
    Status Delete(std::string_view service, std::string_view entry) override {
        std::string target = TargetName(service, entry);
        std::lock_guard lk(mu_);
        GError* err = nullptr;
        gboolean removed = secret_password_clear_sync(Schema(), nullptr, &err, "target", target.c_str(), nullptr);
        if (err) return fail(FromGError(err));
        if (!removed) return fail(NotFound());
        return ok();
    }

private:
    std::mutex mu_;  // one call at a time over the session bus
};

}  // namespace

bool IsNotFound(const Error& e) { return e.is(kNotFoundCode); }

// Changing this format would leave credentials already stored out of reach.
std::string TargetName(std::string_view service, std::string_view entry) {
    return std::string(service) + ":" + std::string(entry);
}

std::shared_ptr<Backend> SecretService() {
    // One shared object, so its mutex covers all users of it in the process.
    static auto backend = std::make_shared<SecretServiceBackend>();
    return backend;
}

Status MemoryBackend::Set(std::string_view service, std::string_view entry, std::string_view secret) {
    std::lock_guard lk(mu_);
    if (!fail_.empty()) return kyv::fail(fail_);
    items_[TargetName(service, entry)] = std::string(secret);
    return ok();
}

Result<std::string> MemoryBackend::Get(std::string_view service, std::string_view entry) {
    std::lock_guard lk(mu_);
    if (!fail_.empty()) return kyv::fail(fail_);
    auto it = items_.find(TargetName(service, entry));
    if (it == items_.end()) return kyv::fail(NotFound());
    return it->second;
}

Status MemoryBackend::Delete(std::string_view service, std::string_view entry) {
    std::lock_guard lk(mu_);
    if (!fail_.empty()) return kyv::fail(fail_);
    if (items_.erase(TargetName(service, entry)) == 0) return kyv::fail(NotFound());
    return ok();
}

// Stays in force until an empty text switches it off; the stored items are kept meanwhile.
void MemoryBackend::Fail(std::string text) {
    std::lock_guard lk(mu_);
    fail_ = std::move(text);
}

std::map<std::string, std::string> MemoryBackend::Entries() const {
    std::lock_guard lk(mu_);
    return items_;
}

}  // namespace kyv::platform::keyring
