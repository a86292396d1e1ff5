// Lanes between two processes: hello handshake and control messages on every lane, directly,
// through the link emulator's lossy relay with junk, and across a 1280-byte path in namespaces.

#include <regex>

#include <gtest/gtest.h>

#include "e2e/lanes_proc.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Proc;
using e2e::tool;

// Each test hands a host, a lane count and options to run_lanes, which starts the server, reads
// the ports and ids it prints, aims a client at them and gathers both exit codes and outputs in a
// LaneRun. The tests then judge the run by those codes and by matching the text: lines per lane,
// totals of refused datagrams, or the hellos the client logged. The programs must start in this
// order, since each later one needs an address printed by the one before it, and both sides are
// given the same kKey.
const std::string kKey(64, 'c');

struct LaneRun {
    std::string server_out, client_out, client_err;
    // -1 stays in place when run_lanes returns early, so a test that expects 0 fails even if the
    // client never started.
    int server_rc = -1, client_rc = -1;
};

// Takes the first match only and gives 0 when there is none, so a total missing from the output
// adds nothing to a sum. The word goes into the pattern unescaped, so regex characters in it would
// act as such.
std::uint64_t number_after(const std::string& text, const std::string& word) {
    std::smatch m;
    std::regex re(word + " ([0-9]+)");
    return std::regex_search(text, m, re) ? std::stoull(m[1]) : 0;
}

// Starts a server, optionally a relay in front of it, then a client; both must report ok.
LaneRun run_lanes(const std::string& host, std::size_t lanes, bool own, const std::string& relay_spec = "",
              std::vector<std::string> server_prefix = {}, std::vector<std::string> client_prefix = {},
              std::vector<std::string> client_env = {}, const std::string& server_host = "") {
    LaneRun r;
    std::string bind_host = server_host.empty() ? host : server_host;
    std::vector<std::string> sargv = server_prefix;
    // Port 0 lets the system pick free ports, so runs side by side do not collide; the listen line
    // tells which were picked.
    for (auto a : {tool("lane_driver"), std::string("server"), std::string("--bind"), bind_host + ":0",
                   std::string("--key"), kKey, std::string("--lanes"), std::to_string(lanes)})
        sargv.push_back(a);
    if (own) sargv.push_back("--own");
    Proc server(sargv);
    auto listen = server.line("listen ", 10s);
    // EXPECT and a plain return, because gtest's ASSERT macros work only in functions that return
    // void.
    EXPECT_TRUE(listen) << server.out() << server.err();
    if (!listen) return r;
    std::smatch m;
    std::regex re("listen ([0-9,]+) ids ([0-9,]+)");
    EXPECT_TRUE(std::regex_match(*listen, m, re)) << *listen;
    std::string ports = m[1], ids = m[2];
    std::string first_port = ports.substr(0, ports.find(','));

    // Declared outside the if so that the relay lives until the client and the server are done
    // with it.
    std::optional<Proc> relay;
    std::string target = (server_host.empty() ? host : server_host) + ":" + first_port;
    if (!relay_spec.empty()) {
        relay.emplace(std::vector<std::string>{tool("linkemu"), "udp", "--listen", host + ":0", "--to", target,
                                               "--both", relay_spec, "--seed", "42"});
        auto ready = relay->line("ready ", 10s);
        EXPECT_TRUE(ready);
        if (!ready) return r;
        // Cuts the 6 characters of "ready " and keeps the relay's address, which the client dials
        // in place of the server's.
        target = ready->substr(6);
    }
    std::vector<std::string> cargv = client_prefix;
    for (auto a : {tool("lane_driver"), std::string("client"), std::string("--server"), target, std::string("--key"),
                   kKey, std::string("--lanes"), std::to_string(lanes)})
        cargv.push_back(a);
    if (own) {
        cargv.insert(cargv.end(), {"--ports", ports, "--ids", ids});
    }
    Proc client(cargv, client_env);
    // A program that outlasts its wait yields -1 and so fails the test. The outputs are copied
    // only after both waits, when they are as complete as they will get.
    r.client_rc = client.wait(120s).value_or(-1);
    r.server_rc = server.wait(60s).value_or(-1);
    r.server_out = server.out();
    r.client_out = client.out();
    r.client_err = client.err();
    return r;
}

TEST(LanesE2E, OpenAndExchangeOnOwnSocketsAndSharedPorts) {
    struct Case { std::string host; std::size_t lanes; bool own; };
    for (const auto& c : {Case{"127.0.0.1", 16, false}, Case{"[::1]", 3, false}, Case{"127.0.0.1", 4, true},
                          Case{"[::1]", 1, true}}) {
        SCOPED_TRACE(c.host + " lanes " + std::to_string(c.lanes) + (c.own ? " own" : " shared"));
        LaneRun r = run_lanes(c.host, c.lanes, c.own);
        EXPECT_EQ(r.client_rc, 0) << r.client_out << r.client_err;
        // 1472 and 1452 are what 1500 bytes leave after IPv4 and UDP headers (20 + 8) or IPv6 and
        // UDP headers (40 + 8).
        EXPECT_EQ(r.server_rc, 0) << r.server_out;
        // Every lane took all of the peer's messages, in order.
        std::regex lane_line("lane [0-9]+ id [0-9]+ size (1472|1452) got 20 rejected");
        auto count = [&](const std::string& s) {
            return std::distance(std::sregex_iterator(s.begin(), s.end(), lane_line), std::sregex_iterator());
        };
        EXPECT_EQ(count(r.client_out), static_cast<long>(c.lanes)) << r.client_out;
        EXPECT_EQ(count(r.server_out), static_cast<long>(c.lanes)) << r.server_out;
        if (!c.own) {
            EXPECT_NE(r.server_out.find("client ostrand-cli/"), std::string::npos);
        }
    }
}

TEST(LanesE2E, ThirtyPercentLossAndJunkThroughTheLinkEmulator) {
    struct Case { std::string host; std::size_t lanes; bool own; };
    for (const auto& c : {Case{"127.0.0.1", 4, false}, Case{"[::1]", 2, false}}) {
        SCOPED_TRACE(c.host);
        LaneRun r = run_lanes(c.host, c.lanes, c.own, "loss=0.3,delay=5ms,jitter=2ms,junk=40");
        EXPECT_EQ(r.client_rc, 0) << r.client_out << r.client_err;
        EXPECT_EQ(r.server_rc, 0) << r.server_out;
        EXPECT_NE(r.client_out.find("\nok\n"), std::string::npos) << r.client_out;
        // Junk reached both sides and was counted, not taken.
        std::uint64_t server_seen = number_after(r.server_out, "totals rejected") + number_after(r.server_out, "oversize") +
                                    number_after(r.server_out, "port drops");
        std::uint64_t client_seen = number_after(r.client_out, "totals rejected") + number_after(r.client_out, "oversize");
        EXPECT_GT(server_seen, 0u) << r.server_out;
        EXPECT_GT(client_seen, 0u) << r.client_out;
    }
}

TEST(LanesE2E, HelloFindsA1280BytePathInNamespaces) {
    if (!e2e::can_use_namespaces()) GTEST_SKIP() << "needs root and ip netns";
    std::string a = "ostl" + std::to_string(::getpid()) + "a", b = "ostl" + std::to_string(::getpid()) + "b";
    Proc emu({tool("linkemu"), "tun", "--ns", a + "," + b, "--mtu", "1280", "--both", "delay=2ms"});
    ASSERT_TRUE(emu.line("ready ", 20s)) << emu.err();
    // With no relay, the last argument alone sets the address that is bound and dialled. The
    // server runs in b, the client in a.
    LaneRun r = run_lanes("10.77.0.1", 2, false, "", {"ip", "netns", "exec", b}, {"ip", "netns", "exec", a},
                      {"OSTRAND_DEBUG=1"}, "10.77.0.2");
    emu.stop();
    EXPECT_TRUE(emu.wait(10s));
    EXPECT_EQ(r.client_rc, 0) << r.client_out << r.client_err;
    EXPECT_EQ(r.server_rc, 0) << r.server_out;
    // The full-size hello is refused by the path, the next one is 1252 bytes, and the lanes use it.
    auto first = r.client_err.find("hello 1 (1472 bytes) to 10.77.0.2:");
    auto second = r.client_err.find("hello 2 (1252 bytes) to 10.77.0.2:");
    EXPECT_NE(first, std::string::npos) << r.client_err;
    EXPECT_NE(second, std::string::npos) << r.client_err;
    // npos is the largest value of its type, so this would also hold with the second hello
    // missing; the checks above rule that out.
    EXPECT_LT(first, second);
    EXPECT_NE(r.client_out.find("lane 1 id"), std::string::npos);
    EXPECT_EQ(r.client_out.find("size 1472"), std::string::npos) << r.client_out;
    // 1280 less 28 bytes of IPv4 and UDP headers is 1252.
    EXPECT_NE(r.client_out.find("size 1252"), std::string::npos) << r.client_out;
}

}  // namespace
