/*
 * Builds an id from the wall clock and one atomic counter shared by the whole process; mixing the
 * counter into the nanoseconds keeps calls that read the same clock time apart.
 */
#include "core/app-server/ids.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

namespace kyv::core::app_server {

std::string NewIdentifier() {
    static std::atomic<uint64_t> counter{0};
    uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
    auto since = std::chrono::system_clock::now().time_since_epoch();
    uint64_t secs = 0, nanos = 0;
    // A clock at or before 1970 leaves both parts 0, so just the counter varies.
    if (since.count() > 0) {
        auto s = std::chrono::duration_cast<std::chrono::seconds>(since);
        secs = static_cast<uint64_t>(s.count());
        nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - s).count());
    }
    return fmt::format("kyv-{:08x}{:08x}", secs, nanos ^ n);
}

}  // namespace kyv::core::app_server
