#pragma once
// The Controller as the web UI calls it: one bound service, "taskdeck/controller.Controller", to
// which every area adds its methods (method ids hash the qualified name, so they do not depend on
// the area a method lives in).
#include <string_view>

#include "platform/desktop/binding.h"
#include "todo/controller/controller.h"

namespace kyv::todo::controller {

inline constexpr std::string_view kControllerQualifiedType = "taskdeck/controller.Controller";

// The bound service; `c` must outlive it.
platform::desktop::BoundService ControllerService(Controller& c);

}  // namespace kyv::todo::controller
