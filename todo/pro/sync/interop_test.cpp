// Envelopes, rows and objects made by independent tools open here, and ours open there: Debian's
// argon2 command for the key derivation and Python's cryptography package for AES-GCM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "platform/process/process.h"
#include "todo/pro/sync/keys.h"

namespace kyv::todo::pro::sync {
namespace {

constexpr const char* kArgon2 = "/usr/bin/argon2";
constexpr const char* kPython = "/usr/bin/python3";

// Seals (a fresh random nonce, then ciphertext and tag) or opens base64 data under a hex key.
constexpr const char* kAesGcm = R"(
import base64, hashlib, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
req = json.load(sys.stdin)
aead = AESGCM(bytes.fromhex(req["key"]))
data = base64.b64decode(req["data"])
if req["op"] == "seal":
    nonce = os.urandom(12)
    out = nonce + aead.encrypt(nonce, data, None)
else:
    out = aead.decrypt(data[:12], data[12:], None)
print(json.dumps({"data": base64.b64encode(out).decode(), "sha256": hashlib.sha256(out).hexdigest()}))
)";

std::string RunTool(std::vector<std::string> argv, std::string_view input) {
    platform::process::Options o;
    o.argv = std::move(argv);
    auto r = platform::process::Run(o, input, std::chrono::seconds(60));
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return "";
    EXPECT_EQ(r->status, 0) << r->err;
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The Argon2id key (t=3, 64 MiB, p=2, 32 bytes) of a secret and salt, by the argon2 command.
std::string Argon2Hex(std::string_view secret, const std::string& salt) {
    return RunTool({kArgon2, salt, "-id", "-t", "3", "-m", "16", "-p", "2", "-l", "32", "-r"}, secret);
}

struct Sealed {
    std::string data;  // the raw bytes
    std::string sha256;
};
Sealed Python(std::string op, const std::string& key_hex, std::string_view data) {
    Json req{{"op", op}, {"key", key_hex}, {"data", Base64Encode(data)}};
    auto out = json::Parse(RunTool({kPython, "-c", kAesGcm}, json::Write(req)));
    EXPECT_TRUE(out);
    if (!out) return {};
    return {Base64Decode((*out)["data"].get<std::string>()).value_or(""), (*out)["sha256"].get<std::string>()};
}

const std::string kSecret = "pässwörd ✓ ";

TEST(Interop, EnvelopesOpenOnBothSides) {
    DEK key = *NewDEK();
    // Made by the tools, opened here.
    const std::string salt = "0123456789abcdef";
    std::string derived = Argon2Hex(kSecret, salt);
    ASSERT_EQ(derived.size(), 64u);
    Envelope theirs{"envelope_v1", "argon2id", Base64Encode(salt), Base64Encode(Python("seal", derived, key.bytes()).data)};
    auto opened = Unwrap(kSecret, &theirs);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->SameAs(key));
    EXPECT_EQ(Unwrap("pässwörd ✓", &theirs).error().message, "passphrase or rescue code is wrong");

    // Made here, opened by the tools (the argon2 command takes its salt as an argument, so the
    // salt must hold no zero byte).
    Envelope ours;
    std::string our_salt;
    do {
        ours = *Wrap(kSecret, key);
        our_salt = *Base64Decode(ours.Salt);
    } while (our_salt.find('\0') != std::string::npos);
    std::string their_key = Argon2Hex(kSecret, our_salt);
    EXPECT_EQ(Python("open", their_key, *Base64Decode(ours.Wrap)).data, key.bytes());
}

TEST(Interop, RowsAndObjectsOpenOnBothSides) {
    DEK key = *NewDEK();
    const std::string key_hex = HexEncode(key.bytes());
    const std::string row = R"({"createdAt":"2024-01-01T00:00:00Z","UUID":"u-1","Content":"牛奶 \u003c2L\u003e","Done":false,"Images":null})";
    auto sealed = Python("seal", key_hex, row);
    EXPECT_EQ(DecryptRow(key, Base64Encode(sealed.data)), row);
    EXPECT_EQ(Python("open", key_hex, *Base64Decode(*EncryptRow(key, row))).data, row);

    std::string image = "\x89PNG\r\n\x1a\n" + RandomBytes(2000);
    auto object = Python("seal", key_hex, image);
    EXPECT_EQ(object.sha256, Sha256Hex(object.data));
    EXPECT_EQ(DecryptAttachment(key, object.data), image);
    auto mine = EncryptAttachment(key, image);
    ASSERT_TRUE(mine);
    auto back = Python("open", key_hex, mine->Object);
    EXPECT_EQ(back.data, image);
    EXPECT_EQ(Python("seal", key_hex, "").data.size(), 28u);
    // The tools' digest of our object is its id.
    EXPECT_EQ(RunTool({kPython, "-c", "import hashlib,sys; print(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())"},
                  mine->Object),
              mine->ID);
}

}  // namespace
}  // namespace kyv::todo::pro::sync
