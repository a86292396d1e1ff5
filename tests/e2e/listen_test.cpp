// Whole-session retry and resume against a listener: a port where nothing listens, a listener busy
// with another copy, a client killed midway whose next copy sends only the rest, and a listener
// killed and started again.

#include <chrono>
#include <csignal>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "engine/session/key_file.hpp"
#include "engine/transport/hello_client.hpp"
#include "reserved_port.hpp"
#include "support/test_bytes.hpp"

namespace {

using namespace lab;
using namespace std::chrono_literals;
using ostrand::testing::slurp;

class ListenRetry : public LabDir {
protected:
    // The folders of a copy between a listener's folder and one of the test's: from the listener's
    // with `fetch`, into it without.
    struct Road {
        bool fetch = false;
        fs::path served, here, source, copy;
    };

    // A road whose folders are named after `name`, with a source of `size` random bytes.
    Road make_road(const std::string& name, bool fetch, std::uint64_t size, unsigned seed) {
        Road r{fetch, root / ("in-" + name), root / ("out-" + name), {}, {}};
        fs::create_directories(r.served);
        fs::create_directories(r.here);
        r.source = fetch ? r.served / "big.bin" : r.here / "big.bin";
        r.copy = fetch ? r.here / "big.bin" : r.served / "big.bin";
        write_random(r.source, size, seed);
        return r;
    }

    // The command line of the copy along `road` through `l`, `options` before its two paths.
    std::vector<std::string> cp_along(const Road& road, const Listener& l, std::vector<std::string> options) {
        std::vector<std::string> cp{OSTRAND_BIN, "cp", "--key-file", key.string()};
        cp.insert(cp.end(), options.begin(), options.end());
        if (road.fetch) cp.insert(cp.end(), {l.url("big.bin"), road.here.string() + "/"});
        else cp.insert(cp.end(), {road.source.string(), l.url("big.bin")});
        return cp;
    }

    // Runs the copy `cp` along `road` slowly and stops it with `signal` once its part file's record
    // is written.
    void stop_once_recorded(std::vector<std::string> cp, const Road& road, int signal) {
        cp.insert(cp.end(), {"--max-rate", "40m"});
        Child first(cp, state_env());
        const fs::path record = road.copy.parent_path() / ".big.bin.ostrand-part.resume";
        ASSERT_TRUE(wait_for([&] { return fs::exists(record); }, 60s));
        first.kill(signal);
    }
};

// A refused connection to the listener's TCP port, which nobody off the path can forge, means that
// nothing listens there: the copy says so at once, blames no key file and does not try again.
TEST_F(ListenRetry, CopyToAPortWhereNothingListensEndsAtOnceSayingSo) {
    ostrand::testing::ReservedPort reserved;
    ASSERT_NE(reserved.port(), 0);
    const std::string at = "127.0.0.1:" + std::to_string(reserved.port());
    write_random(root / "r.bin", 1000, 11);
    for (std::string transport : {"auto", "udp", "tcp"}) {
        e2e::Proc cp({OSTRAND_BIN, "cp", "--key-file", key.string(), "--transport", transport, (root / "r.bin").string(),
                      "ostrand://" + at + "/"},
                     state_env());
        // Far below the first retry pause and the hello's own deadline.
        auto rc = cp.wait(30s);
        ASSERT_TRUE(rc.has_value()) << transport << ": " << cp.err();
        EXPECT_NE(*rc, 0) << transport;
        EXPECT_NE(cp.err().find("nothing listens at " + at), std::string::npos) << transport << ": " << cp.err();
        EXPECT_EQ(cp.err().find("key file"), std::string::npos) << transport << ": " << cp.err();
        EXPECT_EQ(cp.err().find("try 1 stopped"), std::string::npos) << transport << ": " << cp.err();
    }
}

// The listener serves one copy at a time: a second client, over UDP or TCP alike, hears at once
// that it is busy, and its retry waits until the first copy is done, then resumes nothing and sends
// the whole file.
TEST_F(ListenRetry, ASecondCopyIsToldTheListenerIsBusyAndGetsThroughOnceTheFirstEnds) {
    // Long enough at this rate that the second copy starts well inside it, even on a loaded machine.
    write_random(root / "big.bin", 30'000'000, 21);
    write_random(root / "small.bin", 200'000, 22);
    for (std::string transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        const fs::path in = root / ("in-" + transport);
        fs::create_directories(in);
        Listener l(key, {"--dir", in.string()});
        ASSERT_NE(l.port(), 0) << l.err();
        e2e::Proc first({OSTRAND_BIN, "cp", "--key-file", key.string(), "--max-rate", "16m",
                         (root / "big.bin").string(), l.url("big.bin")},
                        state_env());
        ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(in / ".big.bin.ostrand-part.resume"); }, 60s))
            << first.err();
        const fs::path report = root / ("s-" + transport + ".json");
        e2e::Proc second({OSTRAND_BIN, "cp", "--key-file", key.string(), "--transport", transport,
                          (root / "small.bin").string(), l.url(), "--json", report.string()},
                         state_env());
        const std::string busy = "the listener at 127.0.0.1:" + std::to_string(l.port()) + " is busy with another copy";
        ASSERT_TRUE(wait_for([&] { return second.err().find(busy) != std::string::npos; }, 60s)) << second.err();
        EXPECT_NE(second.err().find("ostrand: try 1 stopped ("), std::string::npos) << second.err();
        EXPECT_FALSE(std::filesystem::exists(in / "big.bin"));
        EXPECT_TRUE(l.wait_lines_like("told 127\\.0\\.0\\.1:[0-9]+ that the listener is busy with another copy", 1))
            << l.err();
        ASSERT_EQ(first.wait(180s), std::optional<int>(0)) << first.err();
        ASSERT_EQ(second.wait(300s), std::optional<int>(0)) << second.err();
        EXPECT_EQ(second.err().find("key file"), std::string::npos) << second.err();
        EXPECT_EQ(slurp(in / "big.bin"), slurp(root / "big.bin"));
        EXPECT_EQ(slurp(in / "small.bin"), slurp(root / "small.bin"));
        std::string json = slurp(report);
        EXPECT_NE(json.find("\"attempts\""), std::string::npos) << json;
    }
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

// A client stopped by Ctrl-C tells the listener, which ends that session at once: the user's rerun,
// the usual way to resume, is served rather than told the listener is busy, whichever way the
// copy runs. --no-retry leaves the rerun one session, so a listener still busy fails it.
TEST_F(ListenRetry, InterruptedClientFreesTheListenerForItsRerunWhichResumes) {
    struct Case {
        std::string name;
        bool fetch;
    };
    const std::uint64_t size = 40'000'000;
    for (const Case& c : {Case{"send", false}, Case{"fetch", true}}) {
        SCOPED_TRACE(c.name);
        const Road road = make_road(c.name, c.fetch, size, 13);
        const fs::path &source = road.source, &copy = road.copy;
        Listener l(key, {"--dir", road.served.string()});
        ASSERT_NE(l.port(), 0) << l.err();
        const std::vector<std::string> cp = cp_along(road, l, {});
        ASSERT_NO_FATAL_FAILURE(stop_once_recorded(cp, road, SIGINT));
        ASSERT_FALSE(fs::exists(copy));
        std::vector<std::string> again_args(cp.begin() + 1, cp.end());
        again_args.push_back("--no-retry");
        Ran again = run(again_args, state_env(), 180s);
        ASSERT_EQ(again.rc, 0) << again.err;
        EXPECT_EQ(again.err.find("busy with another copy"), std::string::npos) << again.err;
        EXPECT_NE(again.err.find(" resumed from an earlier copy)"), std::string::npos) << again.err;
        EXPECT_NE(again.err.find("BLAKE3 verified"), std::string::npos) << again.err;
        EXPECT_EQ(slurp(copy), slurp(source));
    }
}

// A client killed with -9 mid-copy says nothing more: a keyed client that asks once it has been
// silent a while is not told that the listener is busy, and the session makes way for it within a
// few seconds rather than after the lanes' 30 s silence, whichever way the copy ran. --no-retry
// leaves the next copy one session, so a listener still busy fails it.
TEST_F(ListenRetry, AClientKilledMidCopyMakesWayForTheNextCopyWhichResumes) {
    const std::uint64_t size = 40'000'000;
    for (const bool fetch : {false, true}) {
        SCOPED_TRACE(fetch ? "fetch" : "send");
        const Road road = make_road(std::string("killed-") + (fetch ? "fetch" : "send"), fetch, size, 14);
        const fs::path &source = road.source, &copy = road.copy;
        Listener l(key, {"--dir", road.served.string()});
        ASSERT_NE(l.port(), 0) << l.err();
        const std::vector<std::string> cp = cp_along(road, l, {"--transport", "udp"});
        ASSERT_NO_FATAL_FAILURE(stop_once_recorded(cp, road, SIGKILL));
        // Past the longest a live client goes without sending, so that the next copy's first hello
        // already finds the old client silent.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        std::vector<std::string> again_args(cp.begin() + 1, cp.end());
        again_args.push_back("--no-retry");
        Ran again = run(again_args, state_env(), 120s);
        ASSERT_EQ(again.rc, 0) << again.err << "\nlistener: " << l.err();
        EXPECT_EQ(again.err.find("busy with another copy"), std::string::npos) << again.err;
        EXPECT_NE(again.err.find(" resumed from an earlier copy)"), std::string::npos) << again.err;
        EXPECT_EQ(slurp(copy), slurp(source));
        EXPECT_NE(l.err().find("while another client asked for the listener"), std::string::npos) << l.err();
    }
}

// A listener killed with -9 mid-copy and started again on its port holds none of the session, and
// says so to the client's first datagram that reaches it: the client's try ends there, not after
// the lanes' 30 s silence, and its next try resumes from what the listener's part record kept,
// whichever way the copy ran.
TEST_F(ListenRetry, AListenerKilledAndStartedAgainTellsItsClientAtOnceWhichResumes) {
    const std::uint64_t size = 40'000'000;
    for (const bool fetch : {false, true}) {
        SCOPED_TRACE(fetch ? "fetch" : "send");
        const std::string name = fetch ? "fetch" : "send";
        const fs::path served = root / ("restarted-in-" + name), here = root / ("restarted-out-" + name);
        fs::create_directories(served);
        fs::create_directories(here);
        const fs::path source = fetch ? served / "big.bin" : here / "big.bin";
        const fs::path copy = fetch ? here / "big.bin" : served / "big.bin";
        write_random(source, size, 15);
        Listener l(key, {"--dir", served.string()});
        ASSERT_NE(l.port(), 0) << l.err();
        const fs::path report = root / ("restarted-" + name + ".json");
        std::vector<std::string> cp{OSTRAND_BIN, "cp", "--key-file", key.string(), "--transport", "udp",
                                    "--max-rate", "40m", "--json", report.string()};
        if (fetch) cp.insert(cp.end(), {l.url("big.bin"), here.string() + "/"});
        else cp.insert(cp.end(), {source.string(), l.url("big.bin")});
        e2e::Proc copying(cp, state_env());
        // Killed once the part's record names bytes written since its last flush: what a listener
        // gone without a word leaves is its last record, and the page cache keeps those bytes.
        const fs::path record = copy.parent_path() / ".big.bin.ostrand-part.resume";
        std::uint64_t written = 0;
        ASSERT_TRUE(wait_for(
            [&] {
                std::smatch m;
                const std::string text = fs::exists(record) ? slurp(record) : std::string();
                if (!std::regex_search(text, m, std::regex("\"written\":\\[\\[0,([0-9]+)\\]"))) return false;
                written = std::stoull(m[1]);
                return written > 0;
            },
            60s))
            << copying.err();
        l.signal(SIGKILL);
        (void)l.wait(10s);
        l.restart_on_same_port(key, {"--dir", served.string()});
        const auto rc = copying.wait(180s);
        ASSERT_TRUE(rc.has_value()) << copying.err() << "\nlistener: " << l.err();
        ASSERT_EQ(*rc, 0) << copying.err() << "\nlistener: " << l.err();
        EXPECT_NE(copying.err().find("no longer holds this session: it was started again"), std::string::npos)
            << copying.err();
        EXPECT_EQ(copying.err().find("no packets from the other side"), std::string::npos) << copying.err();
        EXPECT_NE(copying.err().find(" resumed from an earlier copy)"), std::string::npos) << copying.err();
        EXPECT_EQ(slurp(copy), slurp(source));
        // The resumed try sends again only what the record did not name: bytes never flushed count.
        std::smatch m;
        const std::string json = slurp(report);
        ASSERT_TRUE(std::regex_search(json, m, std::regex("\"resumed_bytes\": ([0-9]+)"))) << json;
        EXPECT_GE(std::stoull(m[1]), written) << json;
    }
}

// A client that opens lane 0 for two lanes and never brings up the second one: once it has said
// nothing for the silence limit, that session ends and the listener with it (--once).
TEST_F(ListenRetry, MissingFurtherLaneEndsOnlyThatSession) {
    Listener l(key, {"--sink", "--once"});
    ASSERT_NE(l.port(), 0) << l.err();
    ostrand::Key32 k = ostrand::read_key_file(key, ostrand::stderr_notices()).value();
    auto sock = ostrand::open_udp_socket(ostrand::SockAddr::any(AF_INET, 0)).value();
    auto peer = ostrand::SockAddr::loopback(AF_INET, static_cast<std::uint16_t>(l.port()));
    auto h = ostrand::udp_hello(std::move(sock), peer, k, 0, 5 * ostrand::kSec, 2, true, 4242, {});
    ASSERT_TRUE(h) << h.error().chain_text();
    ASSERT_EQ(h->outcome.lanes, 2u);
    EXPECT_EQ(l.wait(40s), std::optional<int>(1)) << l.err();
    EXPECT_NE(l.err().find(": failed: the client sent nothing for 3.6 s after its proof"), std::string::npos)
        << l.err();
}

// A receive whose outcome is settled lingers only to answer a close whose acknowledgement was lost;
// the next client, started the moment the last one returns, ends that linger rather than hearing
// that the listener is busy. Through a link of a long round trip the linger (four round trips at
// least) outlasts a client's patience with a busy listener, so a client told "busy" there fails:
// --no-retry leaves it that one try. Speed-test data to a listener that drops it lingers so.
TEST_F(ListenRetry, ACopyStartedAsTheLastOneReturnsIsServedWithoutHearingBusy) {
    Listener l(key, {"--sink"});
    ASSERT_NE(l.port(), 0) << l.err();
    e2e::Proc relay({e2e::tool("linkemu"), "udp", "--listen", "127.0.0.1:0", "--to",
                     "127.0.0.1:" + std::to_string(l.port()), "--both", "delay=250ms"});
    auto ready = relay.line("ready ", 10s);
    ASSERT_TRUE(ready) << relay.err();
    const std::string url = "ostrand://" + ready->substr(6) + "/";
    write_random(root / "c.bin", 64 << 10, 45);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Ran r = run({"cp", "--key-file", key.string(), "--transport", "udp", "--no-retry", (root / "c.bin").string(),
                     url},
                    state_env(), 60s);
        ASSERT_EQ(r.rc, 0) << r.err << "\nlistener: " << l.err();
        EXPECT_EQ(r.err.find("busy with another copy"), std::string::npos) << r.err;
    }
    relay.stop();
    (void)relay.wait(10s);
}

// Junk first hellos (a well-formed header, a random body: anyone can send them without the key),
// thousands a second at the listener's port before and during a copy, leave the copy to complete
// and verify.
TEST_F(ListenRetry, ACopyUnderAFloodOfJunkHellosCompletesAndVerifies) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    e2e::Proc flood({e2e::tool("hello_flood"), "--to", "127.0.0.1:" + std::to_string(l.port()), "--rate", "20000"});
    ASSERT_TRUE(flood.line("flooding ", 10s)) << flood.err();
    write_random(root / "big.bin", 20'000'000, 46);
    Ran r = run({"cp", "--key-file", key.string(), "--transport", "udp", "--no-retry", (root / "big.bin").string(),
                 l.url("big.bin")},
                state_env(), 120s);
    EXPECT_FALSE(flood.wait(0ms).has_value()) << "the flood ran throughout";
    flood.stop();
    (void)flood.wait(10s);
    ASSERT_EQ(r.rc, 0) << r.err << "\nlistener: " << l.err();
    EXPECT_NE(r.err.find("BLAKE3 verified"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(root / "in" / "big.bin"), slurp(root / "big.bin"));
}

}  // namespace
