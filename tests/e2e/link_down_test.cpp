// A link that goes down for a few seconds in the middle of a copy: between two network namespaces
// joined by the link emulator, both ends' interfaces are taken down and brought back up while a
// listener receives. Every send meanwhile finds no route; the copy rides it out in one session.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "e2e/lanes_proc.hpp"
#include "support/test_bytes.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Proc;
using e2e::tool;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The bytes the emulator has carried from A to B so far, from its stats file.
std::uint64_t carried_forward(const fs::path& stats) {
    std::smatch m;
    const std::string text = slurp(stats);
    static const std::regex re("\"fwd\":\\{[^}]*\"bytes_forwarded\":([0-9]+)");
    return std::regex_search(text, m, re) ? std::stoull(m[1]) : 0;
}

class LinkDown : public lab::LabDir {};

TEST_F(LinkDown, ACopyToAListenerRidesOutALinkThatIsDownForSecondsInOneSession) {
    if (!e2e::can_use_namespaces()) GTEST_SKIP() << "needs root and ip netns";
    const std::string a = "ostd" + std::to_string(::getpid()) + "a", b = "ostd" + std::to_string(::getpid()) + "b";
    const fs::path stats = root / "emu.json";
    // 16 Mbit/s: the copy of 12 MB takes several seconds, so the outage falls inside it.
    Proc emu({tool("linkemu"), "tun", "--ns", a + "," + b, "--both", "rate=16m,delay=2ms", "--stats", stats.string()});
    ASSERT_TRUE(emu.line("ready ", 20s)) << emu.err();

    Proc listener({"ip", "netns", "exec", b, OSTRAND_BIN, "listen", "--key-file", key.string(), "--bind",
                   "10.77.0.2:0", "--dir", (root / "in").string(), "--once"});
    std::smatch m;
    const std::regex banner("listening on 10\\.77\\.0\\.2:([0-9]+)");
    std::string said;
    ASSERT_TRUE(lab::wait_for(
        [&] {
            said = listener.err();
            return std::regex_search(said, m, banner);
        },
        20s))
        << said;
    const std::string port = m[1];

    const std::string data = ostrand::testing::random_bytes(12'000'000, 72);
    std::ofstream(root / "out/big.bin", std::ios::binary) << data;
    Proc client({"ip", "netns", "exec", a, OSTRAND_BIN, "cp", "--key-file", key.string(), "--retry-max", "3",
                 (root / "out/big.bin").string(), "ostrand://10.77.0.2:" + port + "/"},
                state_env());

    // Once a good part has crossed, both ends lose their link for a few seconds.
    ASSERT_TRUE(lab::wait_for([&] { return carried_forward(stats) > 3'000'000 || client.wait(0ms); }, 120s));
    ASSERT_FALSE(client.wait(0ms)) << "the copy ended before the link went down\n" << client.err();
    for (const auto& ns : {a, b}) ASSERT_EQ(std::system(("ip -n " + ns + " link set lemu0 down").c_str()), 0);
    std::this_thread::sleep_for(4s);
    for (const auto& ns : {a, b}) ASSERT_EQ(std::system(("ip -n " + ns + " link set lemu0 up").c_str()), 0);

    const auto rc = client.wait(180s);
    ASSERT_TRUE(rc) << client.err();
    EXPECT_EQ(*rc, 0) << client.err();
    EXPECT_EQ(client.err().find("try 1 stopped"), std::string::npos) << client.err();
    EXPECT_TRUE(slurp(root / "in/big.bin") == data) << "the copy differs from its source";
    EXPECT_TRUE(listener.wait(60s)) << listener.err();
    emu.stop();
    EXPECT_TRUE(emu.wait(10s));
}

// Both ends held together (stopped, as a machine that sleeps holds them) for longer than the 30 s
// either waits for a silent peer: neither counts its own held time as the other's silence, so the
// copy goes on in the same try when they are let go.
TEST_F(LinkDown, ACopyWhoseTwoEndsWereHeldTogetherPastTheSilenceLimitGoesOnWhenLetGo) {
    lab::Listener listener(key, {"--dir", (root / "in").string(), "--once"});
    ASSERT_NE(listener.port(), 0) << listener.err();
    const std::string data = ostrand::testing::random_bytes(12'000'000, 73);
    std::ofstream(root / "out/big.bin", std::ios::binary) << data;
    // 8 Mbit/s: the copy lasts about 12 s, so the hold falls inside it.
    Proc client({OSTRAND_BIN, "cp", "--key-file", key.string(), "--max-rate", "8m", "--no-retry",
                 (root / "out/big.bin").string(), listener.url()},
                state_env());
    const fs::path part = root / "in" / ".big.bin.ostrand-part";
    ASSERT_TRUE(lab::wait_for([&] { return fs::exists(part) || client.wait(0ms); }, 120s));
    ASSERT_FALSE(client.wait(0ms)) << "the copy ended before it was held\n" << client.err();
    client.signal(SIGSTOP);
    listener.signal(SIGSTOP);
    std::this_thread::sleep_for(36s);
    listener.signal(SIGCONT);
    client.signal(SIGCONT);

    const auto rc = client.wait(180s);
    ASSERT_TRUE(rc) << client.err();
    EXPECT_EQ(*rc, 0) << client.err() << "\nlistener: " << listener.err();
    EXPECT_TRUE(slurp(root / "in/big.bin") == data) << "the copy differs from its source";
    EXPECT_TRUE(listener.wait(60s)) << listener.err();
}

}  // namespace
