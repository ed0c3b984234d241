/*
 * Converts what a product call carries into the text and image form used for the model, and
 * refuses overlays and images that break the rules. One table of overlay members drives both the
 * reading and the writing of preferences, so whatever the reader accepts is written back in the
 * table's order and not the sender's. The functions share only constant tables and keep nothing
 * between calls.
 */
#include "core/runtime/prompt.h"

#include <algorithm>
#include <span>

#include "common/crypto.h"
#include "common/unicode.h"

namespace kyv::core::runtime {
namespace {

// Indexed by the number of the SourceKind, so the order has to match the enum.
constexpr std::string_view kSourceNames[] = {"task", "retrieval", "mail_data"};

constexpr std::string_view kLanguages[] = {"auto", "zh-CN", "en-US"};
constexpr std::string_view kTones[] = {"neutral", "concise", "formal", "friendly"};
constexpr std::string_view kFormats[] = {"plain_text", "markdown", "json"};

// Ties a JSON name to its allowed values and, through a pointer to member, to the field that holds
// it. A new preference needs a row in the table below to be read or written.
struct OverlayMember {
    std::string_view name;
    std::span<const std::string_view> values;
    std::optional<std::string> DisplayOverlay::*field;
};
const OverlayMember kOverlayMembers[] = {
    {"language", kLanguages, &DisplayOverlay::language},
    {"tone", kTones, &DisplayOverlay::tone},
    {"output_format", kFormats, &DisplayOverlay::output_format},
};

}  // namespace

std::string_view SourceKindName(SourceKind k) { return kSourceNames[static_cast<std::size_t>(k)]; }

std::optional<SourceKind> SourceKindFromName(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kSourceNames); ++i)
        if (kSourceNames[i] == name) return static_cast<SourceKind>(i);
    return std::nullopt;
}

std::expected<DisplayOverlay, PackRejection> ReadOverlay(const std::optional<std::string>& overlay) {
    DisplayOverlay out;
    if (!overlay) return out;
    // Counts the bytes before trimming, so 8193 spaces are too large although a shorter blank
    // overlay is accepted.
    if (overlay->size() > kMaxOverlayBytes) return std::unexpected(PackRejection::kOverlayTooLarge);
    std::string_view trimmed = unicode::TrimSpace(*overlay);
    if (trimmed.empty()) return out;
    // The trimmed view serves only these early tests. The reader gets the full text, so a leading
    // U+00A0, which the trim removes, is still refused there.
    if (trimmed.front() != '{') return std::unexpected(PackRejection::kInvalidOverlay);
    // The strict reader refuses repeated members, other white space and text after the object.
    auto value = json::Read(*overlay);
    if (!value || !value->is_object()) return std::unexpected(PackRejection::kInvalidOverlay);
    for (const auto& [key, v] : value->items()) {
        const OverlayMember* m = nullptr;
        for (const auto& candidate : kOverlayMembers)
            if (candidate.name == key) m = &candidate;
        if (m == nullptr) return std::unexpected(PackRejection::kInvalidOverlay);
        // Null leaves the preference unset, but the name has to be a known one first.
        if (v.is_null()) continue;
        if (!v.is_string() || std::ranges::find(m->values, v.get_ref<const std::string&>()) == m->values.end())
            return std::unexpected(PackRejection::kInvalidOverlay);
        out.*(m->field) = v.get<std::string>();
    }
    return out;
}

std::string WriteContext(SourceKind source, std::string_view content) {
    std::string out = "{\"source\":";
    json::AppendString(out, SourceKindName(source));
    out += ",\"content\":";
    json::AppendString(out, content);
    out += "}";
    return out;
}

std::optional<std::string> WriteDisplayPreferences(const DisplayOverlay& overlay) {
    std::string members;
    for (const auto& m : kOverlayMembers) {
        const auto& value = overlay.*(m.field);
        if (!value) continue;
        // An empty string marks the first member that is set, which opens the brace; the closing
        // one is added on return.
        members += members.empty() ? "{" : ",";
        json::AppendString(members, m.name);
        members += ":";
        json::AppendString(members, *value);
    }
    if (members.empty()) return std::nullopt;
    return "Display preferences: " + members + "}";
}

std::expected<model::ModelImage, ProductError> DecodeProductImage(const ProductImage& image) {
    auto refuse = std::unexpected(ProductError::Of(ProductErrorKind::kInvalidImageInput));
    // Keeps oversized text from being decoded. 4194304 bytes fill 1398102 groups of four
    // characters, which gives the limit of 5592408; that many characters can hold up to 4194306
    // bytes, so the decoded size is tested too.
    if (image.data.size() > kMaxImageBase64) return refuse;
    auto bytes = Base64Decode(image.data);
    if (!bytes || bytes->size() > kMaxImageBytes) return refuse;
    static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
    static constexpr std::string_view kJpeg = "\xff\xd8\xff";
    if (image.mime == "image/png") {
        if (!bytes->starts_with(kPng)) return refuse;
    } else if (image.mime == "image/jpeg") {
        if (!bytes->starts_with(kJpeg)) return refuse;
    } else {
        return refuse;
    }
    return model::ModelImage{"screenshot", image.data, image.mime};
}

}  // namespace kyv::core::runtime
