#pragma once
// System-wide UDP counters from /proc/net/snmp and /proc/net/snmp6.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand {

struct UdpCounters {
    std::uint64_t in_errors = 0;      // datagrams the stack could not deliver (includes buffer drops)
    std::uint64_t rcvbuf_errors = 0;  // of those, dropped for a full receive buffer
};

// Parses the "Udp:" header and value lines of /proc/net/snmp text.
std::optional<UdpCounters> parse_snmp_udp(std::string_view text);
// Parses the "Udp6InErrors" and "Udp6RcvbufErrors" lines of /proc/net/snmp6 text.
std::optional<UdpCounters> parse_snmp6_udp(std::string_view text);

std::optional<UdpCounters> read_udp_counters_v4(const std::string& path = "/proc/net/snmp");
std::optional<UdpCounters> read_udp_counters_v6(const std::string& path = "/proc/net/snmp6");

// Receive-side datagram drops of the whole system: the in-errors of IPv4 and IPv6 added,
// each 0 when it cannot be read.
std::uint64_t udp_receive_drops();

}  // namespace ostrand
