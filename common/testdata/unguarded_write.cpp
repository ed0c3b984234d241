// Breaks a lock rule on purpose: the clang build compiles this file and fails when it compiles
// (cmake/expect_lock_error.cmake), so the lock annotations are known to be checked.
#include "common/mutex.h"

namespace {

struct Counter {
    kyv::Mutex mu;
    int n KYV_GUARDED_BY(mu) = 0;
    void Bump() { ++n; }  // without mu
};

}  // namespace

int main() {
    Counter c;
    c.Bump();
}
