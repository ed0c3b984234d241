#pragma once
// Desktop notifications: what the program asks of the desktop's notification service. The
// service itself plugs in behind Sender; until it does, NoopSender answers that nothing can be
// shown, so callers take their fallback.
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

namespace kyv::platform::notify {

class Sender {
public:
    virtual ~Sender() = default;
    // Shows one notification with a title and a body, both plain text passed as data.
    virtual Status Notify(const std::string& title, const std::string& message) = 0;
};

// Shows nothing and says so.
class NoopSender final : public Sender {
public:
    Status Notify(const std::string& title, const std::string& message) override;
};

// Records every notification; answers `result` (success unless set otherwise).
class RecordingSender final : public Sender {
public:
    struct Sent {
        std::string title, message;
        bool operator==(const Sent&) const = default;
    };
    Status Notify(const std::string& title, const std::string& message) override;
    void SetResult(Status result);
    std::vector<Sent> sent() const;

private:
    mutable std::mutex mu_;
    std::vector<Sent> sent_;
    Status result_;
};

}  // namespace kyv::platform::notify
