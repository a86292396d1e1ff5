// A listener's UDP port against what others on the host and on the path can do: programs of the same
// user that try to bind beside it, a far link that carries less than the near one, and forged ICMP
// reports (path MTU, "administratively prohibited") about its datagrams and its clients'.

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "engine/transport/icmp_forge.hpp"
#include "platform/fd.hpp"
#include "platform/udp.hpp"
#include "support/test_bytes.hpp"

namespace {

using namespace lab;
using namespace std::chrono_literals;
using ostrand::Fd;
using ostrand::SockAddr;
using ostrand::testing::slurp;

// A program of the same user that wants a share of the datagrams of a listener on 127.0.0.1: threads
// that, over and over, open a socket with SO_REUSEPORT (as programs that share their ports set it)
// and bind it to the listener's number on every address that takes in the listener's (its own, and
// the wildcard of either family, IPv6 dual-stack), keep whatever socket gets in and read what
// reaches it.
class SpinningBinder {
public:
    explicit SpinningBinder(std::uint16_t port) {
        for (SockAddr a : {SockAddr::loopback(AF_INET, port), SockAddr::any(AF_INET, port), SockAddr::any(AF_INET6, port)})
            threads_.emplace_back([this, a] { spin(a); });
    }
    ~SpinningBinder() { stop(); }
    void stop() {
        done_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    std::uint64_t tries() const { return tries_; }
    std::uint64_t binds() const { return binds_; }
    std::uint64_t datagrams() const { return datagrams_; }

private:
    void spin(const SockAddr& at) {
        std::vector<Fd> kept;
        char buf[65536];
        while (!done_) {
            Fd s(::socket(at.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            int on = 1, off = 0;
            ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            if (at.family() == AF_INET6) ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            ++tries_;
            if (::bind(s.get(), at.raw(), at.raw_len()) == 0) {
                ++binds_;
                kept.push_back(std::move(s));
            }
            for (const Fd& k : kept)
                while (::recv(k.get(), buf, sizeof buf, MSG_DONTWAIT) >= 0) ++datagrams_;
        }
    }

    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> tries_{0}, binds_{0}, datagrams_{0};
    std::vector<std::thread> threads_;
};

class ListenerUdp : public LabDir {
protected:
    bool same_file(const fs::path& a, const fs::path& b) const { return fs::exists(b) && slurp(a) == slurp(b); }
};

// While copies run to and from the listener, with four lanes each, another program of the same user
// tries to bind beside its port all the time. It never gets in, and so never gets a datagram.
TEST_F(ListenerUdp, NoProgramOfTheSameUserBindsBesideTheListenerWhileItCopies) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    write_random(root / "up.bin", 8 << 20, 3);
    SpinningBinder binder(static_cast<std::uint16_t>(l.port()));
    for (int i = 0; i < 3; ++i) {
        Ran up = run({"cp", "--key-file", key.string(), "--transport", "udp", "--no-retry", "--lanes", "4", "-q",
                      (root / "up.bin").string(), l.url()},
                     state_env());
        ASSERT_EQ(up.rc, 0) << up.err << "\nlistener: " << l.err();
        Ran down = run({"cp", "--key-file", key.string(), "--transport", "udp", "--no-retry", "--lanes", "4", "-q",
                        l.url("up.bin"), (root / "out").string() + "/"},
                       state_env());
        ASSERT_EQ(down.rc, 0) << down.err << "\nlistener: " << l.err();
    }
    binder.stop();
    EXPECT_TRUE(same_file(root / "up.bin", root / "in" / "up.bin"));
    EXPECT_TRUE(same_file(root / "up.bin", root / "out" / "up.bin"));
    EXPECT_GT(binder.tries(), 1000u);
    EXPECT_EQ(binder.binds(), 0u);
    EXPECT_EQ(binder.datagrams(), 0u);
}

// The UDP ports a process has open (its network namespace's view, IPv4 and IPv6).
std::set<std::uint16_t> udp_ports_of(pid_t pid) {
    std::set<std::uint16_t> out;
    for (const char* table : {"udp", "udp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string slot, local;
            words >> slot >> local;
            auto colon = local.rfind(':');
            if (colon != std::string::npos) out.insert(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
        }
    }
    return out;
}

std::string route_to(const std::string& ns, const std::string& host) {
    return run_argv({"ip", "-n", ns, "route", "get", host}).out;
}

// The listener's link carries 1400 bytes, the client's 1500, so the listener cannot answer a
// full-size hello at its size. Before any copy, forged "fragmentation needed" reports set the
// path MTU that each host's system keeps toward the other to 552 bytes. During the copies, forged
// "administratively prohibited" reports about every lane's datagrams reach both hosts, 5,000 a
// second per lane each. The listener serves on, and a copy to it and one from it finish intact.
TEST_F(ListenerUdp, ASmallerFarLinkAndForgedIcmpReportsLeaveTheListenerServing) {
    if (!e2e::can_use_namespaces()) GTEST_SKIP() << "needs root and ip netns";
    const std::string a = "osup" + std::to_string(::getpid()) + "a", b = "osup" + std::to_string(::getpid()) + "b";
    e2e::Proc emu({e2e::tool("linkemu"), "tun", "--ns", a + "," + b, "--both", "delay=1ms"});
    ASSERT_TRUE(emu.line("ready ", 20s)) << emu.err();
    ASSERT_EQ(run_argv({"ip", "-n", b, "link", "set", "lemu0", "mtu", "1400"}).rc, 0);
    e2e::Proc listener({"ip", "netns", "exec", b, OSTRAND_BIN, "listen", "--key-file", key.string(), "--bind",
                        "10.77.0.2:0", "--dir", (root / "in").string()});
    std::smatch m;
    std::uint16_t port = 0;
    for (auto end = std::chrono::steady_clock::now() + 20s; port == 0 && std::chrono::steady_clock::now() < end;) {
        std::string e = listener.err();
        if (std::regex_search(e, m, std::regex("listening on 10\\.77\\.0\\.2:([0-9]+)")))
            port = static_cast<std::uint16_t>(std::stoi(m[1]));
        else
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(port, 0) << listener.err();
    const SockAddr far = *SockAddr::parse("10.77.0.2:" + std::to_string(port));

    // What forges the reports, in each namespace, and a socket of the client's host for the
    // report about its datagrams to name.
    std::optional<ostrand::testing_support::IcmpForger> near_forger, far_forger;
    std::optional<Fd> anchor;
    ASSERT_TRUE(ostrand::testing_support::in_named_netns(a, [&] {
        near_forger.emplace();
        anchor = ostrand::udp_socket_open(*SockAddr::parse("10.77.0.1:0")).value();
    }));
    ASSERT_TRUE(ostrand::testing_support::in_named_netns(b, [&] { far_forger.emplace(); }));
    ASSERT_TRUE(near_forger->valid() && far_forger->valid());
    const SockAddr anchor_addr = ostrand::socket_local_addr(anchor->get()).value();
    ASSERT_TRUE(far_forger->report(far, *SockAddr::parse("10.77.0.1:9"), 3, 4, 552));
    ASSERT_TRUE(near_forger->report(anchor_addr, far, 3, 4, 552));
    for (auto end = std::chrono::steady_clock::now() + 5s;
         (route_to(a, "10.77.0.2").find("mtu 552") == std::string::npos ||
          route_to(b, "10.77.0.1").find("mtu 552") == std::string::npos) &&
         std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(route_to(a, "10.77.0.2").find("mtu 552"), std::string::npos) << route_to(a, "10.77.0.2");
    ASSERT_NE(route_to(b, "10.77.0.1").find("mtu 552"), std::string::npos) << route_to(b, "10.77.0.1");

    // The flood, about whichever UDP ports the running copy has open.
    std::atomic<pid_t> copying{0};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> forged{0};
    std::thread flood([&] {
        constexpr auto kRound = std::chrono::microseconds(200);
        std::set<std::uint16_t> ports;
        auto next = std::chrono::steady_clock::now(), rescan = next;
        while (!done) {
            if (std::chrono::steady_clock::now() >= rescan) {
                pid_t pid = copying;
                ports = pid != 0 ? udp_ports_of(pid) : std::set<std::uint16_t>{};
                ports.erase(anchor_addr.port());
                rescan = std::chrono::steady_clock::now() + 20ms;
            }
            for (std::uint16_t p : ports) {
                SockAddr lane = *SockAddr::parse("10.77.0.1:" + std::to_string(p));
                forged += far_forger->report(far, lane, 3, 13);
                forged += near_forger->report(lane, far, 3, 13);
            }
            next = std::max(next + kRound, std::chrono::steady_clock::now() - 10 * kRound);
            std::this_thread::sleep_until(next);
        }
    });
    auto copy = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"ip", "netns", "exec", a, OSTRAND_BIN, "cp", "--key-file", key.string(),
                                      "--transport", "udp", "--no-retry", "--lanes", "4", "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        e2e::Proc p(argv, state_env());
        copying = p.pid();
        auto rc = p.wait(120s);
        copying = 0;
        return Ran{rc.value_or(-1), p.out(), p.err()};
    };
    write_random(root / "up.bin", 24 << 20, 5);
    const std::string url = "ostrand://10.77.0.2:" + std::to_string(port) + "/";
    Ran up = copy({(root / "up.bin").string(), url});
    Ran down = copy({url + "up.bin", (root / "out").string() + "/"});
    done = true;
    flood.join();
    EXPECT_EQ(up.rc, 0) << up.err << "\nlistener: " << listener.err();
    EXPECT_EQ(down.rc, 0) << down.err << "\nlistener: " << listener.err();
    EXPECT_TRUE(same_file(root / "up.bin", root / "in" / "up.bin"));
    EXPECT_TRUE(same_file(root / "up.bin", root / "out" / "up.bin"));
    EXPECT_GT(forged.load(), 0u);
    // The listener is still there, and said nothing of an error.
    EXPECT_FALSE(listener.wait(0ms)) << listener.err();
    EXPECT_NE(listener.err().find("\nfrom 10.77.0.1:"), std::string::npos) << listener.err();
    EXPECT_NE(listener.err().find("\nto 10.77.0.1:"), std::string::npos) << listener.err();
    EXPECT_EQ(listener.err().find("error"), std::string::npos) << listener.err();
    EXPECT_EQ(listener.err().find("failed"), std::string::npos) << listener.err();
    listener.stop();
    (void)listener.wait(10s);
    emu.stop();
    (void)emu.wait(10s);
}

}  // namespace
