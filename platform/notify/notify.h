#pragma once
// Desktop notifications: what the program asks of the desktop's notification service. Sender is
// the plain form (a title and a message); Notifier adds ids, click answers and the permission
// questions of task reminders. The desktop's own service, over D-Bus, is in dbus.h; NoopSender
// answers that nothing can be shown, so callers take their fallback.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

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

// Records every notification and answers success.
class RecordingSender final : public Sender {
public:
    struct Sent {
        std::string title, message;
        bool operator==(const Sent&) const = default;
    };
    Status Notify(const std::string& title, const std::string& message) override;
    std::vector<Sent> sent() const;

private:
    mutable std::mutex mu_;
    std::vector<Sent> sent_;
};

// A click on a notification itself (not on one of its action buttons).
inline constexpr std::string_view kDefaultAction = "DEFAULT_ACTION";

// One notification as the program asks for it.
struct Notification {
    std::string id;         // the program's own id, reported back with a click
    std::string title;
    std::string body;       // plain text, shown character for character
    std::string thread_id;  // groups related notifications where the desktop can
    Json data;              // handed back with a click; null when none
};

// What the desktop reports about one of our notifications.
struct Response {
    std::string notification_id;
    std::string action;  // kDefaultAction for the notification itself, else the action's key
    Json data;
    std::optional<Error> error;
};
using ResponseHandler = std::function<void(const Response&)>;

class Notifier : public Sender {
public:
    // Whether notifications can be shown now.
    virtual Result<bool> CheckAuthorization() = 0;
    // Asks for permission where the desktop has such a thing; answers as CheckAuthorization.
    virtual Result<bool> RequestAuthorization() = 0;
    virtual Status Send(const Notification& n) = 0;
    // Replaces the handler of clicks; it runs on the notifier's own thread.
    virtual void OnResponse(ResponseHandler fn) = 0;
};

}  // namespace kyv::platform::notify
