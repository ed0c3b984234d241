#pragma once
#include <utility>

namespace kyv::todo::db {

// Within its scope, the write transactions of this thread commit without waiting for the disk.
// The database's log keeps commits in order, so the next commit that does wait makes these
// durable as well: for a commit after which nothing leaves the program before another commit (a
// record of what came back, say), never for one that must be on disk before something is sent
// or done.
class DeferredSync {
public:
    DeferredSync() : outer_(std::exchange(active_, true)) {}
    ~DeferredSync() { active_ = outer_; }
    DeferredSync(const DeferredSync&) = delete;
    DeferredSync& operator=(const DeferredSync&) = delete;
    static bool Active() { return active_; }

private:
    static thread_local bool active_;
    bool outer_;
};

}  // namespace kyv::todo::db
