/*
 * Links contexts into a tree of shared states through which an ending travels downwards. A child
 * holds its parent strongly and registers a callback there that holds the child weakly, so
 * finishing a parent finishes its live children, yet a dropped child can be freed. Cancelling, a
 * parent's end and a passed deadline all go through State::finish, where the first reason wins.
 */
#include "common/context.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kyv {

struct Context::State {
    std::mutex mu;
    std::condition_variable cv;
    bool is_done = false;
    // Set together with is_done and not owned, so it must point to a string that outlives the
    // state.
    const char* reason = nullptr;
    std::optional<steady::time_point> deadline;
    std::shared_ptr<State> parent;
    std::string key;
    std::any value;
    bool has_value = false;
    // Starts at 1 because a Registration with id 0 holds nothing.
    uint64_t next_id = 1;
    std::map<uint64_t, std::function<void()>> callbacks;
    // Declared last and so destroyed first: the child leaves its parent's callbacks while `parent`
    // still keeps that state alive.
    Registration parent_reg;

    void finish(const char* why) {
        std::map<uint64_t, std::function<void()>> cbs;
        {
            std::lock_guard lk(mu);
            if (is_done) return;
            is_done = true;
            reason = why;
            // Callbacks are taken out under the lock but run after it is released, because they
            // may lock this state again, as a child's does to read the reason. A callback already
            // taken out can therefore still run after its Registration is gone.
            cbs.swap(callbacks);
        }
        cv.notify_all();
        for (auto& [id, fn] : cbs) fn();
    }
};

namespace {

// One thread fires every deadline, so waiters and callbacks learn of it on time.
class DeadlineTimer {
public:
    static DeadlineTimer& instance() {
        static auto* t = new DeadlineTimer();  // never destroyed: lives until process exit
        return *t;
    }
    void add(std::chrono::steady_clock::time_point at, std::weak_ptr<Context::State> s) {
        {
            std::lock_guard lk(mu_);
            queue_.emplace(at, std::move(s));
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        // The new deadline may be earlier than the one the thread is sleeping towards, so it has
        // to look again.
        cv_.notify_one();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            if (queue_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto it = queue_.begin();
            if (std::chrono::steady_clock::now() < it->first) {
                cv_.wait_until(lk, it->first);
                continue;
            }
            auto weak = it->second;
            queue_.erase(it);
            // finish runs callbacks, and one that creates a context with a deadline would call
            // add, which needs this lock.
            lk.unlock();
            if (auto s = weak.lock()) s->finish(kDeadlineExceeded);
            lk.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Context::State>> queue_;
    bool started_ = false;
};

// Copies the parent's deadline for reporting only; no timer is added, as the parent's own end
// reaches the child.
std::shared_ptr<Context::State> MakeChild(const std::shared_ptr<Context::State>& parent) {
    auto s = std::make_shared<Context::State>();
    s->parent = parent;
    if (parent) {
        std::lock_guard lk(parent->mu);
        s->deadline = parent->deadline;
    }
    return s;
}

}  // namespace

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        // Unregister in place: running the destructor here would end state_'s lifetime and the
        // assignment below would then release its control block a second time.
        Unregister();
        state_ = std::move(o.state_);
        id_ = o.id_;
        o.id_ = 0;
    }
    return *this;
}

Context::Registration::~Registration() { Unregister(); }

void Context::Registration::Unregister() {
    if (id_ == 0) return;
    if (auto s = state_.lock()) {
        std::lock_guard lk(s->mu);
        s->callbacks.erase(id_);
    }
    id_ = 0;
}

Context Context::Background() {
    static auto bg = std::make_shared<State>();
    return Context(bg);
}

Context Context::WithCancel(const Context& parent) {
    auto s = MakeChild(parent.s_);
    std::weak_ptr<State> weak = s;
    Context child(s);
    // If the parent is already done, on_done runs this at once, so the child is returned finished
    // with the parent's reason.
    s->parent_reg = parent.on_done([weak, p = parent.s_] {
        if (auto c = weak.lock()) {
            const char* why = kContextCanceled;
            {
                std::lock_guard lk(p->mu);
                if (p->reason) why = p->reason;
            }
            c->finish(why);
        }
    });
    return child;
}

Context Context::WithDeadline(const Context& parent, steady::time_point deadline) {
    Context c = WithCancel(parent);
    {
        std::lock_guard lk(c.s_->mu);
        // A deadline can only move closer: under a parent with 5 s left, asking for 10 s keeps 5
        // s. The timer entry for 10 s then finds the context finished and changes nothing.
        if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
    }
    if (steady::now() >= deadline) {
        c.s_->finish(kDeadlineExceeded);
    } else {
        DeadlineTimer::instance().add(deadline, c.s_);
    }
    return c;
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
    return WithDeadline(parent, steady::now() + timeout);
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
    Context c = WithCancel(parent);
    // Written without the lock because nobody else reads these fields before the context is
    // returned; value() relies on them not changing later.
    c.s_->key = std::move(key);
    c.s_->value = std::move(value);
    c.s_->has_value = true;
    return c;
}

void Context::cancel() const { s_->finish(kContextCanceled); }

bool Context::done() const {
    std::lock_guard lk(s_->mu);
    return s_->is_done;
}

std::optional<Error> Context::err() const {
    std::lock_guard lk(s_->mu);
    if (!s_->is_done) return std::nullopt;
    return Error(s_->reason, s_->reason);
}

std::optional<Context::steady::time_point> Context::deadline() const {
    std::lock_guard lk(s_->mu);
    return s_->deadline;
}

const std::any* Context::value(const std::string& key) const {
    // The nearest context with the key wins, so a child's value hides its parent's. The pointer
    // returned is valid while this context's state lives.
    for (State* s = s_.get(); s != nullptr; s = s->parent.get())
        if (s->has_value && s->key == key) return &s->value;
    return nullptr;
}

bool Context::wait_for(std::chrono::nanoseconds timeout) const {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, timeout, [&] { return s_->is_done; });
}

void Context::wait() const {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->is_done; });
}

// Checking and registering happen under one lock, so an ending in between cannot be missed. On a
// finished context `fn` runs in the caller's thread before this returns; otherwise the caller must
// keep the Registration, since dropping it removes the callback.
Context::Registration Context::on_done(std::function<void()> fn) const {
    {
        std::lock_guard lk(s_->mu);
        if (!s_->is_done) {
            uint64_t id = s_->next_id++;
            s_->callbacks.emplace(id, std::move(fn));
            return Registration(s_, id);
        }
    }
    fn();
    return {};
}

}  // namespace kyv
