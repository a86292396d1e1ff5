#include "engine/stream/stream_handshake.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "engine/stream/stream_accept_core.hpp"
#include "engine/transport/hello.hpp"
#include "platform/fault.hpp"
#include "platform/poll.hpp"
#include "platform/random.hpp"
#include "platform/tcp.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"
#include "proto/wire.hpp"

namespace ostrand {

namespace {

constexpr Duration kSessionLifetime = 60 * kSec;

using Nonce = std::array<std::uint8_t, 16>;

SealedStream seal_stream(StreamConn conn, const Key32& master, std::uint16_t index, bool client) {
    Direction send = client ? Direction::ClientToServer : Direction::ServerToClient;
    Direction recv = client ? Direction::ServerToClient : Direction::ClientToServer;
    return SealedStream{
        StreamReader{derive_stream_keys(master, recv, index), std::move(conn.reader), 0, {}},
        StreamWriter{derive_stream_keys(master, send, index), std::move(conn.writer), 0, {}},
        std::move(conn.socket),
        std::move(conn.child),
    };
}

// What a client makes of a refusal of its timed hello sealed at `sealed_at`; an error either way.
Error read_refusal(std::span<std::uint8_t, kStreamAnswerLen> r, PacketKey& hello_key, std::uint16_t index,
                   std::uint32_t key_id, std::uint64_t sealed_at, const std::optional<SockAddr>& server) {
    const std::uint64_t value = load_be64(r.data() + 5);
    if (r[4] == static_cast<std::uint8_t>(StreamRefusalKind::AnotherKey) && value == key_id && server)
        return another_key(*server);
    if (r[4] == static_cast<std::uint8_t>(StreamRefusalKind::Clock) &&
        open_packet(hello_key, kStreamRefusalPacketBase + index, r, kStreamRefusalHead))
        return Error::peer(SeenNonces::clock_refusal(sealed_at, sealed_at - value)).retry(Retry::Final);
    return Error::msg("unexpected answer on a stream");
}

// A connection waits as long as it set up to wait for its answer, and a stream carried by a child
// as long as a stream's data.
StreamBound handshake_bound(const StreamConn& conn) {
    StreamBound b;
    if (conn.socket.valid()) b.silence = recv_timeout(conn.socket.get()).value_or(kStreamIoTimeout);
    return b;
}

}  // namespace

std::size_t StreamSessionKeyHash::operator()(const StreamSessionKey& k) const noexcept {
    std::uint64_t a, b, c, d;
    std::memcpy(&a, k.nonce.data(), 8);
    std::memcpy(&b, k.nonce.data() + 8, 8);
    std::memcpy(&c, k.host.data(), 8);
    std::memcpy(&d, k.host.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull) ^ (c * 0xC2B2AE3D27D4EB4Full) ^
                                    (d * 0x165667B19E3779F9ull));
}

StreamSessionKey stream_session_key(std::span<const std::uint8_t, 16> nonce, const StreamConn& conn) {
    StreamSessionKey k;
    std::copy(nonce.begin(), nonce.end(), k.nonce.begin());
    if (!conn.socket.valid()) return k;
    const auto peer = tcp_peer_address(conn.socket.get());
    if (!peer || (peer->family() != AF_INET && peer->family() != AF_INET6)) return k;
    const SockAddr v6 = peer->as_v6_mapped();
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(v6.raw());
    std::memcpy(k.host.data(), &in6->sin6_addr, 16);
    return k;
}

Result<std::vector<SealedStream>> stream_client_handshake(std::vector<StreamConn> streams, const Key32& shared,
                                                          std::uint32_t conn_id, StreamHelloForm form) {
    if (streams.empty() || streams.size() > kMaxStreams) return failf("between 1 and {} streams", kMaxStreams);
    const auto count = static_cast<std::uint16_t>(streams.size());
    Nonce client_nonce;
    random_bytes(client_nonce);
    PacketKey hello_key = derive_hello_keys(shared, client_nonce);
    const std::size_t len = stream_hello_len(form);
    // A lab listener never read the connection id of a timed hello: it shows the key id instead.
    const bool timed = form == StreamHelloForm::Timed;
    const std::uint32_t key_id = derive_key_id(shared, client_nonce);
    const std::uint64_t sealed_at = SeenNonces::now_unix_s();

    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t buf[kMaxStreamHelloLen] = {};
        const std::span<std::uint8_t> hello(buf, len);
        std::memcpy(buf, kStreamMagic, 4);
        store_be32(buf + 4, timed ? key_id : conn_id);
        std::memcpy(buf + 8, client_nonce.data(), 16);
        store_be16(buf + 24, i);
        store_be16(buf + 26, count);
        if (timed) store_be64(buf + kStreamSealedAt, sealed_at);
        seal_packet(hello_key, kStreamPacketBase + i, hello, len - kStreamHelloTag);
        if (auto ok = stream_write_all(streams[i].writer, hello, handshake_bound(streams[i])); !ok)
            return fail(std::move(ok).error().context("cannot start a stream").retry(Retry::Again));
    }

    std::optional<Nonce> server_nonce;
    std::optional<Key32> master;
    std::optional<PacketKey> reply_key;
    std::vector<SealedStream> out;
    out.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t answer[kStreamAnswerLen];
        if (auto ok = stream_read_exact(streams[i].reader.fd.get(), answer, handshake_bound(streams[i])); !ok) {
            const bool silent = is_stream_wait_end(ok.error());
            return fail(std::move(ok).error()
                            .context(silent ? "the server did not answer a stream's handshake"
                                            : "the server closed a stream during the handshake")
                            .retry(Retry::Again));
        }
        if (timed && std::memcmp(answer, kStreamRefusalMagic, 4) == 0)
            return fail(read_refusal(answer, hello_key, i, key_id, sealed_at,
                                     streams[i].socket.valid() ? tcp_peer_address(streams[i].socket.get())
                                                               : std::nullopt));
        if (std::memcmp(answer, kStreamMagic, 4) != 0) return fail("unexpected answer on a stream");
        Nonce nonce;
        std::memcpy(nonce.data(), answer + 4, 16);
        if (!server_nonce) {
            server_nonce = nonce;
            master = derive_session_master(shared, client_nonce, nonce);
            reply_key.emplace(derive_reply_key(*master));
        } else if (*server_nonce != nonce) {
            return fail("streams answered by different sessions");
        }
        if (auto opened = open_packet(*reply_key, kStreamPacketBase + i, answer, kStreamAnswerHead); !opened)
            return fail(Error::msg(std::string(opened.error())).context("stream handshake failed"));
        out.push_back(seal_stream(std::move(streams[i]), *master, i, true));
    }
    return out;
}

Result<void> send_stream_proof(StreamWriter& stream0) {
    // A kind no build knows: a far side of any age passes it over where it reads stream 0.
    constexpr std::string_view kProof = R"({"t":"proof"})";
    std::vector<std::uint8_t> buf(kProof.size() + kFrameOverhead, 0);
    std::memcpy(buf.data() + kFrameHeaderLen, kProof.data(), kProof.size());
    if (auto ok = write_frame(stream0, kFrameControl, 0, buf); !ok)
        return fail(std::move(ok).error().context("the server closed a stream during the handshake").retry(Retry::Again));
    return {};
}

void expire_sessions(PendingSessions& sessions, MonoTime now) {
    std::erase_if(sessions.table, [&](const auto& kv) { return now >= kv.second.expires; });
}

namespace {

PendingSession new_pending_session(const StreamVerdict& v, MonoTime now) {
    PendingSession s;
    s.count = v.count;
    s.slots.resize(v.count);
    s.server_nonce = v.server_nonce;
    s.master = v.master;
    s.created = now;
    s.expires = now + kSessionLifetime;
    return s;
}

// Room for one more host's session of `nonce`: the oldest of them goes at the cap.
void make_host_room(PendingSessions& sessions, const Nonce& nonce) {
    auto& t = sessions.table;
    std::size_t n = 0;
    auto oldest = t.end();
    for (auto it = t.begin(); it != t.end(); ++it) {
        if (it->first.nonce != nonce) continue;
        ++n;
        if (oldest == t.end() || it->second.created < oldest->second.created) oldest = it;
    }
    if (n < kMaxStreamsPerIndex) return;
    trace("stream hello: the oldest host's session of its nonce closed for a later one");
    t.erase(oldest);
}

StreamFiled filed_as(const PendingSessions& sessions, const StreamSessionKey& key) {
    if (sessions.table.contains(key)) return StreamFiled::Here;
    const bool elsewhere = std::any_of(sessions.table.begin(), sessions.table.end(),
                                       [&](const auto& kv) { return kv.first.nonce == key.nonce; });
    return elsewhere ? StreamFiled::Elsewhere : StreamFiled::None;
}

// Room for one more session: only a keyed client starts one, so the oldest goes.
void make_session_room(PendingSessions& sessions) {
    if (sessions.table.size() < kMaxPendingSessions) return;
    auto& t = sessions.table;
    t.erase(std::min_element(t.begin(), t.end(), [](const auto& a, const auto& b) {
        return a.second.created < b.second.created;
    }));
}

}  // namespace

// Drives the accept core's stream face (judge_stream_hello) on the table and the stream: what it
// decides is written here, and a stream it takes is answered and filed under its nonce.
Result<HandshakeOutcome> stream_handshake(std::span<const std::uint8_t> hello, StreamConn conn, const Key32& shared,
                                          PendingSessions& sessions, StreamHelloForm form) {
    std::lock_guard lock(sessions.mutex);
    const MonoTime now = MonoClock::now();
    expire_sessions(sessions, now);
    Nonce nonce{};
    if (hello.size() >= 24) std::memcpy(nonce.data(), hello.data() + 8, 16);
    const StreamSessionKey key = stream_session_key(nonce, conn);
    const StreamFiled filed = hello.size() >= 24 ? filed_as(sessions, key) : StreamFiled::None;
    StreamVerdict v = judge_stream_hello(shared, form, sessions.seen, hello, filed, {now, SeenNonces::now_unix_s()});
    if (v.kind == StreamVerdict::Kind::Refused) {
        if (!v.word.empty()) (void)stream_write_all(conn.writer, v.word, handshake_bound(conn));
        if (v.refusal && !v.word.empty() && sessions.refused)
            if (auto from = tcp_peer_address(conn.socket.get())) sessions.refused(*v.refusal, *from);
        return fail(std::move(v.why));
    }
    if (v.kind == StreamVerdict::Kind::Open) {
        if (filed == StreamFiled::Elsewhere) make_host_room(sessions, v.nonce);
        make_session_room(sessions);
        sessions.table.emplace(key, new_pending_session(v, now));
    }
    PendingSession& s = sessions.table.at(key);
    if (s.count != v.count) return fail("stream does not fit its session");
    // Every stream here still waits for its proof, and anyone can send copies of a hello ahead of
    // its client: the oldest makes room, so copies sent first never shut the client's own out.
    auto& slot = s.slots[v.index];
    if (slot.size() >= kMaxStreamsPerIndex) {
        trace("stream hello: a waiting stream of index {} closed for a later one", v.index);
        slot.erase(slot.begin());
    }
    const auto answer = seal_stream_answer(s.master, s.server_nonce, v.index);
    OST_TRY(stream_write_all(conn.writer, answer, handshake_bound(conn)));
    slot.push_back(seal_stream(std::move(conn), s.master, v.index, false));
    for (const auto& each : s.slots)
        if (each.empty()) return Result<HandshakeOutcome>(std::in_place, HandshakePending{});
    return HandshakeOutcome{HandshakeComplete{key}};
}

namespace {

// The host a stream came from, port aside; none for a stream carried by a child.
std::optional<SockAddr> stream_host(const SealedStream& s) {
    if (!s.socket.valid()) return std::nullopt;
    auto peer = tcp_peer_address(s.socket.get());
    if (peer) peer->set_port(0);
    return peer;
}

}  // namespace

std::vector<SealedStream> take_session(PendingSessions& sessions, const StreamSessionKey& key, std::size_t first) {
    std::lock_guard lock(sessions.mutex);
    auto it = sessions.table.find(key);
    if (it == sessions.table.end()) return {};
    PendingSession& s = it->second;
    std::vector<SealedStream> out;
    out.reserve(s.count);
    if (first >= s.slots[0].size()) return {};
    // A copy of a hello is sent once its client's is seen, so it comes just before or after the
    // client's own: of the streams from the proven stream's host, each index gives the one that
    // came in the same turn as it, or else its newest.
    const std::optional<SockAddr> host = stream_host(s.slots[0][first]);
    auto from_host = [&](std::vector<SealedStream>& slot) {
        std::vector<SealedStream*> picked;
        for (auto& c : slot)
            if (stream_host(c) == host) picked.push_back(&c);
        if (picked.empty()) picked.push_back(&slot.back());
        return picked;
    };
    const auto firsts = from_host(s.slots[0]);
    const std::size_t turn = static_cast<std::size_t>(std::find(firsts.begin(), firsts.end(), &s.slots[0][first]) - firsts.begin());
    out.push_back(std::move(s.slots[0][first]));
    for (std::size_t i = 1; i < s.slots.size(); ++i) {
        const auto same = from_host(s.slots[i]);
        out.push_back(std::move(*(turn < same.size() ? same[turn] : same.back())));
    }
    sessions.table.erase(it);
    return out;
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
    MonoTime since;
    std::array<std::uint8_t, kMaxStreamHelloLen> hello{};
    std::size_t got = 0;
    std::size_t len = 0;  // of the hello the road takes: the first bytes of `hello`
};

// The rest of a stream's handshake once its hello is in. The answer is 36 bytes on a socket that
// has sent nothing yet, so writing it does not wait.
Result<HandshakeOutcome> finish_handshake(WaitingPeer& w, const Key32& shared, PendingSessions& sessions,
                                          StreamHelloForm form) {
    OST_TRY(set_recv_timeout(w.socket.get(), std::chrono::seconds(10)));
    StreamConn conn = OST_TRY(prepare_stream_socket(OST_TRY(dup_fd(w.socket.get()))));
    return stream_handshake(std::span(w.hello.data(), w.len), std::move(conn), shared, sessions, form);
}

// Reads what a waiting peer has sent. Done (true) when its hello is whole, an error when it closed
// or failed, false while more is to come.
Result<bool> read_waiting(WaitingPeer& w) {
    for (;;) {
        ssize_t n = ::recv(w.socket.get(), w.hello.data() + w.got, w.len - w.got, MSG_DONTWAIT);
        if (n == 0) return fail("closed during hello", Retry::Again);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            if (errno == ESHUTDOWN || errno == ECONNRESET) return fail("closed during hello", Retry::Again);
            return std::unexpected(Error::os(errno));
        }
        w.got += static_cast<std::size_t>(n);
        if (w.got == w.len) return true;
    }
}

enum class FirstFrame { Opens, Fails, Partial, None };

// Peeks at one byte range of a stream: what it tells of the frame, or nothing when all of it is here.
std::optional<FirstFrame> peek_whole(int fd, std::span<std::uint8_t> buf) {
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return FirstFrame::Fails;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return FirstFrame::None;
            return FirstFrame::Fails;
        }
        if (static_cast<std::size_t>(n) < buf.size()) return FirstFrame::Partial;
        return std::nullopt;
    }
}

// Looks, without taking it, at the first frame a client sent on stream 0: whether it opens
// under the session's keys, or is still to come (Partial while part of it is here).
FirstFrame peek_first_frame(SealedStream& s) {
    const int fd = s.reader.io.fd.get();
    std::uint8_t head[kFrameHeaderLen];
    if (auto seen = peek_whole(fd, head)) return *seen;
    const std::uint32_t len = load_be32(head + 4);
    if (len > kMaxFirstFrameLen) return FirstFrame::Fails;
    std::vector<std::uint8_t> buf(kFrameOverhead + len);
    if (auto seen = peek_whole(fd, buf)) return *seen == FirstFrame::None ? FirstFrame::Partial : *seen;
    return open_packet(s.reader.key, s.reader.counter, buf, kFrameHeaderLen) ? FirstFrame::Opens : FirstFrame::Fails;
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

void trace_outcome(const Result<HandshakeOutcome>& outcome) {
    if (!trace_enabled()) return;
    if (!outcome) trace("stream hello: Err(\"{}\")", outcome.error().message());
    else trace("stream hello: Ok({})", std::holds_alternative<HandshakeComplete>(*outcome));
}

// A complete session on its way to the owner: it waits while the listener is busy, until `until`.
struct ReadySession {
    std::vector<SealedStream> streams;
    MonoTime until;
};

// One listener's accept loop. Every connection waits for its hello in this one thread, oldest
// first: a peer without the key holds a descriptor and a few bytes, never a thread. At the cap of
// its kind (loopback or remote) a newcomer closes the oldest waiting one, a bounded number a second,
// so connections that only wait delay a keyed client, whose hello follows its connection at once,
// by no more than their queue takes at that pace, and cost the loop little. Complete
// sessions wait here too, for their first frame and for room with the owner, and the loop's own
// wake-ups close whatever outlives its time.
class StreamAcceptLoop {
public:
    StreamAcceptLoop(const Fd& listener, const Key32& shared, const StreamSessionSender& sessions,
                     const StreamAcceptLimits& limits)
        : listener_(listener),
          shared_(shared),
          sessions_(sessions),
          limits_(limits),
          table_(limits.hello_record),
          deadline_(limits.hello_deadline) {
        table_.refused = limits.refused;
    }

    void run(const std::stop_token& stop) {
        const int fl = ::fcntl(listener_.get(), F_GETFL);
        if (fl >= 0) (void)::fcntl(listener_.get(), F_SETFL, fl | O_NONBLOCK);
        for (;;) {
            if (stop.stop_requested()) return;
            const MonoTime now = MonoClock::now();
            if (now >= pass_end_) {
                evictions_left_ = kEvictionsPerPass;
                pass_end_ = now + kEvictionPass;
            }
            close_slow_hellos(now);
            close_expired_sessions(now);
            check_first_frames(now);
            offer_ready(now);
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
        Result<HandshakeOutcome> outcome = whole ? finish_handshake(*it, shared_, table_, limits_.hello_form)
                                                 : Result<HandshakeOutcome>(std::unexpected(std::move(whole).error()));
        it = close_waiting(it);  // the duplicates keep the connection open when it joined a session
        trace_outcome(outcome);
        if (!outcome) return it;
        if (auto* complete = std::get_if<HandshakeComplete>(&*outcome)) on_complete(complete->key);
        return it;
    }

    // Without a first frame to wait for, the streams that came first are the session.
    void on_complete(const StreamSessionKey& key) {
        if (!limits_.await_first_frame) {
            ready_.push_back(ReadySession{take_session(table_, key, 0), kNever});
            return;
        }
        {
            std::lock_guard lock(table_.mutex);
            auto it = table_.table.find(key);
            if (it == table_.table.end()) return;
            it->second.expires = std::min(it->second.expires, MonoClock::now() + deadline_);
        }
        if (std::find(proving_.begin(), proving_.end(), key) == proving_.end()) proving_.push_back(key);
    }

    void close_slow_hellos(MonoTime now) {
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (now - it->since < deadline_) break;  // oldest first: the rest are younger
            trace("stream hello: Err(\"hello too slow\")");
            it = close_waiting(it);
        }
    }

    void close_expired_sessions(MonoTime now) {
        std::lock_guard lock(table_.mutex);
        expire_sessions(table_, now);
        std::erase_if(proving_, [&](const StreamSessionKey& n) {
            if (table_.table.contains(n)) return false;
            trace("stream session: no first frame under its keys");
            return true;
        });
    }

    // Each complete session's streams 0 in turn: the first whose first frame opens is the client's
    // and takes the session; one whose frame does not open, or that closed, is dropped.
    void check_first_frames(MonoTime now) {
        partial_.clear();
        for (auto n = proving_.begin(); n != proving_.end();) {
            std::optional<std::size_t> winner;
            {
                std::lock_guard lock(table_.mutex);
                auto it = table_.table.find(*n);
                if (it == table_.table.end()) {
                    n = proving_.erase(n);
                    continue;
                }
                auto& firsts = it->second.slots[0];
                for (std::size_t k = 0; k < firsts.size() && !winner;) {
                    switch (peek_first_frame(firsts[k])) {
                    case FirstFrame::Opens: winner = k; break;
                    case FirstFrame::Fails:
                        trace("stream session: a stream 0 whose first frame does not open, closed");
                        firsts.erase(firsts.begin() + static_cast<std::ptrdiff_t>(k));
                        break;
                    case FirstFrame::Partial: partial_.push_back(firsts[k].reader.io.fd.get()); [[fallthrough]];
                    case FirstFrame::None: ++k; break;
                    }
                }
            }
            if (!winner) {
                ++n;
                continue;
            }
            ready_.push_back(ReadySession{take_session(table_, *n, *winner), now + kBusyPatience});
            n = proving_.erase(n);
        }
    }

    // As a UDP client told so keeps asking, a stream client waits out the tail of the copy before
    // it, and hears that the listener is busy only once that patience is spent.
    void offer_ready(MonoTime now) {
        while (!ready_.empty()) {
            ReadySession& r = ready_.front();
            const bool busy = limits_.busy && limits_.busy->exchange(true);
            const ReadyStep step = ready_step(busy, r.until, now);
            if (step == ReadyStep::Wait) return;
            if (step == ReadyStep::TellBusy) {
                trace("stream session: busy");
                if (limits_.refused && !r.streams.empty())
                    if (auto from = tcp_peer_address(r.streams.front().socket.get()))
                        limits_.refused(AcceptRefusal::Busy, *from);
                tell_busy(r.streams);
                ready_.pop_front();
                continue;
            }
            if (sessions_.send_for(r.streams, std::chrono::milliseconds(0)) == chan::Status::timeout) {
                if (limits_.busy) limits_.busy->store(false);
                return;
            }
            ready_.pop_front();
        }
    }

    // Waits for the listener, a waiting peer or a first frame, until the oldest hello is due at the
    // latest; sooner while a first frame is partly in or a session waits for room.
    bool poll_ready(MonoTime now) {
        Duration wait = 100 * kMs;
        if (!waiting_.empty()) wait = std::min(wait, deadline_ - (now - waiting_.front().since));
        if (!ready_.empty()) wait = std::min(wait, 20 * kMs);
        if (!partial_.empty()) wait = std::min(wait, 5 * kMs);
        // With no closes left in this pass, newcomers wait in the kernel's queue for the next.
        const bool take = evictions_left_ > 0;
        if (!take) wait = std::min(wait, pass_end_ - now);
        fds_.assign(1, pollfd{listener_.get(), static_cast<short>(take ? POLLIN : 0), 0});
        for (const auto& w : waiting_) fds_.push_back(pollfd{w.socket.get(), POLLIN, 0});
        {
            // A first frame partly in keeps its stream readable: looked at again on the short wake.
            std::lock_guard lock(table_.mutex);
            for (const StreamSessionKey& n : proving_) {
                auto it = table_.table.find(n);
                if (it == table_.table.end()) continue;
                for (const SealedStream& s : it->second.slots[0]) {
                    const int fd = s.reader.io.fd.get();
                    const bool partial = std::find(partial_.begin(), partial_.end(), fd) != partial_.end();
                    fds_.push_back(pollfd{fd, static_cast<short>(partial ? 0 : POLLIN), 0});
                }
            }
        }
        const int ready = ::poll(fds_.data(), fds_.size(), static_cast<int>((wait + kMs - kNs) / kMs));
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
        while (evictions_left_ > 0) {
            auto accepted = tcp_accept(listener_.get());
            if (!accepted) {
                const int e = accepted.error().os_errno();
                // Out of descriptors, say: the connection stays queued and is tried again shortly.
                if (e != EAGAIN && e != EWOULDBLOCK && e != ECONNABORTED) std::this_thread::sleep_for(50 * kMs);
                break;
            }
            int family = accepted->peer.family();
            if (!accepted->peer.empty() && family != AF_INET && family != AF_INET6) continue;
            const bool loopback = !accepted->peer.empty() && is_loopback(accepted->peer);
            if (!admit(loopback)) continue;  // closed without a word
            waiting_.push_back(WaitingPeer{std::move(accepted->socket), loopback, MonoClock::now(), {}, 0,
                                           stream_hello_len(limits_.hello_form)});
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
                if (evictions_left_ > 0) --evictions_left_;
            } else {
                settle(oldest, std::move(whole));
            }
            admitted = admit_stream_peer(counters_, loopback, limits_);
        }
        return admitted;
    }

    // Each newcomer at the cap closes a waiting connection, which a peer without the key opens
    // again at once: a thousand such peers on loopback had the loop accept and close 15,000 a
    // second, 0.6 of a core. At most this many closes a pass hold that to 1,000 a second and 0.03 of
    // a core (bench/junk_flood.sh); the rest wait in the kernel's queue, and a keyed client's
    // connection behind them waits its turn at that pace (half a second behind that thousand).
    static constexpr Duration kEvictionPass = 50 * kMs;
    static constexpr std::uint32_t kEvictionsPerPass = 50;

    const Fd& listener_;
    const Key32& shared_;
    StreamSessionSender sessions_;
    const StreamAcceptLimits& limits_;
    PendingSessions table_;
    AcceptCounters counters_;
    const Duration deadline_;
    std::deque<WaitingPeer> waiting_;
    std::vector<StreamSessionKey> proving_;  // complete sessions waiting for a first frame that opens
    std::vector<int> partial_;    // streams 0 whose first frame is partly in
    std::deque<ReadySession> ready_;
    std::vector<pollfd> fds_;
    std::uint32_t evictions_left_ = kEvictionsPerPass;  // closes for newcomers left in this pass
    MonoTime pass_end_;
};

}  // namespace

void stream_listener(Fd listener, Key32 shared, StreamSessionSender sessions, StreamAcceptLimits limits,
                     std::stop_token stop) {
    StreamAcceptLoop(listener, shared, sessions, limits).run(stop);
}

}  // namespace ostrand
