#pragma once
// Test data: its sizes, seeded random bytes and whole files read back. Tests move tens of megabytes through
// these, so each is a single pass without stream copies.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fcntl.h>
#include <unistd.h>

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

// How much of random_bytes a copy has written into the file at `p` so far: its 64 KiB blocks whose
// first 16 bytes are not all zero. A part's allocated blocks say nothing of that once the copy sets
// them aside at its opening; bytes yet to come read as zeros.
inline std::uint64_t random_bytes_written(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    constexpr std::uint64_t kBlock = 64 << 10;
    std::uint64_t n = 0;
    char head[16];
    for (off_t at = 0;; at += static_cast<off_t>(kBlock)) {
        const ssize_t got = ::pread(fd, head, sizeof head, at);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i)
            if (head[i] != 0) {
                n += kBlock;
                break;
            }
    }
    ::close(fd);
    return n;
}

}  // namespace ostrand::testing
