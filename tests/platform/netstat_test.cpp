/*
 * Checks that the UDP error counts are picked out of the kernel's SNMP text, first from fixed
 * samples and then from the live system.
 */
#include <gtest/gtest.h>

#include "platform/netstat.hpp"

namespace ostrand {
namespace {

TEST(Netstat, ParsesSnmpUdpLines) {
    // The UdpLite rows hold 99 in the same columns, so matching a row by the bare prefix "Udp"
    // would give 99 instead of 17 and 5.
    const char* v4 =
        "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
        "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\n"
        "Udp: 32 0 17 33 5 0\n"
        "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\n"
        "UdpLite: 0 0 99 0 99 0\n";
    auto c = parse_snmp_udp(v4);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->in_errors, 17u);
    EXPECT_EQ(c->rcvbuf_errors, 5u);
    // In turn: no text, a value that is no number, fewer values than names, no InErrors column.
    for (const char* bad : {"", "Udp: InErrors\nUdp: x\n", "Udp: InErrors NoPorts\nUdp: 1\n", "Udp: NoPorts\nUdp: 1\n"})
        EXPECT_FALSE(parse_snmp_udp(bad)) << bad;

    auto c6 = parse_snmp6_udp("Udp6InDatagrams \t 4\nUdp6InErrors\t 12\nUdp6RcvbufErrors 3\nUdpLite6InErrors 9\n");
    ASSERT_TRUE(c6);
    EXPECT_EQ(c6->in_errors, 12u);
    EXPECT_EQ(c6->rcvbuf_errors, 3u);
    EXPECT_FALSE(parse_snmp6_udp("Udp6InDatagrams 4\n"));
}

TEST(Netstat, ReadsTheLiveFilesOrNothing) {
    EXPECT_TRUE(read_udp_counters_v4().has_value());
    EXPECT_FALSE(read_udp_counters_v4("/nonexistent/snmp").has_value());
    (void)udp_receive_drops();
}

}  // namespace
}  // namespace ostrand
