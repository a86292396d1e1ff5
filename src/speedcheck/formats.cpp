#include "speedcheck/formats.hpp"

#include <cmath>

#include <fmt/format.h>

#include "engine/transport/units.hpp"
#include "platform/numbers.hpp"

namespace ostrand::speedcheck {

namespace {

// Rounded to the nearest whole number, halves away from zero.
std::uint64_t rounded(double x) { return saturate_u64(std::round(x)); }

}  // namespace

std::string trimmed_decimal(double value, int decimals) {
    std::string s = fmt::format("{:.{}f}", value, decimals);
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

std::string bit_rate_text(std::uint64_t r) {
    double x = static_cast<double>(r);
    if (r < 1'000'000) return fmt::format("{} kbit/s", rounded(x / 1'000.0));
    if (r < 1'000'000'000) return fmt::format("{} Mbit/s", rounded(x / 1'000'000.0));
    return trimmed_decimal(x / 1'000'000'000.0, 1) + " Gbit/s";
}

std::string byte_rate_text(std::uint64_t r) {
    double b = static_cast<double>(r) * 0.125;
    if (b >= 1'000'000'000.0) return trimmed_decimal(b / 1'000'000'000.0, 2) + " GB/s";
    if (b >= 1'000'000.0) return fmt::format("{} MB/s", rounded(b / 1'000'000.0));
    return fmt::format("{} kB/s", rounded(b / 1'000.0));
}

std::string rate_text(std::uint64_t r) { return bit_rate_text(r) + " (" + byte_rate_text(r) + ")"; }

std::string size_text(std::uint64_t n) {
    static constexpr std::string_view kUnits[] = {"kB", "MB", "GB", "TB"};
    return format_decimal_size(n, kUnits);
}

}  // namespace ostrand::speedcheck
