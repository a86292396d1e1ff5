#pragma once
// A bounded multi-producer queue with two ends: a full queue refuses without waiting, the
// receiving end waits with a deadline that the last sender's going cuts short, and a sender learns
// when the receiver has gone.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ostrand {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : cap_(capacity) {}

    enum class Push { Ok, Full, Gone };

    Push try_push(T&& v) {
        std::lock_guard lk(mu_);
        if (rx_gone_) return Push::Gone;
        if (q_.size() >= cap_) return Push::Full;
        q_.push_back(std::move(v));
        // The port reader pushes every datagram; waking only a waiting lane saves a system call each.
        if (waiters_ != 0) cv_.notify_one();
        return Push::Ok;
    }

    std::optional<T> try_pop() {
        std::lock_guard lk(mu_);
        return pop_locked();
    }

    // Pushes items from the front of `items` under one lock while there is room; returns how many
    // went in (those are moved from and erased). Gone: nothing is taken.
    std::size_t try_push_many(std::vector<T>& items, bool& gone) {
        std::size_t n = 0;
        bool wake = false;
        {
            std::lock_guard lk(mu_);
            gone = rx_gone_;
            if (rx_gone_ || items.empty()) return 0;
            n = std::min(items.size(), cap_ > q_.size() ? cap_ - q_.size() : 0);
            for (std::size_t i = 0; i < n; ++i) q_.push_back(std::move(items[i]));
            wake = n != 0 && waiters_ != 0;
        }
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
        // Woken after the lock is let go, so that the waiter does not wake only to wait for it.
        if (wake) cv_.notify_one();
        return n;
    }

    // Moves up to `max` items to the back of `out` under one lock; returns how many.
    std::size_t try_pop_many(std::vector<T>& out, std::size_t max) {
        std::lock_guard lk(mu_);
        std::size_t n = std::min(max, q_.size());
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(std::move(q_.front()));
            q_.pop_front();
        }
        return n;
    }

    // Waits until an item is there, `deadline` passes, every sender is gone or a wake comes.
    std::optional<T> pop_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lk(mu_);
        ++waiters_;
        cv_.wait_until(lk, deadline, [&] { return !q_.empty() || senders_ == 0 || woken_; });
        --waiters_;
        woken_ = false;
        return pop_locked();
    }

    // Ends the receiver's wait now, or its next one: a sign from another thread that no item
    // carries. `unwake` takes back one that no wait took.
    void wake() {
        std::lock_guard lk(mu_);
        woken_ = true;
        cv_.notify_all();
    }
    void unwake() {
        std::lock_guard lk(mu_);
        woken_ = false;
    }

    std::size_t size() const {
        std::lock_guard lk(mu_);
        return q_.size();
    }

    void add_sender() {
        std::lock_guard lk(mu_);
        ++senders_;
    }
    void drop_sender() {
        std::lock_guard lk(mu_);
        if (--senders_ == 0) cv_.notify_all();
    }
    void drop_receiver() {
        std::lock_guard lk(mu_);
        rx_gone_ = true;
        q_.clear();
    }

private:
    std::optional<T> pop_locked() {
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> q_;
    std::size_t cap_;
    std::size_t senders_ = 0;
    std::size_t waiters_ = 0;
    bool rx_gone_ = false;
    bool woken_ = false;
};

// Sending end; dropping the last one tells the receiver.
template <class T>
class QueueTx {
public:
    QueueTx() = default;
    explicit QueueTx(std::shared_ptr<BoundedQueue<T>> q) : q_(std::move(q)) {
        if (q_) q_->add_sender();
    }
    QueueTx(QueueTx&& o) noexcept : q_(std::move(o.q_)) {}
    QueueTx& operator=(QueueTx&& o) noexcept {
        if (this != &o) {
            reset();
            q_ = std::move(o.q_);
        }
        return *this;
    }
    QueueTx(const QueueTx&) = delete;
    QueueTx& operator=(const QueueTx&) = delete;
    ~QueueTx() { reset(); }

    typename BoundedQueue<T>::Push try_push(T&& v) {
        return q_ ? q_->try_push(std::move(v)) : BoundedQueue<T>::Push::Gone;
    }
    std::size_t try_push_many(std::vector<T>& items) {
        bool gone = true;
        return q_ ? q_->try_push_many(items, gone) : 0;
    }
    void reset() {
        if (q_) q_->drop_sender();
        q_.reset();
    }
    explicit operator bool() const { return q_ != nullptr; }

private:
    std::shared_ptr<BoundedQueue<T>> q_;
};

// Receiving end; dropping it makes later pushes fail.
template <class T>
class QueueRx {
public:
    QueueRx() = default;
    explicit QueueRx(std::shared_ptr<BoundedQueue<T>> q) : q_(std::move(q)) {}
    QueueRx(QueueRx&& o) noexcept : q_(std::move(o.q_)) {}
    QueueRx& operator=(QueueRx&& o) noexcept {
        if (this != &o) {
            reset();
            q_ = std::move(o.q_);
        }
        return *this;
    }
    QueueRx(const QueueRx&) = delete;
    QueueRx& operator=(const QueueRx&) = delete;
    ~QueueRx() { reset(); }

    std::optional<T> try_pop() { return q_ ? q_->try_pop() : std::nullopt; }
    std::size_t try_pop_many(std::vector<T>& out, std::size_t max) { return q_ ? q_->try_pop_many(out, max) : 0; }
    std::optional<T> pop_until(std::chrono::steady_clock::time_point d) {
        return q_ ? q_->pop_until(d) : std::nullopt;
    }
    std::size_t size() const { return q_ ? q_->size() : 0; }
    // The queue itself, for a wake from another thread; null when none.
    std::shared_ptr<BoundedQueue<T>> shared() const { return q_; }
    void reset() {
        if (q_) q_->drop_receiver();
        q_.reset();
    }

private:
    std::shared_ptr<BoundedQueue<T>> q_;
};

template <class T>
std::pair<QueueTx<T>, QueueRx<T>> bounded_queue(std::size_t capacity) {
    auto q = std::make_shared<BoundedQueue<T>>(capacity);
    return {QueueTx<T>(q), QueueRx<T>(q)};
}

}  // namespace ostrand
