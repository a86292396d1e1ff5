#include "engine/transport/units.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace ostrand {

std::string format_duration(double seconds) {
    if (std::isnan(seconds) || std::isinf(seconds) || seconds < 0) return "--:--";
    double r = std::round(seconds);
    // 2^64 is exactly representable; anything at or above it saturates.
    constexpr double kLimit = 18446744073709551616.0;
    std::uint64_t s = r >= kLimit ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(r);
    if (s < 3600) return fmt::format("{:02}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

std::string format_bytes(std::uint64_t n) {
    constexpr std::uint64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10, kTiB = kGiB << 10;
    double v = static_cast<double>(n);
    if (n < kKiB) return fmt::format("{} B", n);
    if (n < kMiB) return fmt::format("{:.1f} KiB", v / static_cast<double>(kKiB));
    if (n < kGiB) return fmt::format("{:.1f} MiB", v / static_cast<double>(kMiB));
    if (n < kTiB) return fmt::format("{:.2f} GiB", v / static_cast<double>(kGiB));
    return fmt::format("{:.2f} TiB", v / static_cast<double>(kTiB));
}

std::string format_decimal_size(std::uint64_t bytes, std::span<const std::string_view> units,
                                SizeDecimals decimals) {
    if (bytes < 1000 || units.empty()) return std::to_string(bytes) + " bytes";
    double v = static_cast<double>(bytes) / 1000.0;
    std::size_t u = 0;
    while (v >= 1000.0 && u + 1 < units.size()) {
        v /= 1000.0;
        ++u;
    }
    if (decimals == SizeDecimals::BelowTen) {
        double r = std::round(v);  // halves away from zero
        // Tenths round as printf does, from the exact value: a tie between two goes to the even one.
        if (!(v < 10.0 && std::fabs(v - r) > 0.05)) return fmt::format("{} {}", static_cast<std::uint64_t>(r), units[u]);
    }
    return fmt::format("{:.1f} {}", v, units[u]);
}

std::string format_rate(double bytes_per_second) {
    double x = bytes_per_second * 8;
    if (x >= 1e9) return fmt::format("{:.2f} Gb/s", x / 1e9);
    if (x >= 1e6) return fmt::format("{:.1f} Mb/s", x / 1e6);
    if (x >= 1e3) return fmt::format("{:.0f} kb/s", x / 1e3);
    return fmt::format("{:.0f} b/s", x);
}

namespace {

}  // namespace

std::string transport_label(std::string_view transport) {
    std::string_view t = trim_ascii(transport);
    std::string lower = lower_ascii(t);
    if (t.size() < 3) return "Ostrand (TCP)";
    if (lower.starts_with("udp")) return "Ostrand (UDP)";
    if (lower.size() >= 5 && lower.starts_with("https")) return "HTTPS" + std::string(t.substr(5));
    if (lower.starts_with("ssh")) return "Ostrand protocol (" + std::string(t) + ")";
    if (t.starts_with("TCP")) return "Ostrand (TCP)" + std::string(t.substr(3));
    return "Ostrand (TCP)";
}

std::size_t utf8_chars(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

}  // namespace ostrand
