#pragma once
// The measuring half of the speed check: memory, network card, UDP buffer limits, processor and
// the given locations, then the receiving and sending parts with the slowest of each, the verdict
// and the findings. The run never fails: what it cannot learn stays unset.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "speedcheck/machine.hpp"
#include "speedcheck/result.hpp"

namespace ostrand::speedcheck {

// A whole percentage 0 to 100 and what was just done ("Starting", "Processor", a place's name).
using Progress = std::function<void(std::uint8_t percent, const std::string& label)>;

SpeedCheckResult run_speed_check(const SpeedCheckInput& input, const Progress& progress,
                                 const Machine& machine = this_machine());

enum class Flow : std::uint8_t { Receiving, Sending };

// The "Storage" row: the slowest non-staging place by write rate (receiving) or read rate
// (sending), or the first place's reason when none has that rate.
PartRow storage_row(const std::vector<LocationResult>& locations, Flow flow);

// Marks the slowest row that has a value and no note (the first on ties) as the limit and clears
// the others; its index, nothing when no row qualifies.
std::optional<std::size_t> mark_limit(std::vector<PartRow>& rows);

}  // namespace ostrand::speedcheck
