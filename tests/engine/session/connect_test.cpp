#include <gtest/gtest.h>

#include "engine/session/connect.hpp"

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
    HelloOutcome old;
    r = check_listener_reply(old, fetch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text().rfind("this listener only receives files.", 0), 0u);
    r = check_listener_reply(old, put);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text().rfind("this listener saves what it receives in its folder", 0), 0u);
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
    auto r = connect_transport(peer, std::nullopt, std::nullopt, key, o, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "the remote side has no TCP port open");
    o.transport = TransportChoice::Ssh;
    r = connect_transport(peer, peer, std::nullopt, key, o, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "--transport ssh needs an SSH login (not --connect)");
}

}  // namespace
}  // namespace ostrand
