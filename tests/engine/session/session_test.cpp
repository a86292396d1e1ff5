#include <gtest/gtest.h>

#include "engine/session/session.hpp"

namespace ostrand {
namespace {

TEST(ListenerSession, NamesAndTargetChecks) {
    const std::string long_path(4097, 'a');
    const std::string max_path(4096, 'a');
    std::vector<std::string> extra31(31, max_path), extra32(32, "x");
    struct Case {
        std::string op;
        std::optional<std::string> path;
        std::vector<std::string> extra;
        TransportChoice transport;
        std::string error;  // empty: accepted
    } cases[] = {
        {"send", "", {}, TransportChoice::Auto, "no path to copy from the listener"},
        {"send", std::nullopt, {}, TransportChoice::Auto, "no path to copy from the listener"},
        {"send", "a", extra32, TransportChoice::Auto, "too many or too long a path to ask the listener for in one copy"},
        {"send", long_path, {}, TransportChoice::Auto, "too many or too long a path to ask the listener for in one copy"},
        {"send", max_path, extra31, TransportChoice::Auto, ""},
        // A named request goes over streams as well as over UDP.
        {"send", "a", {}, TransportChoice::Tcp, ""},
        {"recv", long_path, {}, TransportChoice::Auto, "the path on the listener is too long"},
        {"recv", "name", {}, TransportChoice::Tcp, ""},
        {"recv", "", {}, TransportChoice::Tcp, ""},
    };
    for (const auto& c : cases) {
        XferOpts o;
        o.transport = c.transport;
        auto r = plan_listener_session(c.op, c.path, c.extra, o);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().chain_text();
        } else {
            ASSERT_FALSE(r) << c.op;
            EXPECT_EQ(r.error().chain_text(), c.error);
        }
    }
}

TEST(ListenerSession, EveryRequestKeepsTheTransportChoice) {
    XferOpts o;
    o.transport = TransportChoice::Auto;
    auto named = plan_listener_session("send", "a", {"b"}, o).value();
    EXPECT_EQ(named.request.paths, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(named.opts.transport, TransportChoice::Auto);
    EXPECT_EQ(o.transport, TransportChoice::Auto);
    auto plain = plan_listener_session("recv", "", {"ignored"}, o).value();
    EXPECT_TRUE(plain.request.empty());
    EXPECT_EQ(plain.opts.transport, TransportChoice::Auto);
    auto target = plan_listener_session("recv", "sub/x.bin", {"ignored"}, o).value();
    EXPECT_EQ(target.request.target, std::optional<std::string>("sub/x.bin"));
    EXPECT_TRUE(target.request.paths.empty());
}

}  // namespace
}  // namespace ostrand
