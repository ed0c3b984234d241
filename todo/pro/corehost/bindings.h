#pragma once
// The core host's methods bound to the page.
#include <vector>

#include "platform/desktop/binding.h"
#include "todo/pro/corehost/session.h"

namespace kyv::todo::pro::corehost {

// GetModelCatalog: the provider and model catalogue {"providers", "presets",
// "allow_custom_provider", "allow_custom_model"}.
std::vector<platform::desktop::BoundMethod> CatalogMethods(ModelCatalogCache& catalog);

}  // namespace kyv::todo::pro::corehost
