#pragma once
// One running instance per user and id: the first launch holds a lock and listens on a Unix socket
// in the runtime folder; a later launch hands its arguments and working folder over and ends.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace kyv::platform::instance {

struct Launch {
    std::vector<std::string> args;
    std::string cwd;
};

struct Acquired;
// `dir` is the per-user runtime folder, `id` the instance id (a file-name-safe text).
Result<Acquired> Acquire(const std::string& dir, const std::string& id, const Launch& self);

class Guard {
public:
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Starts answering later launches; each one's hand-over is passed to `handler` on the guard's
    // own thread, one at a time.
    void Serve(std::function<void(const Launch&)> handler);

private:
    friend Result<Acquired> Acquire(const std::string&, const std::string&, const Launch&);
    Guard() = default;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::string socket_path_;
    std::thread thread_;
};

struct Acquired {
    std::unique_ptr<Guard> guard;  // set when this process is the running instance
    bool handed_over = false;      // true when another instance took `self` over
};

}  // namespace kyv::platform::instance
