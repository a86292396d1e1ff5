#pragma once

#include <string_view>

namespace ostrand {

// Names the calling thread as the system shows it (cut to 15 bytes).
void set_thread_name(std::string_view name);

// Best-effort raise of the calling thread's scheduling priority (never real-time); failures ignored.
void raise_thread_priority();

// The same, above the threads that raise_thread_priority raised: for a thread that all of them wait
// on, which must not have to wait for them to get the processor.
void raise_thread_priority_above_lanes();

// Best-effort raise of the whole process's priority; failures ignored.
void raise_process_priority();

// One step of a spinning wait: tells the processor so, which spares its sibling thread the cycles.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace ostrand
