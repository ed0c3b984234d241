#pragma once
// The Controller's methods as the web UI calls them ("taskdeck/controller.Controller").
#include "platform/desktop/binding.h"
#include "todo/controller/controller.h"

namespace kyv::todo::controller {

inline constexpr std::string_view kControllerQualifiedType = "taskdeck/controller.Controller";

// The bound service; `c` must outlive it.
platform::desktop::BoundService ControllerService(Controller& c);

}  // namespace kyv::todo::controller
