#pragma once
// The one way an account change goes out: the only subscriber to the manager, it tells the
// subsystems in the order it was given, each change to all of them before the next.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "todo/pro/account/manager.h"
#include "todo/pro/service/lifecycle.h"

namespace kyv::todo::pro::account {

class Followers final : public Subscriber {
public:
    // Subscribes; the subsystems outlive it.
    Followers(std::shared_ptr<Manager> accounts, std::vector<Lifecycle*> order)
        : accounts_(std::move(accounts)), order_(std::move(order)) {
        accounts_->Subscribe(this);
    }
    // Returns once no change is being passed on.
    ~Followers() override { accounts_->Unsubscribe(this); }
    Followers(const Followers&) = delete;
    Followers& operator=(const Followers&) = delete;

    // Replaces the order (for tests that follow more subsystems than their rig).
    void Set(std::vector<Lifecycle*> order) {
        std::lock_guard lk(mu_);
        order_ = std::move(order);
    }
    void AccountChanging() override {
        for (Lifecycle* s : order()) s->AccountChanging();
    }
    void AccountChanged(const Account&) override {
        for (Lifecycle* s : order()) s->AccountChanged();
    }

private:
    std::vector<Lifecycle*> order() {
        std::lock_guard lk(mu_);
        return order_;
    }

    std::shared_ptr<Manager> accounts_;
    std::mutex mu_;  // over order_
    std::vector<Lifecycle*> order_;
};

}  // namespace kyv::todo::pro::account
