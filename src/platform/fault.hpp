#pragma once
// A fault is a broken invariant: the program stops with exit code 101 after one message.

#include <string_view>

namespace ostrand {

[[noreturn]] void fault(std::string_view message);

// Routes uncaught exceptions, std::terminate and fatal signals to fault(). Call once at start-up.
void install_fault_handlers();

}  // namespace ostrand
