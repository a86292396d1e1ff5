#pragma once
// Where this program keeps what it remembers between runs (route memory, the update-notice day).

#include <filesystem>
#include <optional>

namespace ostrand {

// The folder "ostrand" in XDG_STATE_HOME, else in LOCALAPPDATA, else in ~/.local/state (HOME);
// nothing when none of these is set.
std::optional<std::filesystem::path> state_dir();

}  // namespace ostrand
