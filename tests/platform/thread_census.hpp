#pragma once
// This process's threads counted from /proc/self/task, for tests that show an owner leaves none of
// its threads running once it has returned.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace ostrand::testing_support {

inline std::size_t thread_count() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

// The count once it is down to `expected`, else as it stands after 3 s. A thread whose join has
// returned can stay listed for a moment while the system finishes its exit.
inline std::size_t thread_count_settled(std::size_t expected) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::size_t n = thread_count();
    while (n > expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = thread_count();
    }
    return n;
}

}  // namespace ostrand::testing_support
