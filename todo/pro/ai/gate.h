#pragma once
// The execution gate: held shared by every piece of assistant work that acts for the current
// account (a token fetch, a tool run, a journal query, a final ownership check), and exclusively by
// the close step while it moves the account on. A thread never takes it shared twice: with a
// writer waiting, the second shared lock would wait behind the writer, which waits for the first.
// Debug builds assert it.
#include <shared_mutex>

namespace kyv::todo::pro::ai {

class ExecutionGate {
public:
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

private:
    std::shared_mutex mu_;
};

}  // namespace kyv::todo::pro::ai
