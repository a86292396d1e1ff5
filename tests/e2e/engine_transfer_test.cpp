// Memory-to-memory transfers between two processes: `bench` against a `listen --sink`, directly
// on loopback and through the link emulator's relay with loss, reordering and duplication. Both
// sides must account for the same transfer; speeds are never asserted.

#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/lab_proc.hpp"
#include "support/test_bytes.hpp"

namespace {

using namespace lab;
using namespace std::chrono_literals;
using nlohmann::json;
using ostrand::testing::slurp;

using ostrand::testing::kMiB;

// The listener's line for one finished session.
struct SinkLine {
    std::string size;
    std::uint64_t lanes = 0, packets = 0, duplicate = 0;
};

std::optional<SinkLine> sink_line(const std::string& err) {
    std::smatch m;
    std::regex re(R"(\nfrom [0-9a-f.:\[\]]+: ([0-9.]+ [KMGT]?i?B) in [0-9.]+ s = [^(]+\(([0-9]+) lanes, ([0-9]+) packets, ([0-9]+) duplicate\))");
    if (!std::regex_search(err, m, re)) return std::nullopt;
    return SinkLine{m[1], std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4])};
}

class EngineTransfer : public LabDir {
protected:
    // Runs one bench of `mib` kMiB against a fresh sink listener, optionally through a relay
    // with `relay_spec` on both directions, and checks that both sides tell the same story.
    void transfer(std::uint64_t mib, std::size_t lanes, const std::string& relay_spec) {
        SCOPED_TRACE(std::to_string(lanes) + " lanes " + (relay_spec.empty() ? "direct" : relay_spec));
        Listener l(key, {"--sink"});
        ASSERT_NE(l.port(), 0) << l.err();
        std::string target = "127.0.0.1:" + std::to_string(l.port());
        std::optional<e2e::Proc> relay;
        if (!relay_spec.empty()) {
            relay.emplace(std::vector<std::string>{e2e::tool("linkemu"), "udp", "--listen", "127.0.0.1:0", "--to",
                                                   target, "--both", relay_spec, "--seed", "11"});
            auto ready = relay->line("ready ", 10s);
            ASSERT_TRUE(ready) << relay->err();
            target = ready->substr(6);
        }
        fs::path report = root / "report.json";
        Ran r = run({"bench", "--key-file", key.string(), "ostrand://" + target, "--size", std::to_string(mib) + "M",
                     "--lanes", std::to_string(lanes), "--json", report.string()},
                    state_env(), 180s);
        ASSERT_EQ(r.rc, 0) << r.err << "\nlistener: " << l.err();
        ASSERT_TRUE(l.wait_lines("from 127.0.0.1:", 1)) << l.err();
        std::optional<json> counters;
        if (relay) {
            relay->stop();
            ASSERT_EQ(relay->wait(10s), 0);
            std::string out = relay->out();
            counters = json::parse(out.substr(out.find('{', out.find('\n'))));
        }
        check_session(json::parse(slurp(report)), l.err(), mib, lanes, counters);
    }

    // Both sides tell the same story of one session; `emulator` holds the link emulator's
    // counters when the session crossed an impaired path.
    static void check_session(const json& j, const std::string& listener_err, std::uint64_t mib, std::size_t lanes,
                              const std::optional<json>& emulator) {
        const std::uint64_t size = mib * kMiB;
        // The client's report: every byte acknowledged, each block sent new exactly once.
        EXPECT_EQ(j["mode"], "bench");
        EXPECT_TRUE(j["error"].is_null()) << j["error"];
        EXPECT_EQ(j["bytes"].get<std::uint64_t>(), size) << j.dump();
        EXPECT_EQ(j["resumed_bytes"].get<std::uint64_t>(), 0u);
        EXPECT_EQ(j["lanes"].get<std::uint64_t>(), lanes);
        const json& s = j["sender"];
        EXPECT_EQ(s["bytes"].get<std::uint64_t>(), size);
        EXPECT_EQ(s["lanes"].get<std::uint64_t>(), lanes);
        EXPECT_TRUE(s["close_confirmed"].get<bool>());
        const std::uint64_t block = j["block_size"].get<std::uint64_t>();
        ASSERT_GT(block, 0u);
        const std::uint64_t blocks = (size + block - 1) / block;
        const std::uint64_t sent = j["packets_sent"].get<std::uint64_t>();
        const std::uint64_t retx = j["packets_retransmitted"].get<std::uint64_t>();
        const std::uint64_t tail_copies = j["packets_tail_copies"].get<std::uint64_t>();
        EXPECT_EQ(sent - retx - tail_copies, blocks);
        EXPECT_EQ(s["packets_sent"].get<std::uint64_t>(), sent);
        EXPECT_GE(s["packets_lost"].get<std::uint64_t>(), s["packets_spurious"].get<std::uint64_t>());
        EXPECT_GE(s["bytes_on_wire"].get<std::uint64_t>(), size);

        // The listener's account of the same session.
        auto line = sink_line(listener_err);
        ASSERT_TRUE(line) << listener_err;
        EXPECT_EQ(line->size, std::to_string(mib) + ".0 MiB") << listener_err;
        EXPECT_EQ(line->lanes, lanes);
        EXPECT_GE(line->packets, blocks);  // data packets taken once each, plus control packets
        if (emulator) {
            // The emulator did impair the path it carried, and the engine made up for it.
            const json& c = *emulator;
            EXPECT_GT(c["fwd"]["lost_random"].get<std::uint64_t>(), 0u) << c;
            EXPECT_GT(c["fwd"]["reordered"].get<std::uint64_t>(), 0u) << c;
            EXPECT_GT(c["fwd"]["duplicated"].get<std::uint64_t>(), 0u) << c;
            EXPECT_GT(retx, 0u);
            EXPECT_GT(line->duplicate, 0u) << "the emulator's copies reach the receiver and are counted, not taken";
        }
    }
};

TEST_F(EngineTransfer, DirectOnLoopbackWithOneFourAndEightLanes) {
    for (std::size_t lanes : {1u, 4u, 8u}) transfer(16, lanes, "");
}

TEST_F(EngineTransfer, ThroughALossyReorderingDuplicatingRelay) {
    for (std::size_t lanes : {1u, 4u, 8u})
        transfer(8, lanes, "delay=2ms,jitter=500us,loss=0.02,reorder=0.05,reorder_gap=3ms,dup=0.02");
}

// The same through the emulator between two network namespaces: real IP, one lane port shared
// by the lanes, loss, reordering and duplication both ways.
TEST_F(EngineTransfer, BetweenNamespacesThroughAnImpairedLink) {
    if (!e2e::can_use_namespaces()) GTEST_SKIP() << "needs root and ip netns";
    std::string a = "oset" + std::to_string(::getpid()) + "a", b = "oset" + std::to_string(::getpid()) + "b";
    e2e::Proc emu({e2e::tool("linkemu"), "tun", "--ns", a + "," + b, "--seed", "5", "--both",
                   "delay=3ms,loss=0.02,reorder=0.05,reorder_gap=2ms,dup=0.02"});
    ASSERT_TRUE(emu.line("ready ", 20s)) << emu.err();
    e2e::Proc listener({"ip", "netns", "exec", b, OSTRAND_BIN, "listen", "--key-file", key.string(), "--bind",
                        "10.77.0.2:0", "--sink"});
    std::smatch m;
    std::string port;
    for (auto end = std::chrono::steady_clock::now() + 20s; port.empty() && std::chrono::steady_clock::now() < end;) {
        std::string e = listener.err();
        if (std::regex_search(e, m, std::regex("listening on 10\\.77\\.0\\.2:([0-9]+)")))
            port = m[1];
        else
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(port.empty()) << listener.err();
    fs::path report = root / "report.json";
    Ran r = run_argv({"ip", "netns", "exec", a, OSTRAND_BIN, "bench", "--key-file", key.string(),
                      "ostrand://10.77.0.2:" + port, "--size", "8M", "--lanes", "4", "--json", report.string()},
                     state_env(), 180s);
    ASSERT_EQ(r.rc, 0) << r.err << "\nlistener: " << listener.err();
    for (auto end = std::chrono::steady_clock::now() + 20s;
         listener.err().find("\nfrom ") == std::string::npos && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    listener.stop();
    (void)listener.wait(10s);
    emu.stop();
    ASSERT_EQ(emu.wait(10s), 0);
    std::string out = emu.out();
    check_session(json::parse(slurp(report)), listener.err(), 8, 4,
                  json::parse(out.substr(out.find('{', out.find('\n')))));
}

// The rate-control log: one JSON object per line with the keys in their order, at most one line
// per 100 ms of transfer time, and about one per 100 ms while the transfer runs.
TEST_F(EngineTransfer, RateLogLinesAreWellFormed) {
    Listener l(key, {"--sink"});
    ASSERT_NE(l.port(), 0) << l.err();
    fs::path log = root / "rate.log";
    Ran r = run({"bench", "--key-file", key.string(), l.url(), "--time", "2", "--lanes", "2", "--log", log.string()},
                state_env(), 60s);
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::vector<std::string> keys = {
        "t", "phase", "rate_mbps", "lane0_rate_mbps", "btl_bw_mbps", "q_ms", "q_target_ms", "jitter_ms", "srtt_ms",
        "min_rtt_ms", "inflight", "acked_bytes", "sent", "retx", "lost", "loss_round", "loss_base", "cc", "base_mbps",
        "gain", "slope", "slope_z", "probes", "cuts_slope", "cuts_delay", "cuts_loss", "cuts_skipped", "holds",
        "stalls", "ack_gaps", "compete_entries", "rounds", "send_limited_rounds", "share", "last_beta", "ceiling_mbps",
        "hold", "startup_end"};
    const std::string text = slurp(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream in(text);
    std::string line;
    std::size_t n = 0;
    double last_t = -1;
    std::uint64_t last_acked = 0;
    while (std::getline(in, line)) {
        SCOPED_TRACE(line);
        ++n;
        EXPECT_EQ(line.find(' '), std::string::npos);
        EXPECT_FALSE(std::regex_search(line, std::regex("[0-9][eE][-+]?[0-9]"))) << "numbers without exponent";
        json j = json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded());
        ASSERT_TRUE(j.is_object());
        // Keys in their order: nlohmann sorts, so find each in the text after the last.
        std::size_t pos = 0;
        for (const auto& k : keys) {
            ASSERT_TRUE(j.contains(k)) << k;
            std::size_t at = line.find("\"" + k + "\":", pos);
            ASSERT_NE(at, std::string::npos) << k << " out of order";
            pos = at + k.size() + 3;
        }
        EXPECT_EQ(j.size(), keys.size());
        EXPECT_EQ(j["cc"], "falcon");
        const std::string phase = j["phase"];
        EXPECT_TRUE(phase == "Startup" || phase == "Drain" || phase == "Cruise" || phase == "Compete" ||
                    phase == "Fixed")
            << phase;
        EXPECT_TRUE(j["hold"].is_boolean());
        for (const char* k : {"inflight", "acked_bytes", "sent", "retx", "lost", "probes", "holds", "stalls"})
            EXPECT_TRUE(j[k].is_number_unsigned()) << k;
        double t = j["t"];
        EXPECT_GE(t, 0);
        if (last_t >= 0) {
            EXPECT_GE(t - last_t, 0.0995) << "two lines within 100 ms";
        }
        last_t = t;
        std::uint64_t acked = j["acked_bytes"];
        EXPECT_GE(acked, last_acked);
        last_acked = acked;
        EXPECT_LE(j["retx"].get<std::uint64_t>(), j["sent"].get<std::uint64_t>());
    }
    // A 2 s run gives about 20 lines; ask loosely for half of them.
    EXPECT_GE(n, 10u) << text;
    EXPECT_GT(last_acked, 0u);
}

}  // namespace
