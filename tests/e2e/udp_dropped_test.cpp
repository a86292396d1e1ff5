// Copies where UDP is dropped: every request form of a listener copy over TCP streams (named with
// --transport tcp, or found by the automatic choice inside a network namespace whose nftables rules
// drop UDP), and the route's memory starting the next copy on the transport that got through, over
// SSH too, until that fails and UDP answers again.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/inside_namespace.hpp"
#include "e2e/lab_proc.hpp"
#include "e2e/lanes_proc.hpp"
#include "sshd_fixture.hpp"

namespace ostrand::udp_dropped_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::Listener;
using lab::Ran;

bool can_drop_udp() {
    return e2e::can_use_namespaces() && std::system("command -v nft >/dev/null 2>&1") == 0;
}

// A network namespace of this test's own with loopback up, where nftables drops every datagram of
// one protocol on input (UDP, or TCP once switched) and lets the other pass.
class DroppingNamespace {
public:
    explicit DroppingNamespace(const fs::path& rules) : name_("osth79" + std::to_string(::getpid())), rules_(rules) {
        ok_ = std::system(("ip netns add " + name_).c_str()) == 0 &&
              std::system(("ip netns exec " + name_ + " ip link set lo up").c_str()) == 0 && drop("udp");
    }
    ~DroppingNamespace() { (void)std::system(("ip netns del " + name_ + " 2>/dev/null").c_str()); }
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // Replaces the rules: from now on `proto` ("udp" or "tcp") is dropped.
    bool drop(const std::string& proto) {
        std::ofstream(rules_, std::ios::trunc) << "flush ruleset\n"
                                                  "table inet ostrand_test {\n"
                                                  "  chain input {\n"
                                                  "    type filter hook input priority 0; policy accept;\n"
                                                  "    meta l4proto " << proto << " drop\n"
                                                  "  }\n"
                                                  "}\n";
        return std::system(("ip netns exec " + name_ + " nft -f " + rules_.string()).c_str()) == 0;
    }

private:
    std::string name_;
    fs::path rules_;
    bool ok_ = false;
};

// The command under a terminal (script(1)), so that the lines about the transports tried are shown.
Ran on_terminal(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::string cmd = OSTRAND_BIN;
    for (const auto& a : args) cmd += " '" + a + "'";
    return lab::run_argv({"script", "-qfec", cmd, "/dev/null"}, env);
}

// `lines` in this order in `out`.
::testing::AssertionResult in_order(const std::string& out, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& l : lines) {
        auto found = out.find(l, at);
        if (found == std::string::npos) return ::testing::AssertionFailure() << "missing: " << l << "\n" << out;
        at = found + l.size();
    }
    return ::testing::AssertionSuccess();
}

class ListenerRoads : public lab::LabDir {
protected:
    void SetUp() override {
        LabDir::SetUp();
        fs::create_directories(root / "in" / "sub");
        lab::write_random(root / "in" / "tiny.txt", 6, 1);
        lab::write_random(root / "in" / "b.bin", 700'000, 2);
        lab::write_random(root / "up.bin", 900'000, 3);
        fs::create_directories(root / "tree" / "deep");
        lab::write_random(root / "tree" / "deep" / "t.bin", 300'000, 4);
    }

    struct Form {
        const char* name;
        std::vector<std::string> args;  // after "cp" and the key; {URL} stands for the listener's URL
        std::vector<std::pair<fs::path, fs::path>> same;  // copy, source
    };

    std::vector<Form> forms() const {
        const fs::path in = root / "in", out = root / "out";
        return {
            {"download", {"{URL}tiny.txt", out.string() + "/"}, {{out / "tiny.txt", in / "tiny.txt"}}},
            {"download of two", {"{URL}tiny.txt", "{URL}b.bin", (out / "two").string()},
             {{out / "two" / "tiny.txt", in / "tiny.txt"}, {out / "two" / "b.bin", in / "b.bin"}}},
            {"named upload", {(root / "up.bin").string(), "{URL}sub/named.bin"}, {{in / "sub" / "named.bin", root / "up.bin"}}},
            {"folder upload", {(root / "tree").string(), "{URL}"}, {{in / "tree" / "deep" / "t.bin", root / "tree" / "deep" / "t.bin"}}},
        };
    }

    static std::vector<std::string> with_url(std::vector<std::string> args, const std::string& url) {
        for (auto& a : args)
            if (a.starts_with("{URL}")) a = url + a.substr(5);
        return args;
    }

    // A listener in a namespace of the test's own that drops UDP, where the test's thread stays
    // until the end of the scope.
    struct WithoutUdp {
        std::optional<DroppingNamespace> ns;
        std::optional<e2e::InsideNamespace> inside;
        std::optional<Listener> l;
    };
    void start_without_udp(WithoutUdp& at) const {
        at.ns.emplace(root / "rules.nft");
        ASSERT_TRUE(at.ns->ok());
        at.inside.emplace(at.ns->name());
        ASSERT_TRUE(at.inside->ok());
        at.l.emplace(key, std::vector<std::string>{"--dir", (root / "in").string()});
        ASSERT_NE(at.l->port(), 0) << at.l->err();
    }
};

TEST_F(ListenerRoads, EveryRequestFormOverTcpStreams) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    fs::create_directories(root / "out" / "two");
    for (const auto& f : forms()) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> args{"cp", "--no-retry", "--key-file", key.string(), "--transport", "tcp"};
        for (auto& a : with_url(f.args, l.url())) args.push_back(a);
        Ran r = lab::run(args, state_env());
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.err.find(" over Ostrand (TCP) x8, BLAKE3 verified"), std::string::npos) << r.err;
        for (const auto& [copy, source] : f.same) EXPECT_EQ(testing::slurp(copy), testing::slurp(source)) << copy;
    }
    // A request the listener refuses over TCP is refused as over UDP: once, in its words.
    struct Refused {
        std::vector<std::string> args;
        std::string said;
    } refused[] = {
        {{l.url("../lab.key"), (root / "out").string() + "/"}, "127.0.0.1: ../lab.key is outside the folder this listener serves"},
        {{l.url("missing.bin"), (root / "out").string() + "/"}, "127.0.0.1: the listener does not have missing.bin"},
        {{(root / "up.bin").string(), l.url("nofolder/x.bin")}, "127.0.0.1: the listener has no folder for nofolder/x.bin"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.said);
        std::vector<std::string> args{"cp", "--key-file", key.string(), "--transport", "tcp"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran r = lab::run(args, state_env());
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("starting again"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(root / "out" / "lab.key"));
    EXPECT_TRUE(l.wait_lines("to 127.0.0.1:", 2)) << l.err();
    EXPECT_FALSE(l.wait(0ms)) << "the listener ended: " << l.err();
}

TEST_F(ListenerRoads, WithUdpDroppedEveryRequestFormFallsBackToTcp) {
    if (!can_drop_udp()) GTEST_SKIP() << "needs root, ip netns and nft";
    WithoutUdp at;
    ASSERT_NO_FATAL_FAILURE(start_without_udp(at));
    Listener& l = *at.l;
    fs::create_directories(root / "out" / "two");
    int n = 0;
    for (const auto& f : forms()) {
        SCOPED_TRACE(f.name);
        // A state folder of its own: no copy starts on a transport an earlier one found.
        const std::vector<std::string> env{"XDG_STATE_HOME=" + (root / ("state" + std::to_string(n++))).string()};
        std::vector<std::string> args{"cp", "--no-retry", "--key-file", key.string()};
        for (auto& a : with_url(f.args, l.url())) args.push_back(a);
        Ran r = on_terminal(args, env);
        ASSERT_EQ(r.rc, 0) << r.out;
        EXPECT_TRUE(in_order(r.out, {"ostrand: connecting to 127.0.0.1:" + std::to_string(l.port()) + " over Ostrand (UDP)",
                                     "ostrand: Ostrand (UDP) did not get through (no answer from",
                                     "ostrand: connected over Ostrand (TCP)",
                                     " over Ostrand (TCP) x8, BLAKE3 verified"}));
        for (const auto& [copy, source] : f.same) EXPECT_EQ(testing::slurp(copy), testing::slurp(source)) << copy;
    }
}

TEST_F(ListenerRoads, TheNextCopyStartsOnTheTransportThatGotThroughUntilItFails) {
    if (!can_drop_udp()) GTEST_SKIP() << "needs root, ip netns and nft";
    WithoutUdp at;
    ASSERT_NO_FATAL_FAILURE(start_without_udp(at));
    Listener& l = *at.l;
    const std::string addr = "127.0.0.1:" + std::to_string(l.port());
    const std::string udp_first = "ostrand: connecting to " + addr + " over Ostrand (UDP)";
    const std::string remembered = "ostrand: starting over Ostrand (TCP): Ostrand (UDP) did not get through on this route ";
    const fs::path paths = root / "state" / "ostrand" / "paths.json";
    const std::vector<std::string> key_args{"cp", "--no-retry", "--key-file", key.string()};
    auto cp = [&](std::vector<std::string> more) {
        std::vector<std::string> args = key_args;
        args.insert(args.end(), more.begin(), more.end());
        return on_terminal(args, state_env());
    };

    Ran first = cp({l.url("tiny.txt"), (root / "out").string() + "/"});
    ASSERT_EQ(first.rc, 0) << first.out;
    EXPECT_TRUE(in_order(first.out, {udp_first, "ostrand: connected over Ostrand (TCP)"}));
    EXPECT_NE(testing::slurp(paths).find("\"transport\": \"tcp\""), std::string::npos) << testing::slurp(paths);

    // The next copy on the route, another request form, asks UDP nothing.
    Ran second = cp({(root / "up.bin").string(), l.url("second.bin")});
    ASSERT_EQ(second.rc, 0) << second.out;
    EXPECT_TRUE(in_order(second.out, {remembered, "ostrand: connecting to " + addr + " over Ostrand (TCP)",
                                      " over Ostrand (TCP) x8, BLAKE3 verified"}));
    EXPECT_EQ(second.out.find(udp_first), std::string::npos) << second.out;
    EXPECT_EQ(testing::slurp(root / "in" / "second.bin"), testing::slurp(root / "up.bin"));

    // The remembered transport fails and UDP answers now: the copy goes over UDP, and the memory of
    // the transport is dropped.
    ASSERT_TRUE(at.ns->drop("tcp"));
    Ran third = cp({(root / "up.bin").string(), l.url("third.bin")});
    ASSERT_EQ(third.rc, 0) << third.out;
    EXPECT_TRUE(in_order(third.out, {remembered, "ostrand: Ostrand (TCP) did not work (", udp_first,
                                     "ostrand: connected over Ostrand (UDP)"}));
    EXPECT_EQ(testing::slurp(paths).find("\"transport\""), std::string::npos) << testing::slurp(paths);
    Ran fourth = cp({(root / "up.bin").string(), l.url("fourth.bin")});
    ASSERT_EQ(fourth.rc, 0) << fourth.out;
    EXPECT_EQ(fourth.out.find("ostrand: starting over"), std::string::npos) << fourth.out;
    EXPECT_TRUE(in_order(fourth.out, {udp_first, "ostrand: connected over Ostrand (UDP)"}));
    EXPECT_EQ(testing::slurp(root / "in" / "fourth.bin"), testing::slurp(root / "up.bin"));
}

// Over SSH, a path without UDP (here: a namespace that drops it; a jump host or a port forward
// alike) pays the UDP wait once: the next copy starts on the transport that got through, TCP to the
// far side's port, or streams through ssh where that is not reached either.
TEST(SshRoads, TheNextCopyStartsOnTheTransportThatGotThrough) {
    if (!can_drop_udp()) GTEST_SKIP() << "needs root, ip netns and nft";
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs script(1) for a terminal";
    char tmpl[] = "/tmp/ostrand-h79ssh-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path work = tmpl;
    {
        DroppingNamespace ns(work / "rules.nft");
        ASSERT_TRUE(ns.ok());
        e2e::InsideNamespace inside(ns.name());
        ASSERT_TRUE(inside.ok());
        std::string why;
        auto sshd = testing::Sshd::start(why);
        if (!sshd) GTEST_SKIP() << "no sshd: " << why;
        lab::write_random(work / "f.bin", 2'000'000, 9);
        struct Case {
            std::string name;
            std::vector<std::string> extra;
            std::vector<std::string> first;  // lines of the first copy, in order
            std::string remembered;          // the second copy's first line
            std::string label;               // its summary's
        } cases[] = {
            {"tcp",
             {},
             {"ostrand: Ostrand (UDP) did not get through (no answer from 127.0.0.1:",
              ", this computer's own loopback address, which " + sshd->destination() + " leads to here",
              "ostrand: connected over Ostrand (TCP)"},
             "ostrand: starting over Ostrand (TCP): Ostrand (UDP) did not get through on this route ",
             " over Ostrand (TCP) x8, BLAKE3 verified"},
            {"ssh",
             {"--udp-host", "192.0.2.1"},
             {"ostrand: Ostrand (UDP) did not get through (", "ostrand: Ostrand (TCP) did not work (",
              "ostrand: sending through the Ostrand protocol over SSH"},
             "ostrand: starting over the Ostrand protocol over SSH: Ostrand (UDP) did not get through on this route ",
             " over Ostrand protocol (SSH x8), BLAKE3 verified"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path far = work / ("far-" + c.name);
            fs::create_directories(far);
            const std::vector<std::string> env{"XDG_STATE_HOME=" + (work / ("state-" + c.name)).string()};
            auto cp = [&](const std::string& name) {
                std::vector<std::string> args{"cp", "--no-retry", "-P", std::to_string(sshd->port()), "-i",
                                              (sshd->dir() / "user_key").string(), "--remote-path", OSTRAND_BIN};
                for (const auto& o : sshd->settings().ssh_option) args.insert(args.end(), {"-o", o});
                args.insert(args.end(), c.extra.begin(), c.extra.end());
                args.insert(args.end(), {(work / "f.bin").string(), sshd->destination() + ":" + (far / name).string()});
                return on_terminal(args, env);
            };
            Ran first = cp("one.bin");
            ASSERT_EQ(first.rc, 0) << first.out;
            EXPECT_TRUE(in_order(first.out, c.first));
            Ran second = cp("two.bin");
            ASSERT_EQ(second.rc, 0) << second.out;
            EXPECT_TRUE(in_order(second.out, {c.remembered, c.label}));
            EXPECT_EQ(second.out.find(" over Ostrand (UDP)"), std::string::npos) << second.out;
            EXPECT_EQ(testing::slurp(far / "two.bin"), testing::slurp(work / "f.bin"));
        }
        sshd->close_masters();
    }
    fs::remove_all(work);
}

}  // namespace
}  // namespace ostrand::udp_dropped_e2e
