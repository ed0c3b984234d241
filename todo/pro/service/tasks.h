#pragma once
// Background tasks of a subsystem: each on a thread of its own, all under one context that Stop
// ends; Stop returns once every task has.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/context.h"

namespace kyv::todo::pro::service {

class BackgroundTasks {
public:
    BackgroundTasks() = default;
    ~BackgroundTasks() { Stop(); }
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // Runs fn(life()) on a thread of its own.
    void Spawn(std::function<void(const Context&)> fn) {
        {
            std::lock_guard lk(mu_);
            ++running_;
        }
        std::thread([this, fn = std::move(fn)] {
            fn(life_);
            std::lock_guard lk(mu_);
            if (--running_ == 0) done_.notify_all();
        }).detach();
    }
    // Ends the tasks' context and waits for them.
    void Stop() {
        life_.cancel();
        std::unique_lock lk(mu_);
        done_.wait(lk, [this] { return running_ == 0; });
    }
    const Context& life() const { return life_; }

private:
    Context life_ = Context::WithCancel(Context::Background());
    std::mutex mu_;
    std::condition_variable done_;
    int running_ = 0;
};

}  // namespace kyv::todo::pro::service
