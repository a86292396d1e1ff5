#pragma once
// How the speed check writes rates (bits per second in, decimal units out) and sizes (bytes in,
// decimal units out) in its notes, findings and report.

#include <cstdint>
#include <string>

namespace ostrand::speedcheck {

// "740 kbit/s", "940 Mbit/s", "2.5 Gbit/s".
std::string bit_rate_text(std::uint64_t bits_per_second);
// The same rate in bytes per second: "125 kB/s", "313 MB/s", "1.25 GB/s".
std::string byte_rate_text(std::uint64_t bits_per_second);
// "2.5 Gbit/s (313 MB/s)".
std::string rate_text(std::uint64_t bits_per_second);
// `value` with `decimals` decimals, then trailing zeros and a trailing point dropped.
std::string trimmed_decimal(double value, int decimals);
// "999 bytes", "213.0 kB", "16.8 MB", "1.6 GB", "2.0 TB".
std::string size_text(std::uint64_t bytes);

}  // namespace ostrand::speedcheck
