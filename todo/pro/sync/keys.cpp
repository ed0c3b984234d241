/*
 * Encrypts rows and attachments under one random data key, and wraps that key under keys derived
 * from a passphrase or rescue code. Wrap and Unwrap derive the wrapping key with Argon2id from the
 * secret and the envelope's salt; the data key then goes straight to the row and attachment
 * functions. Everything sealed has one layout, nonce then ciphertext then tag, written by
 * SealWithNonce and split again by the callers of Open. Rows and envelopes carry it as base64,
 * attachments as raw bytes.
 */
#include "todo/pro/sync/keys.h"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/crypto.h"
#include "common/unicode.h"
#include "todo/pro/sync/fields.h"

namespace kyv::todo::pro::sync {

namespace {

constexpr std::string_view kEnvelopeVersion = "envelope_v1";
constexpr std::string_view kKDF = "argon2id";
// The envelope records only its version and KDF name, not these costs. Changing any of them under
// the same version would derive other keys and leave existing envelopes unopenable. 65536 KiB is
// 64 MiB.
constexpr uint32_t kArgonTime = 3;
constexpr uint32_t kArgonMemoryKiB = 65536;
constexpr uint32_t kArgonLanes = 2;

// "<fixed error>: <detail>", still the fixed error.
Error Detailed(Error base, std::string_view detail) {
    // Only the message grows; the error code stays, so the Is... predicates still match.
    base.message.append(": ").append(detail);
    return base;
}

Result<std::string> Random(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        return fail("secure random source failed");
    return out;
}

// Key bytes on the stack, wiped when they go.
struct DerivedKey {
    std::array<uint8_t, kDEKSize> b{};
    // OPENSSL_cleanse is used because a plain memset just before destruction may be optimised
    // away. It runs on the failure paths too.
    ~DerivedKey() { OPENSSL_cleanse(b.data(), b.size()); }
    std::string_view view() const { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
};

Status Derive(std::string_view secret, std::string_view salt, DerivedKey& out) {
    int rc = argon2id_hash_raw(kArgonTime, kArgonMemoryKiB, kArgonLanes, secret.data(), secret.size(), salt.data(),
                               salt.size(), out.b.data(), out.b.size());
    if (rc != ARGON2_OK) return fail(std::string("key derivation failed: ") + argon2_error_message(rc));
    return ok();
}

struct CipherCtx {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // Allocation can fail and leave null, so Seal and Open test the pointer before use; freeing
    // null does nothing.
    ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

// AES-256-GCM: the ciphertext followed by the 16-byte tag, appended to `out`.
Status Seal(std::string_view key, std::string_view nonce, std::string_view plain, std::string& out) {
    CipherCtx ctx;
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
    if (!ctx.c || key.size() != kDEKSize || nonce.size() != kNonceSize ||
        EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, k, iv) != 1)
        return fail("cipher setup failed");
    std::size_t at = out.size();
    // Grows `out` before taking `dst`, since resizing may move the buffer. GCM adds no padding, so
    // the tag starts exactly plain.size() bytes after `at`.
    out.resize(at + plain.size() + kTagSize);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
    int n = 0, tail = 0;
    if (EVP_EncryptUpdate(ctx.c, dst, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.c, dst + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), dst + plain.size()) != 1)
        return fail("encryption failed");
    return ok();
}

// Callers must pass exactly kNonceSize nonce bytes. Input shorter than a tag is reported as an
// authentication failure, the same as altered data or a wrong key.
Result<std::string> Open(std::string_view key, std::string_view nonce, std::string_view sealed) {
    if (sealed.size() < kTagSize) return fail(std::string(kAuthenticationFailed), "sync.auth_failed");
    CipherCtx ctx;
    if (!ctx.c || key.size() != kDEKSize ||
        EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
        return fail("cipher setup failed");
    std::size_t body = sealed.size() - kTagSize;
    std::string out(body, '\0');
    int n = 0, tail = 0;
    std::string tag(sealed.substr(body));
    if (EVP_DecryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(sealed.data()), static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.c, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
        // Decryption writes plaintext before the tag is checked in the final step, so on failure
        // the unverified bytes are wiped and not returned.
        OPENSSL_cleanse(out.data(), out.size());
        return fail(std::string(kAuthenticationFailed), "sync.auth_failed");
    }
    return out;
}

// A fresh nonce followed by the sealed plaintext.
Result<std::string> SealWithNonce(std::string_view key, std::string_view plain) {
    // GCM breaks down if a nonce repeats under one key, so each message draws its own. Sealing the
    // same plaintext twice therefore gives different bytes. An empty plaintext gives 12 + 0 + 16 =
    // 28 bytes.
    auto nonce = Random(kNonceSize);
    KYV_TRY(nonce);
    std::string out = *nonce;
    out.reserve(kNonceSize + plain.size() + kTagSize);
    KYV_TRY(Seal(key, *nonce, plain, out));
    return out;
}

}  // namespace

Error ErrEnvelopeMalformed() { return Error(std::string(kEnvelopeMalformed), "sync.envelope_malformed"); }
Error ErrPassphraseMalformed() { return Error(std::string(kPassphraseMalformed), "sync.passphrase_malformed"); }
Error ErrWrongSecret() { return Error(std::string(kWrongSecret), "sync.wrong_secret"); }
Error ErrStoredDEKCorrupt() { return Error(std::string(kStoredDEKCorrupt), "sync.stored_dek_corrupt"); }
// The predicates compare codes, not messages, so each code must stay the same as in its
// constructor above or in Open.
bool IsEnvelopeMalformed(const Error& e) { return e.is("sync.envelope_malformed"); }
bool IsPassphraseMalformed(const Error& e) { return e.is("sync.passphrase_malformed"); }
bool IsWrongSecret(const Error& e) { return e.is("sync.wrong_secret"); }
bool IsStoredDEKCorrupt(const Error& e) { return e.is("sync.stored_dek_corrupt"); }
bool IsAuthenticationFailed(const Error& e) { return e.is("sync.auth_failed"); }

// ---- DEK ----

DEK::DEK(DEK&& o) noexcept : b_(std::move(o.b_)) { o.Wipe(); }

DEK& DEK::operator=(const DEK& o) {
    // Without this check, self-assignment would wipe the key before copying it.
    if (this != &o) {
        Wipe();
        b_ = o.b_;
    }
    return *this;
}

DEK& DEK::operator=(DEK&& o) noexcept {
    if (this != &o) {
        Wipe();
        b_ = std::move(o.b_);
        // A moved-from string may still hold its old bytes, so the source is wiped explicitly.
        o.Wipe();
    }
    return *this;
}

DEK::~DEK() { Wipe(); }

void DEK::Wipe() {
    if (!b_.empty()) OPENSSL_cleanse(b_.data(), b_.size());
    b_.clear();
}

std::string DEK::Text() const { return Base64Encode(b_); }

bool DEK::SameAs(const DEK& o) const {
    // Sizes are compared first because CRYPTO_memcmp reads the same length from both sides. Its
    // running time does not depend on where the bytes differ.
    return b_.size() == o.b_.size() && CRYPTO_memcmp(b_.data(), o.b_.data(), b_.size()) == 0;
}

// ---- Envelope ----

Json Envelope::ToJson() const {
    Json j = Json::object();
    j["v"] = V;
    j["kdf"] = KDF;
    j["salt"] = Salt;
    j["wrap"] = Wrap;
    return j;
}

std::string Envelope::ToText() const { return json::Write(ToJson()); }

Result<Envelope> Envelope::Parse(std::string_view text) {
    auto j = json::Parse(text);
    if (!j || !j->is_object()) return fail(ErrEnvelopeMalformed());
    Envelope e;
    // Bad JSON, a non-object and a member of the wrong kind all give the same malformed error. An
    // absent member passes here; Unwrap checks the contents.
    for (auto [name, field] : {std::pair{"v", &e.V}, {"kdf", &e.KDF}, {"salt", &e.Salt}, {"wrap", &e.Wrap}})
        if (!fields::Str(*j, name, *field)) return fail(ErrEnvelopeMalformed());
    return e;
}

// ---- keys ----

Result<DEK> NewDEK() {
    auto b = Random(kDEKSize);
    KYV_TRY(b);
    return DEK(std::move(*b));
}

Result<std::string> NewRescueCode() {
    auto b = Random(16);
    // 16 random bytes become 32 hex digits.
    KYV_TRY(b);
    return HexEncode(*b);
}

Result<Envelope> Wrap(std::string_view secret, const DEK& key) {
    if (!key.usable()) return fail(ErrEnvelopeMalformed());
    // Trimming serves only this blank check. The secret is derived exactly as given, so a trailing
    // space is part of it and must be typed again to unwrap.
    if (unicode::TrimSpace(secret).empty()) return fail(Detailed(ErrEnvelopeMalformed(), "secret must not be empty"));
    auto salt = Random(kSaltSize);
    KYV_TRY(salt);
    DerivedKey derived;
    KYV_TRY(Derive(secret, *salt, derived));
    auto sealed = SealWithNonce(derived.view(), key.bytes());
    KYV_TRY(sealed);
    return Envelope{std::string(kEnvelopeVersion), std::string(kKDF), Base64Encode(*salt), Base64Encode(*sealed)};
}

Result<DEK> Unwrap(std::string_view secret, const Envelope* envelope) {
    // Version, KDF, salt and base64 are checked before the costly derivation.
    if (!envelope || envelope->V != kEnvelopeVersion || envelope->KDF != kKDF) return fail(ErrEnvelopeMalformed());
    auto salt = Base64Decode(envelope->Salt);
    if (!salt || salt->size() != kSaltSize) return fail(ErrEnvelopeMalformed());
    auto wrapped = Base64Decode(envelope->Wrap);
    if (!wrapped) return fail(ErrEnvelopeMalformed());
    DerivedKey derived;
    KYV_TRY(Derive(secret, *salt, derived));
    // Needed before the split below, as substr throws when its start lies past the end.
    if (wrapped->size() < kNonceSize) return fail(ErrEnvelopeMalformed());
    std::string_view w = *wrapped;
    auto key = Open(derived.view(), w.substr(0, kNonceSize), w.substr(kNonceSize));
    // GCM cannot tell a wrong key from altered bytes, so both are reported as a wrong secret. So
    // is a payload that opens but has the wrong length, after it is wiped.
    if (!key || key->size() != kDEKSize) {
        if (key) OPENSSL_cleanse(key->data(), key->size());
        return fail(ErrWrongSecret());
    }
    return DEK(std::move(*key));
}

Result<KeyMaterial> Enable(std::string_view passphrase, std::string_view rescue_code) {
    // Checked here as well as in Wrap, so that the error names the blank input and counts as a
    // malformed passphrase, not a malformed envelope.
    if (unicode::TrimSpace(passphrase).empty())
        return fail(Detailed(ErrPassphraseMalformed(), "passphrase must not be empty"));
    if (unicode::TrimSpace(rescue_code).empty())
        return fail(Detailed(ErrPassphraseMalformed(), "rescue code must not be empty"));
    auto key = NewDEK();
    KYV_TRY(key);
    // Both envelopes hold the same data key, each with its own salt and nonce, so either secret
    // alone restores it. The key is moved out only after both are made.
    auto pass = Wrap(passphrase, *key);
    KYV_TRY(pass);
    auto rescue = Wrap(rescue_code, *key);
    KYV_TRY(rescue);
    return KeyMaterial{std::move(*key), std::move(*pass), std::move(*rescue), std::string(rescue_code)};
}

// Reads back what DEK::Text writes, allowing whitespace around it. Bad base64 and an unusable key
// give the same error.
Result<DEK> RestoreDEK(std::string_view text) {
    auto b = Base64Decode(unicode::TrimSpace(text));
    if (!b) return fail(ErrStoredDEKCorrupt());
    DEK key(std::move(*b));
    if (!key.usable()) return fail(ErrStoredDEKCorrupt());
    return key;
}

// ---- rows and objects ----

Result<std::string> EncryptRow(const DEK& key, std::string_view plaintext) {
    auto sealed = SealWithNonce(key.bytes(), plaintext);
    KYV_TRY(sealed);
    return Base64Encode(*sealed);
}

Result<std::string> DecryptRow(const DEK& key, std::string_view text) {
    auto raw = Base64Decode(text);
    // Text that is not base64, or is too short for a nonce, is malformed; a damaged ciphertext or
    // tag shows up in Open as an authentication failure.
    if (!raw) return fail(Detailed(ErrEnvelopeMalformed(), "row cipher is not base64"));
    if (raw->size() < kNonceSize) return fail(ErrEnvelopeMalformed());
    std::string_view r = *raw;
    return Open(key.bytes(), r.substr(0, kNonceSize), r.substr(kNonceSize));
}

Result<EncryptedObject> EncryptAttachment(const DEK& key, std::string_view image) {
    auto object = SealWithNonce(key.bytes(), image);
    KYV_TRY(object);
    // The id is the digest of the sealed bytes, nonce included. It can be checked without the key,
    // and encrypting one image twice gives two ids.
    std::string id = Sha256Hex(*object);
    return EncryptedObject{std::move(*object), std::move(id)};
}

Result<std::string> DecryptAttachment(const DEK& key, std::string_view object) {
    if (object.size() < kNonceSize) return fail(ErrEnvelopeMalformed());
    return Open(key.bytes(), object.substr(0, kNonceSize), object.substr(kNonceSize));
}

}  // namespace kyv::todo::pro::sync
