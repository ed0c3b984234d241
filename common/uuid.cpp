/*
 * Converts UUIDs between 16 raw bytes and hyphenated text, and makes new ones from random bytes or
 * a SHA-1 hash. Both generators fill a Bytes, overwrite the version and variant bits, and finish
 * with Format.
 */
#include "common/uuid.h"

#include <cstring>
#include <span>

#include "common/crypto.h"

namespace kyv::uuid {

std::string Format(const Bytes& b) {
    std::string hex = HexEncode(std::span<const uint8_t>(b));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::optional<Bytes> Parse(std::string_view t) {
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
    std::string hex;
    hex.reserve(32);
    for (std::size_t i = 0; i < t.size(); ++i)
        if (i != 8 && i != 13 && i != 18 && i != 23) hex.push_back(t[i]);
    auto raw = HexDecode(hex);
    if (!raw) return std::nullopt;
    Bytes b;
    std::memcpy(b.data(), raw->data(), 16);
    return b;
}

std::string NewRandom() {
    Bytes b;
    RandomBytes(std::span<uint8_t>(b));
    // The high half of byte 6 holds the version, so 0xAB becomes 0x4B. The top two bits of byte 8
    // become 10, the standard variant.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return Format(b);
}

std::string NewSHA1(std::string_view namespace_uuid, std::string_view name) {
    auto ns = Parse(namespace_uuid);
    std::string data;
    if (ns) data.append(reinterpret_cast<const char*>(ns->data()), 16);
    data.append(name);
    auto h = Sha1(data);
    Bytes b;
    // A SHA-1 digest has 20 bytes; only the first 16 are used.
    std::memcpy(b.data(), h.data(), 16);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x50);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return Format(b);
}

}  // namespace kyv::uuid
