#pragma once
// The engine's operation lock, with the lock annotations of common/mutex.h: a step that requires
// it (KYV_REQUIRES) is checked to be called only while it is held.
#include <condition_variable>
#include <mutex>

#include "common/context.h"
#include "common/mutex.h"

namespace kyv::todo::pro::sync {

// A lock held for a whole operation; a waiter gives up when its context ends (false: then the
// context's error says why).
class KYV_CAPABILITY("operation lock") OperationLock {
public:
    [[nodiscard]] bool Lock(const Context& ctx) KYV_TRY_ACQUIRE(true);
    void Unlock() KYV_RELEASE();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
};

// Releases a taken OperationLock when it goes.
class KYV_SCOPED_CAPABILITY HeldOperation {
public:
    explicit HeldOperation(OperationLock& lock) KYV_REQUIRES(lock) : lock_(lock) {}
    ~HeldOperation() KYV_RELEASE() { lock_.Unlock(); }
    HeldOperation(const HeldOperation&) = delete;
    HeldOperation& operator=(const HeldOperation&) = delete;

private:
    OperationLock& lock_;
};

}  // namespace kyv::todo::pro::sync
