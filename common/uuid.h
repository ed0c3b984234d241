#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyv::uuid {

using Bytes = std::array<uint8_t, 16>;

inline constexpr std::string_view kNamespaceDNS = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
inline constexpr std::string_view kNamespaceURL = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
inline constexpr std::string_view kNamespaceOID = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";

// Random version-4 UUID, 36 lower-case characters.
std::string NewRandom();
// Name-based version-5 UUID (SHA-1) in the given namespace.
std::string NewSHA1(std::string_view namespace_uuid, std::string_view name);
// Parses the 36-character hyphenated form (either case).
std::optional<Bytes> Parse(std::string_view text);
std::string Format(const Bytes& b);

}  // namespace kyv::uuid
