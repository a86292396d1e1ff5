// Copies with a listener that no new try can mend end after their first, with the listener's
// reason (a full disk on either road among them, a wrong key file, which the listener says); a host
// that does not answer is said so at the first try;
// names from the listener's folder reach the terminal only cleaned.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "support/mounted.hpp"

namespace {

using namespace lab;

class ListenerMistakes : public LabDir {};

void expect_ended_at_once(const Ran& r, const std::string& reason, const std::string& what) {
    EXPECT_EQ(r.rc, 1) << what << "\n" << r.err;
    EXPECT_NE(r.err.find("ostrand: error: " + reason), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(r.err.find("try 1 stopped"), std::string::npos) << what << " was tried again\n" << r.err;
    EXPECT_EQ(r.err.find("gave up"), std::string::npos) << what << "\n" << r.err;
}

TEST_F(ListenerMistakes, RefusalsEndAtOnce) {
    write_random(root / "f.bin", 100, 1);
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {"a source the listener does not have", {l.url("f*"), (root / "out").string() + "/"},
         "127.0.0.1: the listener does not have f*"},
        {"an upload into a folder the listener does not have", {(root / "f.bin").string(), l.url("nodir/")},
         "127.0.0.1: the listener has no folder nodir/"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"cp", "--key-file", key.string(), "--retry-max", "3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        expect_ended_at_once(run(args, state_env()), c.reason, c.what);
    }
}

// The listener gives up on a full disk in the middle of the file and says why before it lets go of
// the connection: on TCP streams as on UDP lanes, its reason ends the copy after the first try.
TEST_F(ListenerMistakes, AFullDiskEndsAtOnceWithTheListenersReasonOnEitherRoad) {
    write_random(root / "big.bin", 4'000'000, 3);
    for (const char* transport : {"udp", "tcp"}) {
        ostrand::testing::Mounted disk(root / "small" / transport);
        if (!disk.ok_) GTEST_SKIP() << "mounting a small disk needs root";
        Listener l(key, {"--dir", disk.at_.string()});
        ASSERT_NE(l.port(), 0) << l.err();
        Ran r = run({"cp", "--key-file", key.string(), "--transport", transport, "--retry-max", "3",
                     (root / "big.bin").string(), l.url()},
                    state_env());
        // Named after the listener's host, with the file it could not write.
        expect_ended_at_once(r, "127.0.0.1: cannot write ", transport);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << transport << "\n" << r.err;
    }
}

// A disk that fills in the middle of a file larger than the streams' buffers hold, the listener's on
// an upload and ours on a download: the side whose disk is full gives up while the other's senders
// wait on full windows, and every run still ends at once with that side's reason, not only those
// where the sender was between writes.
TEST_F(ListenerMistakes, AFullDiskMidCopyEndsEveryRunWithItsSidesReasonOverTcp) {
    write_random(root / "in" / "big.bin", 64u << 20, 4);
    ostrand::testing::Mounted disk(root / "small-8m", 0, "8m");
    if (!disk.ok_) GTEST_SKIP() << "mounting a small disk needs root";
    Listener up(key, {"--dir", disk.at_.string()});
    ASSERT_NE(up.port(), 0) << up.err();
    Listener down(key, {"--dir", (root / "in").string()});
    ASSERT_NE(down.port(), 0) << down.err();
    struct Case {
        std::string what;
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {"upload", {(root / "in" / "big.bin").string(), up.url()}, "127.0.0.1: cannot write "},
        {"download", {down.url("big.bin"), disk.at_.string() + "/"}, "cannot write " + disk.at_.string()},
    };
    for (const auto& c : cases) {
        for (int run_no = 0; run_no < 20 && !HasFailure(); ++run_no) {
            // Each run fills the disk afresh in the middle of the file.
            for (const auto& e : fs::directory_iterator(disk.at_)) fs::remove_all(e.path());
            std::vector<std::string> args{"cp", "--key-file", key.string(), "--transport", "tcp", "--retry-max", "3"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            Ran r = run(args, state_env(), 90s);
            const std::string what = c.what + " run " + std::to_string(run_no);
            expect_ended_at_once(r, c.reason, what);
            EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << what << "\n" << r.err;
        }
    }
}

// A listener started with another key file tells a client's hello so, over UDP and over TCP, in a
// word that no copy of a hello draws: every request form ends at its first try with the key file
// named as given, and no try is made again; the listener's log names where each came from.
TEST_F(ListenerMistakes, AWrongKeyFileEndsAtTheFirstTryNamingTheKeyFile) {
    write_random(root / "f.bin", 100, 2);
    write_random(root / "in" / "there.bin", 100, 3);
    Ran other = run({"keygen"});
    ASSERT_EQ(other.rc, 0) << other.err;
    std::ofstream(root / "other.key") << other.out;
    fs::permissions(root / "other.key", fs::perms::owner_read | fs::perms::owner_write);
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const std::string url = "ostrand://127.0.0.1:" + std::to_string(l.port());
    const std::string k = (root / "other.key").string();
    struct Case {
        std::string what;
        std::vector<std::string> args;
    } cases[] = {
        {"an upload into the folder over TCP", {"cp", "--key-file", k, "--transport", "tcp", (root / "f.bin").string(), l.url()}},
        {"an upload into the folder over UDP", {"cp", "--key-file", k, "--transport", "udp", (root / "f.bin").string(), l.url()}},
        {"an upload into the folder on auto", {"cp", "--key-file", k, (root / "f.bin").string(), l.url()}},
        {"a named upload", {"cp", "--key-file", k, (root / "f.bin").string(), l.url("named.bin")}},
        {"a download", {"cp", "--key-file", k, l.url("there.bin"), (root / "out").string() + "/"}},
        {"a bench", {"bench", "--key-file", k, url, "--size", "1M"}},
        {"a bench over TCP", {"bench", "--key-file", k, url, "--size", "1M", "--transport", "tcp"}},
    };
    const std::string reason = "ostrand: error: the listener at 127.0.0.1:" + std::to_string(l.port()) +
                               " was started with another key file than --key-file " + k +
                               ": use the same key file on both sides";
    std::size_t asked = 0;
    for (const auto& c : cases) {
        // The default tries: the first one ends the copy.
        Ran r = run(c.args, state_env(), std::chrono::seconds(120));
        // The listener's log names the asker, over UDP and TCP alike; each copy asks from a port
        // of its own. The first few cases only: the log's lines a second are few.
        if (asked < 3)
            EXPECT_TRUE(l.wait_lines_like("refused a hello from 127\\.0\\.0\\.1:[0-9]+: sealed under another key", ++asked))
                << c.what << "\n" << l.err();
        EXPECT_EQ(r.rc, 1) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err.find("try 1 stopped"), std::string::npos) << c.what << " was tried again\n" << r.err;
        EXPECT_EQ(r.err.find("gave up"), std::string::npos) << c.what << "\n" << r.err;
    }
    EXPECT_FALSE(fs::exists(root / "in" / "f.bin"));
    EXPECT_FALSE(fs::exists(root / "in" / "named.bin"));
}

// A client whose clock is 200 s behind the listener's (its wall clock set off by a preloaded
// library) is told so, over UDP and over TCP: every request form, into the listener's folder among
// them, ends at its first try naming the clock, and nothing is written.
TEST_F(ListenerMistakes, AClockOutOfTheWindowEndsAtTheFirstTryNamingItOnEveryRequestForm) {
    write_random(root / "f.bin", 100, 5);
    write_random(root / "in" / "there.bin", 100, 6);
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const std::string url = "ostrand://127.0.0.1:" + std::to_string(l.port());
    const std::string k = key.string();
    struct Case {
        std::string what;
        std::vector<std::string> args;
    } cases[] = {
        {"an upload into the folder over UDP", {"cp", "--key-file", k, "--transport", "udp", (root / "f.bin").string(), l.url()}},
        {"an upload into the folder over TCP", {"cp", "--key-file", k, "--transport", "tcp", (root / "f.bin").string(), l.url()}},
        {"an upload into the folder on auto", {"cp", "--key-file", k, (root / "f.bin").string(), l.url()}},
        {"a named upload", {"cp", "--key-file", k, (root / "f.bin").string(), l.url("named.bin")}},
        {"a download", {"cp", "--key-file", k, l.url("there.bin"), (root / "out").string() + "/"}},
        {"a bench", {"bench", "--key-file", k, url, "--size", "1M"}},
        {"a bench over TCP", {"bench", "--key-file", k, url, "--size", "1M", "--transport", "tcp"}},
    };
    std::vector<std::string> env = state_env();
    env.push_back("LD_PRELOAD=" + std::string(OSTRAND_TOOLS_DIR) + "/libclock_shift.so");
    env.push_back("CLOCK_SHIFT_S=-200");
    std::size_t asked = 0;
    for (const auto& c : cases) {
        Ran r = run(c.args, env, std::chrono::seconds(120));
        EXPECT_EQ(r.rc, 1) << c.what << "\n" << r.err;
        if (asked < 3)
            EXPECT_TRUE(l.wait_lines_like(
                "refused a hello from 127\\.0\\.0\\.1:[0-9]+: its clock is more than 2 minutes off this computer's",
                ++asked))
                << c.what << "\n" << l.err();
        // The second may turn between sealing and judging. A copy names the listener's host first.
        bool named = false;
        for (const char* host : {"", "127.0.0.1: "})
            for (int s : {199, 200, 201})
                named = named || r.err.find(std::string("ostrand: error: ") + host + "this computer's clock is " +
                                            std::to_string(s) + " s behind the listener's") != std::string::npos;
        EXPECT_TRUE(named) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err.find("try 1 stopped"), std::string::npos) << c.what << " was tried again\n" << r.err;
        EXPECT_EQ(r.err.find("gave up"), std::string::npos) << c.what << "\n" << r.err;
    }
    EXPECT_FALSE(fs::exists(root / "in" / "f.bin"));
    EXPECT_FALSE(fs::exists(root / "in" / "named.bin"));
    EXPECT_FALSE(fs::exists(root / "out" / "there.bin"));
}

// A port that takes nothing: UDP bound and never read, TCP with its queue full, so a connection
// waits unanswered. The first try's notice says that the host does not answer.
TEST_F(ListenerMistakes, AHostThatDoesNotAnswerIsSaidSoAtTheFirstTry) {
    write_random(root / "f.bin", 100, 4);
    // The UDP port is the system's choice; its TCP twin may be another test's, so choose again then.
    int udp = -1, tcp = -1;
    sockaddr_in a{};
    for (int attempt = 0; attempt < 50 && tcp < 0; ++attempt) {
        if (udp >= 0) ::close(udp);
        udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        a = sockaddr_in{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len), 0);
        tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(tcp);
            tcp = -1;
        }
    }
    ASSERT_GE(tcp, 0) << "no UDP port had its TCP twin free";
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(::listen(tcp, 0), 0);
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);  // fills the queue of one
    const std::string url = "ostrand://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    Ran r = run({"cp", "--key-file", key.string(), "--retry-max", "2", (root / "f.bin").string(), url}, state_env(),
                std::chrono::seconds(60));
    EXPECT_EQ(r.rc, 1) << r.err;
    const auto first = r.err.find("ostrand: try 1 stopped (");
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("does not answer over UDP or TCP", first), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the host does not answer, so it may be down or a firewall drops what is sent to it", first),
              std::string::npos)
        << r.err;
    for (int fd : {udp, tcp, filler}) ::close(fd);
}

TEST_F(ListenerMistakes, FetchedNamesReachTheTerminalOnlyCleaned) {
    fs::create_directories(root / "in" / "evil");
    // A name ostrand keeps for its own files, which the listener refuses to send.
    std::ofstream(root / "in" / "evil" / ".report:\x1b]0;PWNED\x07\x1b[8m.ostrand-part") << "x";
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    Ran r = run({"cp", "--key-file", key.string(), "--retry-max", "3", l.url("evil"), (root / "out").string() + "/"},
                state_env());
    expect_ended_at_once(r, "", "a listener's name of ostrand's own");
    EXPECT_NE(r.err.find("the name .report:?]0;PWNED??[8m.ostrand-part is reserved"), std::string::npos) << r.err;
    ASSERT_TRUE(l.wait_lines("to 127.0.0.1:", 1)) << l.err();
    for (const std::string& said : {r.err, l.err()})
        for (char c : std::string("\x1b\x07"))
            EXPECT_EQ(said.find(c), std::string::npos) << "a control character reached a terminal:\n" << said;
}

// What a client sends is named in the listener's own lines, over UDP and over TCP alike.
TEST_F(ListenerMistakes, SentNamesReachTheListenersTerminalOnlyCleaned) {
    const std::string name = "a\x1b]0;PWNED\x07";
    fs::create_directories(root / "evil");
    std::ofstream(root / "evil" / name) << "x";
    // The file's place on the listener is taken by a folder: the listener's failure names it.
    fs::create_directories(root / "in" / "evil" / name / "sub");
    std::ofstream(root / "in" / "evil" / name / "sub" / "f") << "y";
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    for (const char* transport : {"udp", "tcp"}) {
        Ran r = run({"cp", "--key-file", key.string(), "--no-retry", "--transport", transport, (root / "evil").string(),
                     l.url()},
                    state_env());
        EXPECT_EQ(r.rc, 1) << transport << "\n" << r.err;
        ASSERT_TRUE(l.wait_lines_like(transport == std::string("udp") ? "from 127\\.0\\.0\\.1:[0-9]+: "
                                                                : "from 127\\.0\\.0\\.1:[0-9]+ over TCP: failed",
                                   1))
            << transport << "\n" << l.err();
    }
    const std::string said = l.err();
    EXPECT_NE(said.find("over TCP: failed: "), std::string::npos) << said;
    EXPECT_NE(said.find("a?]0;PWNED?"), std::string::npos) << said;
    for (char c : std::string("\x1b\x07"))
        EXPECT_EQ(said.find(c), std::string::npos) << "a control character reached the listener's terminal:\n" << said;
}

}  // namespace
