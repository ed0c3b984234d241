/*
 * Compares encoder output with exact strings and runs the lenient and strict decoders over the
 * same inputs.
 */
#include "common/url.h"

#include <gtest/gtest.h>

namespace kyv::url {
namespace {

TEST(Url, EscapeKeepsUnreservedAndTheGivenBytes) {
    EXPECT_EQ(Escape("a b/c?d#e%f~g@h.-_"), "a%20b%2Fc%3Fd%23e%25f~g%40h.-_");
    // The space and "/" are not in the keep list and get escaped, while "@", ":" and "$" pass
    // through.
    EXPECT_EQ(Escape("a b/c@h:$", "$&+,:;=@"), "a%20b%2Fc@h:$");
    EXPECT_EQ(Escape("\xc3\xa4\x01"), "%C3%A4%01");
    EXPECT_EQ(QueryEscape("a b+c&d=\xc3\xa4"), "a+b%2Bc%26d%3D%C3%A4");
}

TEST(Url, DecodingLenientAndStrict) {
    struct Case {
        std::string in, lenient;
        std::optional<std::string> form;
    };
    // Malformed escapes separate the two decoders: "100%" survives PercentDecode but makes
    // QueryUnescape return nullopt.
    std::vector<Case> cases = {
        {"a%20b+c", "a b+c", "a b c"},
        {"%C3%a4", "\xc3\xa4", "\xc3\xa4"},
        {"100%", "100%", std::nullopt},
        {"%4", "%4", std::nullopt},
        {"%zz%41", "%zzA", std::nullopt},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PercentDecode(c.in), c.lenient) << c.in;
        EXPECT_EQ(QueryUnescape(c.in), c.form) << c.in;
    }
    EXPECT_EQ(QueryUnescape(QueryEscape("x y+z%")), "x y+z%");
}

}  // namespace
}  // namespace kyv::url
