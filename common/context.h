#pragma once
// Cancellation and deadlines for blocking work; err() gives "context canceled" or
// "context deadline exceeded".
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace kyv {

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Context {
public:
    using steady = std::chrono::steady_clock;
    struct State;

    // A context that is never cancelled.
    static Context Background();
    // A child that ends with its parent or when cancel() is called.
    static Context WithCancel(const Context& parent);
    static Context WithDeadline(const Context& parent, steady::time_point deadline);
    static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
    // A child carrying one more key/value pair.
    static Context WithValue(const Context& parent, std::string key, std::any value);

    void cancel() const;
    bool done() const;
    // The reason once done: "context canceled" or "context deadline exceeded".
    std::optional<Error> err() const;
    std::optional<steady::time_point> deadline() const;
    const std::any* value(const std::string& key) const;

    // Blocks until done or the timeout passes; true when done.
    bool wait_for(std::chrono::nanoseconds timeout) const;
    void wait() const;

    // Runs fn once when the context ends (at once if it already has). The returned handle
    // unregisters on destruction.
    class Registration {
    public:
        Registration() = default;
        Registration(std::weak_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
        Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
        Registration& operator=(Registration&& o) noexcept;
        ~Registration();

    private:
        void Unregister();
        std::weak_ptr<State> state_;
        uint64_t id_ = 0;
    };
    [[nodiscard]] Registration on_done(std::function<void()> fn) const;

private:
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace kyv
