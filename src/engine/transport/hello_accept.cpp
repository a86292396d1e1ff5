#include "engine/transport/hello_accept.hpp"

#include <algorithm>

#include "engine/transport/accept_core.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

// The wait's end for want of a client: a stop, or its deadline.
std::optional<Error> wait_over(const StopTest& stop, std::uint64_t start, std::optional<std::uint64_t> deadline_ns) {
    if (stop && stop()) return Error::msg("stopped while waiting for the client");
    if (deadline_ns && now_ns() - start > *deadline_ns)
        return Error::msg(fmt::format("no HELLO from the client in {} s", *deadline_ns / 1'000'000'000))
            .retry(Retry::Again);
    return std::nullopt;
}

// Sends what the core asks for; a grant that cannot leave is given back to it.
void flush(AcceptCore& core, LaneSocket& socket, StaleSessions* stale) {
    for (const Outgoing& o : core.take_sends()) {
        if (stale && o.granted_lane) stale->know(*o.granted_lane);
        auto sent = udp_send(socket, o.to, o.bytes, false, 0);
        if (sent || !o.grants) continue;
        trace("reply ({} bytes) to {} not sent: {}", o.bytes.size(), o.to.to_string(), sent.error().chain_text());
        core.unsent(o);
    }
}

void trace_notes(AcceptCore& core, const AcceptWatch* watch) {
    for (const AcceptNote& n : core.take_notes()) {
        trace("hello from {} not taken: {}", n.from.to_string(), accept_refusal_text(n.kind));
        if (watch && watch->refused) watch->refused(n);
    }
}

}  // namespace

Result<HelloResult> accept_udp_hello(LaneSocket socket, const Key32& shared, std::optional<std::uint64_t> deadline_ns,
                                     const StopTest& stop, std::uint64_t lane_limit, const ExpectedLanes& expected,
                                     const HelloAnswerer& answerer, SeenNonces* seen, const AcceptWatch* watch) {
    StaleSessions* stale = watch ? watch->stale : nullptr;
    const std::uint64_t start = now_ns();
    RecvBatch batch = new_recv_batch(socket.recv_segments, kMaxLaneDatagram);
    AcceptCore core({shared, lane_limit, expected, answerer, seen, std::nullopt});
    while (!core.open()) {
        if (auto over = wait_over(stop, start, deadline_ns)) return std::unexpected(std::move(*over));
        core.expire(now_ns());
        if (!wait_input(socket, 200'000'000)) continue;
        const std::size_t n = OST_TRY(udp_receive(socket, batch));
        const AcceptTime now{now_ns(), SeenNonces::now_unix_s()};
        for (std::size_t i = 0; i < n && !core.open(); ++i) {
            batch.each_datagram(i, [&](std::span<std::uint8_t> d) {
                core.on_datagram(d, batch.meta[i].from.unmapped(), now);
            });
            flush(core, socket, stale);
        }
        trace_notes(core, watch);
    }
    HelloResult lane = core.take_lane(std::move(socket));
    flush(core, lane.conn.socket, stale);
    lane.conn.last_send_ns = now_ns();
    return lane;
}

Result<Conn> accept_further_lane(LaneSocket socket, const Key32& shared, std::uint32_t lane_id,
                                 std::stop_token stop) {
    auto r = OST_TRY(accept_udp_hello(std::move(socket), shared, 15'000'000'000, [&] { return stop.stop_requested(); }, 1,
                                      ExpectedLanes::single_lane(lane_id), [](const HelloBody&) { return HelloAnswer{}; }));
    return std::move(r.conn);
}

Result<void> resend_hello_reply(Conn& c, std::span<const std::uint8_t> datagram) {
    if (!c.hello_reply) return {};
    HelloReplyState& st = *c.hello_reply;
    auto h = hello_header(datagram, PacketType::Hello);
    if (!h || h->lane != st.hello_lane_id) return {};
    // Sized apart from the accepted hello, a reply could reach the client first and give the two
    // sides different datagram sizes, and so different block sizes.
    if (datagram.size() != st.reply.size() || st.reply.empty()) return {};
    auto nonce = hello_nonce(datagram);
    if (!std::equal(nonce.begin(), nonce.end(), st.client_nonce.begin())) return {};
    std::vector<std::uint8_t> copy(datagram.begin(), datagram.end());
    if (!open_hello_datagram(st.hello_keys, copy)) return {};
    OST_TRY(udp_send(c.socket, c.peer, st.reply, false, 0));
    // Its client, which proved the lane, asks with it again only while it has no confirmation.
    if (st.proven || c.peer_has(kLaneProofFeature)) OST_TRY(send_session_proof(c));
    return {};
}

ProvenSilence::ProvenSilence(const Conn& lane0) : last_(now_ns()) {
    if (!lane0.hello_reply) return;
    limit_ = std::max(kProvenSilenceFloor, 2 * lane0.hello_reply->round_trip_ns);
    newest_proof_ = lane0.hello_reply->proof_number;
}

void ProvenSilence::heard() { last_ = now_ns(); }

bool ProvenSilence::new_proof(std::uint64_t number) {
    if (number <= newest_proof_) return false;
    newest_proof_ = number;
    heard();
    return true;
}

bool ProvenSilence::over() const { return now_ns() - last_ > limit_; }

Error ProvenSilence::gone() const {
    return Error::msg(fmt::format("the client sent nothing for {:.1f} s after its proof",
                                  static_cast<double>(limit_) / 1e9))
        .retry(Retry::Again);
}

LaneZeroWait answer_hello_repeats(Conn& lane0, const std::function<bool()>& done, ProvenSilence* silence) {
    // Short enough that the lanes' end is seen soon, long enough to cost nothing while they come.
    constexpr std::uint64_t kLook = 20'000'000;
    RecvBatch batch = single_datagram_batch();
    std::vector<std::uint8_t> peeked(kMaxLaneDatagram);
    const bool proven = lane0.hello_reply && lane0.hello_reply->proven;
    while (!done()) {
        if (silence && silence->over()) return LaneZeroWait::Silent;
        if (!wait_input(lane0.socket, kLook)) continue;
        const std::size_t n = peek_input(lane0.socket, peeked);
        if (n == 0) continue;
        const auto d = std::span<const std::uint8_t>(peeked).first(n);
        const bool hello = n >= kHeaderLen && (d[0] & 0x0f) == static_cast<std::uint8_t>(PacketType::Hello);
        // Of a proven session only its client's word ends the wait: anyone can send a datagram.
        const bool opens = !hello && proven && opens_under(lane0.recv_keys, lane0.lane_id, d);
        const bool proof = opens && is_session_proof(lane0.recv_keys, lane0.lane_id, d);
        if (!hello && !proof && (opens || !proven)) return LaneZeroWait::Word;
        auto got = udp_receive(lane0.socket, batch);
        if (!got) return LaneZeroWait::Word;
        if (proof) {
            if (silence) (void)silence->new_proof(parse_packet_header(d)->number);
            // Confirmed where this proof came from: a copy sent ahead from elsewhere may have opened
            // the session, and the confirmation, sealed, tells no one but the client anything.
            if (*got != 0) (void)send_session_proof(lane0, batch.meta[0].from.unmapped());
            continue;
        }
        if (!hello) continue;
        for (std::size_t i = 0; i < *got; ++i)
            batch.each_datagram(i, [&](std::span<std::uint8_t> h) { (void)resend_hello_reply(lane0, h); });
    }
    return LaneZeroWait::Done;
}

}  // namespace ostrand
