#pragma once
// Injectable time source: logic that tests must pin never reads the system clock directly.
#include <chrono>
#include <mutex>

#include "common/time.h"

namespace kyv {

class Clock {
public:
    virtual ~Clock() = default;
    // Current instant in the local offset.
    virtual Time Now() = 0;
};

class SystemClock final : public Clock {
public:
    Time Now() override;
    static SystemClock& instance();
};

// A test clock: frozen unless stepped, may be set back.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Time start) : now_(start) {}
    Time Now() override;
    void Set(Time t);
    void Advance(std::chrono::nanoseconds d);
    // Each Now() moves the clock forward by this step after reading it (0: frozen).
    void SetStep(std::chrono::nanoseconds step);

private:
    std::mutex mu_;
    Time now_;
    std::chrono::nanoseconds step_{0};
};

}  // namespace kyv
