/*
 * Pins the version rules with tables of inputs and expected answers: what parses, which of two
 * versions ranks higher and which channel a version belongs to. The cases sit mostly in pairs
 * around one rule, so a change to a rule shows up as a single named row.
 */
#include "todo/pro/update/version.h"

#include <gtest/gtest.h>

namespace kyv::todo::pro::update {
namespace {

TEST(Version, Parse) {
    auto v = parseVersion("v1.2.3-beta.1+build.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, "1");
    EXPECT_EQ(v->minor, "2");
    EXPECT_EQ(v->patch, "3");
    EXPECT_EQ(v->prerelease, "beta.1");
    for (const char* bad : {"1.02.3", "1.2.3-beta.01", "1.2", "vv1.2.3", "1.2.3-", "1.2.3+", " 1.2.3", "1.2.3-a..b"})
        EXPECT_FALSE(parseVersion(bad)) << bad;
    // A lone 0 is a valid numeric identifier, and 01a is not all digits, so its leading zero is
    // allowed.
    EXPECT_TRUE(parseVersion("1.2.3-0.a"));
    EXPECT_TRUE(parseVersion("1.2.3-01a"));
}

TEST(Version, Newer) {
    struct Case {
        const char *current, *candidate;
        bool newer;
    };
    // Text order would put beta.10 below beta.2 and 10.0.0 below 9.0.0, so these rows fail if
    // numbers are compared as text. The last row has a 24-digit major, too large for a 64-bit
    // integer.
    const Case cases[] = {
        {"1.4.11", "1.4.12", true},          {"1.4.11", "1.5.0-rc.1", true},
        {"1.4.11", "1.4.11", false},         {"1.4.11", "1.4.11+build.7", false},
        {"1.4.11", "1.4.11-beta.2", false},  {"1.5.0-beta.2", "1.5.0-beta.10", true},
        {"1.5.0-beta.2", "1.5.0-beta.2.1", true}, {"1.5.0-beta.2", "1.5.0-beta.x", true},
        {"1.5.0-beta.2", "1.5.0", true},     {"1.5.0-beta.x", "1.5.0-beta.2", false},
        {"1.5.0-beta.10", "1.5.0-beta.9", false}, {"1.4.11", "1.4.9", false},
        {"9.0.0", "10.0.0", true},           {"1.0.0", "junk", false},
        {"1.0.0-alpha", "1.0.0-beta", true}, {"1.0.0-beta.2.1", "1.0.0-beta.2", false},
        {"1.0.0", "100000000000000000000000.0.0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(newer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
}

TEST(Version, InChannel) {
    struct Case {
        const char *version, *channel;
        bool in;
    };
    // Channel names are case-sensitive, and a prerelease channel needs a number right after its
    // name; further identifiers, as in beta.3.1, do no harm.
    const Case cases[] = {
        {"1.5.0-beta.3", "beta", true},   {"1.5.0-beta.3.1", "beta", true}, {"1.5.0-beta", "beta", false},
        {"1.5.0-rc.1", "beta", false},    {"1.5.0", "beta", false},         {"1.4.11+build.7", "stable", true},
        {"1.4.11", "stable", true},       {"1.4.11-beta.1", "stable", false}, {"1.5.0-dev.7", "dev", true},
        {"1.5.0-beta.3", "dev", false},   {"1.5.0-beta.x", "beta", false},  {"1.4.11", "nightly", false},
        {"1.4.11", "Stable", false},      {"dev", "stable", false},
    };
    for (const auto& c : cases) EXPECT_EQ(versionInChannel(c.version, c.channel), c.in) << c.version << " " << c.channel;
    EXPECT_EQ(compareNumber("10", "9"), 1);
    EXPECT_EQ(compareNumber("12", "12"), 0);
    EXPECT_EQ(compareNumber("12", "13"), -1);
}

}  // namespace
}  // namespace kyv::todo::pro::update
