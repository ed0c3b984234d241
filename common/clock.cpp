/*
 * Supplies the current time from the system, or from a settable value behind a mutex that each
 * reading can move forward.
 */
#include "common/clock.h"

namespace kyv {

Time SystemClock::Now() { return Time::FromSystem(std::chrono::system_clock::now()).Local(); }

SystemClock& SystemClock::instance() {
    static SystemClock c;
    return c;
}

Time FakeClock::Now() {
    std::lock_guard lk(mu_);
    // The caller gets the time before the step: from 10:00:00 with a 1 s step, readings give
    // 10:00:00, then 10:00:01.
    Time t = now_;
    if (step_.count() != 0) now_ = now_.Add(step_);
    return t;
}

void FakeClock::Set(Time t) {
    std::lock_guard lk(mu_);
    now_ = t;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ = now_.Add(d);
}

void FakeClock::SetStep(std::chrono::nanoseconds step) {
    std::lock_guard lk(mu_);
    step_ = step;
}

}  // namespace kyv
