#pragma once
// The commands of the far side and the lab: `serve` (a job ssh started), `listen` with its lane
// limit, `relay` and `keygen`, each handed to the engine's stream floor.

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/parse/args.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

// The listener's lane limit as it is used: 0 lanes would admit no client, so it counts as 1.
ListenArgs effective_listen_args(ListenArgs args);

// Prints a new lab key (64 lower-case hex digits and a line end) on `out`, with a warning when
// `out` is a file other users can read.
Result<void> keygen(std::FILE* out);

Result<void> serve_job(const std::string& job);
Result<void> run_listener(const ListenArgs& args);
Result<void> run_relay(std::uint16_t port);

}  // namespace ostrand::cli
