#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/transport/conn.hpp"
#include "platform/random.hpp"
#include "proto/hello.hpp"

namespace ostrand {
namespace {

Key32 random_key() {
    Key32 k;
    random_bytes(k.span());
    return k;
}

// Two connected lanes over loopback sharing one session master.
struct ConnPair {
    Key32 master = random_key();
    std::optional<Conn> client, server;
    explicit ConnPair(std::size_t size = 1472, int family = AF_INET) {
        LaneSocket a = open_udp_socket(SockAddr::loopback(family, 0)).value();
        LaneSocket b = open_udp_socket(SockAddr::loopback(family, 0)).value();
        auto aa = socket_local_addr(a.socket.get()).value();
        auto ba = socket_local_addr(b.socket.get()).value();
        client.emplace(new_conn(std::move(a), ba, 77, false, master, size));
        server.emplace(new_conn(std::move(b), aa, 77, true, master, size));
    }
};

// Receives on `c` for up to `wait_ns` and returns the new messages, feeding every control packet.
std::vector<Msg> pump(Conn& c, Duration wait = 200 * kMs, std::size_t* packets = nullptr) {
    RecvBatch b = new_recv_batch(1, 2000);
    std::vector<Msg> out;
    const MonoTime end = MonoClock::now() + wait;
    while (MonoClock::now() < end) {
        if (!wait_input(c.socket, end - MonoClock::now())) break;
        auto n = udp_receive(c.socket, b).value();
        for (std::size_t i = 0; i < n; ++i) {
            std::span<std::uint8_t> d(b.buffers[i].data(), b.meta[i].len);
            auto h = parse_packet_header(d);
            if (!h) continue;
            auto len = open_with_epoch_key(c.recv_keys, h->number, d);
            if (!len) {
                c.rejected_packets++;
                continue;
            }
            if (packets) ++*packets;
            if (h->type != static_cast<std::uint8_t>(PacketType::Control)) continue;
            auto r = decode_control_packet(c, d.subspan(kHeaderLen, *len));
            if (r.msg) out.push_back(*r.msg);
        }
        if (!out.empty()) break;
    }
    return out;
}

std::vector<std::uint8_t> control(std::uint32_t seq, std::uint32_t ack, std::string_view json) {
    std::vector<std::uint8_t> p;
    write_control_payload(p, seq, ack, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    return p;
}

TEST(ControlChannel, MessagesGoOneAtATimeInOrder) {
    ConnPair p;
    Conn& c = *p.client;
    Conn& s = *p.server;
    std::vector<std::uint64_t> sent;
    EXPECT_EQ(queue_msg(c, Msg{msg::Eof{3, 9000}}), 1u);
    EXPECT_EQ(queue_msg(c, Msg{msg::Pace{5}}), 2u);
    // One instant for both flushes: a loaded machine could otherwise pass the resend interval
    // between them.
    const MonoTime t0 = MonoClock::now();
    ASSERT_TRUE(flush_control(c, t0, sent));
    EXPECT_EQ(sent, std::vector<std::uint64_t>{0});
    EXPECT_EQ(c.in_flight->seq, 1u);
    // Nothing more goes out before an acknowledgement.
    ASSERT_TRUE(flush_control(c, t0, sent));
    EXPECT_EQ(sent.size(), 1u);
    auto got = pump(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Msg(msg::Eof{3, 9000}));
    EXPECT_TRUE(s.ack_owed);
    ASSERT_TRUE(flush_control(s, MonoClock::now(), sent));  // bare acknowledgement
    EXPECT_FALSE(s.ack_owed);
    pump(c, 100 * kMs);
    EXPECT_FALSE(c.in_flight);
    ASSERT_TRUE(flush_control(c, MonoClock::now(), sent));
    EXPECT_EQ(c.in_flight->seq, 2u);
    got = pump(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Msg(msg::Pace{5}));
}

TEST(ControlChannel, ResendsAfterTheIntervalAndNotBefore) {
    ConnPair p;
    Conn& c = *p.client;
    std::vector<std::uint64_t> sent;
    queue_msg(c, Msg{msg::Pace{1}});
    ASSERT_TRUE(flush_control(c, MonoTime(kSec), sent));
    ASSERT_TRUE(flush_control(c, MonoTime(1'300 * kMs - kNs), sent));
    EXPECT_EQ(sent.size(), 1u);
    ASSERT_TRUE(flush_control(c, MonoTime(1'300 * kMs), sent));
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(c.in_flight->seq, 1u);
    // Nothing in flight, nothing owed: nothing sent.
    ConnPair q;
    ASSERT_TRUE(flush_control(*q.client, MonoTime(5 * kNs), sent));
    EXPECT_EQ(sent.size(), 2u);
}

TEST(ControlChannel, DecodeRules) {
    ConnPair p;
    Conn& c = *p.server;
    std::vector<std::uint64_t> sent;
    queue_msg(c, Msg{msg::Pace{1}});
    ASSERT_TRUE(flush_control(c, MonoTime(kNs), sent));

    // Bare ack releases message 1 and owes nothing.
    auto r = decode_control_packet(c, control(0, 1, ""));
    EXPECT_EQ(r.kind, ControlDecode::Kind::Nothing);
    EXPECT_FALSE(c.in_flight);
    EXPECT_FALSE(c.ack_owed);

    r = decode_control_packet(c, control(1, 0, R"({"t":"pace","bps":9})"));
    EXPECT_EQ(r.kind, ControlDecode::Kind::NewMessage);
    EXPECT_EQ(c.peer_control_seq, 1u);
    // A repeat: nothing new, but an acknowledgement is owed.
    c.ack_owed = false;
    r = decode_control_packet(c, control(1, 0, R"({"t":"pace","bps":9})"));
    EXPECT_EQ(r.kind, ControlDecode::Kind::Nothing);
    EXPECT_TRUE(c.ack_owed);
    // Out of order: not taken.
    r = decode_control_packet(c, control(3, 0, R"({"t":"pace","bps":9})"));
    EXPECT_EQ(r.kind, ControlDecode::Kind::Nothing);
    EXPECT_EQ(c.peer_control_seq, 1u);
    // Undecodable JSON counts as taken.
    r = decode_control_packet(c, control(2, 0, R"({"t":"nonsense"})"));
    EXPECT_EQ(r.kind, ControlDecode::Kind::Nothing);
    EXPECT_EQ(c.peer_control_seq, 2u);
    // Framing errors.
    std::vector<std::uint8_t> nine(9);
    EXPECT_EQ(decode_control_packet(c, nine).kind, ControlDecode::Kind::Bad);
    EXPECT_EQ(decode_control_packet(c, nine).error, "control packet too short");
    auto lying = control(3, 0, "{}");
    lying.pop_back();
    EXPECT_EQ(decode_control_packet(c, lying).error, "control packet length is wrong");
    // Closing: neither taken nor acknowledged, but the ack field still counts.
    queue_msg(c, Msg{msg::Pace{2}});
    ASSERT_TRUE(flush_control(c, MonoTime(kNs), sent));
    c.closing = true;
    c.ack_owed = false;
    r = decode_control_packet(c, control(3, 2, R"({"t":"pace","bps":9})"));
    EXPECT_EQ(r.kind, ControlDecode::Kind::Nothing);
    EXPECT_FALSE(c.ack_owed);
    EXPECT_FALSE(c.in_flight);
    EXPECT_EQ(c.peer_control_seq, 2u);
}

TEST(ControlChannel, PacketNumbersAreUsedUpEvenWhenSendsFail) {
    ConnPair p;
    Conn& c = *p.client;
    c.peer = *SockAddr::parse("[::1]:9");  // wrong family for an IPv4 socket: the send fails
    std::vector<std::uint8_t> payload(10);
    EXPECT_FALSE(send_packet(c, PacketType::Ack, payload));
    c.peer = socket_local_addr(p.server->socket.socket.get()).value();
    EXPECT_EQ(send_packet(c, PacketType::Ack, payload).value(), 1u);
}

// One datagram that reached `c` and opened under its keys.
struct OpenedArrival {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
    SockAddr from;
};

std::optional<OpenedArrival> next_opened_packet(Conn& c) {
    RecvBatch b = new_recv_batch(1, 2000);
    if (!wait_input(c.socket, 5 * kSec) || udp_receive(c.socket, b).value() != 1) return std::nullopt;
    std::span<std::uint8_t> d(b.buffers[0].data(), b.meta[0].len);
    auto h = parse_packet_header(d);
    if (!h) return std::nullopt;
    auto len = open_with_epoch_key(c.recv_keys, h->number, d);
    if (!len) return std::nullopt;
    return OpenedArrival{h->type, {d.begin() + kHeaderLen, d.begin() + kHeaderLen + static_cast<std::ptrdiff_t>(*len)},
                   b.meta[0].from};
}

// A packet of the client's lane numbered `pn`, as the server's loop hands it to follow_peer.
PacketHeader data_packet(std::uint64_t pn) { return make_header(pn, 1, PacketType::Data, 1); }

// Has the server challenge `at` and hands the challenge that reached `at_socket` to the client,
// whose answer (sent to the server from the client's own socket) is then taken as having come from
// each of `answer_from` in turn: from the client's address it is the client's own answer, from
// another an observer's copy.
void validate_through_client(Conn& server, Conn& client, LaneSocket& at_socket, const SockAddr& at,
                             std::initializer_list<SockAddr> answer_from, MonoTime now) {
    follow_peer(server, at, data_packet(0), false, now);
    RecvBatch b = new_recv_batch(1, 2000);
    ASSERT_TRUE(wait_input(at_socket, 5 * kSec));
    ASSERT_EQ(udp_receive(at_socket, b).value(), 1u);
    std::span<std::uint8_t> d(b.buffers[0].data(), b.meta[0].len);
    auto h = parse_packet_header(d).value();
    auto len = open_with_epoch_key(client.recv_keys, h.number, d).value();
    client.ack_owed = false;
    ASSERT_TRUE(take_path_check(client, h.type, d.subspan(kHeaderLen, len), at, now));
    EXPECT_TRUE(client.ack_owed) << "a client sends a packet that is no path check beside its answer";
    auto answer = next_opened_packet(server);
    ASSERT_TRUE(answer);
    ASSERT_EQ(parse_path_check_payload(answer->payload)->kind, PathCheckKind::Answer);
    for (const SockAddr& from : answer_from)
        EXPECT_TRUE(take_path_check(server, answer->type, answer->payload, from, now));
}

// The lane's rule on real sockets: a challenge leaves for the address packets came from, the
// client's answer comes back from the client, a copy of it from elsewhere validates nothing, and
// the lane's peer follows its rule once it moves; on a move the address left is challenged too.
// The moves themselves are path_rule_test's.
TEST(PathCheck, AChallengeGoesWherePacketsCameFromAndTheLaneFollowsOnlyTheClientsOwnAnswer) {
    ConnPair p;
    Conn& client = *p.client;
    Conn& server = *p.server;
    server.peer_features = {std::string(kPathCheckFeature)};
    LaneSocket other = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    const SockAddr client_at = socket_local_addr(client.socket.socket.get()).value();
    const SockAddr other_at = socket_local_addr(other.socket.get()).value();
    const MonoTime t0 = MonoTime(1'000 * kSec);

    // Honest rebinding: the client's old address goes quiet and it now sends from `client_at`.
    server.peer = other_at;
    server.path = PathRule(other_at, t0, server.lane_id);
    follow_peer(server, client_at, data_packet(11), true, t0 + kNs);
    EXPECT_EQ(server.peer, other_at) << "not validated yet";
    const SockAddr observer = SockAddr::loopback(AF_INET, 9);
    validate_through_client(server, client, client.socket, client_at, {observer, client_at}, t0 + 2 * kNs);
    EXPECT_FALSE(server.path.validated(observer));
    EXPECT_TRUE(server.path.validated(client_at));
    follow_peer(server, client_at, data_packet(12), true, t0 + kLeftPathQuiet - kNs);
    EXPECT_EQ(server.peer, other_at) << "the old address only just sent";
    follow_peer(server, client_at, data_packet(14), true, t0 + kLeftPathQuiet);
    EXPECT_EQ(server.peer, client_at);
    // The address left is challenged: a client still there would answer from there.
    RecvBatch b = new_recv_batch(1, 2000);
    ASSERT_TRUE(wait_input(other, 5 * kSec));
    ASSERT_EQ(udp_receive(other, b).value(), 1u);
    std::span<std::uint8_t> d(b.buffers[0].data(), b.meta[0].len);
    EXPECT_EQ(parse_packet_header(d)->type, static_cast<std::uint8_t>(PacketType::PathCheck));
}

// A peer whose hello did not list the path check is neither challenged nor sent anything new: its
// lane moves only once its address has been quiet for kPeerQuiet.
TEST(PathCheck, APeerWithoutTheFeatureIsFollowedOnlyAfterTheQuietRule) {
    ConnPair p;
    Conn& server = *p.server;
    const SockAddr client_at = socket_local_addr(p.client->socket.socket.get()).value();
    const SockAddr old_at = SockAddr::loopback(AF_INET, 9);
    const MonoTime t0 = MonoClock::now();
    server.peer = old_at;
    server.path = PathRule(old_at, t0, server.lane_id);
    const std::uint64_t sent = server.next_pn;
    follow_peer(server, client_at, data_packet(1), true, t0 + kPeerQuiet - kNs);
    EXPECT_EQ(server.peer, old_at);
    EXPECT_EQ(server.next_pn, sent);
    follow_peer(server, client_at, data_packet(1), false, t0 + kPeerQuiet);
    EXPECT_EQ(server.peer, old_at);
    follow_peer(server, client_at, data_packet(2), true, t0 + kPeerQuiet);
    EXPECT_EQ(server.peer, client_at);
    EXPECT_EQ(server.next_pn, sent);
}

TEST(ReplayWindowTest, FreshOnceWithinTheWindow) {
    ReplayWindow w;
    EXPECT_TRUE(w.check(1000));
    EXPECT_FALSE(w.check(1000));
    for (std::uint64_t pn = 873; pn < 1000; ++pn) EXPECT_TRUE(w.check(pn)) << pn;
    for (std::uint64_t pn = 873; pn < 1000; ++pn) EXPECT_FALSE(w.check(pn)) << pn;
    EXPECT_FALSE(w.check(872));
    EXPECT_TRUE(w.check(1200));
    EXPECT_TRUE(w.check(1100));  // bits of the old range were cleared
    EXPECT_FALSE(w.check(1072));
}

TEST(FitMsg, TextsAreCutAtCharacterBoundaries) {
    std::string text;
    for (int i = 0; i < 600; ++i) text += "\xC3\xA9";  // é, 1200 bytes
    for (std::size_t room : {100u, 1190u, 501u}) {
        Msg m = fit_msg(Msg{msg::Error{text}}, room);
        auto js = encode_msg_json(m);
        EXPECT_LE(js.size(), room);
        EXPECT_GT(js.size(), room - 4);
        auto& cut = std::get<msg::Error>(m).msg;
        EXPECT_EQ(cut.size() % 2, 0u);
        EXPECT_TRUE(decode_msg_json(js).has_value());
    }
    Msg r = fit_msg(Msg{msg::Reject{std::string(3000, 'x')}}, 1190);
    EXPECT_LE(encode_msg_json(r).size(), 1190u);
    EXPECT_EQ(cut_utf8("a\xE2\x82\xAC", 3), "a");
    EXPECT_EQ(cut_utf8("abc", 5), "abc");
}

// An offer naming more left-out names than a control packet holds keeps the first sentences that
// fit and counts the rest in a last one, so the receiver still ends failing; one that fits, or
// names none, goes as it is.
TEST(FitMsg, AnOfferKeepsTheLeftOutSentencesThatFitAndCountsTheRest) {
    msg::Offer o{.file_id = 0, .name = "box", .size = 5000, .block = 1424, .tree = true, .index_len = 300};
    ConnPair p(1232);
    queue_msg(*p.client, Msg{o});
    EXPECT_EQ(std::get<msg::Offer>(decode_msg_json(p.client->control_queue.back()).value()), o);
    for (int i = 0; i < 40; ++i)
        o.left_out.push_back(fmt::format("/srv/box/d{:02}/bad\\xfe and /srv/box/d{:02}/bad\\xff both become bad", i, i));
    struct Case {
        std::size_t sentences;
        bool cut;
    } cases[] = {{2, false}, {40, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentences);
        msg::Offer asked = o;
        asked.left_out.resize(c.sentences);
        queue_msg(*p.client, Msg{asked});
        const std::string& js = p.client->control_queue.back();
        EXPECT_LE(js.size(), 1232 - kControlOverhead);
        const auto back = std::get<msg::Offer>(decode_msg_json(js).value());
        if (!c.cut) {
            EXPECT_EQ(back, asked);
            continue;
        }
        ASSERT_GE(back.left_out.size(), 2u) << js;
        const std::size_t whole = back.left_out.size() - 1;
        EXPECT_TRUE(std::equal(back.left_out.begin(), back.left_out.end() - 1, asked.left_out.begin()));
        EXPECT_EQ(back.left_out.back(), fmt::format("and {} more, each named where it was left out", c.sentences - whole));
        EXPECT_EQ(back.name, "box");
    }
}

// The digest of what was kept covers every run it was stated for: with some dropped it goes too.
TEST(FitMsg, AcceptDropsItsShortestRunsUntilItFitsAndTheDigestWithThem) {
    msg::Accept a{1, 100, {}, std::string(64, 'k')};
    for (std::uint64_t i = 0; i < 200; ++i) a.have.push_back({i * 1000000, i * 1000000 + (i % 7 == 0 ? 500000 : i)});
    ConnPair p(1232);
    queue_msg(*p.client, Msg{a});
    const std::string& js = p.client->control_queue.back();
    EXPECT_LE(js.size(), 1232 - kControlOverhead);
    auto back = std::get<msg::Accept>(decode_msg_json(js).value());
    // Every long run survived; runs keep their order.
    std::size_t long_runs = 0;
    for (auto& r : back.have) long_runs += (r.second - r.first) == 500000;
    EXPECT_EQ(long_runs, 29u);
    EXPECT_TRUE(std::is_sorted(back.have.begin(), back.have.end()));
    EXPECT_FALSE(back.kept);
    // The control packet really goes out.
    std::vector<std::uint64_t> sent;
    EXPECT_TRUE(flush_control(*p.client, MonoClock::now(), sent));
}

TEST(WakeLanes, EmptyDatagramWakesAWaitingLane) {
    LaneSocket s = open_udp_socket(SockAddr::loopback(AF_INET6, 0)).value();
    auto addr = socket_local_addr(s.socket.get()).value();
    wake_lane_sockets({});
    std::thread t([&] { wake_lane_sockets({addr}); });
    EXPECT_TRUE(wait_input(s, 5 * kSec));
    t.join();
    RecvBatch b = new_recv_batch(1, 1500);
    ASSERT_EQ(udp_receive(s, b).value(), 1u);
    EXPECT_EQ(b.meta[0].len, 0u);
}

TEST(LaneThreads, FirstErrorInLaneOrderAfterJoiningAll) {
    std::vector<LaneThread<int>> ts;
    ts.push_back(spawn_lane_thread<int>([]() -> Result<int> { return 1; }));
    ts.push_back(spawn_lane_thread<int>([]() -> Result<int> { throw std::runtime_error("boom"); }));
    ts.push_back(spawn_lane_thread<int>([]() -> Result<int> { return fail("lane 2 failed"); }));
    std::vector<int> joined;
    auto r = join_lane_threads(ts, joined);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "a lane thread failed");
    EXPECT_EQ(joined, std::vector<int>{1});
    EXPECT_TRUE(ts.empty());
}

}  // namespace
}  // namespace ostrand
