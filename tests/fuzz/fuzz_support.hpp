#pragma once
// What the fuzz targets share: the check that ends a run with a crash the fuzzer records, a
// scratch folder of this process on a memory file system, and the typed fields that start the
// inputs of several targets (read by the targets, written by the seed generator).

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace ostrand::fuzz {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
    std::abort();
}

// An assertion that holds in every build (fuzz builds keep NDEBUG off, but this does not rely on it).
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::ostrand::fuzz::check_failed(#cond, __FILE__, __LINE__))

// /dev/shm/ostrand-fuzz-PID (the system's temporary folder where there is no /dev/shm). libFuzzer
// runs every input in one process, so one is enough. It usually ends the process without running
// exit handlers, so each process removes the folders of processes that are gone instead.
inline const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        std::filesystem::path base = "/dev/shm";
        if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
        const std::string prefix = "ostrand-fuzz-";
        for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
            std::string name = e.path().filename().string();
            if (!name.starts_with(prefix)) continue;
            char* end = nullptr;
            long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
            if (pid > 0 && *end == '\0' && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                std::filesystem::remove_all(e.path(), ec);
        }
        auto d = base / (prefix + std::to_string(::getpid()));
        std::filesystem::remove_all(d, ec);
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code e;
            std::filesystem::remove_all(scratch(), e);
        });
        return d;
    }();
    return dir;
}

// scratch() / name, empty.
inline std::filesystem::path fresh_dir(std::string_view name) {
    auto d = scratch() / std::string(name);
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    std::filesystem::create_directories(d);
    return d;
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    if (!bytes.empty()) FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(std::fclose(f) == 0);
}

// Makes `p` a sparse file of 1 TiB: its bytes, then zeros that take no room.
inline void grow_sparse(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::resize_file(p, std::uint64_t{1} << 40, ec);
    FUZZ_CHECK(!ec);
}

inline std::string read_text(const std::filesystem::path& p) {
    std::string out;
    std::FILE* f = std::fopen(p.c_str(), "rb");
    FUZZ_CHECK(f != nullptr);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

inline std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Big-endian fields off the front of an input; an input that ends early reads as zeros.
class Input {
public:
    explicit Input(std::span<const std::uint8_t> d) : d_(d) {}

    std::uint64_t uint(int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = (v << 8) | (pos_ < d_.size() ? d_[pos_++] : 0);
        return v;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(uint(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(uint(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(uint(4)); }
    std::uint64_t u64() { return uint(8); }
    // Up to n bytes.
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, d_.size() - pos_);
        auto s = d_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    std::span<const std::uint8_t> rest() { return take(d_.size() - pos_); }
    bool empty() const { return pos_ >= d_.size(); }

private:
    std::span<const std::uint8_t> d_;
    std::size_t pos_ = 0;
};

// The writing side of Input, for seeds.
class Output {
public:
    Output& uint(std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Output& u8(std::uint8_t v) { return uint(v, 1); }
    Output& u16(std::uint16_t v) { return uint(v, 2); }
    Output& u32(std::uint32_t v) { return uint(v, 4); }
    Output& u64(std::uint64_t v) { return uint(v, 8); }
    Output& bytes(std::string_view s) {
        b_.insert(b_.end(), s.begin(), s.end());
        return *this;
    }
    Output& bytes(std::span<const std::uint8_t> s) {
        b_.insert(b_.end(), s.begin(), s.end());
        return *this;
    }
    const std::vector<std::uint8_t>& data() const { return b_; }

private:
    std::vector<std::uint8_t> b_;
};

}  // namespace ostrand::fuzz
