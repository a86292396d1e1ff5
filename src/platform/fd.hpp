#pragma once

#include <cstdint>
#include <utility>

namespace ostrand {

// An owned file descriptor (file, socket, pipe); closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Lifts the process's limit on open descriptors to the most the system lets it have, for work that
// must keep one open for each of many files at once; gives the limit then in force (0: unknown).
std::uint64_t raise_open_file_limit();

// Names the file and disk code uses for the same owner.
using File = Fd;
using UniqueFd = Fd;

}  // namespace ostrand
