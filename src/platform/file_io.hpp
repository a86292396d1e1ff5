#pragma once
// Positioned reads and writes on raw descriptors, and an owning descriptor.

#include <cstdint>
#include <span>
#include <utility>

#include "platform/error.hpp"

namespace ostrand {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// One pread, repeated when interrupted; 0 at the end of the file. The error is the system's.
Result<std::size_t> pread_some(int fd, std::span<std::uint8_t> dst, std::uint64_t offset);
// Fills `dst` completely; a read of 0 bytes before that is "short read".
Result<void> pread_exact(int fd, std::span<std::uint8_t> dst, std::uint64_t offset);
// Writes all of `src`; a write of 0 bytes is "short write".
Result<void> pwrite_all(int fd, std::span<const std::uint8_t> src, std::uint64_t offset);
// fsync; the error is the system's.
Result<void> fsync_fd(int fd);

}  // namespace ostrand
