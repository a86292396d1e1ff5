#include <gtest/gtest.h>

#include "engine/session/connect.hpp"
#include "engine/stream/stream_fixture.hpp"
#include "platform/retry_class.hpp"
#include "platform/udp.hpp"

namespace ostrand {
namespace {

TEST(Connect, ListenerReplyChecks) {
    ListenerRequest fetch{{"a"}, std::nullopt};
    ListenerRequest put{{}, std::string("x")};
    HelloOutcome refused;
    refused.error = std::string("nope\x1b[2J");
    auto r = check_listener_reply(refused, fetch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "nope?[2J");
    EXPECT_TRUE(r.error().has(ErrorKind::Peer));
    // A listener answers a request the same on every try.
    EXPECT_TRUE(is_final(retry_class(r.error())));
    HelloOutcome old;
    r = check_listener_reply(old, fetch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text().rfind("this listener only receives files.", 0), 0u);
    EXPECT_TRUE(is_final(retry_class(r.error())));
    r = check_listener_reply(old, put);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text().rfind("this listener saves what it receives in its folder", 0), 0u);
    EXPECT_TRUE(is_final(retry_class(r.error())));
    HelloOutcome granted;
    granted.pull = true;
    granted.put = true;
    EXPECT_TRUE(check_listener_reply(granted, fetch));
    EXPECT_TRUE(check_listener_reply(granted, put));
}

TEST(Connect, RateCapSaturates) {
    EXPECT_EQ(rate_cap(0), 0u);
    EXPECT_EQ(rate_cap(-5), 0u);
    EXPECT_EQ(rate_cap(1234.9), 1234u);
    EXPECT_EQ(rate_cap(1e30), UINT64_MAX);
}

TEST(Connect, TransportChoicesWithoutTheirRoad) {
    Key32 key;
    XferOpts o;
    o.transport = TransportChoice::Tcp;
    auto peer = SockAddr::loopback(AF_INET, 9);
    auto r = connect_transport(peer, std::nullopt, std::nullopt, key, o, {}, {}, StreamHelloForm::Plain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "the remote side has no TCP port open");
    o.transport = TransportChoice::Ssh;
    r = connect_transport(peer, peer, std::nullopt, key, o, {}, {}, StreamHelloForm::Plain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "--transport ssh needs an SSH login (not --connect)");
}

// The first datagram lane 0 sends, caught on a bare socket that never answers. The expected header
// bytes are written out by hand: version 3 and type hello in byte 0, the flags in byte 1, two
// reserved zero bytes, the lane id big-endian, packet number 0.
TEST(Connect, LaneZeroHelloHeaderOfEachRoad) {
    Key32 key;
    Fd far = udp_socket_open(SockAddr::loopback(AF_INET, 0)).value();
    SockAddr far_addr = socket_local_addr(far.get()).value();
    XferOpts o;
    o.lanes = 2;
    auto first_datagram = [&](const std::vector<std::uint32_t>& ids) {
        auto r = connect_lanes(far_addr, key, o, Duration{}, ids, {});
        EXPECT_FALSE(r);
        std::vector<std::uint8_t> buf(2048);
        RecvSlot slot;
        slot.buf = buf.data();
        slot.cap = buf.size();
        long n = udp_recv_batch(far.get(), std::span(&slot, 1));
        EXPECT_EQ(n, 1);
        buf.resize(n == 1 ? slot.len : 0);
        std::vector<std::uint8_t> rest(32);
        RecvSlot drain;
        drain.buf = rest.data();
        drain.cap = rest.size();
        while (udp_recv_batch(far.get(), std::span(&drain, 1)) > 0) {
        }
        return buf;
    };
    {
        SCOPED_TRACE("far side started over SSH: not first, the first connection id");
        auto d = first_datagram({0x0A0B0C0D, 0x0A0B0C0E});
        ASSERT_GE(d.size(), 1232u);
        const std::vector<std::uint8_t> header{0x31, 0x01, 0x00, 0x00, 0x0A, 0x0B, 0x0C, 0x0D,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.begin() + 16), header);
    }
    {
        SCOPED_TRACE("lab listener: first, the ids left to the listener");
        auto d = first_datagram({});
        ASSERT_GE(d.size(), 1232u);
        EXPECT_EQ(d[0], 0x31);
        EXPECT_EQ(d[1], 0x00);
        EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 8, d.begin() + 16), std::vector<std::uint8_t>(8, 0));
    }
}

// A listener with another key whose UDP port answers nothing (a path that drops UDP) says so on its
// TCP port, and the copy on auto ends with that word, not with a road that did not get through.
TEST(Connect, AListenerWithAnotherKeyWhoseUdpIsSilentSaysSoOverTcp) {
    StreamAcceptLimits limits;
    limits.hello_form = StreamHelloForm::Timed;
    stream_testing::AcceptLoop loop(stream_testing::test_key(1), limits);
    // Its UDP twin is bound and never read.
    auto udp = udp_socket_open(SockAddr::loopback(AF_INET, loop.port));
    if (!udp) GTEST_SKIP() << "the UDP twin of the loop's TCP port is taken";
    const SockAddr at = SockAddr::loopback(AF_INET, loop.port);
    XferOpts o;
    auto r = connect_listener(at, at, stream_testing::test_key(2), o, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_another_key(r.error())) << r.error().chain_text();
    EXPECT_EQ(r.error().chain_text(), another_key(at).chain_text());
    EXPECT_EQ(name_key_file(std::move(r).error(), "keys/other.key").chain_text(),
              "the listener at " + at.to_string() +
                  " was started with another key file than --key-file keys/other.key: use the same key file on "
                  "both sides");
}

}  // namespace
}  // namespace ostrand
