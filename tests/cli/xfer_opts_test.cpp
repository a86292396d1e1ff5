#include <functional>

#include <gtest/gtest.h>

#include "cli/xfer_opts.hpp"
#include "platform/notices.hpp"

namespace ostrand::cli {
namespace {

// Where the lines go: a pipe, or a terminal 100 columns wide.
const NoticeSink kPipe = silent_notices();
const NoticeSink kTerminal = silent_notices().on_terminal([] { return std::size_t{100}; });

struct Refusal {
    const char* name;
    std::function<void(XferArgs&)> set;
    const char* message;
};

TEST(ValidateXferArgs, RefusalsInTheirOrder) {
    const Refusal cases[] = {
        {"unknown policy", [](XferArgs& a) { a.policy = "Turbo"; }, "unknown policy 'Turbo' (use auto, fixed or background)"},
        {"policy before rates", [](XferArgs& a) { a.policy = "x"; a.max_rate = "zz"; }, "unknown policy 'x' (use auto, fixed or background)"},
        {"fixed without max rate, before any rate is read",
         [](XferArgs& a) { a.policy = "fixed"; a.min_rate = "zz"; },
         "--policy fixed sends at --max-rate all the time, so give a --max-rate (for example 500m) that your path can carry"},
        {"bad max rate before bad min rate", [](XferArgs& a) { a.max_rate = "fast"; a.min_rate = "zz"; },
         "--max-rate: \"fast\" is not a rate; write a number of bits per second with k, m, g or t, such as 500m"},
        {"bad min rate", [](XferArgs& a) { a.min_rate = "zz"; },
         "--min-rate: \"zz\" is not a rate; write a number of bits per second with k, m, g or t, such as 500m"},
        {"bad start rate before transport", [](XferArgs& a) { a.start_rate = "q"; a.transport = "x"; },
         "--start-rate: \"q\" is not a rate; write a number of bits per second with k, m, g or t, such as 500m"},
        {"transport keeps its case", [](XferArgs& a) { a.transport = "UDP"; }, "--transport must be auto, udp, tcp, ssh or https"},
        {"transport before lanes", [](XferArgs& a) { a.transport = "quic"; a.lanes = 0; }, "--transport must be auto, udp, tcp, ssh or https"},
        {"no lanes", [](XferArgs& a) { a.lanes = 0; }, "--lanes must be between 1 and 16"},
        {"too many lanes", [](XferArgs& a) { a.lanes = 17; a.mtu = 1; }, "--lanes must be between 1 and 16"},
        {"mtu too small", [](XferArgs& a) { a.mtu = 1279; }, "--mtu must be between 1280 and 9216"},
        {"mtu too big", [](XferArgs& a) { a.mtu = 9217; a.max_rate = "1k"; }, "--mtu must be between 1280 and 9216"},
        {"max rate below 100k", [](XferArgs& a) { a.max_rate = "99k"; a.min_rate = "1g"; }, "--max-rate must be at least 100k (100 kbit/s)"},
        {"min above max", [](XferArgs& a) { a.min_rate = "2g"; a.max_rate = "1g"; }, "--min-rate is above --max-rate"},
        {"min above the default max", [](XferArgs& a) { a.min_rate = "26g"; }, "--min-rate is above --max-rate"},
    };
    for (const auto& c : cases) {
        XferArgs a;
        c.set(a);
        auto r = validate_xfer_args(a, {.verify = true, .resume = true}, kPipe);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().chain_text(), c.message) << c.name;
    }
}

TEST(ValidateXferArgs, Defaults) {
    auto o = validate_xfer_args(XferArgs{}, {.verify = true, .resume = true}, kTerminal);
    ASSERT_TRUE(o) << o.error().chain_text();
    EXPECT_EQ(o->policy, RatePolicy::Auto);
    EXPECT_DOUBLE_EQ(o->max_rate, 25e9 / 8);
    EXPECT_DOUBLE_EQ(o->min_rate, 0);
    EXPECT_DOUBLE_EQ(o->start_rate, 20e6 / 8);
    EXPECT_FALSE(o->start_rate_given);
    EXPECT_FALSE(o->expect_rate);
    EXPECT_EQ(o->mtu, 0u);
    EXPECT_EQ(o->gso, 64u);
    EXPECT_EQ(o->transport, TransportChoice::Auto);
    EXPECT_EQ(o->lanes, 0u);
    EXPECT_EQ(o->streams, 8u);
    EXPECT_EQ(o->tcp_cc, "bbr");
    EXPECT_FALSE(o->log);
    EXPECT_TRUE(o->interactive);
    EXPECT_EQ(o->notices.columns(), 100u) << "the live lines are as wide as the terminal";
}

TEST(ValidateXferArgs, AcceptedValues) {
    struct Case {
        const char* name;
        std::function<void(XferArgs&)> set;
        std::function<void(const ::ostrand::XferOpts&)> check;
    };
    const Case cases[] = {
        {"High is auto", [](XferArgs& a) { a.policy = "High"; }, [](auto& o) { EXPECT_EQ(o.policy, RatePolicy::Auto); }},
        {"fair is auto", [](XferArgs& a) { a.policy = "fair"; }, [](auto& o) { EXPECT_EQ(o.policy, RatePolicy::Auto); }},
        {"LOW is background", [](XferArgs& a) { a.policy = "LOW"; },
         [](auto& o) { EXPECT_EQ(o.policy, RatePolicy::Background); }},
        {"FIXED with a max rate", [](XferArgs& a) { a.policy = "FIXED"; a.max_rate = "1g"; },
         [](auto& o) {
             EXPECT_EQ(o.policy, RatePolicy::Fixed);
             EXPECT_DOUBLE_EQ(o.max_rate, 125e6);
         }},
        {"16 lanes", [](XferArgs& a) { a.lanes = 16; },
         [](auto& o) {
             EXPECT_EQ(o.lanes, 16u);
             EXPECT_EQ(o.streams, 16u);
         }},
        {"1 lane", [](XferArgs& a) { a.lanes = 1; }, [](auto& o) { EXPECT_EQ(o.streams, 1u); }},
        {"mtu 1280", [](XferArgs& a) { a.mtu = 1280; }, [](auto& o) { EXPECT_EQ(o.mtu, 1280u); }},
        {"mtu 9216", [](XferArgs& a) { a.mtu = 9216; }, [](auto& o) { EXPECT_EQ(o.mtu, 9216u); }},
        {"100k exactly", [](XferArgs& a) { a.max_rate = "100k"; }, [](auto& o) { EXPECT_DOUBLE_EQ(o.max_rate, 12500); }},
        {"equal rates", [](XferArgs& a) { a.max_rate = "1g"; a.min_rate = "1g"; },
         [](auto& o) { EXPECT_DOUBLE_EQ(o.min_rate, o.max_rate); }},
        {"gso 0 is 1", [](XferArgs& a) { a.gso = 0; }, [](auto& o) { EXPECT_EQ(o.gso, 1u); }},
        {"gso above 64 is 64", [](XferArgs& a) { a.gso = 500; }, [](auto& o) { EXPECT_EQ(o.gso, 64u); }},
        {"gso 8", [](XferArgs& a) { a.gso = 8; }, [](auto& o) { EXPECT_EQ(o.gso, 8u); }},
        {"start rate given", [](XferArgs& a) { a.start_rate = "100m"; },
         [](auto& o) {
             EXPECT_TRUE(o.start_rate_given);
             EXPECT_DOUBLE_EQ(o.start_rate, 12.5e6);
         }},
        {"https and tcp cc", [](XferArgs& a) { a.transport = "https"; a.tcp_cc = "cubic"; },
         [](auto& o) {
             EXPECT_EQ(o.transport, TransportChoice::Https);
             EXPECT_EQ(o.tcp_cc, "cubic");
         }},
        {"log path and quiet", [](XferArgs& a) { a.log = "rate.log"; a.quiet = true; },
         [](auto& o) {
             EXPECT_EQ(o.log, "rate.log");
             EXPECT_FALSE(o.interactive);
             EXPECT_TRUE(o.notices.quiet());
         }},
    };
    for (const auto& c : cases) {
        XferArgs a;
        c.set(a);
        auto o = validate_xfer_args(a, {.verify = true, .resume = true}, kTerminal);
        ASSERT_TRUE(o) << c.name << ": " << o.error().chain_text();
        SCOPED_TRACE(c.name);
        c.check(*o);
    }
}

TEST(ValidateXferArgs, CallerFlagsAndTerminal) {
    auto o = validate_xfer_args(XferArgs{}, {.fsync = true}, kPipe);
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->verify);
    EXPECT_TRUE(o->fsync);
    EXPECT_FALSE(o->resume);
    EXPECT_FALSE(o->interactive) << "standard error that is no terminal";
}

}  // namespace
}  // namespace ostrand::cli
