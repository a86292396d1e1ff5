#pragma once
// The lab listener: one port number (UDP lanes and TCP fallback streams), a shared key, and one
// client session after another, each saved into --dir, dropped with --sink, or sent from --dir.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace ostrand {

struct ListenSettings {
    std::string bind = "0.0.0.0:47700";
    std::filesystem::path key_file;
    bool sink = false;
    std::optional<std::filesystem::path> dir;
    bool once = false;
    bool quiet = false;
    std::uint64_t lanes = 16;
};

// 1 for 0, else at most 16.
std::uint64_t listener_lane_limit(std::uint64_t lanes);

// Returns only with --once (success) or on an error that ends the listener.
Result<void> run_listener(const ListenSettings& settings);

}  // namespace ostrand
