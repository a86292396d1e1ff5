/*
 * Counts the CPUs in the calling thread's affinity mask; a failed or empty answer gives 1.
 */
#include "platform/processors.hpp"

#include <sched.h>

namespace ostrand {

std::uint32_t logical_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

}  // namespace ostrand
