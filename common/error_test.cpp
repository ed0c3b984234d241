#include "common/error.h"

#include <gtest/gtest.h>

// This file compiles with -Wshadow (common/CMakeLists.txt): a KYV_TRY inside another one's
// expression must not shadow the outer one's result.
namespace kyv {
namespace {

Result<int> Half(int n) {
    if (n % 2 != 0) return fail("odd", "odd");
    return n / 2;
}

Status BothHalve(int a, int b) {
    KYV_TRY([&]() -> Status {
        KYV_TRY(Half(a));
        KYV_TRY(Half(b));
        return ok();
    }());
    return ok();
}

TEST(Try, NestedTriesReturnTheInnerError) {
    EXPECT_TRUE(BothHalve(2, 4));
    auto st = BothHalve(2, 3);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "odd");
    EXPECT_TRUE(st.error().is("odd"));
}

}  // namespace
}  // namespace kyv
