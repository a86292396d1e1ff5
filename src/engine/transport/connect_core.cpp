#include "engine/transport/connect_core.hpp"

#include <algorithm>

#include "engine/transport/session_reset.hpp"
#include "platform/build_version.hpp"
#include "platform/trace.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

bool is_ipv4_peer(const SockAddr& a) { return a.unmapped().family() == AF_INET; }

std::array<std::uint8_t, kNonceLen> fresh_nonce(const RandomSource& random) {
    std::array<std::uint8_t, kNonceLen> n{};
    random(n);
    return n;
}

// The client hello's fields: the lanes asked for and, on the first lane, what a listener is asked.
ClientHelloFields client_hello_fields(const ConnectConfig& c) {
    ClientHelloFields fields;
    fields.lanes = c.lanes;
    fields.client = client_name();
    if (c.first && !c.request.want.empty()) {
        fields.want = c.request.want;
        fields.max = c.request.max;
    }
    if (c.first) fields.to = c.request.to;
    fields.time = c.unix_s;
    return fields;
}

// True when `d` is a reply to the hello of `cnonce` that says the listener is busy: only a holder of
// the key can have sealed it.
bool says_busy(const Key32& shared, std::span<const std::uint8_t, kNonceLen> cnonce, std::span<const std::uint8_t> d) {
    if (!hello_header(d, PacketType::HelloReply)) return false;
    std::vector<std::uint8_t> copy(d.begin(), d.end());
    PacketKey rk = derive_reply_key(derive_session_master(shared, cnonce, hello_nonce(copy)));
    return open_hello_datagram(rk, copy) && read_hello_body(copy).error == kListenerBusy;
}

const char* phase_text(ConnectCore::Phase p) {
    switch (p) {
        case ConnectCore::Phase::Asking: return "asking";
        case ConnectCore::Phase::Proving: return "proving";
        case ConnectCore::Phase::Open: return "open";
        case ConnectCore::Phase::Refused: return "refused";
    }
    return "";
}

}  // namespace

HelloSchedule::HelloSchedule(std::uint64_t mtu, const SockAddr& peer, bool one_size) {
    if (mtu != 0) full_ = mtu < 28 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(mtu - 28, 65507));
    else full_ = is_ipv4_peer(peer) ? 1472 : 1452;
    if (one_size || full_ <= kHelloFallbackSize) entries_ = {full_};
    else entries_ = {full_, full_, full_, kHelloFallbackSize, kHelloFallbackSize, kHelloFallbackSize};
}

std::vector<std::size_t> HelloSchedule::attempt(std::uint64_t k) const {
    std::size_t s = entries_[k % entries_.size()];
    if (s >= ceiling_) s = std::min(s, kHelloFallbackSize);
    return {s};
}

ConnectCore::ConnectCore(ConnectConfig config, MonoTime now)
    : cfg_(std::move(config)),
      schedule_(cfg_.mtu, cfg_.server, cfg_.size_known),
      fields_(client_hello_fields(cfg_)),
      cnonce_(fresh_nonce(cfg_.random)),
      hello_key_(derive_hello_keys(cfg_.shared, cnonce_)),
      key_id_(derive_key_id(cfg_.shared, cnonce_)),
      start_(now) {
    send_attempt(now);
}

// Attempt k's hello, and the window that listens for its answer. A hello too long for its size
// lowers the ceiling, and the next attempt follows at once.
void ConnectCore::send_attempt(MonoTime now) {
    if (renew_nonce_) {
        // A listener answers a nonce once, busy or not: the next ask is a hello of its own.
        cnonce_ = fresh_nonce(cfg_.random);
        hello_key_ = derive_hello_keys(cfg_.shared, cnonce_);
        key_id_ = derive_key_id(cfg_.shared, cnonce_);
        renew_nonce_ = false;
    }
    window_end_ = now + kHelloWindow;
    for (;;) {
        const std::size_t s = schedule_.attempt(attempt_)[0];
        if (send_hello(s)) return;
        if (s <= kHelloFallbackSize)
            return refuse(ConnectRefusal::Unfit, "the paths are too long to ask the listener for");
        schedule_.lower_ceiling(s);
        ++attempt_;
    }
}

// The hello under this nonce at size `s`, when it fits.
bool ConnectCore::send_hello(std::size_t s) {
    fields_.size = static_cast<std::uint32_t>(s);
    const std::string json = client_hello_json(fields_);
    std::vector<std::uint8_t> d(s);
    // A first hello's lane is the listener's to name: it names the key id instead.
    auto h = make_header(counter_, cfg_.first ? key_id_ : cfg_.lane_id, PacketType::Hello, cfg_.first ? 0 : 1);
    if (s < json.size() + kHelloOverhead || !build_hello_datagram(d, h, cnonce_, json, hello_key_)) return false;
    counter_ += 1;
    trace("hello {} ({} bytes) to {} on lane {}", counter_, s, cfg_.server.to_string(), cfg_.lane_id);
    sends_.push_back(ConnectSend{cfg_.server, std::move(d)});
    return true;
}

void ConnectCore::too_big(MonoTime now) {
    if (phase_ != Phase::Asking) return;
    const std::size_t s = schedule_.attempt(attempt_)[0];
    if (s <= kHelloFallbackSize) return;
    schedule_.lower_ceiling(s);
    ++attempt_;
    send_attempt(now);
}

void ConnectCore::on_datagram(std::span<const std::uint8_t> d, const SockAddr& from, MonoTime now) {
    kept_ = false;
    if (phase_ == Phase::Asking) return take_reply(d, from, now);
    if (phase_ != Phase::Proving) return;
    // Any packet of the lane sealed in the listener's direction: its confirmation, or the first of the
    // session itself, which stays for the lane's loop.
    if (opens_under(*recv_keys_, lane_, d)) {
        trace("session confirmed by {}", cfg_.server.to_string());
        set_phase(Phase::Open);
        kept_ = true;
        return;
    }
    // Another client's proof came first.
    if (says_busy(cfg_.shared, cnonce_, d)) refuse(ConnectRefusal::Busy);
}

// A reply sealed under this hello's nonce gives the session's master; a busy listener's only marks
// when it first said so.
void ConnectCore::take_reply(std::span<const std::uint8_t> d, const SockAddr& from, MonoTime now) {
    if (cfg_.first && from.unmapped() == cfg_.server.unmapped() && is_other_key_refusal(d, key_id_, cnonce_)) {
        other_key_ = true;
        return;
    }
    auto h = hello_header(d, PacketType::HelloReply);
    if (!h || (!cfg_.first && h->lane != cfg_.lane_id)) return;
    std::vector<std::uint8_t> copy(d.begin(), d.end());
    Key32 m = derive_session_master(cfg_.shared, cnonce_, hello_nonce(copy));
    PacketKey rk = derive_reply_key(m);
    if (!open_hello_datagram(rk, copy)) return;
    // Sealed under this hello's own nonce: only a holder of the key can have said it.
    answered_ = true;
    if (cfg_.first && read_hello_body(copy).error == kListenerBusy) {
        if (!busy_since_) busy_since_ = now;
        renew_nonce_ = true;
        return;
    }
    master_ = m;
    reply_ = std::move(copy);
    open_reply(now);
}

// What the reply grants: no more lanes than asked for, and on a listener's lane the proof that this
// side holds the session's keys still to come. A refusal opens no session: its word is the outcome's.
void ConnectCore::open_reply(MonoTime now) {
    const PacketHeader rh = *parse_packet_header(reply_);
    trace("hello reply ({} bytes) from {}", reply_.size(), cfg_.server.to_string());
    HelloBody body = read_hello_body(reply_);
    const std::uint64_t r = body.lanes.value_or(1);
    const std::uint64_t n = r == 0 ? 1 : std::min(r, std::max<std::uint64_t>(cfg_.lanes, 1));
    if (body.ids.size() > kMaxLanes)
        return refuse(ConnectRefusal::Unfit,
                      fmt::format("the server named more lanes than the limit of {}", kMaxLanes));
    lane_ = cfg_.lane_id;
    if (cfg_.first) {
        if (body.ids.size() < n)
            return refuse(ConnectRefusal::Unfit, "the server did not name every lane of the session");
        if (body.ids.front() != rh.lane)
            return refuse(ConnectRefusal::Unfit, "the server's answer names a different first lane");
        lane_ = rh.lane;
    }
    peer_features_ = body.feat;
    outcome_.ids = body.ids;
    if (body.error) outcome_.error = clean_peer_text(*body.error);
    outcome_.pull = body.pull;
    outcome_.put = body.put;
    outcome_.lanes = n;
    send_keys_.emplace(*master_, Direction::ClientToServer);
    recv_keys_.emplace(*master_, Direction::ServerToClient);
    // One that proves further lanes too takes each lane's client to be where that proof's keys went.
    const bool proves_lane = std::find(body.feat.begin(), body.feat.end(), kLaneProofFeature) != body.feat.end();
    if ((cfg_.first && !body.error) || (!cfg_.first && proves_lane)) {
        set_phase(Phase::Proving);
        return send_proof(now);
    }
    set_phase(Phase::Open);
}

// The proof: a bare control packet sealed under the session's keys, sent once a window until the
// listener confirms it.
void ConnectCore::send_proof(MonoTime now) {
    std::vector<std::uint8_t> payload;
    write_control_payload(payload, 0, 0, {});
    auto proof = seal_lane_packet(*send_keys_, lane_, next_pn_++, PacketType::Control, payload);
    sends_.push_back(ConnectSend{cfg_.server, std::move(proof)});
    window_end_ = now + kHelloWindow;
}

void ConnectCore::on_time(MonoTime now) {
    if (now < window_end_) return;
    if (phase_ == Phase::Asking) return end_hello_window(now);
    if (phase_ != Phase::Proving) return;
    if (now - start_ > cfg_.deadline) {
        const std::string server = cfg_.server.to_string();
        return refuse(ConnectRefusal::Unconfirmed,
                      fmt::format("the listener at {} answered but did not confirm the session", server));
    }
    send_proof(now);
    // A lane named by its id is its listener's once its proof came, and no one there answers that
    // proof again: its session's lanes answer only a repeat of the hello they took, with the reply and
    // a confirmation. So a lane whose confirmation was lost asks again with its hello too.
    if (!cfg_.first) (void)send_hello(reply_.size());
}

// A window without a reply: a listener's word that its key is another, said of the same hello a
// sealed answer would have come to, ends the try, unless a busy listener's word, sealed under this
// key, outweighs it; a busy listener is given up after kBusyPatience; the deadline is looked at only here.
void ConnectCore::end_hello_window(MonoTime now) {
    if (other_key_ && !busy_since_) return refuse(ConnectRefusal::OtherKey);
    if (busy_since_ && (now - *busy_since_ >= kBusyPatience || now - start_ > cfg_.deadline))
        return refuse(ConnectRefusal::Busy);
    if (now - start_ > cfg_.deadline)
        return refuse(ConnectRefusal::NoAnswer,
                      fmt::format("no answer from {} over UDP. Check that UDP port {} is open on the server and that "
                                  "nothing blocks UDP on the path",
                                  cfg_.server.to_string(), cfg_.server.port()));
    ++attempt_;
    send_attempt(now);
}

void ConnectCore::stop() {
    if (phase_ == Phase::Open || phase_ == Phase::Refused) return;
    if (phase_ == Phase::Asking && busy_since_) return refuse(ConnectRefusal::Busy);
    refuse(ConnectRefusal::Stopped, "stopped while waiting for the server");
}

// The one place the phase changes, so that a trace shows each step of the try.
void ConnectCore::set_phase(Phase next) {
    if (next == phase_) return;
    trace("connect to {} on lane {}: {} => {}", cfg_.server.to_string(), cfg_.lane_id, phase_text(phase_),
          phase_text(next));
    phase_ = next;
}

void ConnectCore::refuse(ConnectRefusal kind, std::string message) {
    set_phase(Phase::Refused);
    refusal_ = kind;
    message_ = std::move(message);
    window_end_ = kNever;
}

Error ConnectCore::error() const {
    switch (refusal_.value_or(ConnectRefusal::Stopped)) {
    case ConnectRefusal::Busy: return listener_busy(cfg_.server);
    case ConnectRefusal::OtherKey: return another_key(cfg_.server);
    case ConnectRefusal::NoAnswer:
    case ConnectRefusal::Unconfirmed: return Error::msg(message_).retry(Retry::Again);
    case ConnectRefusal::Unfit:
    case ConnectRefusal::Stopped: break;
    }
    return Error::msg(message_);
}

HelloResult ConnectCore::take_lane(LaneSocket socket) {
    HelloResult out{new_conn(std::move(socket), cfg_.server, lane_, false, *master_, reply_.size()), outcome_, {}};
    out.conn.peer_features = peer_features_;
    out.conn.next_pn = next_pn_;
    out.conn.reset_token = session_reset_token(cfg_.shared, lane_);
    return out;
}

}  // namespace ostrand
