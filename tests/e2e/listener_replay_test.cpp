// What a listener makes of hellos that open no session: a client's first UDP hello or stream hello
// captured on the path and sent again after its copy, a hello whose client left before its
// session, and copies that follow one another at once through a lossy link. None of them holds the
// listener from the next keyed copy.

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "e2e/sealed_hello.hpp"
#include "engine/session/key_file.hpp"
#include "engine/stream/stream_handshake.hpp"
#include "engine/transport/hello.hpp"
#include "platform/random.hpp"
#include "platform/tcp.hpp"
#include "proto/hello.hpp"
#include "support/test_bytes.hpp"
#include "tools/path_relays.hpp"

namespace {

using namespace lab;
using namespace std::chrono_literals;
using ostrand::testing::slurp;

using namespace path_relays;

// A connection of its own to the listener that sends `hello` and counts the bytes answered, waiting
// up to `limit`; it stays open, as a client's would, until dropped.
class StreamReplay {
public:
    StreamReplay(std::uint16_t port, const std::vector<std::uint8_t>& hello, std::chrono::milliseconds limit)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in to = loopback(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
        (void)::send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL);
        std::array<std::uint8_t, 256> buf{};
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            answered_ += static_cast<std::size_t>(n);
        }
    }
    ~StreamReplay() { ::close(fd_); }
    StreamReplay(const StreamReplay&) = delete;
    std::size_t answered() const { return answered_; }

private:
    int fd_;
    std::size_t answered_ = 0;
};

class ListenerReplay : public LabDir {
protected:
    // A keyed upload that must go through well inside the 15 s a listener waits for a lane, and
    // the 10 s it waits for a stream's first word.
    void copy_goes_through(const std::string& transport) {
        write_random(root / "next.bin", 200'000, 41);
        const auto t0 = std::chrono::steady_clock::now();
        Ran r = run({"cp", "--key-file", key.string(), "--transport", transport, (root / "next.bin").string(),
                     "ostrand://127.0.0.1:" + std::to_string(port) + "/"},
                    state_env(), 60s);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_LT(took, 9s) << r.err;
        EXPECT_EQ(slurp(root / "in" / "next.bin"), slurp(root / "next.bin"));
    }
    int port = 0;
};

// A client's first hello captured on the path and sent again once its copy is over, then twice a
// second from another address, is not answered, so the listener sends nothing there; and a hello
// whose client leaves before its session gets its one reply, no larger than itself, and nothing
// more but word that the listener is busy once another client's session opens. Either way the next
// keyed copy goes through at once.
TEST_F(ListenerReplay, AFirstHelloThatOpensNoSessionHoldsNothingAndGetsAtMostOneReply) {
    write_random(root / "in" / "down.bin", 300'000, 42);
    const ostrand::Key32 k = ostrand::read_key_file(key, ostrand::stderr_notices()).value();

    struct Case {
        const char* name;
        bool captured;
    };
    for (const Case c : {Case{"captured download hello sent again", true}, Case{"client that left", false}}) {
        SCOPED_TRACE(c.name);
        Listener l(key, {"--dir", (root / "in").string()});
        ASSERT_NE(l.port(), 0) << l.err();
        port = l.port();
        std::vector<std::uint8_t> hello;
        if (c.captured) {
            UdpTap tap(l.port());
            // A download: once taken, the listener would send its offer to wherever the hello came from.
            Ran down = run({"cp", "--key-file", key.string(), "--transport", "udp", "--lanes", "1",
                            "ostrand://127.0.0.1:" + std::to_string(tap.port()) + "/down.bin",
                            (root / "out").string() + "/"},
                           state_env(), 60s);
            ASSERT_EQ(down.rc, 0) << down.err;
            hello = tap.first();
        } else {
            hello = sealed_first_hello(k, 16);
        }
        ASSERT_GE(hello.size(), ostrand::kHelloMinSize);
        ASSERT_EQ(hello[0] & 0x0f, 1);
        UdpSender replay(l.port());
        std::atomic<bool> done{false};
        std::jthread again([&] {
            do {
                replay.send(hello);
                for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(50ms);
            } while (c.captured && !done);
        });
        std::this_thread::sleep_for(300ms);
        copy_goes_through("udp");
        done = true;
        again.join();
        std::this_thread::sleep_for(500ms);
        const auto got = replay.got();
        std::size_t replies = 0;
        for (auto d : got) {
            EXPECT_LE(d.size(), hello.size());
            const auto m = ostrand::derive_session_master(k, ostrand::hello_nonce(hello), ostrand::hello_nonce(d));
            ostrand::PacketKey rk = ostrand::derive_reply_key(m);
            ASSERT_TRUE(ostrand::open_hello_datagram(rk, d)) << "not an answer to the hello";
            if (ostrand::read_hello_body(d).error != ostrand::kListenerBusy) ++replies;
        }
        EXPECT_LE(replies, 1u);
        EXPECT_LE(got.size(), c.captured ? 1u : 2u);
    }
}

// The same for a stream hello captured on the path: sent again on fresh connections, kept open,
// once its copy is over, it is not answered, and the next keyed copy over TCP goes through at once.
TEST_F(ListenerReplay, AStreamHelloSentAgainIsNotAnsweredAndHoldsNothing) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    port = l.port();
    write_random(root / "up.bin", 300'000, 43);
    std::vector<std::uint8_t> hello;
    {
        TcpTap tap(l.port());
        Ran up = run({"cp", "--key-file", key.string(), "--transport", "tcp", "--lanes", "1",
                      (root / "up.bin").string(), "ostrand://127.0.0.1:" + std::to_string(tap.port()) + "/"},
                     state_env(), 60s);
        ASSERT_EQ(up.rc, 0) << up.err;
        hello = tap.first();
    }
    ASSERT_EQ(hello.size(), kStreamHelloLen);
    std::vector<std::unique_ptr<StreamReplay>> replays;
    for (int i = 0; i < 3; ++i) {
        replays.push_back(std::make_unique<StreamReplay>(l.port(), hello, 1s));
        EXPECT_EQ(replays.back()->answered(), 0u) << i;
    }
    copy_goes_through("tcp");
}

// A thousand connections that never send a byte, each opened again as soon as the listener closes
// it, hold its stream port at the cap of connections that wait for a hello: a keyed copy over TCP
// still goes through on its first try.
TEST_F(ListenerReplay, AKeyedCopyOverTcpGoesThroughBesideAThousandSilentConnections) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    port = l.port();
    e2e::Proc silent({e2e::tool("slow_connections"), "--to", "127.0.0.1:" + std::to_string(port), "--count", "1000"});
    ASSERT_TRUE(silent.line("holding 1000", 20s)) << silent.err();
    write_random(root / "beside.bin", 200'000, 44);
    Ran r = run({"cp", "--key-file", key.string(), "--transport", "tcp", "--no-retry", (root / "beside.bin").string(),
                 "ostrand://127.0.0.1:" + std::to_string(port) + "/"},
                state_env(), 60s);
    ASSERT_EQ(r.rc, 0) << r.err << "\nlistener: " << l.err();
    EXPECT_EQ(slurp(root / "in" / "beside.bin"), slurp(root / "beside.bin"));
    silent.stop();
    auto said = silent.line("reopened ", 10s);
    ASSERT_TRUE(said) << silent.err();
    std::cout << "silent connections: " << *said << "\n";
}

// Copies one after another at once through a lossy link: a client that hears the last one is still
// ending keeps asking, and none waits for a lane that never comes.
TEST_F(ListenerReplay, CopiesOneAfterAnotherThroughALossyLinkEachGoThroughAtOnce) {
    Listener l(key, {"--sink"});
    ASSERT_NE(l.port(), 0) << l.err();
    e2e::Proc relay({e2e::tool("linkemu"), "udp", "--listen", "127.0.0.1:0", "--to",
                     "127.0.0.1:" + std::to_string(l.port()), "--both", "rate=200m,delay=10ms,loss=0.2", "--seed",
                     "7"});
    auto ready = relay.line("ready ", 10s);
    ASSERT_TRUE(ready) << relay.err();
    const std::string url = "ostrand://" + ready->substr(6) + "/";
    write_random(root / "c.bin", 256 << 10, 44);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto t0 = std::chrono::steady_clock::now();
        Ran r = run({"cp", "--key-file", key.string(), "--transport", "udp", "--lanes", "16", (root / "c.bin").string(),
                     url},
                    state_env(), 60s);
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_EQ(r.rc, 0) << r.err << "\nlistener: " << l.err();
        EXPECT_LT(took, 12s) << r.err << "\nlistener: " << l.err();
    }
    relay.stop();
    (void)relay.wait(10s);
}

// An observer on the path that sends copies of a client's stream hellos to the listener before the
// client's own, each answered first, owns no session and shuts the client out of none, however many
// copies it sends: the client's first try over TCP goes through. Copies whose key id was changed
// are told that the listener holds another key, on the observer's connections: none reads so to
// the client.
TEST_F(ListenerReplay, StreamHellosSentFirstByAnObserverLeaveTheSessionToItsClient) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const struct Case {
        const char* name;
        std::size_t copies;
        bool alter_key_id = false;
    } cases[] = {
        {"one copy", 1},
        {"a copy for every place an index keeps", ostrand::kMaxStreamsPerIndex},
        {"more copies than an index keeps", ostrand::kMaxStreamsPerIndex + 2},
        {"copies with their key id changed", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpResender observer(l.port(), c.copies, kStreamHelloLen, c.alter_key_id);
        const std::string name = "up-" + std::to_string(c.copies) + ".bin";
        write_random(root / name, 300'000, 45);
        Ran up = run({"cp", "--key-file", key.string(), "--transport", "tcp", "--no-retry", (root / name).string(),
                      "ostrand://127.0.0.1:" + std::to_string(observer.port()) + "/"},
                     state_env(), 60s);
        ASSERT_EQ(up.rc, 0) << up.err << "\nlistener: " << l.err();
        EXPECT_GE(observer.answered(), c.copies);
        EXPECT_EQ(up.err.find("key file"), std::string::npos) << up.err;
        EXPECT_EQ(slurp(root / "in" / name), slurp(root / name));
    }
}

// A stream hello captured before the listener restarted is not answered: the listener's record of
// the nonces it answered outlives it.
TEST_F(ListenerReplay, AStreamHelloCapturedBeforeARestartIsNotAnswered) {
    std::vector<std::uint8_t> hello;
    {
        Listener before(key, {"--dir", (root / "in").string()});
        ASSERT_NE(before.port(), 0) << before.err();
        TcpTap tap(before.port());
        write_random(root / "up.bin", 100'000, 46);
        Ran up = run({"cp", "--key-file", key.string(), "--transport", "tcp", "--lanes", "1", (root / "up.bin").string(),
                      "ostrand://127.0.0.1:" + std::to_string(tap.port()) + "/"},
                     state_env(), 60s);
        ASSERT_EQ(up.rc, 0) << up.err;
        hello = tap.first();
    }
    ASSERT_EQ(hello.size(), kStreamHelloLen);
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    port = l.port();
    StreamReplay replay(l.port(), hello, 1s);
    EXPECT_EQ(replay.answered(), 0u);
    copy_goes_through("tcp");
}

std::size_t entries(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}));
}

// Keyed stream hellos whose first frame never comes hold no thread each and a bounded number of
// descriptors, and the next copy goes through beside them.
TEST_F(ListenerReplay, StreamHellosWithoutTheirFirstFrameHoldNoThreadAndFewDescriptors) {
    constexpr std::size_t kHellos = 400;
    rlimit nofile{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
    nofile.rlim_cur = std::max<rlim_t>(nofile.rlim_cur, std::min<rlim_t>(nofile.rlim_max, 8 * kHellos));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    port = l.port();
    const ostrand::Key32 k = ostrand::read_key_file(key, ostrand::stderr_notices()).value();
    const std::filesystem::path proc = "/proc/" + std::to_string(l.pid());
    std::vector<std::vector<ostrand::SealedStream>> silent;
    for (std::size_t i = 0; i < kHellos; ++i) {
        auto fd = ostrand::tcp_connect(ostrand::SockAddr::loopback(AF_INET, static_cast<std::uint16_t>(l.port())),
                                       std::chrono::milliseconds(10'000));
        ASSERT_TRUE(fd) << fd.error().chain_text();
        (void)ostrand::set_recv_timeout(fd->get(), 20s);
        std::vector<ostrand::StreamConn> conns;
        conns.push_back(*ostrand::prepare_stream_socket(std::move(*fd)));
        auto shaken = ostrand::stream_client_handshake(std::move(conns), k, 1, ostrand::StreamHelloForm::Timed);
        ASSERT_TRUE(shaken) << i << ": " << shaken.error().chain_text();
        silent.push_back(std::move(*shaken));
    }
    const std::size_t threads = entries(proc / "task");
    const std::size_t fds = entries(proc / "fd");
    // Its processor time so far (user and system ticks, the 14th and 15th fields), for the record.
    std::ifstream stat(proc / "stat");
    std::string rest((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(rest.substr(rest.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    const double cpu_s = f.size() > 12 ? (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK)) : -1;
    std::cout << "listener with " << kHellos << " keyed stream hellos without a first frame: " << threads
              << " threads, " << fds << " descriptors, " << cpu_s << " s of processor time since it started\n";
    // Its main, accept and port threads, and a few to spare; its own sockets and those of one
    // turn's lanes, and three for each stream of the sessions that wait.
    EXPECT_LE(threads, 8u);
    EXPECT_LE(fds, 64 + 3 * ostrand::kMaxPendingSessions);
    copy_goes_through("tcp");
}

}  // namespace
