#pragma once
// Runs the arm of the chosen subcommand, and turns a failure into the final line and exit code.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/args.hpp"
#include "cli/handoff.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

struct RetrySettings {
    bool enabled = true;
    std::uint32_t max_tries = 1;
    std::uint64_t give_up_after = 0;  // whole seconds

    // When retrying stops, counted from `start`; a window too long for the clock never ends.
    std::chrono::steady_clock::time_point deadline_from(std::chrono::steady_clock::time_point start) const;

    bool operator==(const RetrySettings&) const = default;
};

Result<RetrySettings> retry_settings(const CpArgs& args);

// The cp arm: checks that choose one road, in their fixed order.
Result<void> cp_arm(CpArgs args, const CpRoads& roads);

// A get or send first word is a link when it contains "://" anywhere.
bool is_link(std::string_view first_word);

// The listener's lane limit as it is used: 0 lanes would admit no client, so it counts as 1.
ListenArgs effective_listen_args(ListenArgs args);

// Prints a new lab key (64 lower-case hex digits and a line end) on `out`.
Result<void> keygen(std::FILE* out);

Result<void> dispatch(Commands command, const CpRoads& roads);
Result<void> dispatch(Commands command);

// The final line and exit code of a failed arm.
struct ErrorEnd {
    int code = 1;
    std::string line;
};
ErrorEnd error_end(const Error& e, bool remote_side);

// serve and relay run on the far host: their errors say so.
bool is_remote_side(const Commands& command);

}  // namespace ostrand::cli
