#pragma once
// Relays that stand on the path between a client and a lab listener on loopback, as anyone there
// could without the key: one that keeps the first datagram a client sent (UdpTap), one that keeps
// the first bytes of its first connection (TcpTap), and an observer that sends each connection's
// stream hello on ahead of the client's own (TcpResender).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/stream/stream_handshake.hpp"
#include "platform/tcp.hpp"

namespace path_relays {

using namespace std::chrono_literals;

// A lab listener takes the timed stream hello.
inline constexpr std::size_t kStreamHelloLen = ostrand::stream_hello_len(ostrand::StreamHelloForm::Timed);

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline std::uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

inline int open_socket(int type) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in any = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    return fd;
}

// A UDP relay between clients and a listener, one upstream socket per client address, that keeps
// the first datagram a client sent: the session's first hello, as anyone on the path sees it.
class UdpTap {
public:
    explicit UdpTap(std::uint16_t to) : to_(loopback(to)), down_(open_socket(SOCK_DGRAM)) {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~UdpTap() {
        thread_.request_stop();
        thread_.join();
        ::close(down_);
    }
    std::uint16_t port() const { return bound_port(down_); }
    std::vector<std::uint8_t> first() const {
        std::lock_guard lk(mu_);
        return first_;
    }

private:
    struct Peer {
        sockaddr_in client;
        int up;
    };
    void run(const std::stop_token& stop) {
        std::vector<Peer> peers;
        std::vector<std::uint8_t> buf(65536);
        while (!stop.stop_requested()) {
            std::vector<pollfd> fds{{down_, POLLIN, 0}};
            for (const auto& p : peers) fds.push_back({p.up, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(down_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 0) {
                    {
                        std::lock_guard lk(mu_);
                        if (first_.empty()) first_.assign(buf.begin(), buf.begin() + n);
                    }
                    auto p = std::find_if(peers.begin(), peers.end(), [&](const Peer& q) {
                        return q.client.sin_port == from.sin_port && q.client.sin_addr.s_addr == from.sin_addr.s_addr;
                    });
                    if (p == peers.end()) {
                        int up = open_socket(SOCK_DGRAM);
                        ::connect(up, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
                        peers.push_back({from, up});
                        p = peers.end() - 1;
                    }
                    (void)::send(p->up, buf.data(), static_cast<std::size_t>(n), 0);
                }
            }
            for (std::size_t i = 0; i + 1 < fds.size() && i < peers.size(); ++i) {
                if (!(fds[i + 1].revents & POLLIN)) continue;
                ssize_t n = ::recv(peers[i].up, buf.data(), buf.size(), 0);
                if (n > 0)
                    (void)::sendto(down_, buf.data(), static_cast<std::size_t>(n), 0,
                                   reinterpret_cast<const sockaddr*>(&peers[i].client), sizeof peers[i].client);
            }
        }
        for (const auto& p : peers) ::close(p.up);
    }

    sockaddr_in to_;
    int down_;
    mutable std::mutex mu_;
    std::vector<std::uint8_t> first_;
    std::jthread thread_;
};

// A TCP relay for one connection at a time that keeps the first bytes a client sent on its first
// connection: a stream hello.
class TcpTap {
public:
    explicit TcpTap(std::uint16_t to) : to_(loopback(to)), listen_(open_socket(SOCK_STREAM)) {
        ::listen(listen_, 8);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~TcpTap() {
        thread_.request_stop();
        thread_.join();
        ::close(listen_);
    }
    std::uint16_t port() const { return bound_port(listen_); }
    std::vector<std::uint8_t> first() const {
        std::lock_guard lk(mu_);
        return first_;
    }

private:
    void run(const std::stop_token& stop) {
        std::vector<std::uint8_t> buf(65536);
        while (!stop.stop_requested()) {
            pollfd l{listen_, POLLIN, 0};
            if (::poll(&l, 1, 50) <= 0) continue;
            int down = ::accept(listen_, nullptr, nullptr);
            if (down < 0) continue;
            int up = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(up, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0) {
                ::close(up);
                ::close(down);
                continue;
            }
            bool open = true;
            while (open && !stop.stop_requested()) {
                pollfd fds[2] = {{down, POLLIN, 0}, {up, POLLIN, 0}};
                if (::poll(fds, 2, 50) <= 0) continue;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    if (i == 0) {
                        std::lock_guard lk(mu_);
                        const std::size_t want = kStreamHelloLen - std::min(first_.size(), kStreamHelloLen);
                        first_.insert(first_.end(), buf.begin(), buf.begin() + std::min<std::size_t>(want, n));
                    }
                    (void)::send(i == 0 ? up : down, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
                }
            }
            ::close(up);
            ::close(down);
        }
    }

    sockaddr_in to_;
    int listen_;
    mutable std::mutex mu_;
    std::vector<std::uint8_t> first_;
    std::jthread thread_;
};

// A TCP relay that acts as an observer on the path with no key would: it sends each connection's
// stream hello to the listener on `copies` connections of its own, one after another, waits until
// each copy is answered, and only then passes the client's own hello on. The copies stay open,
// silent, until the relay ends. `hello_len`: the hello of the road the relay stands on.
// `alter_key_id`: each copy's key id (bytes 4..7 of a timed hello) is changed first.
class TcpResender {
public:
    explicit TcpResender(std::uint16_t to, std::size_t copies = 1, std::size_t hello_len = kStreamHelloLen,
                         bool alter_key_id = false)
        : to_(loopback(to)),
          listen_(open_socket(SOCK_STREAM)),
          copies_wanted_(copies),
          hello_len_(hello_len),
          alter_key_id_(alter_key_id) {
        ::listen(listen_, 16);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~TcpResender() {
        thread_.request_stop();
        thread_.join();
        relays_.clear();
        for (int c : copies_) ::close(c);
        ::close(listen_);
    }
    std::uint16_t port() const { return bound_port(listen_); }
    // How many copies the listener answered.
    std::size_t answered() const { return answered_; }

private:
    int connect_up() const {
        int up = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(up, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) == 0) return up;
        ::close(up);
        return -1;
    }
    void run(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd l{listen_, POLLIN, 0};
            if (::poll(&l, 1, 50) <= 0) continue;
            int down = ::accept(listen_, nullptr, nullptr);
            if (down >= 0) relays_.emplace_back([this, down](std::stop_token st) { relay(down, st); });
        }
    }
    void relay(int down, const std::stop_token& stop) {
        int up = connect_up();
        std::vector<std::uint8_t> buf(65536);
        std::size_t got = 0;
        bool open = up >= 0;
        while (open && !stop.stop_requested()) {
            pollfd fds[2] = {{down, POLLIN, 0}, {up, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                // Until the hello is whole, no more than the hello is taken from the client.
                const bool in_hello = i == 0 && got < hello_len_;
                const std::size_t room = in_hello ? hello_len_ - got : buf.size();
                ssize_t n = ::recv(fds[i].fd, buf.data() + (in_hello ? got : 0), room, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                if (in_hello) {
                    got += static_cast<std::size_t>(n);
                    if (got < hello_len_) continue;
                    for (std::size_t c = 0; c < copies_wanted_; ++c) send_copy_first(buf);
                    n = static_cast<ssize_t>(got);
                }
                (void)::send(i == 0 ? up : down, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
        if (up >= 0) ::close(up);
        ::close(down);
    }
    void send_copy_first(std::vector<std::uint8_t> hello) {
        int copy = connect_up();
        if (copy < 0) return;
        if (alter_key_id_) hello[7] ^= 1;
        (void)::send(copy, hello.data(), hello_len_, MSG_NOSIGNAL);
        std::uint8_t answer[ostrand::kStreamAnswerLen];
        (void)ostrand::set_recv_timeout(copy, 20s);
        if (ostrand::fd_read_exact(copy, answer)) ++answered_;
        std::lock_guard lk(mu_);
        copies_.push_back(copy);
    }

    sockaddr_in to_;
    int listen_;
    const std::size_t copies_wanted_;
    const std::size_t hello_len_;
    const bool alter_key_id_;
    std::atomic<std::size_t> answered_{0};
    std::mutex mu_;
    std::vector<int> copies_;
    std::vector<std::jthread> relays_;
    std::jthread thread_;
};

}  // namespace path_relays
