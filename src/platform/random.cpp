/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked.
 */
#include "platform/random.hpp"

#include <cerrno>

#include <sys/random.h>

#include "platform/fault.hpp"

namespace ostrand {

void random_bytes(std::span<std::uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // A signal came before this call gave any byte, so `done` still holds.
            if (errno == EINTR) continue;
            fault("system random source failed");
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace ostrand
