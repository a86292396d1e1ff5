#pragma once
// The transport's clock and its waits on descriptors.

#include <cstdint>
#include <stop_token>

#include "platform/fd.hpp"

namespace ostrand {

// Nanoseconds since the process start instant (monotonic). The origin is shared with trace lines.
std::uint64_t now_ns();

// Kernel plus user processor time of this process so far, in seconds; 0 when unknown.
double process_cpu_seconds();

// Waits until `fd` is readable (or writable) or `timeout_ns` has passed. Blocks in ppoll until
// shortly before the deadline and then polls in short spins, so deadlines are met closely.
// True when ready; a poll error counts as not ready.
bool wait_fd_ready(int fd, bool writable, std::uint64_t timeout_ns);

// One blocking ppoll for readability of up to `timeout_ns`. True when readable.
bool poll_readable(int fd, std::uint64_t timeout_ns);

// A sign one thread gives another's wait on a descriptor, for what the descriptor does not
// carry: an eventfd, set until a wait takes it. Invalid when the system gave none.
class WakeFd {
public:
    WakeFd();
    bool valid() const { return fd_.valid(); }
    // Safe from any thread.
    void wake() const;

private:
    friend bool poll_readable_or_woken(int fd, const WakeFd& wake, std::uint64_t timeout_ns);
    Fd fd_;
};

// One blocking ppoll of up to `timeout_ns` for readability of `fd` or the sign of `wake`, which is
// taken. True when `fd` is readable.
bool poll_readable_or_woken(int fd, const WakeFd& wake, std::uint64_t timeout_ns);

enum class WaitEnd { ready, timeout, stopped };

// Waits until `fd` is readable, `timeout_ns` has passed or `stop` is requested; a stop request
// ends the wait at once, so that a thread blocked on a descriptor can be stopped and joined.
// The end of input, an error and a closed descriptor count as ready: the read that follows tells.
WaitEnd wait_readable_or_stop(int fd, std::stop_token stop, std::uint64_t timeout_ns = UINT64_MAX);

// The same for room to write: an error or a hang-up on `fd` counts as ready, the write that
// follows tells.
WaitEnd wait_writable_or_stop(int fd, std::stop_token stop, std::uint64_t timeout_ns = UINT64_MAX);

}  // namespace ostrand
