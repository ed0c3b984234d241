#pragma once
// The built-in product pack, its manifest and the core's own product binding.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace kyv::core::app_server {

enum class PackProfile { kTodo, kMail };
// Reads a profile name; refuses any other text.
std::optional<PackProfile> DeserializePackProfile(std::string_view name);

inline constexpr std::string_view kTodoPackId = "kyv.todo.bootstrap";
inline constexpr std::string_view kMailPackId = "kyv.mail.bootstrap";
inline constexpr std::string_view kPackVersion = "6";

constexpr std::string_view PackProfileName(PackProfile p) { return p == PackProfile::kTodo ? "todo" : "mail"; }
constexpr std::string_view PackId(PackProfile p) { return p == PackProfile::kTodo ? kTodoPackId : kMailPackId; }

struct ProductPackManifest {
    PackProfile profile = PackProfile::kTodo;
    std::string pack_id;
    std::string version;
    std::string content_sha256;
    std::string core_contract;
    std::string tool_contract;
    friend bool operator==(const ProductPackManifest&, const ProductPackManifest&) = default;
};

struct ProductPack {
    ProductPackManifest manifest;
    std::string contract_rules;
    std::string prompt;
};

struct ProductBinding {
    std::string contract;
    PackProfile profile = PackProfile::kTodo;
    ProductPackManifest pack;
    friend bool operator==(const ProductBinding&, const ProductBinding&) = default;
};

// The three texts compiled into the core.
struct TodoPackTexts {
    std::string_view prompt;
    std::string_view contract_rules;
    std::string_view overlay_schema;
};
const TodoPackTexts& BuiltinTexts();

// Fails with the rejection kind name "InvalidPack" when the rules or the prompt are blank.
Result<ProductPack> BuildPackManifest(PackProfile profile, std::string_view prompt, std::string_view contract_rules,
                                      std::string_view overlay_schema);
// The same for texts whose content digest is known.
Result<ProductPack> PackWithDigest(PackProfile profile, std::string_view prompt, std::string_view contract_rules,
                                   std::string content_sha256);
// The built-in pack of a profile, with the digest the build computed from the same texts.
Result<ProductPack> BuiltinPack(PackProfile profile);

// {"content_sha256","core_contract","pack_id","profile","tool_contract","version"}
Json PackManifestToJson(const ProductPackManifest& m);
// Strict: exactly the six string members, a known profile.
std::optional<ProductPackManifest> DeserializePackManifest(const Json& v);
Json BindingToJson(const ProductBinding& b);

}  // namespace kyv::core::app_server
