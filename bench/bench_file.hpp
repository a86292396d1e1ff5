#pragma once
// The cached input file shared by the file benchmarks: OSTRAND_BENCH_FILE, or a generated file of
// OSTRAND_BENCH_GIB GiB (default 1) in the temporary folder, made once and read once so it is cached.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace ostrand::bench {

inline std::filesystem::path bench_file() {
    namespace fs = std::filesystem;
    if (const char* f = std::getenv("OSTRAND_BENCH_FILE")) return f;
    std::uint64_t gib = 1;
    if (const char* g = std::getenv("OSTRAND_BENCH_GIB")) gib = std::strtoull(g, nullptr, 10);
    fs::path p = fs::temp_directory_path() / ("ostrand-bench-src-" + std::to_string(gib) + "g.bin");
    std::error_code ec;
    if (fs::file_size(p, ec) != (gib << 30)) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        std::mt19937_64 rng(1);
        std::vector<std::uint64_t> buf(1 << 17);
        for (std::uint64_t done = 0; done < (gib << 30); done += buf.size() * 8) {
            for (auto& v : buf) v = rng();
            out.write(reinterpret_cast<const char*>(buf.data()), buf.size() * 8);
        }
    }
    std::system(("cat '" + p.string() + "' > /dev/null").c_str());  // cached from here on
    return p;
}

}  // namespace ostrand::bench
