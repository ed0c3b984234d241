#pragma once
// A token source for the sync package's tests: hands out its current token, and on a refresh the
// next of its queue; either may be set to fail. Counts the refreshes.
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "todo/pro/sync/client.h"

namespace kyv::todo::pro::sync::testing {

struct Tokens final : TokenSource {
    explicit Tokens(std::string first, std::deque<std::string> next = {"t2"})
        : current(std::move(first)), queue(std::move(next)) {}

    Result<std::string> AccessToken(const Context&) override {
        std::lock_guard lk(mu);
        if (access_error) return fail(*access_error);
        return current;
    }
    Result<std::string> RefreshRejectedAccessToken(const Context&) override {
        std::lock_guard lk(mu);
        ++refreshes;
        if (refresh_error) return fail(*refresh_error);
        if (!queue.empty()) {
            current = queue.front();
            queue.pop_front();
        }
        return current;
    }
    int Refreshes() {
        std::lock_guard lk(mu);
        return refreshes;
    }

    std::mutex mu;
    std::string current;
    std::deque<std::string> queue;
    std::optional<Error> access_error, refresh_error;
    int refreshes = 0;
};

}  // namespace kyv::todo::pro::sync::testing
