#pragma once
// Test data: its sizes, seeded random bytes and whole files read back. Tests move tens of megabytes through
// these, so each is a single pass without stream copies.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace ostrand::testing {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// `n` bytes that are the same for the same `seed`.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937_64 g(seed);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t v = g();
        std::memcpy(s.data() + i, &v, 8);
    }
    for (std::uint64_t v = g(); i < n; ++i, v >>= 8) s[i] = static_cast<char>(v);
    return s;
}

// The whole file (also one whose size is unknown up front, like a pipe or a /proc file); empty
// when it can't be read.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::string s;
    if (!f) return s;
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(p, ec); !ec) {
        // Straight into the string: a second copy of a large file costs a sanitized test dearly.
        s.resize(size);
        f.read(s.data(), static_cast<std::streamsize>(size));
        s.resize(static_cast<std::size_t>(f.gcount()));
        if (s.size() < size) return s;
        f.clear();
    }
    char buf[1 << 16];
    while (f.read(buf, sizeof buf) || f.gcount() > 0) s.append(buf, static_cast<std::size_t>(f.gcount()));
    return s;
}

}  // namespace ostrand::testing
