/*
 * Checks the UTF-8 helpers on literal bytes, mostly at the edges: cut-off sequences, stray bytes,
 * surrogates and white space outside ASCII.
 */
#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace kyv {
namespace {

TEST(Unicode, CountsAndTrims) {
    EXPECT_EQ(unicode::CountCodePoints("héllo"), 5u);
    EXPECT_EQ(unicode::CountCodePoints("\xF0\x9F\x98\x80"), 1u);
    // Each byte of invalid UTF-8 counts as one.
    EXPECT_EQ(unicode::CountCodePoints("a\xff\xfe"), 3u);
    // A three-byte sequence missing its last byte counts as two, once for the lead and once for
    // the leftover continuation byte.
    EXPECT_EQ(unicode::CountCodePoints("\xE4\xB8"), 2u);
    EXPECT_EQ(unicode::TrimSpace("\xE3\x80\x80 \t x y\xC2\xA0\n"), "x y");
    EXPECT_EQ(unicode::TrimSpace("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width space is not white space
    EXPECT_EQ(unicode::TrimSpace("   "), "");
    EXPECT_EQ(unicode::TruncateCodePoints("日本語", 2), "日本");
    EXPECT_FALSE(unicode::IsValidUtf8("\xED\xA0\x80"));  // encoded surrogate
    EXPECT_EQ(unicode::ToValidUtf8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Unicode, QuotesForErrorTexts) {
    // Covers, in turn, plain text, quote and backslash, controls, invalid bytes, and an invisible
    // separator beside printable non-ASCII text.
    const std::pair<std::string, std::string> cases[] = {
        {"/v1/x", "\"/v1/x\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\r\n\t\x01\x7f", "\"\\r\\n\\t\\x01\\x7f\""},
        {"\xff\xe4", "\"\\xff\\xe4\""},
        {"\xE2\x80\xA8 日本", "\"\\u2028 日本\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(unicode::Quote(in), want) << in;
}

}  // namespace
}  // namespace kyv
