// Calls a step that requires the operation lock without holding it, beside the way the engine
// holds it: the clang build compiles this file and expects the refusal of the stray call alone
// (cmake/expect_lock_error.cmake), so the operation lock's annotations are known to be checked.
#include "todo/pro/sync/operation_lock.h"

namespace {

using kyv::todo::pro::sync::HeldOperation;
using kyv::todo::pro::sync::OperationLock;

struct Engine {
    OperationLock op;
    int step() KYV_REQUIRES(op) { return 1; }

    int Run(const kyv::Context& ctx) {
        if (!op.Lock(ctx)) return 0;
        HeldOperation held(op);
        return step();
    }
    int Stray() { return step(); }  // without the operation lock
};

}  // namespace

int main() {
    Engine e;
    return e.Run(kyv::Context::Background()) + e.Stray();
}
