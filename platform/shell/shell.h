#pragma once
// Opens a URL, file or folder with the desktop's handler: xdg-open, found in the absolute folders
// of PATH and started from an argument vector.
#include <string>
#include <string_view>

#include "common/error.h"

namespace kyv::platform::shell {

// An http, https or mailto address in the user's browser or mail program.
Status OpenURL(std::string_view url);
// An existing file or folder (absolute path) with its default application.
Status OpenPath(std::string_view path);

}  // namespace kyv::platform::shell
