/*
 * Builds the product pack from texts compiled into the core and converts manifests and bindings to
 * and from JSON. BuiltinPack takes its texts from BuiltinTexts and its digest from the build, then
 * PackWithDigest checks the texts and fills the manifest. The digest is stored as given and not
 * recomputed here, so texts and digest must come from the same source.
 */
#include "core/app-server/pack.h"

#include "common/embed.h"
#include "common/protocol.h"
#include "common/unicode.h"

namespace kyv::embed {
const std::vector<File>& core_pack_files();
}

namespace kyv::core::app_server {

// Written by the build from the same files as core_pack_files() (core_pack_digest_gen).
extern const std::string_view kBuiltinTodoPackDigest;

std::optional<PackProfile> DeserializePackProfile(std::string_view name) {
    if (name == "todo") return PackProfile::kTodo;
    if (name == "mail") return PackProfile::kMail;
    return std::nullopt;
}

const TodoPackTexts& BuiltinTexts() {
    // Filled on the first call and shared afterwards. The views point into the embedded files, so
    // nothing is copied. A file that is absent leaves its view empty: PackWithDigest then refuses
    // an empty prompt or empty rules, but it never sees the overlay schema.
    static const TodoPackTexts texts = [] {
        TodoPackTexts t;
        for (const auto& f : embed::core_pack_files()) {
            if (f.path == "prompt.txt") t.prompt = f.data;
            if (f.path == "contract-rules.txt") t.contract_rules = f.data;
            if (f.path == "display-overlay.schema.json") t.overlay_schema = f.data;
        }
        return t;
    }();
    return texts;
}

Result<ProductPack> PackWithDigest(PackProfile profile, std::string_view prompt, std::string_view contract_rules,
                                   std::string content_sha256) {
    // Trimming serves only this check. The pack keeps the texts untrimmed, since the digest covers
    // their exact bytes.
    if (unicode::TrimSpace(contract_rules).empty() || unicode::TrimSpace(prompt).empty())
        return fail("InvalidPack", "InvalidPack");
    // Positional initialisation: the order must follow the fields of ProductPackManifest. Five are
    // strings, so swapping two would still compile.
    ProductPackManifest m{profile,
                          std::string(PackId(profile)),
                          std::string(kPackVersion),
                          std::move(content_sha256),
                          std::string(protocol::kCoreContract),
                          std::string(protocol::kToolContract)};
    return ProductPack{std::move(m), std::string(contract_rules), std::string(prompt)};
}

Result<ProductPack> BuiltinPack(PackProfile profile) {
    const auto& t = BuiltinTexts();
    // This build carries only the todo prompt; a mail pack has none and is refused.
    std::string_view prompt = profile == PackProfile::kTodo ? t.prompt : std::string_view();
    return PackWithDigest(profile, prompt, t.contract_rules, std::string(kBuiltinTodoPackDigest));
}

Json PackManifestToJson(const ProductPackManifest& m) {
    Json j = Json::object();
    j["content_sha256"] = m.content_sha256;
    j["core_contract"] = m.core_contract;
    j["pack_id"] = m.pack_id;
    j["profile"] = std::string(PackProfileName(m.profile));
    j["tool_contract"] = m.tool_contract;
    j["version"] = m.version;
    return j;
}

std::optional<ProductPackManifest> DeserializePackManifest(const Json& v) {
    static constexpr std::string_view kNames[] = {"profile", "pack_id", "version",
                                                  "content_sha256", "core_contract", "tool_contract"};
    // Six members in all, and each of the six names found below, leaves no room for an unknown
    // one.
    if (!v.is_object() || v.size() != std::size(kNames)) return std::nullopt;
    for (auto n : kNames) {
        const Json* m = json::Member(v, n);
        if (m == nullptr || !m->is_string()) return std::nullopt;
    }
    // Indexing a const object needs the key to exist; the loop above has established that for all
    // six names.
    auto profile = DeserializePackProfile(v["profile"].get_ref<const std::string&>());
    if (!profile) return std::nullopt;
    return ProductPackManifest{*profile,
                               v["pack_id"].get<std::string>(),
                               v["version"].get<std::string>(),
                               v["content_sha256"].get<std::string>(),
                               v["core_contract"].get<std::string>(),
                               v["tool_contract"].get<std::string>()};
}

Json BindingToJson(const ProductBinding& b) {
    Json j = Json::object();
    j["contract"] = b.contract;
    j["pack"] = PackManifestToJson(b.pack);
    j["profile"] = std::string(PackProfileName(b.profile));
    return j;
}

}  // namespace kyv::core::app_server
