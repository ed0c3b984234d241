#pragma once
// The test notification server (notify_server.cpp) started from a test, on the session bus the
// test runs in (the test runs under dbus-run-session), and its control methods. Use:
//
//   auto server = testing::NotifyServer::Start();   // fails without a bus or the server binary
//   ... the program under test sends notifications ...
//   auto calls = (*server)->Calls();                 // every Notify call, in order
//   (*server)->Click(calls->back()["id"], "default");
//
// The server binary is found through $KYV_NOTIFY_SERVER.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace kyv::testing {

class NotifyServer {
public:
    static Result<std::unique_ptr<NotifyServer>> Start(std::vector<std::string> args = {});
    ~NotifyServer();
    NotifyServer(const NotifyServer&) = delete;
    NotifyServer& operator=(const NotifyServer&) = delete;

    // The Notify calls so far: {"app_name", "replaces_id", "app_icon", "summary", "body",
    // "actions", "hints" (the keys), "expire_timeout", and "id", "failed" or "answered": false}.
    Result<Json> Calls();
    Status Click(uint32_t id, const std::string& action);
    Status SetFailure(const std::string& message);
    Status SetHang(bool hang);
    Status HoldInfo(bool hold);
    Status ReleaseInfo();
    Result<uint32_t> InfoCalls();

    struct Impl;

private:
    explicit NotifyServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kyv::testing
