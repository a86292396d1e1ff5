#include "engine/data/record_thread.hpp"

#include "engine/transport/channel.hpp"

namespace ostrand {

void RecordThread::request() {
    {
        std::lock_guard l(mutex_);
        if (stop_) return;  // ended for good
        due_ = true;
    }
    if (!thread_.joinable()) {
        auto t = spawn_named("ostrand-resume", [this] { loop(); });
        if (!t) {
            cancel();
            write_();
            return;
        }
        thread_ = std::move(*t);
    }
    cv_.notify_one();
}

void RecordThread::cancel() {
    std::lock_guard l(mutex_);
    due_ = false;
}

void RecordThread::retire(std::function<void()> last) {
    if (!thread_.joinable()) {
        if (last) last();
        return;
    }
    {
        std::lock_guard l(mutex_);
        stop_ = true;
        last_ = std::move(last);
    }
    cv_.notify_one();
}

void RecordThread::end() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard l(mutex_);
        stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void RecordThread::loop() {
    std::unique_lock l(mutex_);
    for (;;) {
        cv_.wait(l, [&] { return due_ || stop_; });
        if (stop_) {
            auto last = std::move(last_);
            l.unlock();
            if (last) last();
            return;
        }
        due_ = false;
        l.unlock();
        write_();
        l.lock();
    }
}

}  // namespace ostrand
