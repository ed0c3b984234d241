/*
 * Pins the exact names, paths and build-info text that the release functions produce, then checks
 * the identity and icon built into this binary. The first three tests pass their own channels and
 * identities, so their results don't depend on how the binary was built. The last one reads
 * Build() and AppIconPng() directly.
 */
#include "todo/release/release.h"

#include "common/json.h"

#include <gtest/gtest.h>

namespace kyv::todo::release {
namespace {

TEST(Release, ChannelNames) {
    auto s = NamesFor("stable");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data_folder, "kyv-taskdeck");
    EXPECT_EQ(s->credential_service, "kyv-taskdeck");
    EXPECT_EQ(s->app_key, "kyv-todo");
    EXPECT_EQ(s->url_scheme, "dazivar");
    EXPECT_EQ(s->bundle_id, "com.tarvelo.kyv-todo");
    EXPECT_EQ(s->app_id, "com.tarvelo.todo");
    EXPECT_EQ(s->app_name, "KYV Zido");
    EXPECT_EQ(s->storage_scope_suffix, "");
    auto b = NamesFor("beta");
    EXPECT_EQ(b->data_folder, "kyv-taskdeck-beta");
    EXPECT_EQ(b->app_key, "kyv-todo-beta");
    EXPECT_EQ(b->url_scheme, "dazivar-beta");
    EXPECT_EQ(b->bundle_id, "com.tarvelo.kyv-todo.beta");
    EXPECT_EQ(b->app_id, "com.tarvelo.todo.beta");
    EXPECT_EQ(b->app_name, "KYV Zido Beta");
    EXPECT_EQ(b->storage_scope_suffix, ".beta");
    EXPECT_EQ(NamesFor("dev")->app_name, "KYV Zido Dev");
    // Matching is exact: a capital letter, an empty channel and an unknown word all fail, and the
    // message ends with the rejected text as given.
    for (const char* bad : {"Stable", "", "nightly"})
        EXPECT_EQ(NamesFor(bad).error().message, std::string("unsupported release channel: ") + bad);
}

TEST(Release, WebviewDataPath) {
    EXPECT_EQ(*WebviewDataPathFor("stable", "/cfg"), "");
    EXPECT_EQ(*WebviewDataPathFor("dev", "/cfg"), "/cfg/kyv-taskdeck-dev/webview");
    EXPECT_EQ(WebviewDataPathFor("x", "/cfg").error().message, "unsupported release channel: x");
}

TEST(Release, BuildInfoObject) {
    BuildIdentity id{"1.4.11", "stable", "0123456789abcdef01234567", "production", "https://p.example<&>",
                     "https://s.example"};
    EXPECT_EQ(*BuildInfoJson(id),
              R"({"api_origin":"https://p.example\u003c\u0026\u003e","app_key":"kyv-todo","app_name":"KYV Zido",)"
              R"("build_id":"0123456789abcdef01234567","bundle_id":"com.tarvelo.kyv-todo","channel":"stable",)"
              R"("environment":"production","format":"kyv-todo-build-info/v1","platform":"linux-amd64",)"
              R"("url_scheme":"dazivar","version":"1.4.11"})");
    // The sandbox environment must pick the last field, the second origin.
    BuildIdentity beta{"1.5.0-beta.3", "beta", "x", "sandbox", "https://p.example", "https://s.example"};
    auto j = Json::parse(*BuildInfoJson(beta));
    EXPECT_EQ(j["api_origin"], "https://s.example");
    EXPECT_EQ(j["app_key"], "kyv-todo-beta");
    EXPECT_EQ(j["bundle_id"], "com.tarvelo.kyv-todo.beta");
    EXPECT_EQ(j["url_scheme"], "dazivar-beta");
    EXPECT_EQ(j["app_name"], "KYV Zido Beta");
}

TEST(Release, ThisBuildAndIcon) {
    const auto& id = Build();
    EXPECT_EQ(id.build_id.size(), 24u);
    auto png = AppIconPng();
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // IHDR: 1024 x 1024, 8 bits, colour type 6 (RGBA).
    auto be32 = [&](std::size_t o) {
        // Each byte passes through uint8_t first, because a signed char of 0x80 or more would
        // extend its sign into the higher bits. Bytes 00 00 04 00 give 4 << 8 = 1024.
        return (uint32_t(uint8_t(png[o])) << 24) | (uint32_t(uint8_t(png[o + 1])) << 16) |
               (uint32_t(uint8_t(png[o + 2])) << 8) | uint32_t(uint8_t(png[o + 3]));
    };
    // Width starts at 16, after the 8-byte signature, the 4-byte chunk length and the 4-byte chunk
    // type; height follows at 20.
    EXPECT_EQ(be32(16), 1024u);
    EXPECT_EQ(be32(20), 1024u);
    EXPECT_EQ(uint8_t(png[25]), 6);
}

}  // namespace
}  // namespace kyv::todo::release
