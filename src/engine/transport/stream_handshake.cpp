#include "engine/transport/stream_handshake.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "engine/transport/hello.hpp"
#include "platform/fault.hpp"
#include "platform/poll.hpp"
#include "platform/random.hpp"
#include "platform/tcp.hpp"
#include "platform/trace.hpp"
#include "proto/wire.hpp"

namespace ostrand {

namespace {

constexpr std::uint8_t kMagic[4] = {'O', 'S', 'S', '1'};
constexpr std::size_t kHelloHead = 28;
constexpr std::size_t kAnswerHead = 20;
constexpr std::uint64_t kSessionLifetime = 60'000'000'000;

using Nonce = std::array<std::uint8_t, 16>;

SealedStream seal_stream(StreamConn conn, const Key32& master, std::uint16_t index, bool client) {
    Direction send = client ? Direction::ClientToServer : Direction::ServerToClient;
    Direction recv = client ? Direction::ServerToClient : Direction::ClientToServer;
    return SealedStream{
        StreamReader{derive_stream_keys(master, recv, index), std::move(conn.reader), 0},
        StreamWriter{derive_stream_keys(master, send, index), std::move(conn.writer), 0},
        std::move(conn.socket),
        std::move(conn.child),
    };
}

}  // namespace

std::size_t NonceHash::operator()(const Nonce& n) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, n.data(), 8);
    std::memcpy(&b, n.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

Result<std::vector<SealedStream>> stream_client_handshake(std::vector<StreamConn> streams, const Key32& shared,
                                                          std::uint32_t conn_id) {
    if (streams.empty() || streams.size() > kMaxStreams) return failf("between 1 and {} streams", kMaxStreams);
    const auto count = static_cast<std::uint16_t>(streams.size());
    Nonce client_nonce;
    random_bytes(client_nonce);
    PacketKey hello_key = derive_hello_keys(shared, client_nonce);

    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t hello[kStreamHelloLen] = {};
        std::memcpy(hello, kMagic, 4);
        store_be32(hello + 4, conn_id);
        std::memcpy(hello + 8, client_nonce.data(), 16);
        store_be16(hello + 24, i);
        store_be16(hello + 26, count);
        seal_packet(hello_key, kStreamPacketBase + i, hello, kHelloHead);
        if (auto ok = fd_write_all(streams[i].writer.fd.get(), hello, streams[i].writer.socket); !ok)
            return fail(std::move(ok).error().context("cannot start a stream"));
    }

    std::optional<Nonce> server_nonce;
    std::optional<Key32> master;
    std::optional<PacketKey> reply_key;
    std::vector<SealedStream> out;
    out.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t answer[kStreamAnswerLen];
        if (auto ok = fd_read_exact(streams[i].reader.fd.get(), answer); !ok)
            return fail(std::move(ok).error().context("the server closed a stream during the handshake"));
        if (std::memcmp(answer, kMagic, 4) != 0) return fail("unexpected answer on a stream");
        Nonce nonce;
        std::memcpy(nonce.data(), answer + 4, 16);
        if (!server_nonce) {
            server_nonce = nonce;
            master = derive_session_master(shared, client_nonce, nonce);
            reply_key.emplace(derive_reply_key(*master));
        } else if (*server_nonce != nonce) {
            return fail("streams answered by different sessions");
        }
        if (auto opened = open_packet(*reply_key, kStreamPacketBase + i, answer, kAnswerHead); !opened)
            return fail(Error::msg(std::string(opened.error())).context("stream handshake failed"));
        out.push_back(seal_stream(std::move(streams[i]), *master, i, true));
    }
    return out;
}

Result<HandshakeOutcome> stream_handshake(std::span<const std::uint8_t, kStreamHelloLen> hello_in, StreamConn conn,
                                          const Key32& shared, PendingSessions& sessions) {
    if (std::memcmp(hello_in.data(), kMagic, 4) != 0) return fail("not a ostrand stream");
    const std::uint16_t count = load_be16(hello_in.data() + 26);
    const std::uint16_t index = load_be16(hello_in.data() + 24);
    if (count == 0 || count > kMaxStreams || index >= count) return fail("bad stream count");

    Nonce client_nonce;
    std::memcpy(client_nonce.data(), hello_in.data() + 8, 16);
    std::array<std::uint8_t, kStreamHelloLen> hello;
    std::memcpy(hello.data(), hello_in.data(), kStreamHelloLen);
    PacketKey hello_key = derive_hello_keys(shared, client_nonce);
    if (auto opened = open_packet(hello_key, kStreamPacketBase + index, hello, kHelloHead); !opened)
        return fail(std::string(opened.error()));

    std::lock_guard lock(sessions.mutex);
    const std::uint64_t now = now_ns();
    std::erase_if(sessions.table, [&](const auto& kv) { return now - kv.second.created >= kSessionLifetime; });

    auto it = sessions.table.find(client_nonce);
    if (it == sessions.table.end()) {
        if (!sessions.seen.add(client_nonce)) return fail("stream hello answered before");
        PendingSession s;
        s.count = count;
        s.slots.resize(count);
        random_bytes(s.server_nonce);
        s.master = derive_session_master(shared, client_nonce, s.server_nonce);
        s.created = now;
        it = sessions.table.emplace(client_nonce, std::move(s)).first;
    }
    PendingSession& s = it->second;
    if (s.count != count || s.slots[index]) return fail("stream does not fit its session");

    std::uint8_t answer[kStreamAnswerLen] = {};
    std::memcpy(answer, kMagic, 4);
    std::memcpy(answer + 4, s.server_nonce.data(), 16);
    PacketKey reply_key = derive_reply_key(s.master);
    seal_packet(reply_key, kStreamPacketBase + index, answer, kAnswerHead);
    OST_TRY(fd_write_all(conn.writer.fd.get(), answer, conn.writer.socket));

    s.slots[index] = seal_stream(std::move(conn), s.master, index, false);
    for (const auto& slot : s.slots)
        if (!slot) return Result<HandshakeOutcome>(std::in_place, HandshakePending{});

    std::vector<SealedStream> complete;
    complete.reserve(count);
    for (auto& slot : s.slots) complete.push_back(std::move(*slot));
    sessions.table.erase(it);
    return HandshakeOutcome{std::move(complete)};
}

Result<StreamConn> prepare_stream_socket(Fd socket) {
    OST_TRY(tcp_set_nodelay(socket.get()));
    Fd reader = OST_TRY(dup_fd(socket.get()));
    Fd writer = OST_TRY(dup_fd(socket.get()));
    return StreamConn{ByteReader{std::move(reader)}, ByteWriter{std::move(writer), true}, std::move(socket), nullptr};
}

bool admit_stream_peer(AcceptCounters& c, bool loopback, const StreamAcceptLimits& limits) {
    std::uint32_t before = c.in_progress.fetch_add(1);
    if (!loopback) {
        if (before < limits.remote) return true;
        c.in_progress.fetch_sub(1);
        return false;
    }
    if (c.loopback_in_progress.fetch_add(1) < limits.loopback) return true;
    c.loopback_in_progress.fetch_sub(1);
    c.in_progress.fetch_sub(1);
    return false;
}

namespace {

// A connection that has not yet sent its whole hello.
struct WaitingPeer {
    Fd socket;
    bool loopback = false;
    std::uint64_t since = 0;
    std::array<std::uint8_t, kStreamHelloLen> hello{};
    std::size_t got = 0;
};

// The rest of a stream's handshake once its hello is in. The answer is 36 bytes on a socket that
// has sent nothing yet, so writing it does not wait.
Result<HandshakeOutcome> finish_handshake(WaitingPeer& w, const Key32& shared, PendingSessions& sessions) {
    OST_TRY(set_recv_timeout(w.socket.get(), std::chrono::milliseconds(10'000)));
    StreamConn conn = OST_TRY(prepare_stream_socket(OST_TRY(dup_fd(w.socket.get()))));
    return stream_handshake(w.hello, std::move(conn), shared, sessions);
}

// Reads what a waiting peer has sent. Done (true) when its hello is whole, an error when it closed
// or failed, false while more is to come.
Result<bool> read_waiting(WaitingPeer& w) {
    for (;;) {
        ssize_t n = ::recv(w.socket.get(), w.hello.data() + w.got, w.hello.size() - w.got, MSG_DONTWAIT);
        if (n == 0) return fail("closed during hello");
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            if (errno == ESHUTDOWN || errno == ECONNRESET) return fail("closed during hello");
            return std::unexpected(Error::os(errno));
        }
        w.got += static_cast<std::size_t>(n);
        if (w.got == w.hello.size()) return true;
    }
}

// Waits until the client's first frame on stream 0 is whole and checks that it opens under the
// session's keys, leaving it to be read. False when it does not come by `deadline` or does not open.
bool first_frame_opens(SealedStream& s, std::uint64_t deadline) {
    // The client's first frame is a control message, far below this.
    constexpr std::size_t kMaxFirstFrame = 65'536;
    const int fd = s.reader.io.fd.get();
    std::vector<std::uint8_t> buf(kFrameHeaderLen);
    for (;;) {
        const std::uint64_t now = now_ns();
        if (now >= deadline || !poll_readable(fd, deadline - now)) return false;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        if (static_cast<std::size_t>(n) == buf.size() && buf.size() == kFrameHeaderLen) {
            const std::uint32_t len = load_be32(buf.data() + 4);
            if (len > kMaxFirstFrame) return false;
            buf.resize(kFrameOverhead + len);
            continue;
        }
        if (static_cast<std::size_t>(n) < buf.size()) {
            // Part of it is here and the socket stays readable: look again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        return open_packet(s.reader.key, s.reader.counter, buf, kFrameHeaderLen).has_value();
    }
}

// Tells the client of a session the listener cannot take now that it is busy, after taking its
// first frame, so that closing the stream does not reset what was said.
void tell_busy(std::vector<SealedStream>& streams) {
    std::vector<std::uint8_t> buf;
    (void)read_frame(streams.front().reader, buf);
    (void)send_stream_control(streams.front().writer, Msg{msg::Error{std::string(kListenerBusy)}});
    for (auto& s : streams)
        if (s.socket.valid()) (void)::shutdown(s.socket.get(), SHUT_WR);
}

// Hands a complete session to the owner, as the limits say.
void hand_off(std::vector<SealedStream> streams, StreamSessionSender& out, const StreamAcceptLimits& limits,
              std::uint64_t deadline_ns) {
    if (limits.await_first_frame) {
        if (!first_frame_opens(streams.front(), now_ns() + deadline_ns)) {
            trace("stream session: no first frame under its keys");
            return;
        }
        // As a UDP client told so keeps asking, a stream client waits out the tail of the copy before
        // it, and hears that the listener is busy only once that patience is spent.
        const std::uint64_t until = now_ns() + kBusyPatience;
        while (limits.busy && limits.busy->exchange(true)) {
            if (now_ns() >= until) {
                trace("stream session: busy");
                return tell_busy(streams);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    out.send(std::move(streams));
}

void trace_outcome(const Result<HandshakeOutcome>& outcome) {
    if (!trace_enabled()) return;
    if (!outcome) trace("stream hello: Err(\"{}\")", outcome.error().message());
    else trace("stream hello: Ok({})", std::holds_alternative<std::vector<SealedStream>>(*outcome));
}

// A complete session waits for the owner to take it on a thread of its own, so that accepting
// goes on meanwhile; only keyed clients complete sessions.
struct HandOff {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// One listener's accept loop. Every connection waits for its hello in this one thread, oldest
// first: a peer without the key holds a descriptor and a few bytes, never a thread. At the cap of
// its kind (loopback or remote) a newcomer closes the oldest waiting one, so connections that only
// wait can delay a keyed client by nothing, since its hello follows its connection at once.
class StreamAcceptLoop {
public:
    StreamAcceptLoop(const Fd& listener, const Key32& shared, const StreamSessionSender& sessions,
                     const StreamAcceptLimits& limits)
        : listener_(listener),
          shared_(shared),
          sessions_(sessions),
          limits_(limits),
          deadline_ns_(static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(limits.hello_deadline).count())) {}

    void run(const std::stop_token& stop) {
        const int fl = ::fcntl(listener_.get(), F_GETFL);
        if (fl >= 0) (void)::fcntl(listener_.get(), F_SETFL, fl | O_NONBLOCK);
        for (;;) {
            join_finished_handoffs();
            if (stop.stop_requested()) return;
            std::uint64_t now = now_ns();
            close_slow_hellos(now);
            if (!poll_ready(now)) continue;
            read_hellos();
            if (!(fds_[0].revents & POLLIN)) continue;
            accept_newcomers();
        }
    }

private:
    using Waiting = std::deque<WaitingPeer>::iterator;

    Waiting close_waiting(Waiting it) {
        counters_.in_progress.fetch_sub(1);
        if (it->loopback) counters_.loopback_in_progress.fetch_sub(1);
        return waiting_.erase(it);
    }

    // A waiting peer whose hello is whole (`whole` holds true) gets the rest of its handshake; one
    // that closed or failed is closed. Either way it leaves the wait: gives the next one.
    Waiting settle(Waiting it, Result<bool> whole) {
        Result<HandshakeOutcome> outcome = whole ? finish_handshake(*it, shared_, *table_)
                                                 : Result<HandshakeOutcome>(std::unexpected(std::move(whole).error()));
        it = close_waiting(it);  // the duplicates keep the connection open when it joined a session
        trace_outcome(outcome);
        if (!outcome) return it;
        auto* complete = std::get_if<std::vector<SealedStream>>(&*outcome);
        if (!complete) return it;
        try {
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::jthread t([streams = std::move(*complete), out = sessions_, done, &limits = limits_,
                            deadline_ns = deadline_ns_]() mutable {
                hand_off(std::move(streams), out, limits, deadline_ns);
                done->store(true);
            });
            handoffs_.push_back(HandOff{std::move(t), std::move(done)});
        } catch (const std::system_error&) {
            fault("cannot start a stream hand-off thread");
        }
        return it;
    }

    void join_finished_handoffs() {
        std::erase_if(handoffs_, [](HandOff& h) {
            if (!h.done->load()) return false;
            h.thread.join();
            return true;
        });
    }

    void close_slow_hellos(std::uint64_t now) {
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (now - it->since < deadline_ns_) break;  // oldest first: the rest are younger
            trace("stream hello: Err(\"hello too slow\")");
            it = close_waiting(it);
        }
    }

    // Waits for the listener or a waiting peer, until the oldest hello is due at the latest.
    bool poll_ready(std::uint64_t now) {
        std::uint64_t wait_ns = 100'000'000;
        if (!waiting_.empty()) wait_ns = std::min(wait_ns, deadline_ns_ - (now - waiting_.front().since));
        fds_.assign(1, pollfd{listener_.get(), POLLIN, 0});
        for (const auto& w : waiting_) fds_.push_back(pollfd{w.socket.get(), POLLIN, 0});
        const int ready = ::poll(fds_.data(), fds_.size(), static_cast<int>((wait_ns + 999'999) / 1'000'000));
        return ready > 0;
    }

    // Hellos first, so that a newcomer closes no connection whose hello is already here.
    void read_hellos() {
        std::size_t k = 1;
        for (auto it = waiting_.begin(); it != waiting_.end(); ++k) {
            if (!(fds_[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                ++it;
                continue;
            }
            auto whole = read_waiting(*it);
            if (whole && !*whole) {
                ++it;
                continue;
            }
            it = settle(it, std::move(whole));
        }
    }

    void accept_newcomers() {
        for (;;) {
            auto accepted = tcp_accept(listener_.get());
            if (!accepted) {
                const int e = accepted.error().os_errno();
                // Out of descriptors, say: the connection stays queued and is tried again shortly.
                if (e != EAGAIN && e != EWOULDBLOCK && e != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                break;
            }
            int family = accepted->peer.family();
            if (!accepted->peer.empty() && family != AF_INET && family != AF_INET6) continue;
            const bool loopback = !accepted->peer.empty() && is_loopback(accepted->peer);
            if (!admit(loopback)) continue;  // closed without a word
            waiting_.push_back(WaitingPeer{std::move(accepted->socket), loopback, now_ns(), {}, 0});
        }
    }

    // Room for a newcomer of its kind, made by closing the oldest waiting one of that kind while
    // the cap is reached. False at a cap of 0.
    bool admit(bool loopback) {
        bool admitted = admit_stream_peer(counters_, loopback, limits_);
        while (!admitted) {
            auto oldest = std::find_if(waiting_.begin(), waiting_.end(),
                                       [&](const WaitingPeer& w) { return w.loopback == loopback; });
            if (oldest == waiting_.end()) break;  // a cap of 0: nobody of this kind
            // A burst of newcomers accepted in one pass comes before the next look at the
            // hellos: one that is already here is answered, not closed.
            auto whole = read_waiting(*oldest);
            if (whole && !*whole) {
                trace("stream hello: Err(\"closed for a newer connection\")");
                close_waiting(oldest);
            } else {
                settle(oldest, std::move(whole));
            }
            admitted = admit_stream_peer(counters_, loopback, limits_);
        }
        return admitted;
    }

    const Fd& listener_;
    const Key32& shared_;
    const StreamSessionSender& sessions_;
    const StreamAcceptLimits& limits_;
    std::shared_ptr<PendingSessions> table_ = std::make_shared<PendingSessions>();
    AcceptCounters counters_;
    const std::uint64_t deadline_ns_;
    std::deque<WaitingPeer> waiting_;
    std::vector<HandOff> handoffs_;
    std::vector<pollfd> fds_;
};

}  // namespace

void stream_listener(Fd listener, Key32 shared, StreamSessionSender sessions, StreamAcceptLimits limits,
                     std::stop_token stop) {
    StreamAcceptLoop(listener, shared, sessions, limits).run(stop);
}

}  // namespace ostrand
