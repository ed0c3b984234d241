#pragma once
// The pairing manifest of the core this kyv-todo was built with, compiled in.
#include <string_view>

namespace kyv::todo::pro::corehost {

std::string_view CompiledManifest();

}  // namespace kyv::todo::pro::corehost
