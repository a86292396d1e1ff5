#pragma once
// The thread that writes a sink's resume records for the receiving threads. A record first flushes
// what it covers to disk, which on a busy disk takes hundreds of milliseconds; a lane that waited
// for it would stop acknowledging and have the sender stall or resend.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ostrand {

class RecordThread {
public:
    // `write` writes one record; it runs on the thread, never twice at once.
    explicit RecordThread(std::function<void()> write) : write_(std::move(write)) {}
    ~RecordThread() { end(); }
    RecordThread(const RecordThread&) = delete;
    RecordThread& operator=(const RecordThread&) = delete;

    // Asks for a record. The first call starts the thread; with no thread to spare, the caller
    // writes the record itself. After `retire` or `end`, nothing.
    void request();
    // Forgets a record asked for and not begun yet.
    void cancel();
    // Ends the thread once the record it is writing is done, then runs `last` on it; without a
    // thread, runs `last` here. Does not wait: `end` does.
    void retire(std::function<void()> last);
    // Ends the thread (after the record it is writing) and waits for it.
    void end();

private:
    void loop();

    std::function<void()> write_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool due_ = false;
    bool stop_ = false;
    std::function<void()> last_;
    std::thread thread_;
};

}  // namespace ostrand
