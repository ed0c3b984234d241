#pragma once
// The key material of sync and its two encryption formats. Everything that leaves the device is
// sealed under one per-account data key (AES-256-GCM, 12-byte nonce, 16-byte tag, no associated
// data); the data key itself travels only wrapped under a passphrase or a rescue code (Argon2id
// v1.3, t=3, m=65,536 KiB, p=2). Key bytes are wiped when they are replaced or released, and no
// error text ever carries them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace kyv::todo::pro::sync {

// Fixed errors, recognised by their codes; wrapped forms keep the code ("envelope malformed: ...").
inline constexpr std::string_view kEnvelopeMalformed = "envelope malformed";
inline constexpr std::string_view kPassphraseMalformed = "passphrase malformed";
inline constexpr std::string_view kWrongSecret = "passphrase or rescue code is wrong";
inline constexpr std::string_view kStoredDEKCorrupt = "stored dek is corrupt";
inline constexpr std::string_view kAuthenticationFailed = "message authentication failed";
Error ErrEnvelopeMalformed();
Error ErrPassphraseMalformed();
Error ErrWrongSecret();
Error ErrStoredDEKCorrupt();
bool IsEnvelopeMalformed(const Error& e);
bool IsPassphraseMalformed(const Error& e);
bool IsWrongSecret(const Error& e);
bool IsStoredDEKCorrupt(const Error& e);
// The cipher's own error: a sealed text or object that does not authenticate under the key.
bool IsAuthenticationFailed(const Error& e);

inline constexpr std::size_t kDEKSize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSaltSize = 16;

// A data key: its bytes, usable when there are exactly 32 of them. Copies are independent; every
// copy wipes its bytes when it is overwritten or destroyed.
class DEK {
public:
    DEK() = default;
    explicit DEK(std::string bytes) : b_(std::move(bytes)) {}
    DEK(const DEK& o) : b_(o.b_) {}
    DEK(DEK&& o) noexcept;
    DEK& operator=(const DEK& o);
    DEK& operator=(DEK&& o) noexcept;
    ~DEK();

    std::string_view bytes() const { return b_; }
    std::size_t size() const { return b_.size(); }
    bool usable() const { return b_.size() == kDEKSize; }
    // Standard padded base64: the form of the credential store and the account-key answer.
    std::string Text() const;
    // Compares over the whole length without stopping at the first difference.
    bool SameAs(const DEK& o) const;

private:
    void Wipe();
    std::string b_;
};

// A data key wrapped by a secret. JSON members in this order: "v", "kdf", "salt", "wrap".
struct Envelope {
    std::string V;     // "envelope_v1"
    std::string KDF;   // "argon2id"
    std::string Salt;  // base64 of 16 bytes
    std::string Wrap;  // base64 of the nonce and the sealed key
    Json ToJson() const;
    std::string ToText() const;
    // The JSON text of an envelope: an object whose members, when present, are strings (unknown
    // members are ignored); anything else is "envelope malformed".
    static Result<Envelope> Parse(std::string_view text);
};

struct KeyMaterial {
    DEK Key;
    Envelope PassphraseWrap;
    Envelope RescueWrap;
    std::string RescueCode;
};

// 32 bytes from the secure random source.
Result<DEK> NewDEK();
// 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> NewRescueCode();
// The data key wrapped under the secret (the key is derived from the secret as given; only its
// trimmed form must not be empty).
Result<Envelope> Wrap(std::string_view secret, const DEK& key);
Result<DEK> Unwrap(std::string_view secret, const Envelope* envelope);
// A new data key wrapped under the passphrase and under the rescue code.
Result<KeyMaterial> Enable(std::string_view passphrase, std::string_view rescue_code);
// The data key from its text form (trimmed, standard base64, exactly 32 bytes).
Result<DEK> RestoreDEK(std::string_view text);

// A row's plaintext as base64 of the nonce and the sealed bytes.
Result<std::string> EncryptRow(const DEK& key, std::string_view plaintext);
Result<std::string> DecryptRow(const DEK& key, std::string_view text);

// An image as an object (the nonce and the sealed bytes, 28 bytes longer) and its id, the
// lower-case hexadecimal SHA-256 of the whole object.
struct EncryptedObject {
    std::string Object;
    std::string ID;
};
Result<EncryptedObject> EncryptAttachment(const DEK& key, std::string_view image);
Result<std::string> DecryptAttachment(const DEK& key, std::string_view object);

}  // namespace kyv::todo::pro::sync
