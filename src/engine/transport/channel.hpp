#pragma once
// A small multi-producer multi-consumer channel with sender/receiver handle counting: receivers
// see the channel closed once every sender handle is gone, senders fail once every receiver is.
// Used by the file source and the file sink pipelines.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/error.hpp"
#include "platform/thread.hpp"

namespace ostrand {

// Starts a named thread; a thread the system cannot start is the system's error.
template <class F>
Result<std::thread> spawn_named(std::string name, F&& fn) {
    try {
        return std::thread([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
            set_thread_name(name);
            fn();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(Error::os(e.code().value()));
    }
}

}  // namespace ostrand

namespace ostrand::chan {

template <class T>
struct State {
    std::mutex m;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> items;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 0;
    std::size_t receivers = 0;
};

enum class Status { item, empty, closed, timeout };

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State<T>> s) : s_(std::move(s)) { attach(); }
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    void reset() {
        if (!s_) return;
        {
            std::lock_guard l(s_->m);
            if (--s_->senders == 0) s_->readable.notify_all();
        }
        s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

    // Waits while the channel is full; false when no receiver is left (the value is dropped).
    bool send(T v) {
        if (!s_) return false;
        std::unique_lock l(s_->m);
        s_->writable.wait(l, [&] {
            return s_->receivers == 0 || s_->capacity == 0 || s_->items.size() < s_->capacity;
        });
        if (s_->receivers == 0) return false;
        s_->items.push_back(std::move(v));
        s_->readable.notify_one();
        return true;
    }

    // Waits at most `d` while the channel is full: item once sent, timeout while still full (`v`
    // is kept), closed when no receiver is left.
    template <class Rep, class Per>
    Status send_for(T& v, std::chrono::duration<Rep, Per> d) {
        if (!s_) return Status::closed;
        std::unique_lock l(s_->m);
        if (!s_->writable.wait_for(l, d, [&] {
                return s_->receivers == 0 || s_->capacity == 0 || s_->items.size() < s_->capacity;
            }))
            return Status::timeout;
        if (s_->receivers == 0) return Status::closed;
        s_->items.push_back(std::move(v));
        s_->readable.notify_one();
        return Status::item;
    }

private:
    void attach() {
        if (!s_) return;
        std::lock_guard l(s_->m);
        ++s_->senders;
    }
    std::shared_ptr<State<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State<T>> s) : s_(std::move(s)) { attach(); }
    Receiver(const Receiver& o) : s_(o.s_) { attach(); }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Receiver() { reset(); }

    void reset() {
        if (!s_) return;
        {
            std::lock_guard l(s_->m);
            if (--s_->receivers == 0) {
                s_->items.clear();
                s_->writable.notify_all();
            }
        }
        s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

    // Waits for an item; nullopt when the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock l(s_->m);
        s_->readable.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
        return take(l);
    }

    Status try_recv(std::optional<T>& out) {
        std::unique_lock l(s_->m);
        if (s_->items.empty()) return s_->senders == 0 ? Status::closed : Status::empty;
        out = take(l);
        return Status::item;
    }

    template <class Rep, class Per>
    Status recv_for(std::optional<T>& out, std::chrono::duration<Rep, Per> d) {
        std::unique_lock l(s_->m);
        if (!s_->readable.wait_for(l, d, [&] { return !s_->items.empty() || s_->senders == 0; }))
            return Status::timeout;
        if (s_->items.empty()) return Status::closed;
        out = take(l);
        return Status::item;
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (s_->items.empty()) return std::nullopt;
        T v = std::move(s_->items.front());
        s_->items.pop_front();
        s_->writable.notify_one();
        return v;
    }
    void attach() {
        if (!s_) return;
        std::lock_guard l(s_->m);
        ++s_->receivers;
    }
    std::shared_ptr<State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity = 0) {
    auto s = std::make_shared<State<T>>();
    s->capacity = capacity;
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace ostrand::chan
