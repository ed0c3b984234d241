#pragma once
// Reading one secret of the desktop's credential store by service and entry name.
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/keyring/keyring.h"

namespace kyv::todo::credentials {

// The secret of the credential "<service>:<entry>"; a missing one fails with the store's
// not-found answer (platform::keyring::IsNotFound).
Result<std::string> Get(platform::keyring::Backend& store, std::string_view service, std::string_view entry);
Result<std::string> Get(std::string_view service, std::string_view entry);

}  // namespace kyv::todo::credentials
