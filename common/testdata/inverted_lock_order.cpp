// Takes two mutexes against their declared order on purpose, beside a function that keeps it: the
// clang build compiles this file and expects the refusal of the inversion alone
// (cmake/expect_lock_error.cmake), so the declared lock orders are known to be checked.
#include "common/mutex.h"

namespace {

// The orders of the account manager: refresh, then the session, then the memory.
struct Account {
    kyv::Mutex refreshMu KYV_ACQUIRED_BEFORE(mu);
    kyv::Mutex mu KYV_ACQUIRED_BEFORE(stateMu);
    kyv::Mutex stateMu;
    int session KYV_GUARDED_BY(stateMu) = 0;

    int Refresh() {
        std::lock_guard r(refreshMu);
        std::lock_guard m(mu);
        std::lock_guard s(stateMu);
        return session;
    }
    int Inverted() {
        std::lock_guard s(stateMu);
        std::lock_guard r(refreshMu);  // before stateMu by way of mu
        return session;
    }
};

}  // namespace

int main() {
    Account a;
    return a.Refresh() + a.Inverted();
}
