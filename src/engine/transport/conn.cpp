/*
 * Runs one lane's sending side, its stop-and-wait control channel and the handling of a peer that
 * changes address. A queued message becomes the one in flight in flush_control and leaves through
 * send_packet_to, which numbers and seals it; decode_control_packet releases it once the peer's
 * acknowledgement reaches its number, and marks an acknowledgement owed that the next flush
 * carries. Path decisions come from the lane's PathRule, and the peer address is then copied from
 * it. All of this state sits in Conn and no lock is taken here, so calls on one Conn must not
 * overlap.
 */
#include "engine/transport/conn.hpp"

#include <algorithm>
#include <numeric>

#include "platform/fault.hpp"
#include "platform/trace.hpp"
#include "proto/hello.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

// The two key directions are mirrored by role, so that what one side seals the other opens. The
// path is built from the parameter `lane`: lane_id is declared after it in Conn and is not set yet
// at that point.
Conn::Conn(LaneSocket s, const SockAddr& peer_addr, std::uint32_t lane, bool server, const Key32& master,
           std::size_t dgram_size)
    : send_keys(master, server ? Direction::ServerToClient : Direction::ClientToServer),
      recv_keys(master, server ? Direction::ClientToServer : Direction::ServerToClient),
      peer(peer_addr),
      socket(std::move(s)),
      datagram_size(dgram_size),
      path(peer_addr, MonoClock::now(), lane),
      lane_id(lane),
      is_server(server) {
    socket.payload_size = dgram_size;
    send_buf.reserve(2048);
    last_recv = MonoClock::now();
    last_send = MonoClock::now();
}

// The smallest lane decides, so a block fits a datagram on whichever lane carries it: 1500 and
// 1200 give 1200 less the overhead. The result is at least 1, which also keeps the unsigned
// subtraction from wrapping.
std::uint64_t lanes_block_size(const std::vector<Conn>& lanes) {
    std::size_t m = SIZE_MAX;
    for (const Conn& c : lanes) m = std::min(m, c.datagram_size);
    return m > kDatagramOverhead ? m - kDatagramOverhead : 1;
}

bool Conn::peer_has(std::string_view feature) const {
    return std::find(peer_features.begin(), peer_features.end(), feature) != peer_features.end();
}

Conn new_conn(LaneSocket socket, const SockAddr& peer, std::uint32_t lane_id, bool is_server, const Key32& master,
              std::size_t datagram_size) {
    return Conn(std::move(socket), peer, lane_id, is_server, master, datagram_size);
}

namespace {

// A lost challenge or answer is sent again when the next packet comes from that address; a packet
// that is not a path check is the lane's bare acknowledgement, sent on its next turn.
void send_path_sends(Conn& c) {
    for (const PathSend& s : c.path.take_sends()) {
        // Only the flag is set here; the acknowledgement itself leaves with the next
        // flush_control.
        if (!s.check) {
            c.ack_owed = true;
            continue;
        }
        std::vector<std::uint8_t> payload;
        write_path_check_payload(payload, s.check->kind, s.check->token);
        (void)send_packet_to(c, s.to, PacketType::PathCheck, payload);
    }
    // Compared in unmapped form, so an IPv4 peer held as a v6-mapped address is not taken for one
    // that moved.
    if (c.path.peer() != c.peer.unmapped()) c.peer = c.path.peer();
}

}  // namespace

// Without a hello reply the round trip is given as zero.
void follow_peer(Conn& c, const SockAddr& from, const PacketHeader& h, bool fresh, MonoTime now) {
    if (!c.is_server) return;
    const PathPeer who{c.peer_has(kPathCheckFeature), c.hello_reply ? c.hello_reply->round_trip : Duration{}};
    c.path.on_packet(from, h.number, h.type == static_cast<std::uint8_t>(PacketType::PathCheck), fresh, now, who);
    send_path_sends(c);
}

bool take_path_check(Conn& c, std::uint8_t type, std::span<const std::uint8_t> payload, const SockAddr& from,
                     MonoTime now) {
    if (type != static_cast<std::uint8_t>(PacketType::PathCheck)) return false;
    auto p = parse_path_check_payload(payload);
    // A malformed check is counted and still reported as taken, so the caller does not go on to
    // treat it as another packet type.
    if (!p) {
        ++c.rejected_packets;
        return true;
    }
    c.path.on_check(*p, from, c.is_server, now);
    send_path_sends(c);
    return true;
}

Duration quiet_send_limit(const Conn& c, MonoTime now) {
    return c.path.lively(now) ? kLivelySend : kQuietSendLimit;
}

void build_lane_packet(std::vector<std::uint8_t>& buf, EpochKeys& keys, std::uint32_t lane_id, std::uint64_t pn,
                       PacketType type, std::span<const std::uint8_t> payload) {
    // Assigning drops the previous packet's bytes but keeps the buffer's capacity. The packet has
    // its final size, header, payload and tag room, before it is sealed in place.
    buf.assign(kHeaderLen, 0);
    write_packet_header(make_header(pn, lane_id, type, 1), buf);
    buf.insert(buf.end(), payload.begin(), payload.end());
    buf.resize(buf.size() + kTagLen);
    seal_with_epoch_key(keys, pn, buf);
}

std::vector<std::uint8_t> seal_lane_packet(EpochKeys& keys, std::uint32_t lane_id, std::uint64_t pn, PacketType type,
                                           std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> buf;
    build_lane_packet(buf, keys, lane_id, pn, type, payload);
    return buf;
}

Result<std::uint64_t> send_packet(Conn& c, PacketType type, std::span<const std::uint8_t> payload) {
    return send_packet_to(c, c.peer, type, payload);
}

Result<std::uint64_t> send_packet_to(Conn& c, const SockAddr& to, PacketType type, std::span<const std::uint8_t> payload) {
    // The flush comes before the number is taken: a failed flush returns with no number used, and
    // trains numbered earlier leave first.
    if (c.send_order.flush) OST_TRY(c.send_order.flush(c.send_order.ctx));
    // Never given back, so a failed send leaves a gap in the numbers rather than other bytes
    // sealed under the same one.
    std::uint64_t pn = c.next_pn++;
    std::vector<std::uint8_t> buf = std::move(c.send_buf);
    build_lane_packet(buf, c.send_keys, c.lane_id, pn, type, payload);
    auto r = udp_send(c.socket, to, buf, false, 0);
    // The buffer goes back before the result is looked at, so its allocation survives a failed
    // send too.
    c.send_buf = std::move(buf);
    c.last_send = MonoClock::now();
    if (!r) return std::unexpected(std::move(r).error());
    return pn;
}

std::size_t queue_msg(Conn& c, const Msg& m) {
    std::string text = encode_msg_json(m);
    // A datagram size of 0 sets no limit; a size that the overhead fills leaves no room at all.
    std::size_t room = c.datagram_size > kControlOverhead ? c.datagram_size - kControlOverhead : 0;
    // With don't-fragment set an oversized control packet would fail the send and end the lane.
    if (c.datagram_size != 0 && text.size() > room) text = encode_msg_json(fit_msg(m, room));
    if (text.empty()) fault("json");
    c.control_queue.push_back(std::move(text));
    return c.control_queue.size();
}

namespace {

std::string_view as_text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

namespace {

// With an interval of 300 ms, a message sent at 1000 ms is due again from 1300 ms on.
bool resend_due(const Conn& c, MonoTime now) {
    return c.in_flight && (c.in_flight->last_sent == MonoTime{} || now >= c.in_flight->last_sent + c.resend_interval);
}

}  // namespace

bool control_due(const Conn& c, MonoTime now) {
    return (!c.in_flight && !c.control_queue.empty()) || resend_due(c, now) || c.ack_owed;
}

// Sends at most one packet a call. A new message goes in flight before the send, so when the send
// fails it is kept and becomes due again after the resend interval.
Result<void> flush_control(Conn& c, MonoTime now, std::vector<std::uint64_t>& sent) {
    if (!control_due(c, now)) return {};
    bool send_msg = false;
    if (!c.in_flight && !c.control_queue.empty()) {
        c.in_flight = InFlightMsg{std::move(c.control_queue.front()), c.next_control_seq, MonoTime{}};
        c.control_queue.pop_front();
        c.next_control_seq += 1;
        send_msg = true;
    } else if (resend_due(c, now)) {
        send_msg = true;
    }
    std::string bytes;
    // Sequence 0 stands for a bare acknowledgement, as messages count from 1. The receiver owes
    // nothing for it, so two idle lanes do not acknowledge each other's acknowledgements without
    // end.
    std::uint32_t seq = 0;
    if (send_msg) {
        c.in_flight->last_sent = now;
        bytes = c.in_flight->bytes;
        seq = c.in_flight->seq;
    }
    if (trace_enabled()) trace("ctrl send seq={} ack={} {}", seq, c.peer_control_seq, clean_peer_text(bytes));
    std::vector<std::uint8_t> payload;
    payload.reserve(kControlHeaderLen + bytes.size());
    write_control_payload(payload, seq, c.peer_control_seq,
                          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::uint64_t pn = OST_TRY(send_packet(c, PacketType::Control, payload));
    sent.push_back(pn);
    // Reached only when the send succeeded; after a failure the acknowledgement stays owed.
    c.ack_owed = false;
    return {};
}

ControlDecode decode_control_packet(Conn& c, std::span<const std::uint8_t> payload) {
    ControlDecode out;
    auto p = parse_control_payload(payload);
    if (!p) {
        out.kind = ControlDecode::Kind::Bad;
        out.error = p.error();
        return out;
    }
    if (trace_enabled()) trace("ctrl recv seq={} ack={} {}", p->seq, p->ack, clean_peer_text(as_text(p->message)));
    // Done before the checks below, so a bare acknowledgement releases the message too, and so
    // does any packet that arrives while the lane is closing.
    if (c.in_flight && p->ack >= c.in_flight->seq) c.in_flight.reset();
    if (p->seq == 0 || c.closing) return out;
    // Set before the order check: a repeat means our acknowledgement may have been lost, so it
    // must be sent again.
    c.ack_owed = true;
    // Only the next number is taken. With 4 as the last, 5 is new, while 4 or 6 yields nothing and
    // is answered with 4.
    if (p->seq != c.peer_control_seq + 1) return out;
    // Advanced before decoding, so a message that cannot be decoded is acknowledged and passed
    // over instead of being resent forever.
    c.peer_control_seq = p->seq;
    auto m = decode_msg_json(as_text(p->message));
    if (m) {
        out.kind = ControlDecode::Kind::NewMessage;
        out.msg = std::move(*m);
    }
    return out;
}

std::string cut_utf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return std::string(s);
    // s[max] exists, as the text is longer than max. "aé" is three bytes: cut to 2, s[2] is a
    // continuation byte, so n steps back to 1 and "a" is left.
    std::size_t n = max;
    // Step back over continuation bytes so the cut lands before a character's first byte.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n));
}

namespace {

// Cuts the text that `field` selects until the message's JSON fits.
template <class M>
Msg fit_text(M m, std::string M::*field, std::size_t max_json) {
    // Each pass cuts at least the excess, so the loop ends with a fit or an empty text, which is
    // returned even if the JSON is still too long. An escaped character takes more bytes in JSON
    // than in the text, hence the new measurement each time.
    for (;;) {
        std::size_t len = encode_msg_json(Msg{m}).size();
        std::string& f = m.*field;
        if (len <= max_json || f.empty()) return Msg{m};
        std::size_t over = len - max_json;
        f = cut_utf8(f, f.size() > over ? f.size() - over : 0);
    }
}

Msg fit_accept(msg::Accept a, std::size_t max_json) {
    std::vector<std::size_t> order(a.have.size());
    std::iota(order.begin(), order.end(), 0);
    auto run_len = [&](std::size_t i) { return a.have[i].second - a.have[i].first; };
    // Shortest first, so that dropping runs gives up as little held data as possible; among equal
    // runs the earlier goes first.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return run_len(x) < run_len(y); });
    std::vector<bool> dropped(a.have.size(), false);
    std::size_t next = 0;
    msg::Accept cur = a;
    for (;;) {
        std::size_t len = encode_msg_json(Msg{cur}).size();
        if (len <= max_json || cur.have.empty()) return Msg{cur};
        // Drop about as many of the shortest runs as the excess needs, at least one.
        std::size_t per = std::max<std::size_t>(1, len / std::max<std::size_t>(1, cur.have.size() + 1));
        // With 9 runs in 1000 bytes and room for 800, a run is taken as 1000 / 10 = 100 bytes, so
        // 2 are dropped. The estimate may fall short; the next pass measures again and carries on
        // from `next`.
        std::size_t drop = std::max<std::size_t>(1, (len - max_json) / per);
        for (std::size_t k = 0; k < drop && next < order.size(); ++k) dropped[order[next++]] = true;
        // The digest stated all the runs: with some left out it proves nothing.
        cur.kept.reset();
        // Rebuilt from the original list rather than from `order`, so the runs left keep their
        // order.
        cur.have.clear();
        for (std::size_t i = 0; i < a.have.size(); ++i)
            if (!dropped[i]) cur.have.push_back(a.have[i]);
    }
}

}  // namespace

Msg fit_msg(const Msg& m, std::size_t max_json) {
    if (encode_msg_json(m).size() <= max_json) return m;
    return std::visit(
        [&](const auto& v) -> Msg {
            using T = std::decay_t<decltype(v)>;
            T c = v;
            if constexpr (std::is_same_v<T, msg::Error>) return fit_text(c, &msg::Error::msg, max_json);
            else if constexpr (std::is_same_v<T, msg::Reject>) return fit_text(c, &msg::Reject::reason, max_json);
            else if constexpr (std::is_same_v<T, msg::Wait>) return fit_text(c, &msg::Wait::reason, max_json);
            else if constexpr (std::is_same_v<T, msg::Close>) {
                // Without a reason there is nothing to cut. One cut down to nothing stays present
                // as an empty string.
                if (!c.reason) return Msg{c};
                std::string r = *c.reason;
                for (;;) {
                    c.reason = r;
                    std::size_t len = encode_msg_json(Msg{c}).size();
                    if (len <= max_json || r.empty()) return Msg{c};
                    std::size_t over = len - max_json;
                    r = cut_utf8(r, r.size() > over ? r.size() - over : 0);
                }
            } else if constexpr (std::is_same_v<T, msg::Accept>) return fit_accept(c, max_json);
            else if constexpr (std::is_same_v<T, msg::Offer>) return offer_within(std::move(c), max_json);
            else return Msg{c};
        },
        m);
}

// Bit d of the map stands for the number highest - d, so the window spans 128 numbers. With 200 as
// the highest, 203 shifts the map by 3 and puts 200 at bit 3, where a repeat of it is found. From
// then on 76 (d = 127) can still be fresh, but 75 is too old.
bool ReplayWindow::check(std::uint64_t pn) {
    if (!highest_) {
        highest_ = pn;
        map_ = 1;
        return true;
    }
    if (pn > *highest_) {
        std::uint64_t d = pn - *highest_;
        // Shifting a 128-bit value by 128 or more is undefined, so a jump that far clears the map
        // instead.
        map_ = d >= 128 ? 0 : map_ << d;
        map_ |= 1;
        highest_ = pn;
        return true;
    }
    std::uint64_t d = *highest_ - pn;
    if (d > 127) return false;
    auto bit = static_cast<unsigned __int128>(1) << d;
    if (map_ & bit) return false;
    map_ |= bit;
    return true;
}

// Best effort: if no socket opens, or a send fails, the lanes are simply not woken.
void wake_lane_sockets(const std::vector<SockAddr>& addrs) {
    if (addrs.empty()) return;
    int family = addrs.front().family();
    auto fd = udp_socket_open(SockAddr::any(family, 0));
    if (!fd) return;
    for (const auto& a : addrs) {
        // One socket serves the whole list, so each address is put into the form of the first
        // one's family.
        SockAddr to = family == AF_INET6 ? a.as_v6_mapped() : a.unmapped();
        (void)udp_sendto(fd->get(), to, {});
    }
}

}  // namespace ostrand
