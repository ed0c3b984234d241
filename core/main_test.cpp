/*
 * Runs the built core, whose path comes from KYV_CORE_BIN, with wrong command lines and expects
 * status 1, one fixed line on standard error and nothing on standard output.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process/process.h"

namespace kyv {
namespace {

using namespace std::chrono_literals;

TEST(CoreMain, CommandLineMustBeExactlyStdio) {
    // No argument, wrong case, one too many, missing dashes.
    const std::vector<std::vector<std::string>> bad = {{}, {"--STDIO"}, {"--stdio", "x"}, {"stdio"}};
    for (const auto& args : bad) {
        process::Options o;
        o.argv = {std::getenv("KYV_CORE_BIN")};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = std::vector<std::string>{};
        auto r = process::Run(o, "", 10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 1);
        EXPECT_EQ(r->err, "Error: product core requires only --stdio\n");
        EXPECT_EQ(r->out, "");
    }
}

}  // namespace
}  // namespace kyv
