#pragma once
// The speed check's plain-text report: header, verdict, the two part-by-part tables, every
// location, processor, memory and network facts, and the findings with what to do. It only
// formats; every value comes ready-made in the result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speedcheck/result.hpp"

namespace ostrand::speedcheck {

// `started` is seconds since 1970 (UTC).
std::string write_speed_report(const SpeedCheckResult& result, std::string_view version, std::uint64_t started);

// "  Processor (Model X): 3.2 Gbit/s (400 MB/s)  <- the limit".
std::string part_row_line(const PartRow& row);

// Appends "    {label}: {value}".
void push_field_line(std::vector<std::string>& lines, std::string_view label, std::string_view value);

// "2024-05-01 09:03:07 UTC"; nothing past the year 9999.
std::optional<std::string> utc_time_text(std::uint64_t seconds);

}  // namespace ostrand::speedcheck
