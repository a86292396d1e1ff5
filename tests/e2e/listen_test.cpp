// Whole-session retry and resume against a listener: a listener that goes away and comes back,
// and a client killed midway whose next copy sends only the rest.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "e2e/lab_proc.hpp"
#include "engine/session/key_file.hpp"
#include "engine/transport/hello.hpp"
#include "reserved_port.hpp"
#include "support/test_bytes.hpp"

namespace {

using namespace lab;
using namespace std::chrono_literals;
using ostrand::testing::slurp;

bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class ListenRetry : public LabDir {};

TEST_F(ListenRetry, CopyWaitsForAListenerThatComesBack) {
    // The listener comes back on the same number: one that nothing else takes while it is away.
    ostrand::testing::ReservedPort reserved;
    ASSERT_NE(reserved.port(), 0);
    Listener l(key, {"--dir", (root / "in").string()}, {}, reserved.port());
    ASSERT_NE(l.port(), 0) << l.err();
    l.stop();
    write_random(root / "r.bin", 200'000, 11);
    e2e::Proc cp({OSTRAND_BIN, "cp", "--key-file", key.string(), (root / "r.bin").string(), l.url("r.bin"), "--json",
                  (root / "r.json").string()},
                 state_env());
    ASSERT_TRUE(wait_for([&] { return cp.err().find("ostrand: try 1 stopped (") != std::string::npos; }, 30s))
        << cp.err();
    l.restart_on_same_port(key, {"--dir", (root / "in").string()});
    auto rc = cp.wait(60s);
    ASSERT_EQ(rc, std::optional<int>(0)) << cp.err();
    EXPECT_NE(cp.err().find("; starting again in 1 s, keeping what is already there"), std::string::npos) << cp.err();
    EXPECT_EQ(slurp(root / "in" / "r.bin"), slurp(root / "r.bin"));
    std::string json = slurp(root / "r.json");
    EXPECT_NE(json.find("\"attempts\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"n\": 2"), std::string::npos) << json;
}

TEST_F(ListenRetry, KilledClientResumesWithTheRest) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const std::uint64_t size = 40'000'000;
    write_random(root / "big.bin", size, 12);
    const auto record = root / "in" / ".big.bin.ostrand-part.resume";
    {
        Child first({OSTRAND_BIN, "cp", "--key-file", key.string(), "--max-rate", "40m",
                         (root / "big.bin").string(), l.url("big.bin")},
                        state_env());
        ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(record); }, 30s));
        // No goodbye reaches the listener, which gives the session up on its own.
        first.kill(SIGKILL);
    }
    ASSERT_FALSE(std::filesystem::exists(root / "in" / "big.bin"));
    Ran again = run({"cp", "--key-file", key.string(), (root / "big.bin").string(), l.url("big.bin"), "--json",
                     (root / "again.json").string()},
                    state_env(), 180s);
    ASSERT_EQ(again.rc, 0) << again.err;
    EXPECT_NE(again.err.find(" resumed from an earlier copy)"), std::string::npos) << again.err;
    EXPECT_EQ(slurp(root / "in" / "big.bin"), slurp(root / "big.bin"));
    std::smatch m;
    std::string json = slurp(root / "again.json");
    ASSERT_TRUE(std::regex_search(json, m, std::regex("\"resumed_bytes\": ([0-9]+)"))) << json;
    EXPECT_GT(std::stoull(m[1]), 0u);
    EXPECT_LT(std::stoull(m[1]), size);
}

// A client that opens lane 0 for two lanes and never brings up the second one.
TEST_F(ListenRetry, MissingFurtherLaneEndsOnlyThatSession) {
    Listener l(key, {"--sink", "--once"});
    ASSERT_NE(l.port(), 0) << l.err();
    ostrand::Key32 k = ostrand::read_key_file(key).value();
    auto sock = ostrand::open_udp_socket(ostrand::SockAddr::any(AF_INET, 0)).value();
    auto peer = ostrand::SockAddr::loopback(AF_INET, static_cast<std::uint16_t>(l.port()));
    auto h = ostrand::udp_hello(std::move(sock), peer, k, 0, 5'000'000'000, 2, true, 4242, {});
    ASSERT_TRUE(h) << h.error().chain_text();
    ASSERT_EQ(h->outcome.lanes, 2u);
    EXPECT_EQ(l.wait(40s), std::optional<int>(1)) << l.err();
    EXPECT_NE(l.err().find(": failed: lane 1 did not connect: no HELLO from the client in 15 s"), std::string::npos)
        << l.err();
}

}  // namespace
