#pragma once
// Per-user folders by the XDG rules.
#include <string>

#include <sys/types.h>

#include "common/error.h"

namespace kyv::platform::paths {

// $XDG_CONFIG_HOME, else $HOME/.config; a relative XDG value is refused.
Result<std::string> UserConfigDir();
// $XDG_CACHE_HOME, else $HOME/.cache.
Result<std::string> UserCacheDir();
// $TMPDIR, else /tmp.
std::string TempDir();
// $XDG_RUNTIME_DIR when set and absolute, else a private folder under the temp folder.
Result<std::string> RuntimeDir();
// Creates the folder and any missing parents with `mode` (less the umask); an existing folder
// passes. Fails with "mkdir <path>: <reason>".
Status MkdirAll(const std::string& path, mode_t mode);
// The running executable's path.
Result<std::string> ExecutablePath();

}  // namespace kyv::platform::paths
