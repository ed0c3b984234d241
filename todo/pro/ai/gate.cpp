/*
 * Wraps a shared mutex and, in debug builds, lists per thread the gates held shared, so that a
 * nested lock trips an assertion before it can block.
 */
#include "todo/pro/ai/gate.h"

#include <algorithm>
#include <cassert>
#include <vector>

namespace kyv::todo::pro::ai {

#ifndef NDEBUG
namespace {
// The gates this thread holds shared.
thread_local std::vector<const ExecutionGate*> held;
}  // namespace
#endif

void ExecutionGate::lock_shared() {
#ifndef NDEBUG
    assert(std::find(held.begin(), held.end(), this) == held.end() && "execution gate taken shared twice");
    held.push_back(this);
#endif
    mu_.lock_shared();
}

void ExecutionGate::unlock_shared() {
    mu_.unlock_shared();
#ifndef NDEBUG
    // The list belongs to the thread, so the one that took the gate must release it.
    held.erase(std::find(held.begin(), held.end(), this));
#endif
}

void ExecutionGate::lock() {
#ifndef NDEBUG
    assert(std::find(held.begin(), held.end(), this) == held.end() && "execution gate taken exclusively while shared");
#endif
    mu_.lock();
}

void ExecutionGate::unlock() { mu_.unlock(); }

}  // namespace kyv::todo::pro::ai
