/*
 * Checks the JSON reader, the string scanner and the writer by feeding them literal texts or
 * values and comparing exact results. Reading tests inspect the parsed value or the error, and
 * some write the value back to text, so they lean on the writer as well. Error wording and
 * positions are compared literally, which makes a reworded message a test failure. ParseTaking is
 * held to whatever Parse gives for the same text rather than to fixed answers. Each test builds
 * its own input, so they can run in any order.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace kyv {
namespace {

TEST(JsonRead, KeepsIntegerKindsAndMemberOrder) {
    auto v = json::Parse(R"( {"b": 1, "a": -2, "c": 1.5, "d": 18446744073709551615, "e": 1e2} )");
    ASSERT_TRUE(v) << v.error().message;
    // In nlohmann's library is_number_integer() is also true for unsigned values, so the positive
    // number gets the narrower check.
    EXPECT_TRUE((*v)["b"].is_number_unsigned());
    EXPECT_TRUE((*v)["a"].is_number_integer());
    EXPECT_TRUE((*v)["c"].is_number_float());
    // This is 2^64 - 1, which fits uint64_t but neither int64_t nor, exactly, a double; a detour
    // through either would change it.
    EXPECT_EQ((*v)["d"].get<uint64_t>(), 18446744073709551615ull);
    // The exponent alone makes 1e2 a float, although its value is whole; the default float style
    // then writes it as 100.
    EXPECT_TRUE((*v)["e"].is_number_float());
    EXPECT_EQ(json::Write(*v), R"({"b":1,"a":-2,"c":1.5,"d":18446744073709551615,"e":100})");
    EXPECT_EQ(json::Write(*v, {.sort_keys = true}), R"({"a":-2,"b":1,"c":1.5,"d":18446744073709551615,"e":100})");
}

TEST(JsonRead, ErrorsCarryLineAndColumn) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"{\"a\":1,\n \"a\":2}", "duplicate field `a` at line 2 column 2"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"", "EOF while parsing a value at line 1 column 1"},
        {"[01]", "invalid number at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
    };
    for (const auto& c : cases) {
        auto r = json::Read(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(JsonRead, RepeatsFoundInSmallAndLargeObjects) {
    // Around the size where the reader stops looking through the members and keeps a map.
    for (int n : {1, 15, 16, 17, 40}) {
        std::string text = "{";
        // The text keeps its trailing comma and stays open, so that each check below can append
        // one last member and the closing brace.
        for (int i = 0; i < n; ++i) text += fmt::format("\"k{}\":{},", i, i);
        // Repeating the first and the last name covers both ends of a lookup; with n = 1 they are
        // the same name.
        for (int repeat : {0, n - 1}) {
            std::string dup = text + fmt::format("\"k{}\":true}}", repeat);
            auto r = json::Read(dup);
            ASSERT_FALSE(r) << dup;
            EXPECT_EQ(r.error().description, fmt::format("duplicate field `k{}`", repeat)) << dup;
        }
        // "k" is a prefix of every earlier name but equal to none, so it must count as new: 16
        // members become 17.
        auto fresh = json::Read(text + "\"k\":0}");
        ASSERT_TRUE(fresh) << text;
        EXPECT_EQ(fresh->size(), static_cast<std::size_t>(n + 1));
    }
}

TEST(JsonRead, DepthLimit) {
    // The limit is inclusive: 128 open arrays are read, and the 129th fails.
    std::string ok(128, '[');
    ok += std::string(128, ']');
    EXPECT_TRUE(json::Read(ok));
    std::string deep(129, '[');
    deep += std::string(129, ']');
    auto r = json::Read(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, "recursion limit exceeded");
    // Far too deep input fails cleanly instead of exhausting the stack.
    std::string huge(1'000'000, '[');
    EXPECT_FALSE(json::Read(huge));
}

TEST(JsonRead, OptionsForLenientReaders) {
    json::ReadOptions o{.allow_duplicates = true, .replace_invalid_utf8 = true};
    // The string holds a raw invalid byte and an escaped lone trailing surrogate. Each becomes its
    // own U+FFFD, three bytes in UTF-8, hence the six bytes expected below.
    auto v = json::Read("{\"a\":1,\"a\":2,\"s\":\"\xff\\udc00\"}", o);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"], 2);
    EXPECT_EQ((*v)["s"].get<std::string>(), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ((*v).size(), 2u);
    // A repeat keeps the first member's place; many repeats after many members stay linear.
    std::string wide = "{";
    for (int i = 0; i < 100000; ++i) wide += fmt::format("\"k{}\":{},", i, i);
    for (int i = 0; i < 100000; ++i) wide += "\"k99999\":0,\"k0\":7,";
    wide += "\"k5\":-1}";
    auto w = json::Read(wide, o);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), 100000u);
    // k0 was first set to 0 and then repeatedly to 7; the last value wins but stays in the first
    // position.
    EXPECT_EQ(w->begin().value(), 7);
    EXPECT_EQ(std::next(w->begin(), 5).value(), -1);
    EXPECT_EQ(std::next(w->begin(), 5).key(), "k5");
    EXPECT_EQ((*w)["k99999"], 0);
    // The raw literal passes the escapes through to the reader, which must join the pair d83d de00
    // into the single code point U+1F600, four bytes in UTF-8.
    auto s = json::Read(R"("\ud83d\ude00 \u00e9")");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get<std::string>(), "\xF0\x9F\x98\x80 \xC3\xA9");
}

// A long plain string is taken from the text's buffer; everything else reads, and fails, as Parse.
TEST(JsonRead, ParseTakingMatchesParse) {
    const std::string big(64, 'A');
    const std::string cases[] = {
        R"({"name":"m","args":[")" + big + R"(",1]})",
        R"({"args":["short", ")" + big + R"("], "n": {"x": ")" + big + R"("}})",  // the first long one
        R"({"args":[")" + big + R"(\n"]})",                                    // an escape: read as usual
        R"({")" + big + R"(": 1})",                                             // a member name
        R"({")" + big + R"(": 1, ")" + big + R"(": 2})",                      // a repeated name
        R"({"args":[")" + big + R"(", "\u0000taken"]})",                      // the stand-in's own text
        R"(["\u0000taken", ")" + big + R"("])",
        R"({"args":[")" + big + R"("]} x)",                                     // trailing text
        R"({"args":[")" + big + R"(",]})",                                      // trailing comma
        R"({"args":[")" + big,                                                  // no closing quote
        R"({"args":[")" + big + "\x01" + R"("]})",                            // a control character
        R"({"args":[")" + big + "\xff" + R"("]})",                            // invalid UTF-8
        R"({"args":[")" + big + R"(" ")" + big + R"("]})",                    // a missing comma
        "[[[" + std::string(200, '[') + R"(")" + big + R"("]]])",            // too deep
    };
    for (const auto& text : cases) {
        auto want = json::Parse(text);
        // ParseTaking gives up its argument, so it works on a copy and the original remains for
        // the failure messages.
        std::string taken = text;
        // The threshold equals the long string's length, so 64 bytes just qualify while "short"
        // does not.
        auto got = json::ParseTaking(taken, big.size());
        ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << text;
        if (want) EXPECT_EQ(json::Write(*got), json::Write(*want)) << text;
        else EXPECT_EQ(got.error().message, want.error().message) << text;
    }
    // Taken, not copied: the text gives up its buffer.
    std::string text = R"({"args":[")" + big + R"("]})";
    auto got = json::ParseTaking(text, big.size());
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["args"][0], big);
    EXPECT_TRUE(text.empty());
}

TEST(JsonScan, SkipStringEndsAtTheUnescapedQuote) {
    struct Case {
        std::string text;
        // Both are byte offsets: the opening quote, and one past the closing quote or the text's
        // length if there is none.
        std::size_t at, end;
    };
    const std::string bs = "\\";
    // A quote is escaped only when an odd number of reverse solidi stands directly before it. With
    // three, the quote at offset 4 is passed and the one at 5 ends the string, giving 6.
    const Case cases[] = {
        {R"("abc"x)", 0, 5},
        {R"(x"")", 1, 3},
        {"\"a" + bs + "\"b\"", 0, 6},                 // "a\"b": the escaped quote is passed
        {"\"a" + bs + bs + "\"b", 0, 5},               // "a\\": the quote after two is the end
        {"\"" + bs + bs + bs + "\"\"!", 0, 6},        // three before the first quote, none before the second
        {"\"" + bs + bs + "\"", 0, 4},                  // the reverse solidi just inside the opening quote
        {std::string(R"("unterminated)"), 0, 13},
        {"\"a" + bs + "\"", 0, 4},                     // only an escaped quote: runs to the end
        {"\"" + std::string(70000, 'x') + "\",1]", 0, 70002},
    };
    for (const auto& c : cases) EXPECT_EQ(json::SkipString(c.text, c.at), c.end) << c.text;
}

TEST(JsonWrite, EscapingAndFloats) {
    Json v = Json::object();
    // The bytes e2 80 a8 are U+2028, valid UTF-8 that only the Html style escapes; the lone ff is
    // invalid and is replaced in both styles.
    v["t"] = "<a & b>\n\x01\xe2\x80\xa8\xff";
    EXPECT_EQ(json::Write(v, {.escaping = json::Escaping::Html}),
              R"({"t":"\u003ca \u0026 b\u003e\n\u0001\u2028\ufffd"})");
    EXPECT_EQ(json::Write(v), "{\"t\":\"<a & b>\\n\\u0001\xe2\x80\xa8\\ufffd\"}");
    struct F {
        double d;
        const char *shortest, *point;
    };
    // The values sit on the style boundaries. 1e21 is just outside the Shortest range and gets an
    // exponent, while -0.000001 has magnitude 1e-6, just inside it, but below the 1e-5 where
    // ShortestPoint starts using exponents.
    const F floats[] = {{1.0, "1", "1.0"},       {0.5, "0.5", "0.5"},       {1e21, "1e+21", "1e21"},
                        {1e-7, "1e-7", "1e-7"},  {123456.789, "123456.789", "123456.789"},
                        {-0.000001, "-0.000001", "-1e-6"}};
    for (const auto& f : floats) {
        EXPECT_EQ(json::Write(Json(f.d)), f.shortest);
        EXPECT_EQ(json::Write(Json(f.d), {.floats = json::FloatStyle::ShortestPoint}), f.point);
    }
    // The library's own parser builds this value, so the indentation check does not depend on
    // json::Read.
    EXPECT_EQ(json::Write(Json::parse(R"({"a":[1,{"b":null}]})"), {.indent = 2}),
              "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ]\n}");
}

}  // namespace
}  // namespace kyv
