#include "todo/controller/controller.h"

namespace kyv::todo::controller {

Time NextTaskRevision(const Time& previous, const Time& candidate) {
    if (candidate.After(previous)) return candidate;
    // Same tick, or the clock was set back: keep moving forward.
    return previous.Add(std::chrono::nanoseconds(1));
}

Time WithTaskRevision(Clock& clock, const Time& previous) { return NextTaskRevision(previous, clock.Now()); }

}  // namespace kyv::todo::controller
