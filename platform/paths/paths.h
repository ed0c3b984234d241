#pragma once
// Per-user folders by the XDG rules.
#include <string>
#include <string_view>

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

// The shortest path naming the same place by lexical rules alone: repeated and trailing slashes
// dropped, "." and ".." resolved ("" becomes ".").
std::string Clean(std::string_view path);
// Fails with "invalid path: contains a NUL byte" for a path that holds one: the system would read
// it only up to there while the rest of the program goes by the whole text. Every path from
// outside passes this before any use.
Status CheckPath(std::string_view path);
// The path made absolute against the working folder, then cleaned; a path CheckPath refuses fails.
Result<std::string> Abs(std::string_view path);
// `dir` and `name` joined with one slash, cleaned; an empty `dir` gives `name` cleaned.
std::string Join(std::string_view dir, std::string_view name);
// "<op> <path>: <reason>", the reason as the system words it, starting in lower case.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace kyv::platform::paths
