#pragma once
// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety) on a mutex
// declared as kyv::Mutex and the fields it guards, and the order between mutexes declared with
// KYV_ACQUIRED_BEFORE/AFTER (-Wthread-safety-beta). Under other compilers the macros are empty and
// kyv::Mutex is std::mutex.
//
//     kyv::Mutex mu_;
//     int count_ KYV_GUARDED_BY(mu_);
//     void bumpLocked() KYV_REQUIRES(mu_);
//     kyv::Mutex outerMu_ KYV_ACQUIRED_BEFORE(mu_);  // never taken while mu_ is held
//
// std::lock_guard and std::unique_lock of a kyv::Mutex (as written, or deduced: `std::lock_guard
// lk(mu_)`) tell the analysis what they hold, and a unique_lock of one waits on a
// std::condition_variable like a unique_lock of a std::mutex. Other ways to lock one are not
// understood: guarded fields read under them are reported. A condition's predicate
// that reads guarded fields says so with KYV_REQUIRES: `cv_.wait(lk, [&]() KYV_REQUIRES(mu_) {...})`.
#include <mutex>

#if defined(__clang__)
#define KYV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KYV_THREAD_ANNOTATION(x)
#endif

#define KYV_CAPABILITY(x) KYV_THREAD_ANNOTATION(capability(x))
#define KYV_SCOPED_CAPABILITY KYV_THREAD_ANNOTATION(scoped_lockable)
#define KYV_GUARDED_BY(x) KYV_THREAD_ANNOTATION(guarded_by(x))
#define KYV_PT_GUARDED_BY(x) KYV_THREAD_ANNOTATION(pt_guarded_by(x))
#define KYV_ACQUIRED_BEFORE(...) KYV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KYV_ACQUIRED_AFTER(...) KYV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define KYV_REQUIRES(...) KYV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KYV_ACQUIRE(...) KYV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KYV_RELEASE(...) KYV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KYV_TRY_ACQUIRE(...) KYV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KYV_EXCLUDES(...) KYV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KYV_NO_THREAD_SAFETY_ANALYSIS KYV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kyv {

#if defined(__clang__)
class KYV_CAPABILITY("mutex") Mutex {
public:
    void lock() KYV_ACQUIRE() { m_.lock(); }
    void unlock() KYV_RELEASE() { m_.unlock(); }
    bool try_lock() KYV_TRY_ACQUIRE(true) { return m_.try_lock(); }
    // The mutex itself, for a condition variable's wait.
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};
#else
using Mutex = std::mutex;
#endif

}  // namespace kyv

#if defined(__clang__)
namespace std {

template <>
class KYV_SCOPED_CAPABILITY lock_guard<kyv::Mutex> {
public:
    using mutex_type = kyv::Mutex;
    explicit lock_guard(kyv::Mutex& m) KYV_ACQUIRE(m) : m_(m) { m_.lock(); }
    lock_guard(kyv::Mutex& m, adopt_lock_t) KYV_REQUIRES(m) : m_(m) {}
    ~lock_guard() KYV_RELEASE() { m_.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

private:
    kyv::Mutex& m_;
};

// Held from construction to destruction as far as the analysis is concerned, unlock() and lock()
// in between included; converts to the std::mutex lock a std::condition_variable waits with.
template <>
class KYV_SCOPED_CAPABILITY unique_lock<kyv::Mutex> {
public:
    using mutex_type = kyv::Mutex;
    explicit unique_lock(kyv::Mutex& m) KYV_ACQUIRE(m) : lk_(m.native()) {}
    ~unique_lock() KYV_RELEASE() {}
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;

    void lock() KYV_ACQUIRE() { lk_.lock(); }
    void unlock() KYV_RELEASE() { lk_.unlock(); }
    bool owns_lock() const noexcept { return lk_.owns_lock(); }
    explicit operator bool() const noexcept { return lk_.owns_lock(); }
    operator unique_lock<mutex>&() noexcept { return lk_; }

private:
    unique_lock<mutex> lk_;
};

}  // namespace std
#endif
