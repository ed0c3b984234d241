// Endpoint base URLs: what splitOrigin accepts and how it splits them, and the stricter form for
// an own key, which never sends a key in the clear to another machine.
#include "todo/pro/ai/endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kyv::todo::pro::ai {
namespace {

// Each address goes through both functions. A refused one must fail in both, an accepted one must
// split as listed, and its key flag then tells whether the own-key form takes it too.
TEST(Endpoint, SplitOrigin) {
    struct Case {
        std::string in;
        std::string origin, path;  // origin "" : refused
        bool key = true;           // accepted for an own key as well
    };
    const std::vector<Case> cases = {
        {"HTTPS://Api.Example.com:8443/v1/ ", "https://Api.Example.com:8443", "/v1"},
        {"https://api.example.com", "https://api.example.com", ""},
        {" \thttps://api.example.com/// ", "https://api.example.com", ""},
        {"https://api.example.com/api/coding/paas/v4", "https://api.example.com", "/api/coding/paas/v4"},
        {"http://127.0.0.1:9/v1", "http://127.0.0.1:9", "/v1"},
        {"http://localhost:8080", "http://localhost:8080", ""},
        {"http://[::1]:8080/v1", "http://[::1]:8080", "/v1"},
        {"http://api.example.com/v1", "http://api.example.com", "/v1", false},
        {"http://10.0.0.2:8000", "http://10.0.0.2:8000", "", false},
        {"https://user:pw@api.example.com/v1", ""},
        {"https://@api.example.com", ""},
        {"https://api.example.com/v1?x=1", ""},
        {"https://api.example.com/v1#part", ""},
        {"https://api.example.com?", ""},
        {"ftp://api.example.com/v1", ""},
        {"https:api.example.com/v1", ""},
        {"mailto:someone@example.com", ""},
        {"api.example.com/v1", ""},
        {"", ""},
        {"https://", ""},
        {"https://:443/v1", ""},
        {"https://api.example.com:44a/v1", ""},
        {"https://api.example .com/v1", ""},
        {std::string("https://api.example.com/v1\0x", 30), ""},
    };
    for (const auto& c : cases) {
        auto e = splitOrigin(c.in);
        auto k = splitKeyOrigin(c.in);
        if (c.origin.empty()) {
            // ASSERT leaves the test at once, as the next line reads an error that exists only
            // after a refusal.
            ASSERT_FALSE(e) << c.in;
            EXPECT_EQ(e.error().message, kInvalidEndpoint) << c.in;
            EXPECT_FALSE(k) << c.in;
            continue;
        }
        // The checks below dereference e, so a refusal has to stop the test here.
        ASSERT_TRUE(e) << c.in << ": " << e.error().message;
        EXPECT_EQ(e->origin, c.origin) << c.in;
        EXPECT_EQ(e->path, c.path) << c.in;
        // Compares acceptance only; the split itself was checked on the plain form.
        EXPECT_EQ(k.has_value(), c.key) << c.in;
        if (!k) {
            EXPECT_EQ(k.error().message, kInvalidEndpoint) << c.in;
        }
    }
}

TEST(Endpoint, ProviderNames) {
    EXPECT_EQ(normalizeProvider(" OpenAI "), "openai");
    EXPECT_EQ(normalizeProvider("hosted"), "hosted");
    // White space alone trims to nothing and so becomes "custom", not an empty name.
    EXPECT_EQ(normalizeProvider(" \t"), "custom");
}

}  // namespace
}  // namespace kyv::todo::pro::ai
