#pragma once
// The transport's clock and its waits on descriptors.

#include <cstdint>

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

// Sleeps-free spin until now_ns() >= deadline_ns.
void spin_until(std::uint64_t deadline_ns);

}  // namespace ostrand
