// A listener's UDP port against what others on the host can do: programs of the same user that try
// to bind beside it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include "e2e/lab_proc.hpp"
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

}  // namespace
