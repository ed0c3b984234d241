/*
 * Exposes a single callable, GetModelCatalog, bound to the catalogue cache that the caller passes
 * by reference.
 */
#include "todo/pro/corehost/bindings.h"

#include "platform/desktop/bind.h"
namespace kyv::todo::pro::corehost {

std::vector<platform::desktop::BoundMethod> CatalogMethods(ModelCatalogCache& catalog) {
    return {platform::desktop::Method("GetModelCatalog", catalog, &ModelCatalogCache::GetModelCatalog)};
}

}  // namespace kyv::todo::pro::corehost
