#pragma once
// What a product call puts into its conversation before the first model request: the context
// message, the user's display preferences read from the overlay, and the checked image input.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/model.h"
#include "core/runtime/errors.h"

namespace kyv::core::runtime {

enum class SourceKind : uint8_t { kTask = 0, kRetrieval = 1, kMailData = 2 };
std::string_view SourceKindName(SourceKind k);
std::optional<SourceKind> SourceKindFromName(std::string_view name);

struct DisplayOverlay {
    std::optional<std::string> language;       // "auto", "zh-CN", "en-US"
    std::optional<std::string> tone;           // "neutral", "concise", "formal", "friendly"
    std::optional<std::string> output_format;  // "plain_text", "markdown", "json"
};

inline constexpr std::size_t kMaxOverlayBytes = 8192;
// No overlay, or a blank one, sets nothing; otherwise one JSON object of the known members.
std::expected<DisplayOverlay, PackRejection> ReadOverlay(const std::optional<std::string>& overlay);

// {"source":…,"content":…}, compact, non-ASCII written as it is.
std::string WriteContext(SourceKind source, std::string_view content);
// "Display preferences: {…}" with the preferences that are set; none when nothing is set.
std::optional<std::string> WriteDisplayPreferences(const DisplayOverlay& overlay);

struct ProductImage {
    std::string mime;
    std::string data;  // base64
};

inline constexpr std::size_t kMaxImageBytes = 4'194'304;
inline constexpr std::size_t kMaxImageBase64 = 5'592'408;
// Checks the mime, the base64 form and the image signature; the image travels unchanged.
std::expected<model::ModelImage, ProductError> DecodeProductImage(const ProductImage& image);

}  // namespace kyv::core::runtime
