#pragma once
// The one place where durations, byte counts and rates become text for people. Rates inside the
// engine are bytes per second; shown rates are bits per second in steps of 1000, sizes in steps
// of 1024.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ostrand {

// "MM:SS" below an hour, "H:MM:SS" from an hour on, "--:--" for a negative or non-finite value.
std::string format_duration(double seconds);

// "512 B", "1.5 KiB", "3.2 MiB", "1.00 GiB", "2.00 TiB".
std::string format_bytes(std::uint64_t bytes);

// How many decimals a size in steps of 1000 shows: always one ("2.0 MB", "12.3 MB"), or one only
// below 10 and more than 0.05 from a whole number, else the whole number with halves rounded away
// from zero ("1.5 MB", "2 MB", "12 MB"), as a receive link words its limits.
enum class SizeDecimals : std::uint8_t { One, BelowTen };

// Sizes in steps of 1000, as the server and the speed check show them: "999 bytes", then the
// first of `units` (kilo first, a step of 1000 each) below whose next step the size stays, the
// last taking any larger size: "1.5 MB", "1000.0 PB".
std::string format_decimal_size(std::uint64_t bytes, std::span<const std::string_view> units,
                                SizeDecimals decimals = SizeDecimals::One);

// Bytes per second in, bits per second out: "8 b/s", "12 kb/s", "1.0 Mb/s", "1.00 Gb/s".
std::string format_rate(double bytes_per_second);

// The transport's name for reports and summaries: "udp" -> "Ostrand (UDP)", "TCP x4" ->
// "Ostrand (TCP) x4", "SSH x2" -> "Ostrand protocol (SSH x2)", "https..." -> "HTTPS...".
std::string transport_label(std::string_view transport);

// Characters (code points) of UTF-8 text; continuation bytes do not count.
std::size_t utf8_chars(std::string_view text);

// The first `n` characters of UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace ostrand
