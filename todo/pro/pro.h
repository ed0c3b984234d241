#pragma once
// The extension: the services beyond the local task manager, and their start-up once the main
// window exists. So far it carries the focus timer of ProService.
#include <vector>

#include "todo/app/app.h"

namespace kyv::todo::pro {

// The one extension of the process, made on the first call.
std::vector<app::Extension*> Extensions();

}  // namespace kyv::todo::pro
