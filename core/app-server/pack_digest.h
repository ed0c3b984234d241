#pragma once
// The content digest of a product pack: "sha256:" and the hex SHA-256 of the pack's content text.
// The build computes the built-in pack's digest with this (see pack_digest_gen.cpp), so the core
// hashes nothing at start.
#include <string>
#include <string_view>

#include "core/app-server/pack.h"

namespace kyv::core::app_server {

// The digest of the content object built from the profile's fixed members, the rules text (l0),
// the prompt (l1) and the digest of the display overlay schema.
std::string PackContentDigest(PackProfile profile, std::string_view contract_rules, std::string_view prompt,
                              std::string_view overlay_schema);

}  // namespace kyv::core::app_server
