#include "common/crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace kyv {

namespace {

// The algorithm looked up once: the one-shot SHA256() looks it up on every call, which costs more
// than hashing a short text.
const EVP_MD* Sha256Algorithm() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace

Sha256Digest Sha256(std::span<const uint8_t> data) {
    Sha256Digest d;
    if (EVP_Digest(data.data(), data.size(), d.data(), nullptr, Sha256Algorithm(), nullptr) != 1) std::abort();
    return d;
}

Sha256Digest Sha256(std::string_view data) {
    return Sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::array<uint8_t, 20> Sha1(std::string_view data) {
    std::array<uint8_t, 20> d;
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
    return d;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
    // Fetched once: looking the digest up for every hasher costs more than hashing a short text.
    static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (ctx_ == nullptr || kSha256 == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), kSha256, nullptr) != 1)
        std::abort();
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

// Rows, envelopes and keys pass through these many times a second: whole groups into a buffer
// sized up front.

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

// Each character's six bits already shifted to their place in a 24-bit group, one table per
// place; kOutside marks bytes that are not in the alphabet.
constexpr uint32_t kOutside = 1u << 24;
struct DecodeTables {
    uint32_t at[4][256];
};

constexpr DecodeTables MakeDecodeTables(const char* alphabet) {
    DecodeTables t{};
    for (auto& place : t.at)
        for (auto& v : place) v = kOutside;
    for (uint32_t k = 0; k < 64; ++k) {
        auto c = static_cast<unsigned char>(alphabet[k]);
        t.at[0][c] = k << 18;
        t.at[1][c] = k << 12;
        t.at[2][c] = k << 6;
        t.at[3][c] = k;
    }
    return t;
}

constexpr DecodeTables kStdDecode = MakeDecodeTables(kStd);
constexpr DecodeTables kUrlDecode = MakeDecodeTables(kUrl);

// Four characters at a time: images arrive as megabytes of this text.
Result<std::string> Decode(std::string_view text, const DecodeTables& t, bool pad) {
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
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t whole = n / 4 * 4, rest = n - whole;
    if (rest == 1) return bad();  // one character holds no whole byte
    uint32_t seen = 0;  // every group or-ed together: kOutside once any byte was outside
    bool canonical = true;
    const std::size_t size = whole / 4 * 3 + (rest == 0 ? 0 : rest - 1);
    std::string out;
    // The size is the one computed here: g++ 12's library may hand the operation a larger one.
    out.resize_and_overwrite(size, [&](char* o, std::size_t) {
        for (std::size_t i = 0; i < whole; i += 4, o += 3) {
            uint32_t v = t.at[0][in[i]] | t.at[1][in[i + 1]] | t.at[2][in[i + 2]] | t.at[3][in[i + 3]];
            seen |= v;
            o[0] = static_cast<char>(v >> 16);
            o[1] = static_cast<char>(v >> 8);
            o[2] = static_cast<char>(v);
        }
        if (rest >= 2) {
            uint32_t v = t.at[0][in[whole]] | t.at[1][in[whole + 1]] | (rest == 3 ? t.at[2][in[whole + 2]] : 0);
            seen |= v;
            o[0] = static_cast<char>(v >> 16);
            if (rest == 3) o[1] = static_cast<char>(v >> 8);
            // The bits past the last whole byte must be zero.
            canonical = (v & (rest == 2 ? 0xFFFFu : 0xFFu)) == 0;
        }
        return size;
    });
    if ((seen & kOutside) != 0 || !canonical) return bad();
    return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
std::string Base64RawEncode(std::string_view data) { return Encode(data, kStd, false); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStdDecode, true); }
Result<std::string> Base64RawDecode(std::string_view text) { return Decode(text, kStdDecode, false); }
std::string Base64UrlRawEncode(std::string_view data) { return Encode(data, kUrl, false); }
Result<std::string> Base64UrlRawDecode(std::string_view text) { return Decode(text, kUrlDecode, false); }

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
