/*
 * Drives the keyring through an in-memory backend in one long test. Three keyrings share that
 * backend, so the raw entries behind their calls can be compared. The steps build on each other,
 * and the injected store failure comes last because the calls after it are expected to fail.
 */
#include "todo/pro/keyring/keyring.h"

#include <map>

#include <gtest/gtest.h>

namespace kyv::todo::pro::keyring {
namespace {

TEST(Keyring, EntriesNamesAndErrors) {
    auto mem = std::make_shared<platform::keyring::MemoryBackend>();
    Keyring k(OpsFor(mem), "stable");
    EXPECT_EQ(*k.GetAccount("pro-account-token.never"), "");
    EXPECT_TRUE(k.DeleteAccount("pro-account-token.never"));
    EXPECT_EQ(*k.Get(), "");

    // A read returns an empty string for a missing entry, so an empty secret could not be told
    // from none; it is refused and nothing is stored.
    auto empty = k.SaveAccount("pro-sync-dek-x", "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "api key must not be empty");
    EXPECT_EQ(k.Save("").error().message, "api key must not be empty");
    EXPECT_TRUE(mem->Entries().empty());

    ASSERT_TRUE(k.Save("sk-123"));
    ASSERT_TRUE(k.SaveAccount("pro-account-token.production.0011223344556677", R"({"a":1})"));
    EXPECT_EQ(*k.Get(), "sk-123");
    EXPECT_EQ(mem->Entries(), (std::map<std::string, std::string>{
                                  {"kyv-taskdeck:pro-account-token.production.0011223344556677", R"({"a":1})"},
                                  {"kyv-taskdeck:pro-byok-key", "sk-123"}}));
    ASSERT_TRUE(k.Delete());
    EXPECT_EQ(*k.Get(), "");

    // Off the stable channel the service name carries the channel.
    Keyring beta(OpsFor(mem), "beta");
    ASSERT_TRUE(beta.SaveAccount("pro-account-token.production.0011223344556677.beta", "s"));
    EXPECT_TRUE(mem->Entries().contains("kyv-taskdeck-beta:pro-account-token.production.0011223344556677.beta"));
    // The constructor has no result to carry the error, so a bad channel shows up at the first
    // operation.
    EXPECT_EQ(Keyring(OpsFor(mem), "nightly").Get().error().message, "unsupported release channel: nightly");

    // Every store failure but "not found" wraps the unavailable error.
    mem->Fail("The name org.freedesktop.secrets was not provided by any .service files");
    // Deleting a missing entry succeeded above; with the store failing, the same kind of call must
    // report an error.
    for (auto err : {k.Save("x").error(), k.Get().error(), k.DeleteAccount("e").error()}) {
        EXPECT_EQ(err.message,
                  "system keychain is not available: The name org.freedesktop.secrets was not provided by any .service files");
        EXPECT_TRUE(err.is(kUnavailableCode));
    }
}

}  // namespace
}  // namespace kyv::todo::pro::keyring
