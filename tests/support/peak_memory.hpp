#pragma once
// How much memory a piece of work takes at its peak, measured in a child process of its own so
// that the test's own heap, and what earlier tests left in it, does not blur it.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace ostrand::testing {

// Whether this build runs under AddressSanitizer, whose redzones and quarantine of freed blocks
// make every peak larger.
constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// A "Vm...:  N kB" line of /proc/self/status, in bytes.
inline std::uint64_t own_status_bytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}

// How far the resident memory of a child process rose above what it held when it began while it
// ran `work` (whatever the test made before forking is held already). Nothing when the child did
// not report. Call it while the test runs no other thread.
template <class Work>
std::optional<std::uint64_t> peak_memory_growth(Work&& work) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The peak starts from here: what the parent held before is not this work's.
        if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
        const std::uint64_t before = own_status_bytes("VmRSS");
        work();
        const std::uint64_t peak = own_status_bytes("VmHWM");
        const std::uint64_t growth = peak > before ? peak - before : 0;
        (void)!::write(fds[1], &growth, sizeof growth);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::uint64_t growth = 0;
    const bool told = pid > 0 && ::read(fds[0], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    if (!told) return std::nullopt;
    return growth;
}

}  // namespace ostrand::testing
