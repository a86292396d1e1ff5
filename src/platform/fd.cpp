#include "platform/fd.hpp"

#include <unistd.h>

namespace ostrand {

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace ostrand
