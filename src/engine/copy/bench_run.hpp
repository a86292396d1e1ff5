#pragma once
// The speed test: generated data sent to a far side that drops it, reported like a copy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/session/boot.hpp"
#include "engine/session/remote_spec.hpp"

namespace ostrand {

// What the bench command names as its far side, after the option checks.
struct BenchTarget {
    std::optional<std::string> host;  // positional HOST as typed
    std::optional<std::string> connect;
    std::optional<std::filesystem::path> key_file;
    SshSettings ssh;  // the SSH options, password source included
};

// The far side of a speed test, or the refusal.
Result<RemoteSpec> bench_far_side(const BenchTarget& target);

// "--time must be a positive number of seconds" for a time that is not finite and above 0.
Result<void> check_bench_time(std::optional<double> seconds);

// Sends `total` bytes (none: until the time limit) and ends with the summary line.
Result<void> run_bench(const RemoteSpec& remote, std::optional<std::uint64_t> total, std::optional<double> time_s,
                       const XferOpts& opts, const std::optional<std::filesystem::path>& json, bool quiet);

}  // namespace ostrand
