#pragma once
// For tests: network namespaces of their own, and ICMP reports forged as a router on the path
// would send them about a datagram, to see what a socket makes of them (raw sockets: root only).

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/fd.hpp"
#include "platform/udp.hpp"

namespace ostrand::testing_support {

// Runs `f` on a thread of its own in a fresh network namespace whose loopback is up; sockets made
// there stay in it whichever thread uses them later, and so do threads started from `f`. False
// when no namespace can be made here.
inline bool in_fresh_netns(const std::function<void()>& f) {
    bool made = false;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        Fd ctl(::socket(AF_INET, SOCK_DGRAM, 0));
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        ifr.ifr_flags = IFF_UP | IFF_RUNNING;
        if (::ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) != 0) return;
        made = true;
        f();
    });
    t.join();
    return made;
}

// Runs `f` on a thread of its own in the network namespace `name` that `ip netns add` made; what it
// makes there stays there. False when the thread cannot enter it.
inline bool in_named_netns(const std::string& name, const std::function<void()>& f) {
    bool entered = false;
    std::thread t([&] {
        Fd ns(::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
        entered = true;
        f();
    });
    t.join();
    return entered;
}

namespace icmp_detail {

inline std::uint16_t checksum(const std::vector<std::uint8_t>& b) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < b.size(); i += 2)
        s += static_cast<std::uint32_t>(b[i] << 8) + (i + 1 < b.size() ? b[i + 1] : 0);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(~s);
}

inline void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace icmp_detail

// Raw sockets that forge ICMP reports, opened once for many, in the network namespace of the thread
// that makes them.
class IcmpForger {
public:
    IcmpForger() : v4_(::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP)), v6_(::socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6)) {}
    bool valid() const { return v4_.valid() && v6_.valid(); }

    // Sends `from`'s system the report of ICMP `type` and `code` (ICMPv6's for IPv6 addresses)
    // about a UDP datagram from `from` to `to`; `info` is the report's fourth word (the next-hop MTU
    // of "fragmentation needed", the MTU of "packet too big"). IPv4-mapped addresses count as IPv4.
    bool report(SockAddr from, SockAddr to, std::uint8_t type, std::uint8_t code, std::uint32_t info = 0) const;

private:
    Fd v4_, v6_;
};

inline bool IcmpForger::report(SockAddr from, SockAddr to, std::uint8_t type, std::uint8_t code,
                               std::uint32_t info) const {
    using namespace icmp_detail;
    from = from.unmapped();
    to = to.unmapped();
    const bool v4 = from.family() == AF_INET;
    // The datagram the report quotes: its IP header, its UDP header and a few bytes.
    std::vector<std::uint8_t> udp(12, 0x5a);
    put16(udp, 0, from.port());
    put16(udp, 2, to.port());
    put16(udp, 4, static_cast<std::uint16_t>(udp.size()));
    put16(udp, 6, 0);
    std::vector<std::uint8_t> quoted;
    if (v4) {
        auto a = reinterpret_cast<const sockaddr_in*>(from.raw()), b = reinterpret_cast<const sockaddr_in*>(to.raw());
        quoted.assign(20, 0);
        quoted[0] = 0x45;
        put16(quoted, 2, static_cast<std::uint16_t>(20 + udp.size()));
        quoted[8] = 64;
        quoted[9] = IPPROTO_UDP;
        std::memcpy(&quoted[12], &a->sin_addr, 4);
        std::memcpy(&quoted[16], &b->sin_addr, 4);
        put16(quoted, 10, checksum(quoted));
    } else {
        auto a = reinterpret_cast<const sockaddr_in6*>(from.raw()), b = reinterpret_cast<const sockaddr_in6*>(to.raw());
        quoted.assign(40, 0);
        quoted[0] = 0x60;
        put16(quoted, 4, static_cast<std::uint16_t>(udp.size()));
        quoted[6] = IPPROTO_UDP;
        quoted[7] = 64;
        std::memcpy(&quoted[8], &a->sin6_addr, 16);
        std::memcpy(&quoted[24], &b->sin6_addr, 16);
    }
    quoted.insert(quoted.end(), udp.begin(), udp.end());
    std::vector<std::uint8_t> msg{type, code, 0, 0, static_cast<std::uint8_t>(info >> 24),
                                  static_cast<std::uint8_t>(info >> 16), static_cast<std::uint8_t>(info >> 8),
                                  static_cast<std::uint8_t>(info)};
    msg.insert(msg.end(), quoted.begin(), quoted.end());
    // The system fills in the checksum of ICMPv6 itself.
    if (v4) put16(msg, 2, checksum(msg));
    const Fd& raw = v4 ? v4_ : v6_;
    if (!raw.valid()) return false;
    SockAddr dest = from;
    dest.set_port(0);
    return ::sendto(raw.get(), msg.data(), msg.size(), 0, dest.raw(), dest.raw_len()) ==
           static_cast<ssize_t>(msg.size());
}

// One report from raw sockets of its own (see IcmpForger::report).
inline bool forge_icmp_report(SockAddr from, SockAddr to, std::uint8_t type, std::uint8_t code,
                              std::uint32_t info = 0) {
    return IcmpForger().report(from, to, type, code, info);
}

}  // namespace ostrand::testing_support
