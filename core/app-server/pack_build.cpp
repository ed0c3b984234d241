// Packs built from texts given at run time; the core itself only ever uses the built-in pack, so
// it links no hashing for it.
#include "core/app-server/pack_digest.h"

namespace kyv::core::app_server {

Result<ProductPack> BuildPackManifest(PackProfile profile, std::string_view prompt, std::string_view contract_rules,
                                      std::string_view overlay_schema) {
    return PackWithDigest(profile, prompt, contract_rules,
                          PackContentDigest(profile, contract_rules, prompt, overlay_schema));
}

}  // namespace kyv::core::app_server
