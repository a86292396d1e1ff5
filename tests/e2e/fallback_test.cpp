// The stream fallback end to end: an automatic copy that finds UDP blocked (inside a network
// namespace of its own) and falls back to TCP streams, and copies over SSH whose data goes over
// TCP streams straight to serve or through `relay` children, including a stream killed mid-copy
// and the resume that follows.

#include <algorithm>
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/inside_namespace.hpp"
#include "e2e/lanes_proc.hpp"
#include "platform/process.hpp"
#include "sshd_fixture.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Sshd;
using testing::random_bytes;
using testing::slurp;
using testing::write_text;

fs::path scratch(const std::string& what) {
    auto p = fs::temp_directory_path() /
             ("ostrand-fallback-" + std::to_string(::getpid()) + "-" + what + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The port a listener's banner names, 0 when none appears within 20 s.
int listener_port(e2e::Proc& listener) {
    int port = 0;
    wait_for(
        [&] {
            std::smatch m;
            std::string e = listener.err();
            if (!std::regex_search(e, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) return false;
            port = std::stoi(m[1]);
            return true;
        },
        20s);
    return port;
}

// A network namespace with only loopback, where every UDP datagram is refused by the routing
// rules while TCP passes.
class UdpBlockedNamespace {
public:
    UdpBlockedNamespace() : name_("ostfb" + std::to_string(::getpid())) {
        std::string n = name_;
        ok_ = std::system(("ip netns add " + n).c_str()) == 0 &&
              std::system(("ip netns exec " + n + " sh -c 'ip link set lo up && ip rule add pref 100 table local && "
                           "ip rule del pref 0 && ip rule add pref 10 ipproto udp prohibit'")
                              .c_str()) == 0;
    }
    ~UdpBlockedNamespace() { (void)std::system(("ip netns del " + name_ + " 2>/dev/null").c_str()); }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    std::vector<std::string> exec(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
        return argv;
    }

private:
    std::string name_;
    bool ok_ = false;
};

TEST(FallbackNamespace, AutomaticCopyFallsBackToTcpStreams) {
    if (!e2e::can_use_namespaces()) GTEST_SKIP() << "needs root and ip netns";
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs script(1) for a terminal";
    UdpBlockedNamespace ns;
    ASSERT_TRUE(ns.ok());
    const fs::path root = scratch("ns");
    fs::create_directories(root / "in");
    {
        e2e::Proc k({OSTRAND_BIN, "keygen"});
        ASSERT_EQ(k.wait(20s), std::optional<int>(0));
        std::ofstream(root / "lab.key") << k.out();
    }
    const std::string data = random_bytes(30'000'000, 5);
    write_text(root / "big.bin", data);

    e2e::Proc listener(ns.exec({OSTRAND_BIN, "listen", "--key-file", (root / "lab.key").string(), "--bind",
                                "127.0.0.1:0", "--dir", (root / "in").string(), "--once"}));
    const int port = listener_port(listener);
    ASSERT_NE(port, 0) << listener.err();
    // Under a terminal, so the connection lines are shown.
    const std::string url = "ostrand://127.0.0.1:" + std::to_string(port) + "/";
    const std::string cmd = std::string(OSTRAND_BIN) + " cp --no-retry --key-file " + (root / "lab.key").string() +
                            " " + (root / "big.bin").string() + " " + url;
    e2e::Proc cp(ns.exec({"script", "-qfec", cmd, "/dev/null"}));
    ASSERT_EQ(cp.wait(120s), std::optional<int>(0)) << cp.out();
    const std::string out = cp.out();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    const std::string lines[] = {
        "ostrand: connecting to " + addr + " over Ostrand (UDP)",
        "ostrand: Ostrand (UDP) did not get through (",
        "); trying Ostrand (TCP)",
        "ostrand: connecting to " + addr + " over Ostrand (TCP)",
        "ostrand: connected over Ostrand (TCP); waiting for the other side to start",
        "over Ostrand (TCP) x8, BLAKE3 verified",
    };
    std::size_t at = 0;
    for (const auto& l : lines) {
        auto found = out.find(l, at);
        ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << l << "\n" << out;
        at = found + l.size();
    }
    EXPECT_EQ(listener.wait(30s), std::optional<int>(0)) << listener.err();
    EXPECT_NE(listener.err().find("over TCP x8: "), std::string::npos) << listener.err();
    EXPECT_TRUE(slurp(root / "in" / "big.bin") == data);
    fs::remove_all(root);
}

// An automatic copy over SSH where UDP is refused: the far side is reached over TCP streams; and
// with the data address unreachable as well (--udp-host names an address no route leads to), the
// streams go through ssh.
TEST(FallbackNamespace, AutomaticSshCopyFallsBackToTcpThenToSsh) {
    if (!e2e::can_use_namespaces()) GTEST_SKIP() << "needs root and ip netns";
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs script(1) for a terminal";
    UdpBlockedNamespace ns;
    ASSERT_TRUE(ns.ok());
    e2e::InsideNamespace inside(ns.name());
    ASSERT_TRUE(inside.ok());
    std::string why;
    auto sshd = Sshd::start(why);
    if (!sshd) GTEST_SKIP() << "no sshd: " << why;
    const fs::path work = sshd->dir() / "auto";
    fs::create_directories(work / "far");
    const std::string data = random_bytes(8'000'000, 17);
    write_text(work / "big.bin", data);

    struct Case {
        std::string name;
        std::vector<std::string> extra;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"tcp",
         {},
         {"ostrand: Ostrand (UDP) did not get through (", "); trying Ostrand (TCP)",
          "ostrand: connected over Ostrand (TCP); waiting for the other side to start",
          " over Ostrand (TCP) x8, BLAKE3 verified"}},
        {"ssh",
         {"--udp-host", "192.0.2.1"},
         {"ostrand: connecting to 192.0.2.1:", "ostrand: Ostrand (UDP) did not get through (",
          "ostrand: Ostrand (TCP) did not work (", "ostrand: sending through the Ostrand protocol over SSH",
          " over Ostrand protocol (SSH x8), BLAKE3 verified"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path far = work / "far" / c.name;
        fs::create_directories(far);
        std::string cmd = std::string(OSTRAND_BIN) + " cp --no-retry -P " + std::to_string(sshd->port()) + " -i " +
                          (sshd->dir() / "user_key").string() + " --remote-path " + OSTRAND_BIN;
        for (const auto& o : sshd->settings().ssh_option) cmd += " -o " + o;
        for (const auto& e : c.extra) cmd += " " + e;
        cmd += " " + (work / "big.bin").string() + " " + sshd->destination() + ":" + far.string() + "/";
        e2e::Proc cp({"script", "-qfec", cmd, "/dev/null"});
        ASSERT_EQ(cp.wait(120s), std::optional<int>(0)) << cp.out();
        const std::string out = cp.out();
        std::size_t at = 0;
        for (const auto& l : c.lines) {
            auto found = out.find(l, at);
            ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << l << "\n" << out;
            at = found + l.size();
        }
        EXPECT_TRUE(slurp(far / "big.bin") == data);
    }
    sshd->close_masters();
}

// One listener, copies taking turns: UDP, TCP streams, UDP again.
TEST(FallbackListener, StreamSessionBetweenUdpTurns) {
    const fs::path root = scratch("turns");
    fs::create_directories(root / "in");
    {
        e2e::Proc k({OSTRAND_BIN, "keygen"});
        ASSERT_EQ(k.wait(20s), std::optional<int>(0));
        std::ofstream(root / "lab.key") << k.out();
    }
    e2e::Proc listener({OSTRAND_BIN, "listen", "--key-file", (root / "lab.key").string(), "--bind", "127.0.0.1:0",
                        "--dir", (root / "in").string()},
                       {"XDG_STATE_HOME=" + (root / "state").string()});
    const int port = listener_port(listener);
    ASSERT_NE(port, 0) << listener.err();
    const std::string url = "ostrand://127.0.0.1:" + std::to_string(port) + "/";
    const std::string turns[] = {"udp", "tcp", "udp"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "turn" + std::to_string(i) + ".bin";
        const std::string data = random_bytes(3'000'000, 40 + static_cast<unsigned>(i));
        write_text(root / name, data);
        e2e::Proc cp({OSTRAND_BIN, "cp", "--no-retry", "--key-file", (root / "lab.key").string(), "--transport",
                      turns[i], (root / name).string(), url},
                     {"XDG_STATE_HOME=" + (root / "state").string()});
        ASSERT_EQ(cp.wait(120s), std::optional<int>(0)) << cp.err();
        EXPECT_NE(cp.err().find(turns[i] == "tcp" ? "over Ostrand (TCP) x8, BLAKE3 verified" : ", BLAKE3 verified"),
                  std::string::npos)
            << cp.err();
        EXPECT_TRUE(slurp(root / "in" / name) == data);
    }
    EXPECT_NE(listener.err().find("over TCP x8: "), std::string::npos) << listener.err();
    EXPECT_FALSE(listener.wait(0ms)) << "the listener ended: " << listener.err();
    fs::remove_all(root);
}

class SshStreams : public testing::SshdSuite<SshStreams> {
protected:
    // Each copy's far side gets a port of its own: with the default one, a far side still closing
    // (this test's own killed copy, or a parallel test's) can hold the TCP number, and a stream copy
    // then finds no TCP port open.
    std::vector<std::string> cp_args(const std::vector<std::string>& args) {
        ports_.emplace_back();
        std::vector<std::string> a = {"--port", std::to_string(ports_.back().port())};
        a.insert(a.end(), args.begin(), args.end());
        return cp_argv(a);
    }

    Captured cp(const std::vector<std::string>& args) { return run_ostrand(cp_args(args)); }

    std::deque<testing::ReservedPort> ports_;  // held to the end of the test
};

// A folder both ways over each stream transport.
TEST_F(SshStreams, ChosenTransportCopiesVerifiedBothWays) {
    fs::create_directories(work_ / "tree/sub");
    write_text(work_ / "tree/big.bin", random_bytes(6'000'000, 2));
    write_text(work_ / "tree/a.txt", "alpha");
    write_text(work_ / "tree/sub/b.bin", random_bytes(900'000, 3));
    write_text(work_ / "tree/empty", "");
    auto same_tree = [&](const fs::path& copy) {
        for (const char* f : {"big.bin", "a.txt", "sub/b.bin", "empty"}) {
            SCOPED_TRACE(f);
            ASSERT_TRUE(fs::exists(copy / f));
            EXPECT_TRUE(slurp(copy / f) == slurp(work_ / "tree" / f));
        }
    };
    for (const std::string transport : {"tcp", "ssh"}) {
        SCOPED_TRACE(transport);
        const fs::path far = work_ / ("far-" + transport), back = work_ / ("back-" + transport);
        fs::create_directories(far);
        fs::create_directories(back);
        auto up = cp({"--transport", transport, "--lanes", "3", "--no-retry", (work_ / "tree").string(),
                      remote(far) + "/"});
        ASSERT_EQ(up.status.code, 0) << up.err;
        EXPECT_NE(up.err.find(", BLAKE3 verified"), std::string::npos) << up.err;
        const std::string label = transport == "tcp" ? " over Ostrand (TCP) x3, " : " over Ostrand protocol (SSH x3), ";
        EXPECT_NE(up.err.find(label), std::string::npos) << up.err;
        same_tree(far / "tree");

        auto down = cp({"--transport", transport, "--no-retry", remote(far / "tree"), back.string() + "/"});
        ASSERT_EQ(down.status.code, 0) << down.err;
        EXPECT_NE(down.err.find(", BLAKE3 verified"), std::string::npos) << down.err;
        same_tree(back / "tree");
    }
}

// The relay children of a copy, from /proc: processes whose parent is `pid` and whose command
// line runs `relay`.
std::vector<pid_t> relay_children(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = slurp(e.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != pid) continue;
        std::string cmdline = slurp(e.path() / "cmdline");
        if (cmdline.find(" relay ") != std::string::npos)
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(SshStreams, KilledStreamFailsTheCopyAndResumeSendsTheRest) {
    const std::size_t size = 40'000'000;
    const std::string data = random_bytes(size, 21);
    write_text(work_ / "big.bin", data);
    fs::create_directories(work_ / "far");
    const fs::path record = work_ / "far/.big.bin.ostrand-part.resume";
    const fs::path pid_file = work_ / "cp.pid";
    std::vector<std::string> argv = {"sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", pid_file.string(), OSTRAND_BIN};
    for (auto& a : cp_args({"--transport", "ssh", "--lanes", "4", "--max-rate", "20m", "--no-retry",
                            (work_ / "big.bin").string(), remote(work_ / "far") + "/"}))
        argv.push_back(a);
    e2e::Proc first(argv);
    ASSERT_TRUE(wait_for([&] { return fs::exists(record); }, 60s)) << first.err();
    const pid_t cp_pid = static_cast<pid_t>(std::stoi(slurp(pid_file)));
    std::vector<pid_t> relays;
    ASSERT_TRUE(wait_for([&] { return (relays = relay_children(cp_pid)).size() == 4; }, 10s)) << relays.size();
    // The last stream's carrier dies; stream 0 still carries the news to the far side.
    ::kill(relays.back(), SIGKILL);
    auto rc = first.wait(60s);
    ASSERT_TRUE(rc);
    EXPECT_NE(*rc, 0);
    // The broken stream's own error, or, when the far side noticed the end of that stream first and
    // closed the others, its report of it.
    const std::string err = first.err();
    // Either is said once, as the client's error, named after the host.
    const std::string host = "ostrand: error: " + sshd_->destination() + ": ";
    EXPECT_TRUE(err.find(host + "stream closed while sending") != std::string::npos ||
                err.find(host + "stream closed") != std::string::npos)
        << err;
    EXPECT_EQ(err.find("(remote side)"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(work_ / "far/big.bin"));
    ASSERT_TRUE(fs::exists(record));

    auto again = cp({"--transport", "tcp", "--no-retry", (work_ / "big.bin").string(), remote(work_ / "far") + "/",
                     "--json", (work_ / "again.json").string()});
    ASSERT_EQ(again.status.code, 0) << again.err;
    EXPECT_NE(again.err.find(", BLAKE3 verified"), std::string::npos) << again.err;
    EXPECT_TRUE(slurp(work_ / "far/big.bin") == data);
    std::smatch m;
    const std::string json = slurp(work_ / "again.json");
    ASSERT_TRUE(std::regex_search(json, m, std::regex("\"resumed_bytes\": ([0-9]+)"))) << json;
    EXPECT_GT(std::stoull(m[1]), 0u);
    EXPECT_LT(std::stoull(m[1]), size);
}

}  // namespace
}  // namespace ostrand
