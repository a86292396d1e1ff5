// Who a listener's session belongs to: the client that proves its keys, whoever on the path sent its
// first hello first, whatever other client the listener refuses meanwhile, and whatever hellos
// captured while it was busy or before it started are sent again beside it. The relay on the path
// is tests/tools/hello_relay; each race is settled by holding a client's proof there, never by time.

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "e2e/sealed_hello.hpp"
#include "engine/session/key_file.hpp"
#include "engine/transport/close_wait.hpp"
#include "engine/transport/hello.hpp"
#include "engine/transport/hello_client.hpp"
#include "engine/transport/seen_nonces.hpp"
#include "platform/notices.hpp"
#include "platform/random.hpp"
#include "proto/hello.hpp"
#include "support/test_bytes.hpp"

namespace {

using namespace lab;
using namespace std::chrono_literals;
using ostrand::testing::slurp;

// A relay between a client and the listener at `port`, started with `extra` (--observe,
// --hold-until FILE); `url` goes through it.
class HelloRelay {
public:
    HelloRelay(int port, std::vector<std::string> extra) {
        std::vector<std::string> argv{e2e::tool("hello_relay"), "--listen", "127.0.0.1:0", "--to",
                                      "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<e2e::Proc>(argv);
        if (auto ready = proc_->line("ready ", 10s)) at_ = ready->substr(6);
    }
    bool ready() const { return !at_.empty(); }
    std::string url(const std::string& path = "") const { return "ostrand://" + at_ + "/" + path; }
    // Waits until the relay has passed a client's first hello on to the listener.
    bool hello_passed() { return proc_->line("hello ", 30s).has_value(); }
    // The same for `n` clients' first hellos.
    bool hellos_passed(std::size_t n) { return proc_->wait_out("hello ", n, 30s); }
    // Waits until the relay has passed a client's session proof on to the listener.
    bool proof_passed() { return proc_->line("proof ", 30s).has_value(); }
    // The port its own socket sends copies from.
    std::string observer_port() {
        auto l = proc_->line("observer ", 10s);
        return l ? l->substr(9) : std::string();
    }
    // Whether it gave a client a new port (--rebind-after).
    bool rebound() { return proc_->line("rebound ", 10s).has_value(); }

private:
    std::unique_ptr<e2e::Proc> proc_;
    std::string at_;
};

class ListenerHandshake : public LabDir {
protected:
    std::vector<std::string> upload(const std::string& name, const std::string& url) const {
        return {OSTRAND_BIN, "cp", "--key-file", key.string(), "--transport", "udp", (root / name).string(), url};
    }
    ostrand::Key32 shared() const { return ostrand::read_key_file(key, ostrand::stderr_notices()).value(); }
    // A one-try copy on `lanes` lanes through `relay`: an upload of up.bin into the listener's folder
    // or a download of `down` from it into out/, which ends well with the file as it was sent.
    void copy_through(const HelloRelay& relay, const Listener& l, bool upload, const std::string& lanes,
                      const std::string& down = "down.bin", std::chrono::seconds limit = 60s) const {
        std::vector<std::string> args{"cp", "--key-file", key.string(), "--transport", "udp", "--no-retry",
                                      "--lanes", lanes};
        if (upload) {
            args.push_back((root / "up.bin").string());
            args.push_back(relay.url());
        } else {
            args.push_back(relay.url(down));
            args.push_back((root / "out").string() + "/");
        }
        Ran r = run(args, state_env(), limit);
        ASSERT_EQ(r.rc, 0) << r.err << "\nlistener: " << l.err();
        if (upload) EXPECT_EQ(slurp(root / "in" / "up.bin"), slurp(root / "up.bin"));
        else EXPECT_EQ(slurp(root / "out" / down), slurp(root / "in" / down));
    }
    using Losers = std::vector<std::unique_ptr<e2e::Proc>>;
    // `n` one-try uploads of small files through `url`, files seeded from `seed`.
    Losers start_losers(std::size_t n, const std::string& url, unsigned seed) const {
        Losers losers;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string name = "lost-" + std::to_string(i) + ".bin";
            write_random(root / name, 10'000, static_cast<unsigned>(seed + i));
            std::vector<std::string> args = upload(name, url);
            args.insert(args.begin() + 2, "--no-retry");
            losers.push_back(std::make_unique<e2e::Proc>(args, state_env()));
        }
        return losers;
    }
    // Each loser ended hearing that the listener is busy, never that it answered and did not confirm.
    static void expect_told_busy(Losers& losers, const Listener& l) {
        for (auto& loser : losers) {
            const auto rc = loser->wait(60s);
            ASSERT_TRUE(rc.has_value()) << loser->err() << "\nlistener: " << l.err();
            EXPECT_NE(*rc, 0) << loser->err();
            EXPECT_NE(loser->err().find("is busy with another copy"), std::string::npos) << loser->err();
            EXPECT_EQ(loser->err().find("did not confirm"), std::string::npos) << loser->err();
        }
    }
};

// An observer on the path without the key sends each client's first hello again before the
// client's own copy arrives: from its own address, and the listener answers both and the session
// goes to the client, whose proof opens under the reply's keys, however many addresses the observer
// sent it from first (twenty); or with its key id changed from the
// client's address, and the listener's word that it holds another key, which names the changed
// key id, comes to a client that does not take it for its own. No copy reads as a wrong key.
TEST_F(ListenerHandshake, AClientWhoseFirstHelloAnObserverSentFirstStillGetsItsSession) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const std::vector<std::vector<std::string>> copiers{{"--observe"}, {"--alter-key-id"}, {"--observe-from", "20"}};
    for (const auto& copier : copiers) {
        SCOPED_TRACE(copier.front());
        HelloRelay observer(l.port(), copier);
        ASSERT_TRUE(observer.ready());
        write_random(root / "seen.bin", 300'000, 61);
        std::vector<std::string> args = upload("seen.bin", observer.url());
        args.insert(args.begin() + 2, "--no-retry");
        Ran r = run_argv(args, state_env(), 60s);
        ASSERT_EQ(r.rc, 0) << r.err << "\nlistener: " << l.err();
        EXPECT_EQ(r.err.find("key file"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(root / "in" / "seen.bin"), slurp(root / "seen.bin"));
        fs::remove(root / "in" / "seen.bin");
    }
}

// An observer on the path without the key sends each client's session proof again from its own
// address before the client's own copy arrives: the session opens on that copy, yet it is confirmed
// and answered where the client's proven traffic comes from, so the client's one try goes through,
// on one lane or several, uploading or downloading.
TEST_F(ListenerHandshake, AProofAnObserverSentFirstFromElsewhereLeavesTheSessionToItsClient) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    HelloRelay observer(l.port(), {"--observe-proof"});
    ASSERT_TRUE(observer.ready());
    write_random(root / "one.bin", 300'000, 64);
    write_random(root / "four.bin", 300'000, 66);
    write_random(root / "in" / "down.bin", 300'000, 65);
    const std::string k = key.string();
    const struct Case {
        const char* name;
        std::vector<std::string> args;
        fs::path got, sent;
    } cases[] = {
        {"an upload on one lane",
         {"--lanes", "1", (root / "one.bin").string(), observer.url()},
         root / "in" / "one.bin",
         root / "one.bin"},
        {"an upload on four lanes",
         {"--lanes", "4", (root / "four.bin").string(), observer.url()},
         root / "in" / "four.bin",
         root / "four.bin"},
        {"a download on one lane",
         {"--lanes", "1", observer.url("down.bin"), (root / "out").string() + "/"},
         root / "out" / "down.bin",
         root / "in" / "down.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"cp", "--key-file", k, "--transport", "udp", "--no-retry"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran r = run(args, state_env(), 60s);
        ASSERT_EQ(r.rc, 0) << r.err << "\nlistener: " << l.err();
        EXPECT_EQ(slurp(c.got), slurp(c.sent));
    }
}

// A session answers where its client's traffic comes from: an observer on the path without the key
// that sends every packet of the client's again from its own address, ahead of the client's own,
// draws none of the session's sends, even when its copy of the proof opened the session, while a
// client whose address changes mid-copy (a NAT that gave it a new port) is followed there, also
// while such an observer copies its packets ahead (each from the new address then comes second),
// and also when the observer hands the listener's challenges on to it, or sends its copies from
// addresses it keeps replacing. Either way the client's one try goes through whole, uploading or
// downloading.
TEST_F(ListenerHandshake, ASessionFollowsItsClientToANewAddressButNotAnObserverSendingItsPacketsAhead) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    write_random(root / "up.bin", 2'000'000, 71);
    write_random(root / "in" / "down.bin", 2'000'000, 72);
    const struct Case {
        const char* name;
        std::vector<std::string> relay;
        bool upload;
    } cases[] = {
        {"an observer ahead of an upload", {"--observe-after-proof"}, true},
        {"an observer ahead of a download", {"--observe-after-proof"}, false},
        {"an observer ahead of an upload from its proof on", {"--observe-proof", "--observe-after-proof"}, true},
        {"an observer ahead of a download from its proof on", {"--observe-proof", "--observe-after-proof"}, false},
        {"a new address in an upload", {"--rebind-after", "10"}, true},
        {"a new address in a download", {"--rebind-after", "10"}, false},
        {"a new address in an upload copied ahead", {"--observe-after-proof", "--rebind-after", "10"}, true},
        {"a new address in a download copied ahead", {"--observe-after-proof", "--rebind-after", "10"}, false},
        {"a new address in an upload copied ahead, challenges handed on",
         {"--observe-after-proof", "--relay-challenges", "--rebind-after", "10"}, true},
        {"a new address in a download copied ahead, challenges handed on",
         {"--observe-after-proof", "--relay-challenges", "--rebind-after", "10"}, false},
        // Each copy ahead from eight addresses, all of them new every 50 ms.
        {"a new address in an upload copied ahead from fresh addresses",
         {"--copy-from-fresh", "8", "--rebind-after", "10"}, true},
        {"a new address in a download copied ahead from fresh addresses",
         {"--copy-from-fresh", "8", "--rebind-after", "10"}, false},
        {"a new address in an upload copied ahead from fresh addresses, challenges handed on",
         {"--copy-from-fresh", "8", "--relay-challenges", "--rebind-after", "10"}, true},
        {"a new address in a download copied ahead from fresh addresses, challenges handed on",
         {"--copy-from-fresh", "8", "--relay-challenges", "--rebind-after", "10"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelloRelay relay(l.port(), c.relay);
        ASSERT_TRUE(relay.ready());
        ASSERT_NO_FATAL_FAILURE(copy_through(relay, l, c.upload, "1"));
        if (std::find(c.relay.begin(), c.relay.end(), "--rebind-after") != c.relay.end())
            EXPECT_TRUE(relay.rebound());
        fs::remove(root / "in" / "up.bin");
        fs::remove(root / "out" / "down.bin");
    }
}

// An observer on the path without the key sends each hello of a further lane again from its own
// address before the client's own copy: each lane still goes to the client whose proof opened it,
// so a copy on four lanes goes through on its one try, uploading or downloading.
TEST_F(ListenerHandshake, FurtherLaneHellosAnObserverSentFirstLeaveEachLaneToItsClient) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    write_random(root / "up.bin", 3'000'000, 81);
    write_random(root / "in" / "down.bin", 3'000'000, 82);
    const struct Case {
        const char* name;
        std::vector<std::string> relay;
        bool upload;
    } cases[] = {
        {"an upload", {"--observe-lanes"}, true},
        {"a download", {"--observe-lanes"}, false},
        {"an upload whose every hello is copied", {"--observe", "--observe-lanes"}, true},
        {"a download whose every hello is copied", {"--observe", "--observe-lanes"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelloRelay relay(l.port(), c.relay);
        ASSERT_TRUE(relay.ready());
        ASSERT_NO_FATAL_FAILURE(copy_through(relay, l, c.upload, "4"));
        fs::remove(root / "in" / "up.bin");
        fs::remove(root / "out" / "down.bin");
    }
}

// An observer that sends every packet of the client's ahead of it from its own address, its copy of
// the proof first, and hands the listener's challenges of that address on to the client (whose
// answers it copies ahead too) holds no lane: a one-lane download of 64 MiB, one on four lanes and an
// upload end well, and the listener's log names the client, never the observer.
TEST_F(ListenerHandshake, AnObserverThatHandsOnChallengesHoldsNoLaneAndIsNeverNamedTheClient) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    write_random(root / "in" / "big.bin", 64ull << 20, 91);
    write_random(root / "up.bin", 8'000'000, 92);
    const struct Case {
        const char* name;
        bool upload;
        const char* lanes;
    } cases[] = {
        {"a download of 64 MiB", false, "1"},
        {"a download on four lanes", false, "4"},
        {"an upload", true, "1"},
    };
    std::size_t uploads = 0, downloads = 0;  // the listener's outcome lines so far
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelloRelay relay(l.port(), {"--observe-proof", "--observe-after-proof", "--relay-challenges"});
        ASSERT_TRUE(relay.ready());
        const std::string observer = relay.observer_port();
        ASSERT_FALSE(observer.empty());
        ASSERT_NO_FATAL_FAILURE(copy_through(relay, l, c.upload, c.lanes, "big.bin", 180s));
        ASSERT_TRUE(l.wait_lines(c.upload ? "from " : "to ", c.upload ? ++uploads : ++downloads));
        EXPECT_EQ(l.err().find("127.0.0.1:" + observer + ":"), std::string::npos) << l.err();
        fs::remove(root / "out" / "big.bin");
    }
}

// A client that goes silent right after proving its keys (muted on the path, its listener's answers
// still reaching it) holds the listener only for its silence limit, whether the listener waits for
// its first word, for its further lanes or, sending first, for its answer: the session fails saying
// so, well before the old 10 s, 15 s and 30 s waits, and the next client's copy is served.
TEST_F(ListenerHandshake, AClientSilentAfterItsProofFreesTheListenerForTheNextClient) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    write_random(root / "silent.bin", 300'000, 67);
    write_random(root / "in" / "down.bin", 300'000, 68);
    const struct Case {
        const char* name;
        std::vector<std::string> args;  // the silent client's; its listener's url last
        bool url_names_file;
    } cases[] = {
        {"an upload on one lane", {"--lanes", "1", (root / "silent.bin").string()}, false},
        {"an upload on four lanes", {"--lanes", "4", (root / "silent.bin").string()}, false},
        {"a download on one lane", {"--lanes", "1"}, true},
        {"a download on four lanes", {"--lanes", "4"}, true},
    };
    std::size_t failed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelloRelay muted(l.port(), {"--mute-after-proof"});
        ASSERT_TRUE(muted.ready());
        std::vector<std::string> args{OSTRAND_BIN, "cp", "--key-file", key.string(), "--transport", "udp", "--no-retry"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.url_names_file) {
            args.push_back(muted.url("down.bin"));
            args.push_back((root / "out").string() + "/");
        } else {
            args.push_back(muted.url());
        }
        e2e::Proc silent(args, state_env());
        ASSERT_TRUE(muted.proof_passed()) << silent.err();

        const std::string next = "next-" + std::to_string(failed) + ".bin";
        write_random(root / next, 200'000, static_cast<unsigned>(80 + failed));
        Ran r = run_argv(upload(next, l.url()), state_env(), 60s);
        ASSERT_EQ(r.rc, 0) << r.err << "\nlistener: " << l.err();
        EXPECT_EQ(slurp(root / "in" / next), slurp(root / next));
        // One session at a time: the silent one had ended before the next one's began.
        ++failed;
        std::size_t said = 0;
        const std::string e = l.err();
        for (std::size_t at = 0; (at = e.find(": failed: the client sent nothing for ", at)) != std::string::npos; ++at)
            ++said;
        EXPECT_EQ(said, failed) << l.err();
        silent.stop();
        (void)silent.wait(10s);
    }
}

// Honest clients on a lossy path (a fifth of the datagrams lost each way, 10 ms each way), whose
// proofs, confirmations and lane hellos are lost now and then, are never taken for clients gone
// silent. (A copy may be told busy while the listener still ends the last one, and try again: what
// the listener logged is what counts.)
TEST_F(ListenerHandshake, HonestClientsOnALossyPathAreNeverTakenForSilentOnes) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    e2e::Proc relay({e2e::tool("linkemu"), "udp", "--listen", "127.0.0.1:0", "--to",
                     "127.0.0.1:" + std::to_string(l.port()), "--both", "rate=200m,delay=10ms,loss=0.2", "--seed",
                     "11"});
    auto ready = relay.line("ready ", 10s);
    ASSERT_TRUE(ready) << relay.err();
    const std::string url = "ostrand://" + ready->substr(6) + "/";
    write_random(root / "lossy.bin", 128 << 10, 79);
    write_random(root / "in" / "lossy-down.bin", 128 << 10, 78);
    const struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"an upload on one lane", {"--lanes", "1", (root / "lossy.bin").string(), url}},
        {"an upload on sixteen lanes", {"--lanes", "16", (root / "lossy.bin").string(), url}},
        {"a download on sixteen lanes", {"--lanes", "16", url + "lossy-down.bin", (root / "out").string() + "/"}},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            std::vector<std::string> args{"cp", "--key-file", key.string(), "--transport", "udp"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            Ran r = run(args, state_env(), 60s);
            ASSERT_EQ(r.rc, 0) << r.err << "\nlistener: " << l.err();
            fs::remove(root / "in" / "lossy.bin");
            fs::remove(root / "out" / "lossy-down.bin");
        }
    }
    EXPECT_EQ(l.err().find("sent nothing for"), std::string::npos) << l.err();
    relay.stop();
    (void)relay.wait(10s);
}

// Client A's hello waits for its proof (held on the path) while client B asks for a file the
// listener does not have: B hears so, and A's session opens once its proof comes.
TEST_F(ListenerHandshake, AClientBesideOneThatIsRefusedStillGetsItsSession) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const fs::path go = root / "go";
    HelloRelay held(l.port(), {"--hold-until", go.string()});
    ASSERT_TRUE(held.ready());
    write_random(root / "a.bin", 200'000, 62);
    // One try: a second one would open a session of its own and hide the first one's loss.
    std::vector<std::string> a_args = upload("a.bin", held.url());
    a_args.insert(a_args.begin() + 2, "--no-retry");
    e2e::Proc a(a_args, state_env());
    ASSERT_TRUE(held.hello_passed()) << a.err();

    Ran b = run({"cp", "--key-file", key.string(), "--transport", "udp", "--no-retry", l.url("missing.bin"),
                 (root / "out").string() + "/"},
                state_env(), 60s);
    EXPECT_NE(b.rc, 0);
    EXPECT_NE(b.err.find("the listener does not have missing.bin"), std::string::npos) << b.err;

    std::ofstream(go).put('\n');
    ASSERT_EQ(a.wait(60s), std::optional<int>(0)) << a.err() << "\nlistener: " << l.err();
    EXPECT_EQ(slurp(root / "in" / "a.bin"), slurp(root / "a.bin"));
}

// Ten clients come together: nine hellos wait for their proofs (held on the path) when the tenth
// client's session opens. The nine, each with one try, hear at once that the listener is busy,
// never that it answered and did not confirm.
TEST_F(ListenerHandshake, ClientsThatLoseTheRaceForTheSessionAreToldAtOnceThatTheListenerIsBusy) {
    constexpr std::size_t kLosers = 9;
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const fs::path go = root / "go";
    HelloRelay held(l.port(), {"--hold-until", go.string()});
    ASSERT_TRUE(held.ready());
    Losers losers = start_losers(kLosers, held.url(), 70);
    ASSERT_TRUE(held.hellos_passed(kLosers));

    write_random(root / "won.bin", 200'000, 69);
    Ran won = run_argv(upload("won.bin", l.url()), state_env(), 60s);
    ASSERT_EQ(won.rc, 0) << won.err << "\nlistener: " << l.err();
    EXPECT_EQ(slurp(root / "in" / "won.bin"), slurp(root / "won.bin"));

    expect_told_busy(losers, l);
    std::ofstream(go).put('\n');
}

// Three clients lose the race for the session to one of the test's own while their proofs are held
// on the path, and the word that the listener is busy is lost on its way to each. Once their proofs
// come, repeated as each waits for its confirmation, each is told again: with one try, each hears
// that the listener is busy, never that it answered and did not confirm.
TEST_F(ListenerHandshake, ALoserWhoseBusyWordIsLostIsToldAgainWhenItsProofRepeats) {
    constexpr std::size_t kLosers = 3;
    const ostrand::Key32 k = shared();
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const fs::path go = root / "go";
    HelloRelay held(l.port(), {"--hold-until", go.string(), "--lose-busy"});
    ASSERT_TRUE(held.ready());
    Losers losers = start_losers(kLosers, held.url(), 90);
    ASSERT_TRUE(held.hellos_passed(kLosers));

    auto server = ostrand::SockAddr::parse("127.0.0.1:" + std::to_string(l.port())).value();
    auto sock = ostrand::open_udp_socket(ostrand::SockAddr::any(AF_INET, 0)).value();
    auto won = ostrand::udp_hello(std::move(sock), server, k, 0, 10 * ostrand::kSec, 1, true, 5, {});
    ASSERT_TRUE(won) << won.error().chain_text();
    // It says nothing else, so it proves its keys again and again, as a client whose confirmation
    // is late does, or the listener would take it for gone.
    std::optional<std::jthread> alive(std::in_place, [&conn = won->conn](std::stop_token stop) {
        while (!stop.stop_requested()) {
            (void)ostrand::send_session_proof(conn);
            std::this_thread::sleep_for(300ms);
        }
    });
    std::ofstream(go).put('\n');
    expect_told_busy(losers, l);
    alive.reset();
    ostrand::send_error_and_wait(won->conn, "the test lets the listener go", 5 * ostrand::kSec);
}

// Hellos sealed by clients whose clocks are off, sent to a listener that has just started: one within
// the window (however long before the start) is answered as any other, and one outside it hears how
// far off its clock is, behind or ahead, in a refusal sealed under its own nonce.
TEST_F(ListenerHandshake, AClockOffIsServedWithinTheWindowHoweverRecentTheStartAndToldHowFarOffOutsideIt) {
    const ostrand::Key32 k = shared();
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    struct Case {
        const char* name;
        std::int64_t off_s;  // the client's clock less the listener's
        const char* told;    // none: served
    };
    const Case cases[] = {
        {"90 s behind", -90, nullptr},
        {"90 s ahead", 90, nullptr},
        {"200 s behind", -200, "behind the listener's"},
        {"200 s ahead", 200, "ahead of the listener's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t sealed_at = ostrand::SeenNonces::now_unix_s() + static_cast<std::uint64_t>(c.off_s);
        const auto hello = sealed_first_hello(k, 1, sealed_at);
        UdpSender client(l.port());
        // The client asks again while unanswered, as a real one does.
        for (int i = 0; i < 20 && client.received() == 0; ++i) {
            client.send(hello);
            (void)client.await(1, 300ms);
        }
        ASSERT_GT(client.received(), 0u) << l.err();
        auto reply = client.got().front();
        const auto m = ostrand::derive_session_master(k, ostrand::hello_nonce(hello), ostrand::hello_nonce(reply));
        ostrand::PacketKey rk = ostrand::derive_reply_key(m);
        ASSERT_TRUE(ostrand::open_hello_datagram(rk, reply));
        const ostrand::HelloBody body = ostrand::read_hello_body(reply);
        if (!c.told) {
            EXPECT_FALSE(body.error) << *body.error;
            EXPECT_FALSE(body.ids.empty());
            continue;
        }
        ASSERT_TRUE(body.error);
        // The listener's second may have turned since the hello was sealed.
        const std::uint64_t off = static_cast<std::uint64_t>(c.off_s < 0 ? -c.off_s : c.off_s);
        bool named = false;
        for (std::uint64_t n = off - 2; n <= off + 2; ++n)
            named = named || *body.error == "this computer's clock is " + std::to_string(n) + " s " + c.told;
        EXPECT_TRUE(named) << *body.error;
    }
}

// Eight hellos captured while the listener was busy (answered so) or answered before it restarted,
// sent again together while a client's hello waits for its proof, get no session (those answered
// busy are told so again, those from before the restart nothing) and push that client out of
// nothing: its session opens once its proof comes.
TEST_F(ListenerHandshake, HellosCapturedWhileBusyOrBeforeARestartGetNoSessionAndPushOutNoClient) {
    constexpr std::size_t kCaptured = 8;
    const ostrand::Key32 k = shared();
    struct Case {
        const char* name;
        bool while_busy;
    };
    for (const Case c : {Case{"captured while busy", true}, Case{"answered before the listener restarted", false}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::uint8_t>> captured;
        for (std::size_t i = 0; i < kCaptured; ++i) captured.push_back(sealed_first_hello(k, 1));
        if (!c.while_busy) {
            // The same listener before its restart answers each one, then is stopped.
            Listener before(key, {"--dir", (root / "in").string()});
            ASSERT_NE(before.port(), 0) << before.err();
            UdpSender first(before.port());
            for (const auto& d : captured) first.send(d);
            ASSERT_TRUE(first.await(kCaptured, 30s)) << first.received();
            before.signal(SIGTERM);
            ASSERT_TRUE(before.wait(30s).has_value()) << before.err();
        }
        Listener l(key, {"--dir", (root / "in").string()});
        ASSERT_NE(l.port(), 0) << l.err();
        UdpSender replay(l.port());
        if (c.while_busy) {
            // A session of the test's own holds the listener while the captures are answered busy.
            auto server = ostrand::SockAddr::parse("127.0.0.1:" + std::to_string(l.port())).value();
            auto sock = ostrand::open_udp_socket(ostrand::SockAddr::any(AF_INET, 0)).value();
            auto held = ostrand::udp_hello(std::move(sock), server, k, 0, 10 * ostrand::kSec, 1, true, 5, {});
            ASSERT_TRUE(held) << held.error().chain_text();
            // It says nothing else, so it proves its keys again and again, as a client whose
            // confirmation is late does, or the listener would take it for gone.
            std::optional<std::jthread> alive(std::in_place, [&conn = held->conn](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    (void)ostrand::send_session_proof(conn);
                    std::this_thread::sleep_for(300ms);
                }
            });
            // The listener turns others away once it has confirmed the session: a fresh hello of
            // the test's own, asked until answered, shows that it does.
            UdpSender probe(l.port());
            for (int i = 0; i < 100 && probe.received() == 0; ++i) {
                probe.send(sealed_first_hello(k, 1));
                (void)probe.await(1, 300ms);
            }
            ASSERT_GT(probe.received(), 0u) << l.err();
            for (const auto& d : captured) replay.send(d);
            ASSERT_TRUE(replay.await(kCaptured, 30s)) << replay.received();
            alive.reset();
            ostrand::send_error_and_wait(held->conn, "the test lets the listener go", 5 * ostrand::kSec);
            ASSERT_TRUE(l.wait_lines("from ", 1, 30s)) << l.err();
        }
        const fs::path go = root / (std::string("go-") + (c.while_busy ? "busy" : "start"));
        HelloRelay pending(l.port(), {"--hold-until", go.string()});
        ASSERT_TRUE(pending.ready());
        write_random(root / "honest.bin", 200'000, 63);
        e2e::Proc honest(upload("honest.bin", pending.url()), state_env());
        ASSERT_TRUE(pending.hello_passed()) << honest.err();
        for (const auto& d : captured) replay.send(d);
        std::ofstream(go).put('\n');
        ASSERT_EQ(honest.wait(60s), std::optional<int>(0)) << honest.err() << "\nlistener: " << l.err();
        EXPECT_EQ(slurp(root / "in" / "honest.bin"), slurp(root / "honest.bin"));
        // The captures reached the listener before the honest client's proof did. One answered
        // busy may be answered so again (its answer may have been lost), never with a session.
        if (!c.while_busy) EXPECT_EQ(replay.received(), 0u);
        for (const auto& d : replay.got()) {
            std::optional<ostrand::HelloBody> body;
            for (const auto& h : captured) {
                auto copy = d;
                const auto m = ostrand::derive_session_master(k, ostrand::hello_nonce(h), ostrand::hello_nonce(copy));
                ostrand::PacketKey rk = ostrand::derive_reply_key(m);
                if (ostrand::open_hello_datagram(rk, copy)) body = ostrand::read_hello_body(copy);
            }
            ASSERT_TRUE(body) << "a reply to no capture";
            EXPECT_EQ(body->error, ostrand::kListenerBusy);
        }
        fs::remove(root / "in" / "honest.bin");
    }
}

}  // namespace
