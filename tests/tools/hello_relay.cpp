// A UDP relay between lab clients and a listener, one upstream socket per client address, that
// forwards every datagram unaltered and can play two parts on the path:
//
//   hello_relay --listen 127.0.0.1:0 --to 127.0.0.1:PORT [--observe] [--observe-from N] [--observe-proof]
//               [--hold-until FILE]
//               [--mute-after-proof] [--lose-busy] [--observe-after-proof] [--rebind-after N]
//               [--alter-key-id] [--observe-lanes] [--relay-challenges] [--rebind-after-ms MS]
//               [--observer-to HOST:PORT] [--copy-from-fresh N] [--fresh-every-ms MS]
//
// --observe: an observer without the key. Each client's first hello is first sent again from a
//   socket of the relay's own, so that the listener hears it from there before the client's own copy;
//   what comes back to that socket is dropped.
// --observe-from N: as --observe, from N sockets of the relay's own, one copy from each: an observer
//   with many addresses.
// --alter-key-id: each client's first hello is first sent again with its key id (its lane) changed,
//   from the client's own upstream socket, so that what the listener makes of it reaches the client.
// --observe-proof: the same for each client's first datagram after its first hello, its session proof.
// --hold-until FILE: every datagram of a client other than a hello is held until FILE exists, then
//   sent in order: a client whose proof is late, so that its hello stays pending meanwhile.
// --mute-after-proof: once a client's proof has passed, nothing more from any client does, while the
//   listener's answers still come back: a client that goes silent right after proving its keys.
// --lose-busy: the first hello reply that comes back to a client after its proof (held or not), the
//   word that it lost the race for the session, is lost on the way.
// --observe-after-proof: once a client's proof has passed, every later datagram of every client but
//   a hello is first sent again from the relay's own socket, ahead of the client's own copy. With
//   --observe-proof, the observer sends the proof and everything after it ahead: the listener's
//   session opens at the observer's address, and the client's own packets all come as repeats.
// --rebind-after N: once N datagrams of a client other than hellos have passed, its upstream socket
//   is replaced by a fresh one, as a NAT that gives the client a new port: what the listener sends
//   to the old one is lost.
// --rebind-after-ms MS: the same once MS milliseconds have passed since the client's proof, with the
//   next datagram of the client's after that.
// --observer-to HOST:PORT: the relay's own socket sends its copies there rather than to --to (the
//   listener itself while the clients' own datagrams take a slower path through a link emulator).
// --observe-lanes: each hello of a further lane (lane flag set) is first sent again from the relay's
//   own socket, ahead of the client's own copy: the lane's replies to the observer are dropped.
// --relay-challenges: each path check that comes back to the relay's own socket (a challenge of the
//   address its copies came from) is handed to every client, as from the listener: their answers
//   then come as copies ahead from the relay's socket too, with --observe-after-proof.
// --copy-from-fresh N: once a client's proof has passed, every later datagram of every client but a
//   hello is first sent again from N sockets of the relay's own, ahead of the client's own copy, as
//   --observe-after-proof does from one; every --fresh-every-ms MS (50 unless given) the N sockets
//   are closed and N new ones opened, each on a loopback address (127.0.0.2 to 127.0.0.254 in
//   turn) and port of its own: an observer whose copies come from addresses it never used before.
//   With --relay-challenges, the path checks that come back to them are handed on too; with
//   --observer-to, they send there.
//
// Prints "ready HOST:PORT" once forwarding, "observer PORT" (its own socket's port) next, "hello PORT" (the client's port) when it has forwarded a
// client's first hello, and "proof PORT" when it has forwarded the datagram after it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipv4_address.hpp"
#include "proto/hello.hpp"
#include "proto/wire.hpp"

namespace {

sockaddr_in parse_addr(const std::string& text) {
    const auto a = ostrand::tools::parse_ipv4_address(text);
    if (!a) {
        std::fprintf(stderr, "hello_relay: not an IPv4 HOST:PORT: %s\n", text.c_str());
        std::exit(2);
    }
    return *a;
}

int bound_socket(const sockaddr_in& at) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        std::perror("hello_relay: bind");
        std::exit(1);
    }
    return fd;
}

int upstream_socket(const sockaddr_in& to) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = bound_socket(any);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return fd;
}

bool is_first_hello(const std::vector<std::uint8_t>& d) {
    auto h = ostrand::parse_packet_header(d);
    return h && h->type == static_cast<std::uint8_t>(ostrand::PacketType::Hello) && (h->flags & 1) == 0 &&
           d.size() >= ostrand::kHelloMinSize;
}

bool is_hello(const std::vector<std::uint8_t>& d) {
    auto h = ostrand::parse_packet_header(d);
    return h && h->type == static_cast<std::uint8_t>(ostrand::PacketType::Hello);
}

bool is_lane_hello(const std::vector<std::uint8_t>& d) {
    auto h = ostrand::parse_packet_header(d);
    return h && h->type == static_cast<std::uint8_t>(ostrand::PacketType::Hello) && (h->flags & 1) != 0;
}

bool is_path_check(std::span<const std::uint8_t> d) {
    auto h = ostrand::parse_packet_header(d);
    return h && h->type == static_cast<std::uint8_t>(ostrand::PacketType::PathCheck);
}

// The sockets --copy-from-fresh sends its copies from, replaced by fresh ones every `every`.
class FreshCopiers {
public:
    FreshCopiers(std::size_t n, std::chrono::milliseconds every, const sockaddr_in& to)
        : n_(n), every_(every), to_(to) {}
    void send(std::span<const std::uint8_t> d) {
        rotate();
        for (int fd : fds_) (void)::send(fd, d.data(), d.size(), 0);
    }
    const std::vector<int>& fds() const { return fds_; }

private:
    void rotate() {
        const auto now = std::chrono::steady_clock::now();
        if (!fds_.empty() && now - opened_ < every_) return;
        for (int fd : fds_) ::close(fd);
        fds_.clear();
        for (std::size_t i = 0; i < n_; ++i) {
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(0x7f000000u | next_host_);
            next_host_ = next_host_ >= 254 ? 2 : next_host_ + 1;
            const int fd = bound_socket(at);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
            fds_.push_back(fd);
        }
        opened_ = now;
    }

    std::size_t n_;
    std::chrono::milliseconds every_;
    sockaddr_in to_;
    std::vector<int> fds_;
    std::uint32_t next_host_ = 2;
    std::chrono::steady_clock::time_point opened_{};
};

bool is_reply(const std::vector<std::uint8_t>& d) {
    auto h = ostrand::parse_packet_header(d);
    return h && h->type == static_cast<std::uint8_t>(ostrand::PacketType::HelloReply);
}

struct Client {
    sockaddr_in addr;
    int up;
    bool hello_told = false;
    bool proof_passed = false;
    bool busy_lost = false;
    std::deque<std::vector<std::uint8_t>> held;
    std::uint64_t passed = 0;  // datagrams other than hellos sent up
    bool rebound = false;
    std::chrono::steady_clock::time_point proved{};  // when its proof passed
};

// Whether client `c` gets a new port with the datagram `d` it sends now.
bool rebinds_now(Client& c, const std::vector<std::uint8_t>& d, std::uint64_t after, long long after_ms) {
    if (c.rebound || is_hello(d)) return false;
    if (after != 0 && ++c.passed > after) return true;
    return after_ms >= 0 && c.proof_passed &&
           std::chrono::steady_clock::now() - c.proved >= std::chrono::milliseconds(after_ms);
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen_at = "127.0.0.1:0", to_text;
    bool observe = false;
    bool alter_key_id = false;
    bool observe_proof = false;
    bool mute_after_proof = false;
    bool lose_busy = false;
    bool observe_after_proof = false;
    bool observing_all = false;
    bool observe_lanes = false;
    bool relay_challenges = false;
    std::uint64_t rebind_after = 0;
    long long rebind_after_ms = -1;
    std::string observer_to;
    std::size_t observe_from = 0;
    std::size_t fresh_copiers = 0;
    long long fresh_every_ms = 50;
    bool muted = false;
    std::string hold_until;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--listen" && i + 1 < argc) listen_at = argv[++i];
        else if (a == "--to" && i + 1 < argc) to_text = argv[++i];
        else if (a == "--observe") observe = true;
        else if (a == "--alter-key-id") alter_key_id = true;
        else if (a == "--observe-proof") observe_proof = true;
        else if (a == "--mute-after-proof") mute_after_proof = true;
        else if (a == "--lose-busy") lose_busy = true;
        else if (a == "--observe-after-proof") observe_after_proof = true;
        else if (a == "--observe-lanes") observe_lanes = true;
        else if (a == "--relay-challenges") relay_challenges = true;
        else if (a == "--rebind-after" && i + 1 < argc) rebind_after = std::stoull(argv[++i]);
        else if (a == "--rebind-after-ms" && i + 1 < argc) rebind_after_ms = std::stoll(argv[++i]);
        else if (a == "--observer-to" && i + 1 < argc) observer_to = argv[++i];
        else if (a == "--observe-from" && i + 1 < argc) observe_from = std::stoull(argv[++i]);
        else if (a == "--copy-from-fresh" && i + 1 < argc) fresh_copiers = std::stoull(argv[++i]);
        else if (a == "--fresh-every-ms" && i + 1 < argc) fresh_every_ms = std::stoll(argv[++i]);
        else if (a == "--hold-until" && i + 1 < argc) hold_until = argv[++i];
        else {
            std::fprintf(stderr, "hello_relay: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (to_text.empty()) {
        std::fprintf(stderr, "hello_relay: --to HOST:PORT is needed\n");
        return 2;
    }
    const sockaddr_in to = parse_addr(to_text);
    const int down = bound_socket(parse_addr(listen_at));
    const int observer = upstream_socket(observer_to.empty() ? to : parse_addr(observer_to));
    // What comes back to these is never read: the kernel drops it once their buffers are full.
    std::vector<int> observers;
    for (std::size_t i = 0; i < observe_from; ++i) observers.push_back(upstream_socket(to));
    FreshCopiers fresh(fresh_copiers, std::chrono::milliseconds(fresh_every_ms),
                       observer_to.empty() ? to : parse_addr(observer_to));
    bool copying_fresh = false;
    sockaddr_in here{};
    socklen_t len = sizeof here;
    ::getsockname(down, reinterpret_cast<sockaddr*>(&here), &len);
    std::printf("ready 127.0.0.1:%u\n", ntohs(here.sin_port));
    sockaddr_in own{};
    socklen_t own_len = sizeof own;
    ::getsockname(observer, reinterpret_cast<sockaddr*>(&own), &own_len);
    std::printf("observer %u\n", ntohs(own.sin_port));
    std::fflush(stdout);

    std::vector<Client> clients;
    std::set<std::vector<std::uint8_t>> observed, altered;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const bool holding = !hold_until.empty() && !std::filesystem::exists(hold_until);
        if (!holding)
            for (auto& c : clients)
                for (; !c.held.empty(); c.held.pop_front()) (void)::send(c.up, c.held.front().data(), c.held.front().size(), 0);
        std::vector<pollfd> fds{{down, POLLIN, 0}, {observer, POLLIN, 0}};
        for (const auto& c : clients) fds.push_back({c.up, POLLIN, 0});
        const std::size_t polled_clients = clients.size();
        for (int fd : fresh.fds()) fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        // What comes back to the observer's own sockets: challenges to hand on, or dropped.
        for (std::size_t i = 1; i < fds.size(); i = i == 1 ? 2 + polled_clients : i + 1) {
            if (!(fds[i].revents & POLLIN)) continue;
            const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            const auto d = std::span<const std::uint8_t>(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
            if (relay_challenges && is_path_check(d))
                for (const auto& c : clients)
                    (void)::sendto(down, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&c.addr), sizeof c.addr);
        }
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = ::recvfrom(down, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n > 0) {
                std::vector<std::uint8_t> d(buf.begin(), buf.begin() + n);
                auto c = std::find_if(clients.begin(), clients.end(), [&](const Client& k) {
                    return k.addr.sin_port == from.sin_port && k.addr.sin_addr.s_addr == from.sin_addr.s_addr;
                });
                if (c == clients.end()) {
                    clients.push_back(Client{from, upstream_socket(to), false, false, false, {}, 0, false, {}});
                    c = clients.end() - 1;
                }
                if ((observe || !observers.empty()) && is_first_hello(d)) {
                    auto nonce = ostrand::hello_nonce(d);
                    if (observed.insert(std::vector<std::uint8_t>(nonce.begin(), nonce.end())).second) {
                        if (observe) (void)::send(observer, d.data(), d.size(), 0);
                        for (int o : observers) (void)::send(o, d.data(), d.size(), 0);
                    }
                }
                if (alter_key_id && is_first_hello(d)) {
                    auto nonce = ostrand::hello_nonce(d);
                    if (altered.insert(std::vector<std::uint8_t>(nonce.begin(), nonce.end())).second) {
                        auto copy = d;
                        copy[7] ^= 1;
                        (void)::send(c->up, copy.data(), copy.size(), 0);
                    }
                }
                if (observe_lanes && is_lane_hello(d)) {
                    auto nonce = ostrand::hello_nonce(d);
                    if (observed.insert(std::vector<std::uint8_t>(nonce.begin(), nonce.end())).second)
                        (void)::send(observer, d.data(), d.size(), 0);
                }
                const bool proof = c->hello_told && !c->proof_passed && !is_hello(d);
                if (proof) {
                    c->proof_passed = true;
                    c->proved = std::chrono::steady_clock::now();
                }
                if (observe_proof && proof) (void)::send(observer, d.data(), d.size(), 0);
                if (observing_all && !is_hello(d)) (void)::send(observer, d.data(), d.size(), 0);
                if (copying_fresh && !is_hello(d)) fresh.send(d);
                if (rebinds_now(*c, d, rebind_after, rebind_after_ms)) {
                    ::close(c->up);
                    c->up = upstream_socket(to);
                    c->rebound = true;
                    std::printf("rebound %u\n", ntohs(from.sin_port));
                    std::fflush(stdout);
                }
                if (muted) {
                    // a client gone silent: nothing of its reaches the listener
                } else if (holding && !is_hello(d)) {
                    c->held.push_back(std::move(d));
                } else {
                    (void)::send(c->up, d.data(), d.size(), 0);
                    if (!c->hello_told && is_first_hello(d)) {
                        c->hello_told = true;
                        std::printf("hello %u\n", ntohs(from.sin_port));
                        std::fflush(stdout);
                    }
                    if (proof) {
                        muted = mute_after_proof;
                        observing_all = observing_all || observe_after_proof;
                        copying_fresh = fresh_copiers != 0;
                        std::printf("proof %u\n", ntohs(from.sin_port));
                        std::fflush(stdout);
                    }
                }
            }
        }
        // Only the clients polled this turn: one met just now has no entry in `fds` yet.
        for (std::size_t i = 0; i < polled_clients; ++i) {
            if (!(fds[i + 2].revents & POLLIN)) continue;
            const ssize_t n = ::recv(clients[i].up, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0 && lose_busy && clients[i].proof_passed && !clients[i].busy_lost &&
                is_reply(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n))) {
                clients[i].busy_lost = true;
                continue;
            }
            if (n > 0)
                (void)::sendto(down, buf.data(), static_cast<std::size_t>(n), 0,
                               reinterpret_cast<const sockaddr*>(&clients[i].addr), sizeof clients[i].addr);
        }
    }
}
