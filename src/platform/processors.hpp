#pragma once
// How many processors this process may run on.

#include <cstdint>

namespace ostrand {

// The logical processors in this process's affinity set; at least 1.
std::uint32_t logical_processors();

}  // namespace ostrand
