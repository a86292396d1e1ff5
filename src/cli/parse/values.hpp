#pragma once
// Human option values: rates (bits per second with k, m, g, t), sizes (powers of 1024) and
// lengths of time (s, m, h). Every error names the option, quotes the text exactly as given and
// shows the form that option takes, such as `--max-rate: "5x" is not a rate; ...`.

#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace ostrand::cli {

// A whole decimal floating-point text (sign, digits with optional point, exponent; inf, infinity
// and nan in any case). Failure reasons: "cannot parse float from empty string",
// "invalid float literal".
Result<double> read_float(std::string_view text);

// `option` is the long option as the user knows it ("--max-rate"); it only names the value in
// the error.
// Bytes per second; the fraction is kept.
Result<double> parse_rate(std::string_view option, std::string_view text);
Result<std::uint64_t> parse_size(std::string_view option, std::string_view text);
// Whole seconds.
Result<std::uint64_t> parse_duration(std::string_view option, std::string_view text);

// Packets per send batch as the kernel takes them: 0 means 1, and Linux takes at most 64
// segments in one send.
std::uint64_t effective_gso(std::uint64_t gso);

}  // namespace ostrand::cli
