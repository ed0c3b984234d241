#pragma once
// Hashes, hex, base64 and randomness on OpenSSL.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kyv {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
Sha256Digest Sha256(std::span<const uint8_t> data);
// Lower-case hexadecimal SHA-256.
std::string Sha256Hex(std::string_view data);
std::array<uint8_t, 20> Sha1(std::string_view data);

// Incremental SHA-256 for files and streams.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    void Update(std::string_view data);
    Sha256Digest Final();

private:
    void* ctx_;
};

std::string HexEncode(std::span<const uint8_t> data);
std::string HexEncode(std::string_view data);
// Accepts upper and lower case; fails on odd length or a non-hex digit.
Result<std::string> HexDecode(std::string_view hex);

// Standard alphabet, with padding ("std") or without ("raw").
std::string Base64Encode(std::string_view data);
std::string Base64RawEncode(std::string_view data);
// Strict: no white space, correct padding, zero trailing bits.
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64RawDecode(std::string_view text);
std::string Base64UrlRawEncode(std::string_view data);
Result<std::string> Base64UrlRawDecode(std::string_view text);

// Cryptographically secure random bytes; aborts the process if the source fails.
void RandomBytes(std::span<uint8_t> out);
std::string RandomBytes(std::size_t n);
// n random lower-case hexadecimal digits.
std::string RandomHex(std::size_t digits);

}  // namespace kyv
