#include "engine/transport/stream_handshake.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <poll.h>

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

Result<void> read_hello(int fd, std::span<std::uint8_t, kStreamHelloLen> hello, std::chrono::milliseconds limit,
                        std::stop_token stop) {
    const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(limit.count()) * 1'000'000;
    std::size_t got = 0;
    while (got < hello.size()) {
        std::uint64_t now = now_ns();
        if (now >= deadline) return fail("hello too slow");
        WaitEnd w = wait_readable_or_stop(fd, stop, deadline - now);
        if (w == WaitEnd::stopped) return fail("the listener stopped");
        if (w == WaitEnd::timeout) return fail("hello too slow");
        auto left_ms = static_cast<std::int64_t>((deadline - now + 999'999) / 1'000'000);
        OST_TRY(set_recv_timeout(fd, std::chrono::milliseconds(left_ms)));
        ssize_t n = ::recv(fd, hello.data() + got, hello.size() - got, 0);
        if (n == 0) return fail("closed during hello");
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ESHUTDOWN || errno == ECONNRESET) return fail("closed during hello");
            return std::unexpected(Error::os(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

void stream_accept_worker(Fd socket, Key32 shared, std::shared_ptr<PendingSessions> sessions,
                          std::shared_ptr<AcceptCounters> counters, bool loopback, StreamSessionSender out,
                          std::chrono::milliseconds hello_deadline, std::stop_token stop) {
    std::array<std::uint8_t, kStreamHelloLen> hello{};
    auto outcome = [&]() -> Result<HandshakeOutcome> {
        OST_TRY(read_hello(socket.get(), hello, hello_deadline, stop));
        OST_TRY(set_recv_timeout(socket.get(), std::chrono::milliseconds(10'000)));
        Fd dup = OST_TRY(dup_fd(socket.get()));
        StreamConn conn = OST_TRY(prepare_stream_socket(std::move(dup)));
        return stream_handshake(hello, std::move(conn), shared, *sessions);
    }();
    counters->in_progress.fetch_sub(1);
    if (loopback) counters->loopback_in_progress.fetch_sub(1);

    if (trace_enabled()) {
        if (!outcome) trace("stream hello: Err(\"{}\")", outcome.error().message());
        else trace("stream hello: Ok({})", std::holds_alternative<std::vector<SealedStream>>(*outcome));
    }
    if (outcome) {
        if (auto* complete = std::get_if<std::vector<SealedStream>>(&*outcome)) out.send(std::move(*complete));
    }
    // The duplicates keep the connection open when it became part of a session.
}

void stream_listener(Fd listener, Key32 shared, StreamSessionSender sessions, StreamAcceptLimits limits,
                     std::stop_token stop) {
    auto table = std::make_shared<PendingSessions>();
    auto counters = std::make_shared<AcceptCounters>();
    // One thread per connection in its handshake. Those that are done are joined as the loop goes
    // round; the rest, when the listener returns, are asked to stop and joined with it.
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers;
    for (;;) {
        std::erase_if(workers, [](Worker& w) {
            if (!w.done->load()) return false;
            w.thread.join();
            return true;
        });
        if (stop.stop_possible()) {
            if (stop.stop_requested()) return;
            if (!poll_readable(listener.get(), 100'000'000)) continue;
        }
        auto accepted = tcp_accept(listener.get());
        if (!accepted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        int family = accepted->peer.family();
        if (!accepted->peer.empty() && family != AF_INET && family != AF_INET6) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        bool loopback = !accepted->peer.empty() && is_loopback(accepted->peer);
        if (!admit_stream_peer(*counters, loopback, limits)) continue;  // closed without a word
        try {
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::jthread t([socket = std::move(accepted->socket), shared, table, counters, loopback, sessions,
                            deadline = limits.hello_deadline, done](std::stop_token st) mutable {
                stream_accept_worker(std::move(socket), shared, table, counters, loopback, std::move(sessions), deadline,
                                     st);
                done->store(true);
            });
            workers.push_back(Worker{std::move(t), std::move(done)});
        } catch (const std::system_error&) {
            fault("cannot start a stream accept thread");
        }
    }
}

}  // namespace ostrand
