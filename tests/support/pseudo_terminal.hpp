#pragma once
// A pseudo-terminal for tests that need a real terminal: its master end for the test, its slave
// end (and the slave's name) for what runs on it. The caller closes both.

#include <cerrno>
#include <optional>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace ostrand::testing {

struct PseudoTerminal {
    int master = -1;
    int slave = -1;
    std::string slave_name;
};

// Both ends opened read-write without becoming this process's controlling terminal, `flags`
// (O_CLOEXEC) added; nothing, with errno set, when the system gives none.
inline std::optional<PseudoTerminal> open_pseudo_terminal(int flags = 0) {
    PseudoTerminal t;
    t.master = ::posix_openpt(O_RDWR | O_NOCTTY | flags);
    if (t.master < 0) return std::nullopt;
    if (::grantpt(t.master) == 0 && ::unlockpt(t.master) == 0) {
        if (const char* name = ::ptsname(t.master)) {
            t.slave_name = name;
            t.slave = ::open(name, O_RDWR | O_NOCTTY | flags);
            if (t.slave >= 0) return t;
        }
    }
    const int err = errno;
    ::close(t.master);
    errno = err;
    return std::nullopt;
}

}  // namespace ostrand::testing
