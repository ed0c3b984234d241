#include "common/crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace kyv {

Sha256Digest Sha256(std::string_view data) {
    Sha256Digest d;
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
    return d;
}

Sha256Digest Sha256(std::span<const uint8_t> data) {
    Sha256Digest d;
    SHA256(data.data(), data.size(), d.data());
    return d;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::array<uint8_t, 20> Sha1(std::string_view data) {
    std::array<uint8_t, 20> d;
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
    return d;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Hasher::Update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
Sha256Digest Sha256Hasher::Final() {
    Sha256Digest d;
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
    return d;
}

std::string HexEncode(std::span<const uint8_t> data) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::string HexEncode(std::string_view data) {
    return HexEncode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::string> HexDecode(std::string_view hex) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return fail("encoding/hex: odd length hex string");
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int a = nib(hex[i]), b = nib(hex[i + 1]);
        if (a < 0 || b < 0) return fail("encoding/hex: invalid byte");
        out.push_back(static_cast<char>((a << 4) | b));
    }
    return out;
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Rows, envelopes and keys pass through these many times a second: whole groups by table lookups
// into a buffer sized up front.
struct Reverse {
    int8_t v[256];
};
constexpr Reverse MakeReverse(const char* alphabet) {
    Reverse r{};
    for (int i = 0; i < 256; ++i) r.v[i] = -1;
    for (int k = 0; k < 64; ++k) r.v[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
    return r;
}
constexpr Reverse kStdReverse = MakeReverse(kStd);
constexpr Reverse kUrlReverse = MakeReverse(kUrl);

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
    const std::size_t whole = data.size() / 3, rest = data.size() % 3;
    std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
    char* o = out.data();
    auto u = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3, o += 4) {
        uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
    }
    if (rest != 0) {
        uint32_t v = (u(i) << 16) | (rest == 2 ? u(i + 1) << 8 : 0);
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
        if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
        if (pad) {
            if (rest == 1) o[2] = '=';
            o[3] = '=';
        }
    }
    return out;
}

Result<std::string> Decode(std::string_view text, const Reverse& rev, bool pad) {
    auto bad = [] { return fail("illegal base64 data"); };
    std::size_t n = text.size();
    std::size_t pads = 0;
    if (pad) {
        if (n % 4 != 0) return bad();
        while (pads < 2 && n > 0 && text[n - 1] == '=') {
            --n;
            ++pads;
        }
        if (pads > 0 && (n % 4) + pads != 4) return bad();
    }
    const std::size_t whole = n / 4, rest = n % 4;
    if (rest == 1) return bad();
    std::string out(whole * 3 + (rest == 0 ? 0 : rest - 1), '\0');
    char* o = out.data();
    auto at = [&](std::size_t k) { return rev.v[static_cast<unsigned char>(text[k])]; };
    for (std::size_t g = 0; g < whole; ++g, o += 3) {
        int8_t a = at(4 * g), b = at(4 * g + 1), c = at(4 * g + 2), d = at(4 * g + 3);
        if ((a | b | c | d) < 0) return bad();
        uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                     (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v);
    }
    if (rest != 0) {
        std::size_t k = 4 * whole;
        int8_t a = at(k), b = at(k + 1), c = rest == 3 ? at(k + 2) : int8_t{0};
        if ((a | b | c) < 0) return bad();
        uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) | (static_cast<uint32_t>(c) << 6);
        // Leftover bits must be zero (canonical encoding).
        if ((rest == 2 ? v & 0xFFFF : v & 0xFF) != 0) return bad();
        o[0] = static_cast<char>(v >> 16);
        if (rest == 3) o[1] = static_cast<char>(v >> 8);
    }
    return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
std::string Base64RawEncode(std::string_view data) { return Encode(data, kStd, false); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStdReverse, true); }
Result<std::string> Base64RawDecode(std::string_view text) { return Decode(text, kStdReverse, false); }
std::string Base64UrlRawEncode(std::string_view data) { return Encode(data, kUrl, false); }
Result<std::string> Base64UrlRawDecode(std::string_view text) { return Decode(text, kUrlReverse, false); }

void RandomBytes(std::span<uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        std::fputs("fatal: random source failed\n", stderr);
        std::abort();
    }
}

std::string RandomBytes(std::size_t n) {
    std::string s(n, '\0');
    RandomBytes(std::span(reinterpret_cast<uint8_t*>(s.data()), n));
    return s;
}

std::string RandomHex(std::size_t digits) { return HexEncode(RandomBytes((digits + 1) / 2)).substr(0, digits); }

}  // namespace kyv
