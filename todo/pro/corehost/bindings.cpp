#include "todo/pro/corehost/bindings.h"

namespace kyv::todo::pro::corehost {

std::vector<platform::desktop::BoundMethod> CatalogMethods(ModelCatalogCache& catalog) {
    using platform::desktop::Args;
    return {{"GetModelCatalog", [&catalog](const Args&) { return platform::desktop::Answer(catalog.GetModelCatalog()); }}};
}

}  // namespace kyv::todo::pro::corehost
