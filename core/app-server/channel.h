#pragma once
// An unbounded channel with any number of senders and one receiver.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kyv::core::app_server {

template <class T>
class Channel {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> queue;
        std::size_t senders = 0;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
            std::lock_guard lock(s_->mu);
            ++s_->senders;
        }
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept {
            std::swap(s_, o.s_);
            return *this;
        }
        ~Sender() { Reset(); }
        // Releases this sending end; the receiver sees the end once every sender is gone.
        void Reset() {
            if (!s_) return;
            bool last;
            {
                std::lock_guard lock(s_->mu);
                last = --s_->senders == 0;
            }
            // Only the last one changes what the receiver waits for: waking it for every copy
            // dropped (one goes with each product call) would cost it a needless turn.
            if (last) s_->cv.notify_all();
            s_.reset();
        }
        // False when the receiver has gone (or this end was released).
        bool Send(T item) const {
            if (!s_) return false;
            {
                std::lock_guard lock(s_->mu);
                if (!s_->receiver_alive) return false;
                s_->queue.push_back(std::move(item));
            }
            s_->cv.notify_one();
            return true;
        }

    private:
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            Close();
            s_ = std::move(o.s_);
            return *this;
        }
        ~Receiver() { Close(); }
        // The next item, or nothing once the queue is empty and no sender is left.
        std::optional<T> Recv() {
            std::unique_lock lock(s_->mu);
            s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
            if (s_->queue.empty()) return std::nullopt;
            T item = std::move(s_->queue.front());
            s_->queue.pop_front();
            return item;
        }
        // The next item if one is queued now, without waiting.
        std::optional<T> TryRecv() {
            std::lock_guard lock(s_->mu);
            if (s_->queue.empty()) return std::nullopt;
            T item = std::move(s_->queue.front());
            s_->queue.pop_front();
            return item;
        }
        explicit operator bool() const { return s_ != nullptr; }

    private:
        void Close() {
            if (!s_) return;
            std::lock_guard lock(s_->mu);
            s_->receiver_alive = false;
            s_->queue.clear();
        }
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> Make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace kyv::core::app_server
