// The link emulator's model, and the tool itself as a relay and between namespaces.

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "e2e/lanes_proc.hpp"
#include "platform/poll.hpp"
#include "platform/udp.hpp"
#include "tools/linkemu_core.hpp"

namespace {

using namespace std::chrono_literals;
using linkemu::Direction;
using linkemu::Settings;

// The model tests hand packets to a Direction with submit, at times they make up in nanoseconds,
// and draw them out with pop_due at later made-up times, so they need no real waiting and can
// check a release to the nanosecond. Losses are read from its counters. The tool tests run linkemu
// as a child instead: they wait for its ready line before sending, stop it, wait for its end, and
// only then read the totals it printed. All specs for a Direction pass through settings, which
// records a test failure if one is refused.
Settings settings(const std::string& spec) {
    Settings s;
    auto e = linkemu::apply_settings(s, spec);
    EXPECT_FALSE(e) << *e;
    return s;
}

// Every byte holds the tag, so a test can tell from byte 0 which packet came out.
std::vector<std::uint8_t> pkt(std::size_t n, std::uint8_t tag = 0) { return std::vector<std::uint8_t>(n, tag); }

TEST(LinkModel, SettingsParse) {
    Settings s = settings("delay=20ms,jitter=300us,loss=0.25,burst=0.01,burst_len=5,reorder=0.1,reorder_gap=2ms,"
                          "dup=0.02,rate=1.5g,queue=100000,mtu=1280,blackhole=3s,junk=10");
    EXPECT_EQ(s.delay_ns, 20'000'000u);
    EXPECT_EQ(s.jitter_ns, 300'000u);
    EXPECT_DOUBLE_EQ(s.loss, 0.25);
    EXPECT_DOUBLE_EQ(s.rate_bps, 1.5e9);
    EXPECT_EQ(s.queue_bytes, 100000u);
    EXPECT_EQ(s.mtu, 1280u);
    EXPECT_EQ(s.blackhole_after_ns, 3'000'000'000u);
    Settings t;
    // One example for each kind of mistake: a probability above 1, a time without a unit, an
    // unknown rate unit, an unknown key, and a key without a value.
    for (const char* bad : {"loss=1.5", "delay=5", "rate=9x", "nonsense=1", "loss"})
        EXPECT_TRUE(linkemu::apply_settings(t, bad)) << bad;
}

TEST(LinkModel, DelayAndJitterBoundTheRelease) {
    Direction d(settings("delay=10ms,jitter=2ms"), 1);
    for (int i = 0; i < 200; ++i) d.submit(1000, 0, pkt(100));
    // Jitter only lengthens the delay: nothing may leave 1 ns before the full 10 ms, and
    // everything has left by 10 + 2 ms.
    EXPECT_FALSE(d.pop_due(1000 + 10'000'000 - 1));
    std::size_t out = 0;
    while (d.pop_due(1000 + 12'000'000)) ++out;
    EXPECT_EQ(out, 200u);
}

// A reader held up between reads: each packet's delay counts from its own read, so none leaves
// before the configured delay after it came in.
TEST(LinkModel, BatchReadDatesEachPacketAtItsOwnRead) {
    // At 1 Gbit/s a 1500-byte packet takes 12 µs to send, which the 100 µs of slack below allows
    // for.
    Direction d(settings("delay=50ms,rate=1g"), 1);
    std::uint64_t clock = 0;
    std::vector<std::uint64_t> read_at;
    auto read = [&]() -> std::optional<std::vector<std::uint8_t>> {
        if (read_at.size() == 3) return std::nullopt;
        clock += 10'000'000;  // held up 10 ms before each read
        read_at.push_back(clock);
        // The time is stored before the packet is made, so tags start at 1 and tag i belongs to
        // read_at[i - 1].
        return pkt(1500, static_cast<std::uint8_t>(read_at.size()));
    };
    auto got = linkemu::read_batch(512, read, [&] { return clock; });
    ASSERT_EQ(got.size(), 3u);
    for (auto& a : got) d.submit(a.at, 0, std::move(a.data));
    for (std::uint8_t i = 1; i <= 3; ++i) {
        // Reads at 10, 20 and 30 ms give releases at 60, 70 and 80 ms. Were the whole batch dated
        // at its first read, packet 3 could leave at 60 ms, 20 ms early.
        const std::uint64_t due = read_at[i - 1] + 50'000'000;
        EXPECT_FALSE(d.pop_due(due - 1)) << "packet " << int(i) << " left early";
        auto p = d.pop_due(due + 100'000);
        ASSERT_TRUE(p);
        EXPECT_EQ((*p)[0], i);
    }
}

TEST(LinkModel, RandomLossIsNearItsRate) {
    Direction d(settings("loss=0.3"), 7);
    for (int i = 0; i < 20000; ++i) d.submit(0, 0, pkt(10));
    double lost = static_cast<double>(d.counters().lost_random) / 20000.0;
    // The standard deviation here is about 0.003, so the margin of 0.02 is some six times that.
    EXPECT_NEAR(lost, 0.3, 0.02);
    EXPECT_EQ(d.counters().in, 20000u);
    // Nothing has been popped or duplicated, so each packet is either still queued or counted as
    // dropped.
    EXPECT_EQ(d.queued() + d.counters().dropped(), 20000u);
}

TEST(LinkModel, BurstLossLosesRuns) {
    Direction d(settings("burst=0.01,burst_len=10"), 3);
    std::vector<bool> kept;
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t before = d.counters().lost_burst;
        d.submit(0, 0, pkt(10));
        // A packet was kept if submitting it left the burst counter unchanged.
        kept.push_back(d.counters().lost_burst == before);
    }
    std::size_t runs = 0, lost = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        lost += !kept[i];
        // A run starts at a lost packet that is first or follows a kept one. Kept, lost, lost,
        // kept, lost gives 3 lost in 2 runs, a mean of 1.5.
        runs += !kept[i] && (i == 0 || kept[i - 1]);
    }
    // Enough runs for a steady mean, and no division by zero.
    ASSERT_GT(runs, 50u);
    EXPECT_GT(static_cast<double>(lost) / static_cast<double>(runs), 5.0);  // mean run length near 10
}

TEST(LinkModel, BottleneckPacesAndDropsTail) {
    // 8 Mbit/s = 1 byte per µs; 1000-byte packets leave 1 ms apart; the queue holds 10 of them.
    Direction d(settings("rate=8m,queue=10000"), 1);
    // All arrive at time 0, so the first ten fill the 10,000 bytes and the other ten are dropped.
    for (int i = 0; i < 20; ++i) d.submit(0, 0, pkt(1000));
    EXPECT_EQ(d.counters().lost_queue, 10u);
    std::vector<std::uint64_t> times;
    // Steps of 0.1 ms land exactly on the releases, which fall on whole milliseconds. The first is
    // at 1 ms, not 0, as a packet leaves once it has been fully sent.
    for (std::uint64_t t = 0; t <= 20'000'000; t += 100'000)
        while (d.pop_due(t)) times.push_back(t);
    ASSERT_EQ(times.size(), 10u);
    EXPECT_EQ(times.front(), 1'000'000u);
    EXPECT_EQ(times.back(), 10'000'000u);
}

TEST(LinkModel, MtuBlackholeDuplicateAndReorder) {
    Direction m(settings("mtu=1280"), 1);
    m.submit(0, 0, pkt(1281));
    // A packet of exactly the MTU still passes.
    m.submit(0, 0, pkt(1280));
    EXPECT_EQ(m.counters().lost_mtu, 1u);
    EXPECT_EQ(m.queued(), 1u);

    Direction b(settings("blackhole=1s"), 1);
    b.submit(999'999'999, 0, pkt(10));
    // The blackhole starts at exactly 1 s on the caller's clock; the packet 1 ns earlier gets
    // through.
    b.submit(1'000'000'000, 0, pkt(10));
    EXPECT_EQ(b.counters().lost_blackhole, 1u);

    Direction u(settings("dup=1"), 1);
    u.submit(0, 0, pkt(10));
    EXPECT_EQ(u.queued(), 2u);

    Direction r(settings("reorder=0.5,reorder_gap=5ms,delay=1ms"), 9);
    // All 100 packets come in within 1 ms, less than the 5 ms gap, so a reordered one changes
    // places with its neighbours.
    for (std::uint8_t i = 0; i < 100; ++i) r.submit(i * 10'000, 0, pkt(1, i));
    std::vector<std::uint8_t> order;
    while (auto p = r.pop_due(100'000'000)) order.push_back((*p)[0]);
    // Reordering moves packets but loses none.
    ASSERT_EQ(order.size(), 100u);
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
    EXPECT_GT(r.counters().reordered, 20u);
}

// The relay tool: datagrams cross both ways, junk goes out, counters add up.
TEST(LinkEmuTool, RelayForwardsAndInjectsJunk) {
    using namespace ostrand;
    Fd server = udp_socket_open(SockAddr::loopback(AF_INET, 0)).value();
    auto server_addr = socket_local_addr(server.get()).value();
    e2e::Proc relay({e2e::tool("linkemu"), "udp", "--listen", "127.0.0.1:0", "--to", server_addr.to_string(), "--fwd",
                     "junk=200", "--rev", "delay=1ms"});
    auto ready = relay.line("ready ", 10s);
    ASSERT_TRUE(ready);
    auto relay_addr = *SockAddr::parse(ready->substr(6));
    Fd client = udp_socket_open(SockAddr::loopback(AF_INET, 0)).value();
    std::vector<std::uint8_t> hello(100, 1);
    ASSERT_EQ(udp_sendto(client.get(), relay_addr, hello), 0);
    // The server sees our datagram and junk of every kind, and its answer comes back.
    std::vector<std::uint8_t> buf(70000);
    std::size_t real = 0, junk_short = 0, junk_big = 0;
    std::optional<SockAddr> from;
    auto end = now_ns() + 5'000'000'000;
    while (now_ns() < end && (real == 0 || junk_short == 0 || junk_big == 0)) {
        // Short waits let the loop look at its 5 s limit again even if nothing arrives.
        if (!wait_fd_ready(server.get(), false, 100'000'000)) continue;
        RecvSlot s;
        s.buf = buf.data();
        s.cap = buf.size();
        if (udp_recv_batch(server.get(), std::span(&s, 1)) != 1) continue;
        // Junk of 32 to 9000 bytes falls in none of the three counts.
        if (s.len == 100 && buf[0] == 1) {
            real++;
            from = s.from;
        } else if (s.len < 32) {
            junk_short++;
        } else if (s.len > 9000) {
            junk_big++;
        }
    }
    EXPECT_EQ(real, 1u);
    EXPECT_GT(junk_short, 0u);
    EXPECT_GT(junk_big, 0u);
    ASSERT_TRUE(from);
    // The answer goes to the address the server saw, which is the relay's; the relay must pass it
    // back to the client.
    ASSERT_EQ(udp_sendto(server.get(), *from, std::vector<std::uint8_t>(50, 2)), 0);
    ASSERT_TRUE(wait_fd_ready(client.get(), false, 5'000'000'000));
    relay.stop();
    ASSERT_EQ(relay.wait(10s), 0);
    std::string out = relay.out();
    EXPECT_NE(out.find("\"rev\":{\"in\":1,\"forwarded\":1"), std::string::npos) << out;
    // One datagram in, despite the junk sent this way: injected junk is not counted as input.
    EXPECT_NE(out.find("\"fwd\":{\"in\":1,\"forwarded\":1"), std::string::npos) << out;
}

// Any protocol crosses the TUN pair; the tool removes its namespaces when it ends.
TEST(LinkEmuTool, TunModeJoinsTwoNamespaces) {
    if (!e2e::can_use_namespaces()) GTEST_SKIP() << "needs root and ip netns";
    std::string a = "oste" + std::to_string(::getpid()) + "a", b = "oste" + std::to_string(::getpid()) + "b";
    e2e::Proc emu({e2e::tool("linkemu"), "tun", "--ns", a + "," + b, "--both", "delay=3ms"});
    ASSERT_TRUE(emu.line("ready ", 20s)) << emu.err();
    // A TCP exchange crosses the emulated path. Both ends try again for a while: on a busy machine
    // the listener may not be bound yet when the client first connects.
    const std::string retry = "import socket,time\n"
                              "def again(f):\n"
                              " end=time.time()+20\n"
                              " while True:\n"
                              "  try: return f()\n"
                              "  except OSError:\n"
                              "   if time.time()>end: raise\n"
                              "   time.sleep(0.1)\n";
    const std::string serve = retry +
                              "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                              "again(lambda:s.bind(('10.77.0.2',5301)));s.listen(1);c,_=s.accept();c.sendall(c.recv(100)[::-1])\n";
    const std::string ask = retry +
                            "c=again(lambda:socket.create_connection(('10.77.0.2',5301),5));c.sendall(b'abc')\n"
                            "assert c.recv(100)==b'cba'\n";
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("oste" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "serve.py") << serve; std::ofstream(dir / "ask.py") << ask; }
    // The server runs in the background, so the shell's exit code is the client's, which is not 0
    // if its assert fails.
    const std::string run = "ip netns exec " + b + " python3 " + (dir / "serve.py").string() + " & ip netns exec " + a +
                            " python3 " + (dir / "ask.py").string();
    const int rc = std::system(run.c_str());
    // Removed before the check, so a failed exchange leaves no files behind.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(rc, 0);
    emu.stop();
    ASSERT_EQ(emu.wait(10s), 0);
    std::smatch m;
    std::string out = emu.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("\"fwd\":\\{\"in\":([0-9]+)")));
    // The client's SYN, ACK and data already make three packets.
    EXPECT_GT(std::stoul(m[1]), 2u);
    // grep fails when it finds no match, so a result other than 0 means the namespace is gone.
    // This must come after the tool has ended.
    EXPECT_NE(std::system(("ip netns list | grep -q " + a).c_str()), 0);
}

}  // namespace
