/*
 * Checks hashes, hex, base64 and UUIDs against known values, and base64 also against OpenSSL's
 * encoder. Encoders and decoders are run as round trips, while lists of malformed texts pin down
 * what the strict decoders must refuse. The tests share no state and can run in any order.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/uuid.h"

namespace kyv {
namespace {

TEST(Crypto, Sha256AndHex) {
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256Hasher h;
    h.Update("a");
    h.Update("bc");
    EXPECT_EQ(HexEncode(h.Final()), Sha256Hex("abc"));
    // The explicit length 2 matters: the first decoded byte is NUL, which would end a plain C
    // string at once.
    EXPECT_EQ(*HexDecode("00fF"), std::string("\x00\xff", 2));
    EXPECT_FALSE(HexDecode("abc"));
    // Even length, so this gets past the length check and fails on the digits themselves.
    EXPECT_FALSE(HexDecode("zz"));
}

TEST(Crypto, Base64StrictDecoding) {
    struct Case {
        std::string plain;
        const char *std_, *raw;
    };
    // Lengths 0 to 3 cover each size of the last group. The bytes fb ff split into 62, 63 and 60,
    // giving "+/8", the two characters where the URL alphabet differs.
    const Case cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
                          {std::string("\xfb\xff", 2), "+/8=", "+/8"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.plain), c.std_);
        EXPECT_EQ(Base64RawEncode(c.plain), c.raw);
        EXPECT_EQ(*Base64Decode(c.std_), c.plain);
        EXPECT_EQ(*Base64RawDecode(c.raw), c.plain);
    }
    EXPECT_EQ(Base64UrlRawEncode(std::string("\xfb\xff", 2)), "-_8");
    EXPECT_EQ(*Base64UrlRawDecode("-_8"), std::string("\xfb\xff", 2));
    // "Zh==" and "Zm9=" have correct padding but set bits below the last whole byte. In "Z===" two
    // pads are stripped and the remaining '=' is outside the alphabet.
    for (const char* bad : {"Zg=", "Zg", "Zh==", "Z===", "Zm9v\n", "Zm 9v", "=Zm9", "Zm9=", "*m9vZm9v", "Zm9vZm9*",
                            "Zm=vZm9v", "Zm9vZ\x80==", "-_8="})
        EXPECT_FALSE(Base64Decode(bad)) << bad;
    for (const char* bad : {"Zg==", "Z", "Zh", "Zm9", "Zm9vZ"}) EXPECT_FALSE(Base64RawDecode(bad)) << bad;
    EXPECT_FALSE(Base64UrlRawDecode("+/8"));
    // Every byte value, at each length of the last group.
    std::string all;
    // 131 is odd, so each run of 256 steps visits every byte value once; i / 256 shifts the next
    // run.
    for (int i = 0; i < 3000; ++i) all.push_back(static_cast<char>(i * 131 + i / 256));
    for (std::size_t len : {all.size(), all.size() - 1, all.size() - 2, std::size_t{16}, std::size_t{28}, std::size_t{29}}) {
        std::string plain = all.substr(0, len);
        EXPECT_EQ(*Base64Decode(Base64Encode(plain)), plain) << len;
        EXPECT_EQ(*Base64RawDecode(Base64RawEncode(plain)), plain) << len;
        EXPECT_EQ(*Base64UrlRawDecode(Base64UrlRawEncode(plain)), plain) << len;
    }
}

TEST(Crypto, Base64AgreesWithOpenSSL) {
    for (std::size_t len = 0; len < 100; ++len) {
        std::string data = RandomBytes(len);
        // EVP_EncodeBlock also writes a closing NUL, hence the extra byte; its return value leaves
        // the NUL out, and resize drops it.
        std::string want(4 * ((len + 2) / 3) + 1, '\0');
        want.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                                             reinterpret_cast<const unsigned char*>(data.data()),
                                                             static_cast<int>(len))));
        ASSERT_EQ(Base64Encode(data), want) << len;
        EXPECT_EQ(*Base64Decode(want), data) << len;
        // Without padding find gives npos, and substr then keeps the whole text.
        std::string raw = want.substr(0, want.find('='));
        EXPECT_EQ(Base64RawEncode(data), raw);
        EXPECT_EQ(*Base64RawDecode(raw), data);
        EXPECT_EQ(*Base64UrlRawDecode(Base64UrlRawEncode(data)), data);
        // A last character carrying bits beyond the data is not the canonical form.
        if (len % 3 != 0) {
            std::string loose = raw;
            loose.back() = 'B';  // value 1: a bit below the data
            EXPECT_FALSE(Base64RawDecode(loose)) << loose;
        }
    }
}

TEST(Uuid, RandomAndNameBased) {
    for (int i = 0; i < 50; ++i) {
        std::string u = uuid::NewRandom();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[14], '4');
        // The variant's top two bits are 10, which leaves 8, 9, a or b for this digit.
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
        EXPECT_TRUE(uuid::Parse(u));
    }
    // Known version-5 value: the DNS namespace with "python.org".
    EXPECT_EQ(uuid::NewSHA1(uuid::kNamespaceDNS, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
    EXPECT_NE(uuid::NewSHA1(uuid::kNamespaceURL, "a"), uuid::NewSHA1(uuid::kNamespaceURL, "b"));
    EXPECT_FALSE(uuid::Parse("886313e1-3b8a-5372-9b90-0c9aee199e5"));
    // Right length, but a letter stands where the first hyphen belongs.
    EXPECT_FALSE(uuid::Parse("886313e1x3b8a-5372-9b90-0c9aee199e5d"));
    EXPECT_EQ(RandomHex(8).size(), 8u);
}

}  // namespace
}  // namespace kyv
