#pragma once
// Port numbers for tests that must name a port before anything binds it: a server started with a
// port of its own, a listener started again on its old port, a port where nothing listens. They
// lie outside the kernel's ephemeral range, so no socket bound to port 0 ever gets one, and each is
// held through a lock file for as long as the test keeps it, so no other test takes it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/tcp.hpp"
#include "platform/udp.hpp"

namespace ostrand::testing {

class ReservedPort {
public:
    // port() is 0 when no number could be had.
    ReservedPort() {
        auto [first, count] = range();
        if (count == 0) return;
        const std::filesystem::path dir = std::filesystem::temp_directory_path() / "ostrand-test-ports";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (std::uint32_t i = 0; i < count; ++i) {
            auto port = static_cast<std::uint16_t>(first + (seed + ::getpid() * 7919ull + i) % count);
            int fd = ::open((dir / (std::to_string(port) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !free_now(port)) {
                ::close(fd);
                continue;
            }
            lock_ = fd;
            port_ = port;
            return;
        }
    }
    ReservedPort(ReservedPort&& o) noexcept : lock_(std::exchange(o.lock_, -1)), port_(std::exchange(o.port_, 0)) {}
    ReservedPort& operator=(ReservedPort&&) = delete;
    ReservedPort(const ReservedPort&) = delete;
    ~ReservedPort() {
        if (lock_ >= 0) ::close(lock_);
    }
    std::uint16_t port() const { return port_; }

private:
    // Below the ephemeral range when there is room there, else above it.
    static std::pair<std::uint32_t, std::uint32_t> range() {
        std::uint32_t lo = 32768, hi = 60999;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
        if (lo >= 1024 + 8000) return {lo - 8000, 8000};
        if (hi + 4000 <= 65535) return {hi + 1, 65535 - hi};
        return {0, 0};
    }
    // Nothing (of another program) holds the number for TCP or UDP, on any address.
    static bool free_now(std::uint16_t port) {
        for (int family : {AF_INET6, AF_INET}) {
            if (!tcp_listen(SockAddr::any(family, port), 1)) return false;
            if (!udp_socket_open(SockAddr::any(family, port))) return false;
        }
        return true;
    }

    int lock_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace ostrand::testing
