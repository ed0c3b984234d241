#pragma once
// The content type of a file's head by the MIME sniffing rules for an unknown type (the first 512
// bytes: markup, PDF and PostScript, text with a byte order mark, images, audio and video,
// archives, then text or binary). Never empty: "application/octet-stream" at worst.
#include <string_view>

namespace kyv {

inline constexpr std::size_t kSniffLength = 512;

std::string_view SniffContentType(std::string_view data);

}  // namespace kyv
