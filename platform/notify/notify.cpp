/*
 * Implements a sender that refuses every notification and one that appends each to a list under a
 * mutex.
 */
#include "platform/notify/notify.h"

namespace kyv::platform::notify {

Status NoopSender::Notify(const std::string&, const std::string&) {
    return fail("desktop notifications are not available");
}

Status RecordingSender::Notify(const std::string& title, const std::string& message) {
    std::lock_guard lk(mu_);
    sent_.push_back({title, message});
    return ok();
}

std::vector<RecordingSender::Sent> RecordingSender::sent() const {
    std::lock_guard lk(mu_);
    // Copied under the lock, so callers can read it freely.
    return sent_;
}

}  // namespace kyv::platform::notify
