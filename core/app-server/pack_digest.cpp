/*
 * Computes a pack's content digest by hashing a JSON text of its identity, contracts and texts.
 */
#include "core/app-server/pack_digest.h"

#include "common/crypto.h"
#include "common/protocol.h"
#include "common/json.h"

namespace kyv::core::app_server {

std::string PackContentDigest(PackProfile profile, std::string_view contract_rules, std::string_view prompt,
                              std::string_view overlay_schema) {
    Json content = Json::object();
    content["profile"] = std::string(PackProfileName(profile));
    content["pack_id"] = std::string(PackId(profile));
    content["version"] = std::string(kPackVersion);
    content["core_contract"] = std::string(protocol::kCoreContract);
    content["tool_contract"] = std::string(protocol::kToolContract);
    content["l0"] = std::string(contract_rules);
    content["l1"] = std::string(prompt);
    content["overlay_schema_sha256"] = "sha256:" + Sha256Hex(overlay_schema);
    // Sorted keys fix the byte order of the text, so the digest doesn't depend on the order of the
    // assignments above. Renaming a key or changing a contract constant does change it.
    return "sha256:" + Sha256Hex(json::Write(content, {.sort_keys = true}));
}

}  // namespace kyv::core::app_server
