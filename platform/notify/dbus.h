#pragma once
// The desktop's notification service, org.freedesktop.Notifications on the user's D-Bus session.
//
// The notifier keeps a private connection to the session bus and a thread of its own on which
// the service's signals (a click, a closed notification) arrive, so it needs no main loop of the
// window's and works headless alike. The desktop has no permission to grant: notifications can be
// shown while a server answers on the bus.
#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "platform/notify/notify.h"

namespace kyv::platform::notify {

struct DBusOptions {
    std::string app_name;          // the sender's name the desktop shows
    std::string bus_address;       // empty: the user's session bus (SessionBusAddress)
    std::chrono::milliseconds timeout{10000};  // per call to the service
};

// $DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in $XDG_RUNTIME_DIR; never starts a bus.
Result<std::string> SessionBusAddress();

class DBusNotifier final : public Notifier {
public:
    // Connects and asks the service who it is: fails when there is no bus or no server on it.
    static Result<std::unique_ptr<DBusNotifier>> Start(DBusOptions opts);
    ~DBusNotifier() override;
    DBusNotifier(const DBusNotifier&) = delete;
    DBusNotifier& operator=(const DBusNotifier&) = delete;

    Status Notify(const std::string& title, const std::string& message) override;
    Result<bool> CheckAuthorization() override;
    Result<bool> RequestAuthorization() override;
    // A send that the service did not answer in time fails with a text containing "timed out":
    // the notification may have been shown.
    Status Send(const Notification& n) override;
    void OnResponse(ResponseHandler fn) override;

    struct Impl;

private:
    explicit DBusNotifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kyv::platform::notify
