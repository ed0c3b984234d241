// The keyring against the real Secret Service. Run by keyring_session_test.sh: once with no
// session bus at all (KYV_KEYRING_MODE=absent), once inside a private D-Bus session with
// gnome-keyring running (KYV_KEYRING_MODE=session).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "todo/pro/keyring/keyring.h"

namespace kyv::todo::pro::keyring {
namespace {

std::string Mode() {
    const char* m = std::getenv("KYV_KEYRING_MODE");
    return m ? m : "";
}

// Runs secret-tool with fixed arguments; its standard output.
std::string SecretTool(const std::string& args, const std::string& input = "") {
    std::string cmd = "secret-tool " + args;
    if (!input.empty()) cmd = "printf '%s' '" + input + "' | " + cmd;
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

TEST(KeyringAbsent, EveryOperationFailsWithoutAKeyring) {
    if (Mode() != "absent") GTEST_SKIP() << "run by keyring_session_test.sh";
    Keyring k(OpsFor(platform::keyring::SecretService()), "stable");
    auto saved = k.SaveAccount("pro-account-token.x", "v");
    auto read = k.GetAccount("pro-account-token.x");
    auto deleted = k.DeleteAccount("pro-account-token.x");
    for (const Error& e : {saved.error(), read.error(), deleted.error()}) {
        EXPECT_EQ(e.message.rfind("system keychain is not available: ", 0), 0u) << e.message;
        EXPECT_TRUE(e.is(kUnavailableCode));
    }
}

TEST(KeyringSession, StoresUnderTheTargetName) {
    if (Mode() != "session") GTEST_SKIP() << "run by keyring_session_test.sh";
    Keyring k(OpsFor(platform::keyring::SecretService()), "beta");
    const std::string entry = "pro-account-token.production.0011223344556677.beta";
    const std::string target = "kyv-taskdeck-beta:" + entry;
    EXPECT_EQ(*k.GetAccount(entry), "");
    EXPECT_TRUE(k.DeleteAccount(entry));
    ASSERT_TRUE(k.SaveAccount(entry, R"({"access_token":"t1"})"));
    EXPECT_EQ(SecretTool("lookup target " + target), R"({"access_token":"t1"})");
    EXPECT_EQ(SecretTool("lookup user " + entry), R"({"access_token":"t1"})");
    ASSERT_TRUE(k.SaveAccount(entry, "second"));  // replaces, never a second item
    EXPECT_EQ(SecretTool("lookup target " + target), "second");
    EXPECT_EQ(*k.GetAccount(entry), "second");

    // An entry written by someone else under the same target name is found.
    SecretTool("store --label=x target kyv-taskdeck-beta:pro-byok-key user pro-byok-key", "sk-outside");
    EXPECT_EQ(*k.Get(), "sk-outside");

    ASSERT_TRUE(k.DeleteAccount(entry));
    EXPECT_EQ(SecretTool("lookup target " + target), "");
    EXPECT_EQ(*k.GetAccount(entry), "");
}

}  // namespace
}  // namespace kyv::todo::pro::keyring
