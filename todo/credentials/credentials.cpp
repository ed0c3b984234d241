/*
 * Both forms end in one backend's Get, whose result is returned unchanged; the short form takes
 * its backend from SecretService().
 */
#include "todo/credentials/credentials.h"

namespace kyv::todo::credentials {

Result<std::string> Get(platform::keyring::Backend& store, std::string_view service, std::string_view entry) {
    return store.Get(service, entry);
}

Result<std::string> Get(std::string_view service, std::string_view entry) {
    return Get(*platform::keyring::SecretService(), service, entry);
}

}  // namespace kyv::todo::credentials
