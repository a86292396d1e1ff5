// The stream handshake on both sides and the accept loop's admission.

#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/stream/stream_fixture.hpp"
#include "engine/stream/stream_handshake.hpp"
#include "engine/transport/hello.hpp"
#include "platform/tcp.hpp"
#include "proto/wire.hpp"

namespace ostrand {
namespace {

using namespace stream_testing;

// Frames flow both ways on every stream of a session, so both ends hold the same four keys.
void expect_frames_flow(StreamPair& p) {
    ASSERT_EQ(p.client.size(), p.server.size());
    for (std::size_t i = 0; i < p.client.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(send_stream_control(p.client[i].writer, msg::Eof{i, 1}));
        auto up = read_control_message(p.server[i].reader);
        ASSERT_TRUE(up) << up.error().chain_text();
        EXPECT_EQ(*up, Msg(msg::Eof{i, 1}));
        ASSERT_TRUE(send_stream_control(p.server[i].writer, msg::Eof{i, 2}));
        auto down = read_control_message(p.client[i].reader);
        ASSERT_TRUE(down) << down.error().chain_text();
        EXPECT_EQ(*down, Msg(msg::Eof{i, 2}));
    }
}

TEST(StreamHandshake, SessionsOfOneFewAndSixtyFourStreamsOpenOverLoopbackInEitherHello) {
    Key32 key = test_key();
    for (StreamHelloForm form : {StreamHelloForm::Plain, StreamHelloForm::Timed}) {
        SCOPED_TRACE(static_cast<int>(form));
        StreamAcceptLimits limits;
        limits.hello_form = form;
        AcceptLoop loop(key, limits);
        for (std::size_t n : {1, 3, 64}) {
            SCOPED_TRACE(n);
            StreamPair p = open_session(loop, key, n);
            expect_frames_flow(p);
        }
    }
}

TEST(StreamHandshake, ClientRefusesZeroOrTooManyStreams) {
    auto none = stream_client_handshake({}, test_key(), 0, StreamHelloForm::Plain);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain_text(), "between 1 and 64 streams");
}

TEST(StreamHandshake, WrongKeyIsRefusedAndTheClientSeesTheStreamClose) {
    AcceptLoop loop(test_key(1));
    std::vector<StreamConn> conns;
    conns.push_back(connect_stream(loop.port));
    auto r = stream_client_handshake(std::move(conns), test_key(2), 0, StreamHelloForm::Plain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the server closed a stream during the handshake");
}

using Bytes = std::vector<std::uint8_t>;

// A hello by hand, laid out field by field: the plain one is 44 bytes, "OSS1" | connection id |
// client nonce | index | count | tag; the timed one carries its sealed time (unix seconds) before
// the tag, 52 bytes.
Bytes hello_of(StreamHelloForm form, const Key32& key, const std::array<std::uint8_t, 16>& nonce, std::uint16_t index,
               std::uint16_t count, std::uint32_t conn_id, std::uint64_t sealed_at) {
    const bool timed = form == StreamHelloForm::Timed;
    Bytes h(timed ? 52 : 44);
    std::memcpy(h.data(), "OSS1", 4);
    store_be32(h.data() + 4, conn_id);
    std::memcpy(h.data() + 8, nonce.data(), 16);
    store_be16(h.data() + 24, index);
    store_be16(h.data() + 26, count);
    if (timed) store_be64(h.data() + 28, sealed_at);
    PacketKey k = derive_hello_keys(key, nonce);
    seal_packet(k, kStreamPacketBase + index, h, timed ? 36 : 28);
    return h;
}

// A hand-made hello of one session whose nonce is all `nonce_fill`, sealed with `key` at
// `sealed_at` (now by default) when timed.
Bytes hello(StreamHelloForm form, const Key32& key, std::uint8_t nonce_fill, std::uint16_t index, std::uint16_t count,
            std::uint32_t conn_id = 5, std::optional<std::uint64_t> sealed_at = std::nullopt) {
    std::array<std::uint8_t, 16> nonce;
    nonce.fill(nonce_fill);
    return hello_of(form, key, nonce, index, count, conn_id, sealed_at.value_or(SeenNonces::now_unix_s()));
}

constexpr StreamHelloForm kPlain = StreamHelloForm::Plain;
constexpr StreamHelloForm kTimed = StreamHelloForm::Timed;

// A StreamConn over a socketpair; the other end collects the answer.
struct LocalConn {
    LocalConn() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        Fd a(sv[0]);
        peer = Fd(sv[1]);
        conn.reader.fd = *dup_fd(a.get());
        conn.writer.fd = *dup_fd(a.get());
        conn.writer.socket = true;
        conn.socket = std::move(a);
    }
    StreamConn conn;
    Fd peer;
};

TEST(StreamHandshake, StreamsArrivingInAnyOrderAreHandedOverInIndexOrder) {
    Key32 key = test_key();
    PendingSessions table;
    std::vector<LocalConn> conns(3);
    std::vector<int> peer_of_index = {conns[0].peer.get(), conns[1].peer.get(), conns[2].peer.get()};
    const std::uint16_t order[] = {2, 0, 1};
    std::optional<std::vector<SealedStream>> complete;
    for (int k = 0; k < 3; ++k) {
        auto r = stream_handshake(hello(kPlain, key, 9, order[k], 3), std::move(conns[order[k]].conn), key, table, kPlain);
        ASSERT_TRUE(r) << r.error().chain_text();
        if (k < 2) {
            EXPECT_TRUE(std::holds_alternative<HandshakePending>(*r));
        } else {
            complete = take_session(table, std::get<HandshakeComplete>(*r).key, 0);
        }
    }
    ASSERT_TRUE(complete);
    ASSERT_EQ(complete->size(), 3u);
    EXPECT_TRUE(table.table.empty());
    // Stream i writes on the connection whose peer is peer_of_index[i].
    for (int i = 0; i < 3; ++i) {
        std::uint8_t answer[kStreamAnswerLen];
        ASSERT_TRUE(fd_read_exact(peer_of_index[i], answer));
        ASSERT_TRUE(send_stream_control((*complete)[i].writer, msg::Eof{0, 0}));
        std::uint8_t head[16];
        ASSERT_TRUE(fd_read_exact(peer_of_index[i], head));
        EXPECT_EQ(head[0], kFrameControl);
    }
}

TEST(StreamHandshake, ServerRefusals) {
    Key32 key = test_key();
    struct Case {
        const char* name;
        StreamHelloForm form;
        Bytes hello;
        const char* error;
    };
    auto bad_magic = hello(kPlain, key, 1, 0, 1);
    bad_magic[0] = 'X';
    std::vector<Case> cases = {
        {"magic", kPlain, bad_magic, "not a ostrand stream"},
        {"count 0", kPlain, hello(kPlain, key, 1, 0, 0), "bad stream count"},
        {"count 65", kTimed, hello(kTimed, key, 1, 0, 65), "bad stream count"},
        {"index not below count", kPlain, hello(kPlain, key, 1, 2, 2), "bad stream count"},
        {"another key", kPlain, hello(kPlain, test_key(3), 1, 0, 2), "packet failed the tamper check"},
        {"another key, timed", kTimed, hello(kTimed, test_key(3), 1, 0, 2), "packet failed the tamper check"},
        {"sealed by a clock ten minutes behind", kTimed, hello(kTimed, key, 1, 0, 1, 5, SeenNonces::now_unix_s() - 600),
         "this computer's clock is 600 s behind the listener's"},
        {"sealed by a clock ten minutes ahead", kTimed, hello(kTimed, key, 1, 0, 1, 5, SeenNonces::now_unix_s() + 600),
         "this computer's clock is 600 s ahead of the listener's"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        PendingSessions table;
        LocalConn lc;
        auto r = stream_handshake(c.hello, std::move(lc.conn), key, table, c.form);
        // Each hello here shows a key id that is not its key's: only a timed one hears why it is
        // refused, when it opened and its clock is off or when it did not open.
        const bool told = c.form == kTimed && std::string_view(c.error).find("count") == std::string_view::npos;
        std::uint8_t heard[kStreamAnswerLen + 1];
        const ssize_t n = ::recv(lc.peer.get(), heard, sizeof heard, MSG_DONTWAIT);
        EXPECT_EQ(n, told ? static_cast<ssize_t>(kStreamAnswerLen) : 0);
        if (told) EXPECT_EQ(std::string(heard, heard + 4), "OSSR");
        ASSERT_FALSE(r);
        std::string text = r.error().chain_text();
        // The second may turn between sealing and judging: the gap then reads one more behind, one less ahead.
        for (const char* turned : {"601 s behind", "599 s ahead"})
            if (const auto at = text.find(turned); at != std::string::npos) text.replace(at, 3, "600");
        EXPECT_EQ(text, c.error);
        EXPECT_TRUE(table.table.empty());
    }
}

// A client whose clock is behind, by less than the window, is answered by a listener whatever the
// time it started: a record made just now takes a hello sealed well before it.
TEST(StreamHandshake, AHelloFromAClockBehindWithinTheWindowIsAnsweredByARecordJustMade) {
    Key32 key = test_key();
    for (const std::int64_t off : {-(std::int64_t{SeenNonces::kClockWindowS} - 20), std::int64_t{-60}, std::int64_t{60}}) {
        SCOPED_TRACE(off);
        PendingSessions table;
        LocalConn lc;
        const auto sealed = static_cast<std::uint64_t>(static_cast<std::int64_t>(SeenNonces::now_unix_s()) + off);
        auto r = stream_handshake(hello(kTimed, key, 6, 0, 1, 5, sealed), std::move(lc.conn), key, table, kTimed);
        ASSERT_TRUE(r) << r.error().chain_text();
        std::uint8_t answer[kStreamAnswerLen];
        EXPECT_TRUE(fd_read_exact(lc.peer.get(), answer));
    }
}

// A hello shown again while its session waits is answered and waits beside the first, a few at
// most: a later one closes the oldest, since copies sent first by someone on the path must not shut
// out the client's own stream.
TEST(StreamHandshake, StreamsShowingAFiledHelloWaitBesideItTheOldestMakingRoomAndOthersLeaveItUnchanged) {
    Key32 key = test_key();
    PendingSessions table;
    std::vector<LocalConn> same(kMaxStreamsPerIndex + 1);
    for (std::size_t i = 0; i < kMaxStreamsPerIndex; ++i) {
        auto r = stream_handshake(hello(kTimed, key, 4, 0, 2), std::move(same[i].conn), key, table, kTimed);
        ASSERT_TRUE(r) << i << ": " << r.error().chain_text();
        EXPECT_TRUE(std::holds_alternative<HandshakePending>(*r));
        std::uint8_t answer[kStreamAnswerLen];
        EXPECT_TRUE(fd_read_exact(same[i].peer.get(), answer));
    }
    auto beyond = stream_handshake(hello(kTimed, key, 4, 0, 2), std::move(same.back().conn), key, table, kTimed);
    ASSERT_TRUE(beyond) << beyond.error().chain_text();
    std::uint8_t answer[kStreamAnswerLen];
    EXPECT_TRUE(fd_read_exact(same.back().peer.get(), answer));
    std::uint8_t b;
    EXPECT_EQ(::recv(same[0].peer.get(), &b, 1, 0), 0) << "the oldest is closed";
    LocalConn other_count;
    auto count = stream_handshake(hello(kTimed, key, 4, 1, 3), std::move(other_count.conn), key, table, kTimed);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().chain_text(), "stream does not fit its session");
    ASSERT_EQ(table.table.size(), 1u);
    const PendingSession& s = table.table.begin()->second;
    EXPECT_EQ(s.slots[0].size(), kMaxStreamsPerIndex);
    EXPECT_TRUE(s.slots[1].empty());
    // The connection id is covered by the tag but not otherwise read.
    LocalConn last;
    auto done = stream_handshake(hello(kTimed, key, 4, 1, 2, 0xFFFFFFFF), std::move(last.conn), key, table, kTimed);
    ASSERT_TRUE(done) << done.error().chain_text();
    ASSERT_TRUE(std::holds_alternative<HandshakeComplete>(*done));
    // Taken with its third stream 0 (the fourth to come, the first having made room), the rest closed.
    auto streams = take_session(table, std::get<HandshakeComplete>(*done).key, 2);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_TRUE(table.table.empty());
    ASSERT_TRUE(send_stream_control(streams[0].writer, msg::Eof{0, 0}));
    std::uint8_t head[16];
    ASSERT_TRUE(fd_read_exact(same[3].peer.get(), head));
    EXPECT_EQ(head[0], kFrameControl);
    EXPECT_EQ(::recv(same[1].peer.get(), &b, 1, 0), 0);
}

TEST(StreamHandshake, ClientRefusesAnswersOfDifferentSessionsAndBadMagic) {
    // A fake server answering each stream from its own session.
    Key32 key = test_key();
    Fd l = *tcp_listen(SockAddr::loopback(AF_INET, 0));
    std::uint16_t port = socket_local_port(l.get());
    std::thread server([&] {
        std::vector<Fd> keep;
        for (int i = 0; i < 2; ++i) {
            auto a = tcp_accept(l.get());
            ASSERT_TRUE(a);
            std::uint8_t h[stream_hello_len(kPlain)];
            ASSERT_TRUE(fd_read_exact(a->socket.get(), h));
            PendingSessions own;  // a fresh table: a new server nonce for each stream
            StreamConn conn = *prepare_stream_socket(*dup_fd(a->socket.get()));
            ASSERT_TRUE(stream_handshake(h, std::move(conn), key, own, kPlain));
            keep.push_back(std::move(a->socket));
        }
    });
    std::vector<StreamConn> conns;
    conns.push_back(connect_stream(port));
    conns.push_back(connect_stream(port));
    auto r = stream_client_handshake(std::move(conns), key, 1, kPlain);
    server.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "streams answered by different sessions");

    std::thread junk([&] {
        auto a = tcp_accept(l.get());
        std::uint8_t h[stream_hello_len(kPlain)];
        ASSERT_TRUE(fd_read_exact(a->socket.get(), h));
        std::vector<std::uint8_t> answer(kStreamAnswerLen, 'x');
        ASSERT_TRUE(fd_write_all(a->socket.get(), answer, true));
    });
    std::vector<StreamConn> one;
    one.push_back(connect_stream(port));
    auto m = stream_client_handshake(std::move(one), key, 1, kPlain);
    junk.join();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().chain_text(), "unexpected answer on a stream");
}

// A lab listener tells a timed hello under another key, or sealed outside its clock window, why it
// refuses it, and the client ends with that word; a hello of an older client, which shows no key
// id, is closed without one, and a word under a key id that is not the client's reads as junk.
TEST(StreamHandshake, ALabListenerSaysWhyItRefusesATimedHello) {
    const Key32 key = test_key(20);
    Fd l = *tcp_listen(SockAddr::loopback(AF_INET, 0));
    const std::uint16_t port = socket_local_port(l.get());
    const SockAddr at = SockAddr::loopback(AF_INET, port);
    struct Case {
        const char* what;
        Key32 client_key;
        std::int64_t behind;  // how far the client's clock is behind the listener's, seconds
        bool older_client;    // its hello shows 0 where the key id goes
        bool id_changed;      // the key id was changed on the way
        std::string said;
    } cases[] = {
        {"another key", test_key(21), 0, false, false, std::string(another_key(at).message())},
        {"a clock 200 s behind", key, 200, false, false, "this computer's clock is 200 s behind the listener's"},
        {"a clock 200 s ahead", key, -200, false, false, "this computer's clock is 200 s ahead of the listener's"},
        {"another key, an older client", test_key(21), 0, true, false, "the server closed a stream during the handshake"},
        {"another key, its key id changed on the way", test_key(21), 0, false, true, "unexpected answer on a stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::thread listener([&] {
            auto a = tcp_accept(l.get());
            ASSERT_TRUE(a);
            Bytes h(stream_hello_len(kTimed));
            ASSERT_TRUE(fd_read_exact(a->socket.get(), h));
            std::array<std::uint8_t, 16> nonce;
            std::memcpy(nonce.data(), h.data() + 8, 16);
            // The clocks set apart: the hello as the client would have sealed it then.
            if (c.behind != 0)
                h = hello_of(kTimed, key, nonce, 0, 1, load_be32(h.data() + 4),
                             load_be64(h.data() + 28) - static_cast<std::uint64_t>(c.behind));
            if (c.older_client) std::memset(h.data() + 4, 0, 4);
            if (c.id_changed) h[7] ^= 1;
            PendingSessions table;
            (void)stream_handshake(h, *prepare_stream_socket(*dup_fd(a->socket.get())), key, table, kTimed);
        });
        std::vector<StreamConn> conns;
        conns.push_back(connect_stream(port));
        auto r = stream_client_handshake(std::move(conns), c.client_key, 0, kTimed);
        listener.join();
        ASSERT_FALSE(r);
        std::string said(r.error().message());
        // The second may turn between sealing and judging: the gap then reads one more behind, one less ahead.
        for (const char* turned : {"201 s behind", "199 s ahead"})
            if (const auto p = said.find(turned); p != std::string::npos) said.replace(p, 3, "200");
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(is_another_key(r.error()), c.said == another_key(at).message());
        if (c.behind != 0) EXPECT_TRUE(r.error().has(ErrorKind::Peer));
    }
}

TEST(StreamAccept, AdmissionCapsRemoteAndLoopbackPeersSeparately) {
    StreamAcceptLimits limits;
    limits.remote = 2;
    limits.loopback = 3;
    AcceptCounters c;
    EXPECT_TRUE(admit_stream_peer(c, false, limits));
    EXPECT_TRUE(admit_stream_peer(c, false, limits));
    EXPECT_FALSE(admit_stream_peer(c, false, limits));  // two remote handshakes in progress
    EXPECT_TRUE(admit_stream_peer(c, true, limits));     // loopback still served
    EXPECT_TRUE(admit_stream_peer(c, true, limits));
    EXPECT_TRUE(admit_stream_peer(c, true, limits));
    EXPECT_FALSE(admit_stream_peer(c, true, limits));  // but not without limit
    EXPECT_EQ(c.in_progress.load(), 5u);
    EXPECT_EQ(c.loopback_in_progress.load(), 3u);
}

// True when the server closed the connection within `within` without sending anything.
bool closed_quietly(int fd, std::chrono::milliseconds within) {
    (void)set_recv_timeout(fd, within);
    std::uint8_t b;
    return ::recv(fd, &b, 1, 0) == 0;
}

// Connections that send nothing are bounded by their kind's cap, and never keep a keyed client
// out: beyond the cap each newcomer closes the oldest one still waiting for its hello.
TEST(StreamAccept, BeyondTheCapANewcomerClosesTheOldestWaitingPeerAndAKeyedClientGetsThrough) {
    StreamAcceptLimits limits;
    limits.loopback = 8;
    Key32 key = test_key();
    AcceptLoop loop(key, limits);
    std::vector<Fd> idle;
    for (int i = 0; i < 8; ++i) idle.push_back(*tcp_connect(SockAddr::loopback(AF_INET, loop.port)));
    Fd extra = *tcp_connect(SockAddr::loopback(AF_INET, loop.port));
    EXPECT_TRUE(closed_quietly(idle[0].get(), std::chrono::milliseconds(5000)));
    EXPECT_FALSE(closed_quietly(extra.get(), std::chrono::milliseconds(200)));
    for (int i = 0; i < 200; ++i) idle.push_back(*tcp_connect(SockAddr::loopback(AF_INET, loop.port)));
    StreamPair p = open_session(loop, key, 4);
    ASSERT_EQ(p.client.size(), 4u);
    ASSERT_EQ(p.server.size(), 4u);
}

// Newcomers beyond the cap that the loop accepts in one pass behind a keyed client whose hello is
// already in close only connections that have sent nothing: the keyed client is answered.
TEST(StreamAccept, NewcomersQueuedBehindAKeyedClientCloseOnlyPeersWithoutAHello) {
    StreamAcceptLimits limits;
    limits.loopback = 4;
    Key32 key = test_key();
    Fd listener = *tcp_listen(SockAddr::loopback(AF_INET, 0));
    const std::uint16_t port = socket_local_port(listener.get());
    Fd keyed = *tcp_connect(SockAddr::loopback(AF_INET, port));
    ASSERT_TRUE(fd_write_all(keyed.get(), hello(kPlain, key, 5, 0, 1), true));
    std::vector<Fd> idle;
    for (int i = 0; i < 12; ++i) idle.push_back(*tcp_connect(SockAddr::loopback(AF_INET, port)));
    // The hello has reached the listener's side (loopback acknowledges at once) before the loop
    // takes the first connection.
    for (int outq = 1; outq != 0;) {
        ASSERT_EQ(::ioctl(keyed.get(), SIOCOUTQ, &outq), 0);
        if (outq != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::jthread loop;
    auto [tx, rx] = chan::make<std::vector<SealedStream>>(1);
    loop = std::jthread([l = std::move(listener), key, tx = std::move(tx), limits](std::stop_token st) mutable {
        stream_listener(std::move(l), key, std::move(tx), limits, st);
    });
    std::uint8_t answer[kStreamAnswerLen];
    (void)set_recv_timeout(keyed.get(), std::chrono::milliseconds(20'000));
    EXPECT_TRUE(fd_read_exact(keyed.get(), answer));
    std::optional<std::vector<SealedStream>> got;
    EXPECT_EQ(rx.recv_for(got, std::chrono::seconds(20)), chan::Status::item);
    rx.reset();  // before the loop is joined, so that no hand-off waits on it
}

TEST(StreamAccept, APeerThatSendsNothingIsDroppedAtTheHelloDeadline) {
    StreamAcceptLimits limits;
    limits.hello_deadline = std::chrono::milliseconds(300);
    AcceptLoop loop(test_key(), limits);
    Fd quiet = *tcp_connect(SockAddr::loopback(AF_INET, loop.port));
    EXPECT_TRUE(closed_quietly(quiet.get(), std::chrono::milliseconds(10'000)));
}

// A one-stream client of a lab listener by hand with the nonce of hello(kTimed, key, fill, 0, 1): sends that hello, reads the
// answer, and holds the keys of the session it answers.
struct HandClient {
    HandClient(std::uint16_t port, const Key32& key, std::uint8_t fill)
        : HandClient(*tcp_connect(SockAddr::loopback(AF_INET, port)), key, fill) {}
    // Over a connection made already (from another loopback address, say).
    HandClient(Fd connected, const Key32& key, std::uint8_t fill) : socket(std::move(connected)) {
        (void)set_recv_timeout(socket.get(), std::chrono::milliseconds(20'000));
        EXPECT_TRUE(fd_write_all(socket.get(), hello(kTimed, key, fill, 0, 1), true));
        std::uint8_t answer[kStreamAnswerLen];
        EXPECT_TRUE(fd_read_exact(socket.get(), answer));
        std::array<std::uint8_t, 16> nonce, server_nonce;
        nonce.fill(fill);
        std::memcpy(server_nonce.data(), answer + 4, 16);
        master = derive_session_master(key, nonce, server_nonce);
    }
    // The client's first frames on stream 0, under the session's keys: its proof first when asked.
    void send_first_frames(const msg::Eof& m, bool proof) {
        StreamWriter w{derive_stream_keys(master, Direction::ClientToServer, 0), ByteWriter{*dup_fd(socket.get()), true},
                       0, {}};
        if (proof) ASSERT_TRUE(send_stream_proof(w));
        ASSERT_TRUE(send_stream_control(w, m));
    }
    Fd socket;
    Key32 master;
};

// A connection to 127.0.0.1:`port` from `from`, another loopback address: another host, as the
// listener sees it.
Fd connect_from(const char* from, std::uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, from, &a.sin_addr), 1);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    const SockAddr to = SockAddr::loopback(AF_INET, port);
    EXPECT_EQ(::connect(s.get(), to.raw(), to.raw_len()), 0) << std::strerror(errno);
    return s;
}

// The one session the listener hands on is `client`'s: its first frame is the client's Eof{0, 7},
// and its stream 0, whose peer a listener's log names, is the client's connection, not a copy's.
void expect_clients_session(AcceptLoop& loop, const HandClient& client) {
    std::optional<std::vector<SealedStream>> got;
    ASSERT_EQ(loop.sessions.recv_for(got, std::chrono::seconds(20)), chan::Status::item);
    ASSERT_EQ(got->size(), 1u);
    auto first = read_control_message(got->front().reader);
    ASSERT_TRUE(first) << first.error().chain_text();
    EXPECT_EQ(*first, Msg(msg::Eof{0, 7}));
    const auto named = tcp_peer_address(got->front().socket.get());
    ASSERT_TRUE(named);
    EXPECT_EQ(named->port(), socket_local_port(client.socket.get()));
}

// A copy of a client's stream hello that reaches a lab listener or the far side over SSH first, from
// a connection without the key, owns nothing: the client's own stream waits beside it, and the one
// whose first frame opens under the session's keys is handed on while the copy is closed. That frame
// is the client's first message, or the proof of a client that would wait for the far side to speak,
// which the reading of stream 0 passes over. The session's stream 0, whose peer a listener's log
// names, is the client's connection.
TEST(StreamAccept, AClientsStreamTakesItsSessionFromACopyOfItsHelloThatCameFirst) {
    for (const bool proof : {false, true}) {
        SCOPED_TRACE(proof ? "the proof, then a message" : "a first message");
        StreamAcceptLimits limits;
        limits.await_first_frame = true;
        limits.hello_form = kTimed;
        Key32 key = test_key();
        AcceptLoop loop(key, limits);
        HandClient copy(loop.port, key, 21);
        HandClient client(loop.port, key, 21);
        client.send_first_frames(msg::Eof{0, 7}, proof);
        expect_clients_session(loop, client);
        EXPECT_TRUE(closed_quietly(copy.socket.get(), std::chrono::milliseconds(20'000)));
    }
}

// An observer on the path sends a client's hello and then its first frame, byte for byte, from a
// host of its own ahead of the client: answered there under a server nonce of its own, the copied
// frame opens nothing, and the session, and the address a listener's log names, are the client's.
TEST(StreamAccept, ACopyFromAnotherHostHasKeysOfItsOwnSoItsCopiedFirstFrameTakesNothing) {
    StreamAcceptLimits limits;
    limits.await_first_frame = true;
    limits.hello_form = kTimed;
    Key32 key = test_key();
    AcceptLoop loop(key, limits);
    HandClient copy(connect_from("127.0.0.2", loop.port), key, 23);
    HandClient client(loop.port, key, 23);
    EXPECT_FALSE(std::equal(copy.master.span().begin(), copy.master.span().end(), client.master.span().begin()))
        << "another host, another server nonce";
    copy.master = client.master;  // what it sends next is the client's frame, copied
    copy.send_first_frames(msg::Eof{0, 9}, false);
    client.send_first_frames(msg::Eof{0, 7}, false);
    expect_clients_session(loop, client);
    // Closed with its copied frame unread: a reset, or an end.
    (void)set_recv_timeout(copy.socket.get(), std::chrono::milliseconds(20'000));
    std::uint8_t byte;
    const ssize_t n = ::recv(copy.socket.get(), &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
}

// The hello is a property of the road: a lab listener takes only the timed one, the far side over
// SSH and the file-sharing server's ticket route (the accept loop's default) only the plain one
// they have always spoken. A hello of the other form is never answered, so its client sees the
// stream close.
TEST(StreamHelloForms, EachRoadAnswersItsOwnHelloAndClosesOnTheOther) {
    struct Case {
        const char* name;
        StreamHelloForm client;
        StreamAcceptLimits accept;
        bool answered;
    };
    StreamAcceptLimits listener;
    listener.await_first_frame = true;
    listener.hello_form = kTimed;
    listener.hello_deadline = std::chrono::milliseconds(300);  // the plain hello's 44 bytes never make 52
    const StreamAcceptLimits serve_or_ticket;
    const std::vector<Case> cases = {
        {"a timed hello at a lab listener", kTimed, listener, true},
        {"a plain hello at a lab listener", kPlain, listener, false},
        {"a plain hello at the far side over SSH or a ticket's route", kPlain, serve_or_ticket, true},
        {"a timed hello at the far side over SSH or a ticket's route", kTimed, serve_or_ticket, false},
    };
    const Key32 key = test_key();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AcceptLoop loop(key, c.accept);
        std::vector<StreamConn> conns;
        conns.push_back(connect_stream(loop.port));
        auto r = stream_client_handshake(std::move(conns), key, 3, c.client);
        if (c.answered) {
            EXPECT_TRUE(r) << r.error().chain_text();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "the server closed a stream during the handshake");
    }
}

// The bytes a client sends as its hello, on one stream whose far end answers with junk: the client
// gives up and closes, so everything it sent is read.
Bytes sent_hello(const Key32& key, std::uint32_t conn_id, StreamHelloForm form) {
    LocalConn lc;
    std::vector<StreamConn> conns;
    conns.push_back(std::move(lc.conn));
    std::jthread client([&] { (void)stream_client_handshake(std::move(conns), key, conn_id, form); });
    Bytes got(stream_hello_len(kPlain));
    EXPECT_TRUE(fd_read_exact(lc.peer.get(), got));
    EXPECT_TRUE(fd_write_all(lc.peer.get(), Bytes(kStreamAnswerLen, 'x'), true));
    client.join();
    std::uint8_t more[64];
    for (ssize_t n; (n = ::recv(lc.peer.get(), more, sizeof more, 0)) > 0;) got.insert(got.end(), more, more + n);
    return got;
}

// The plain hello is byte for byte the 44 bytes the file-sharing server and the far side over SSH
// have always taken: magic, connection id, client nonce, index, count and the tag over them under
// the hello keys. The timed one shows its key id where the plain one has the connection id, and
// puts its sealed time before the tag.
TEST(StreamHelloForms, EachHelloIsLaidOutFieldByField) {
    const Key32 key = test_key(11);
    for (StreamHelloForm form : {kPlain, kTimed}) {
        SCOPED_TRACE(static_cast<int>(form));
        const Bytes h = sent_hello(key, 0xA1B2C3D4, form);
        ASSERT_EQ(h.size(), form == kPlain ? 44u : 52u);
        std::array<std::uint8_t, 16> nonce;
        std::memcpy(nonce.data(), h.data() + 8, 16);
        const std::uint64_t sealed_at = form == kTimed ? load_be64(h.data() + 28) : 0;
        const std::uint32_t shown = form == kTimed ? derive_key_id(key, nonce) : 0xA1B2C3D4;
        EXPECT_EQ(h, hello_of(form, key, nonce, 0, 1, shown, sealed_at));
    }
}

}  // namespace
}  // namespace ostrand
