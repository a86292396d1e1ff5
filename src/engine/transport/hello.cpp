/*
 * Builds and checks packets of the hello handshake for both of its sides. A refusal draws a fresh
 * server nonce, derives the reply key from the shared key and both nonces, and becomes a sealed
 * reply of the size given. A session proof is recognised by opening a copy of the packet under the
 * session's keys and then checking its payload. The errors for a busy listener and for one with
 * another key are worded here too.
 */
#include "engine/transport/hello.hpp"

#include <algorithm>
#include <array>

#include "engine/transport/seen_nonces.hpp"

namespace ostrand {

// Looks only at the unsealed header and the length, so a match proves nothing about the sender;
// the caller still has to open the datagram.
std::optional<PacketHeader> hello_header(std::span<const std::uint8_t> d, PacketType want) {
    auto h = parse_packet_header(d);
    if (!h) return std::nullopt;
    if (h->type != static_cast<std::uint8_t>(want) || d.size() < kHelloMinSize) return std::nullopt;
    return *h;
}

// Buffers, meta and slots get one entry each, so index 0 is valid in all three.
RecvBatch single_datagram_batch() {
    RecvBatch batch = new_recv_batch(1, kMaxLaneDatagram);
    batch.buffers.resize(1);
    batch.meta.resize(1);
    batch.slots.resize(1);
    return batch;
}

// A busy listener may become free, so this error permits another try, while that of another_key is
// final.
Error listener_busy(const SockAddr& server) {
    return Error::peer(fmt::format("the listener at {} is {}", server.to_string(), kListenerBusy)).retry(Retry::Again);
}

namespace {
constexpr std::string_view kAnotherKeyFile = " was started with another key file";
}  // namespace

Error another_key(const SockAddr& server) {
    return Error::final_refusal(fmt::format("the listener at {}{}", server.to_string(), kAnotherKeyFile));
}

// Recognises the error by its kind and wording, so the prefix tested here and the text built in
// another_key must change together. Null when no link matches.
const Error::Link* find_another_key(const Error& e) {
    for (const Error::Link& l : e.links())
        if (l.kind == ErrorKind::Final && l.message.starts_with("the listener at ") && l.message.ends_with(kAnotherKeyFile))
            return &l;
    return nullptr;
}

// The payload has sequence 0, acknowledgement 0 and no message, the form is_proof_payload accepts.
Result<void> send_session_proof(Conn& c, const std::optional<SockAddr>& to) {
    std::vector<std::uint8_t> payload;
    write_control_payload(payload, 0, 0, {});
    OST_TRY(send_packet_to(c, to.value_or(c.peer), PacketType::Control, payload));
    return {};
}

namespace {

struct OpenedCopy {
    std::uint8_t type = 0;
    std::vector<std::uint8_t> payload;
};

// `d` opened under `keys` on a copy, when it is a packet of the lane other than a hello.
std::optional<OpenedCopy> open_copy(EpochKeys& keys, std::uint32_t lane_id, std::span<const std::uint8_t> d) {
    auto h = parse_packet_header(d);
    if (!h || h->lane != lane_id) return std::nullopt;
    // Hellos and their replies are sealed under keys of their own, not the session's, so they are
    // turned away before any opening.
    if (h->type == static_cast<std::uint8_t>(PacketType::Hello) || h->type == static_cast<std::uint8_t>(PacketType::HelloReply))
        return std::nullopt;
    // Opening changes the bytes in place; the copy leaves the caller's datagram sealed, so it can
    // still be handed on to the lane.
    std::vector<std::uint8_t> copy(d.begin(), d.end());
    auto len = keys.open(h->number, copy);
    if (!len) return std::nullopt;
    // The opened payload begins after the header, so the header goes first and the resize then
    // cuts what trails the payload.
    copy.erase(copy.begin(), copy.begin() + kHeaderLen);
    copy.resize(*len);
    return OpenedCopy{h->type, std::move(copy)};
}

}  // namespace

// Accepts more than is_session_proof: whatever non-hello packet of the lane opens under the keys
// will do.
bool opens_under(EpochKeys& keys, std::uint32_t lane_id, std::span<const std::uint8_t> d) {
    return open_copy(keys, lane_id, d).has_value();
}

bool is_session_proof(EpochKeys& keys, std::uint32_t lane_id, std::span<const std::uint8_t> d) {
    auto p = open_copy(keys, lane_id, d);
    return p && is_proof_payload(p->type, p->payload);
}

// Expects a payload already opened. A control packet with a message or a nonzero number is
// ordinary traffic, not a proof.
bool is_proof_payload(std::uint8_t type, std::span<const std::uint8_t> payload) {
    if (type != static_cast<std::uint8_t>(PacketType::Control)) return false;
    auto c = parse_control_payload(payload);
    return c && c->seq == 0 && c->ack == 0 && c->message.empty();
}

// Gives a datagram of exactly `size` bytes, or an empty vector when the fields cannot fit, which
// callers must check before sending.
std::vector<std::uint8_t> build_hello_reply(PacketKey& reply_key, std::uint64_t pn, std::uint32_t lane_id,
                                            std::span<const std::uint8_t, kNonceLen> server_nonce, std::size_t size,
                                            std::uint64_t lanes, const std::vector<std::uint32_t>& ids,
                                            const HelloAnswer& answer) {
    HelloReplyFields f;
    f.lanes = lanes;
    f.ids = ids;
    f.pull = answer.pull;
    f.put = answer.put;
    f.error = answer.error;
    std::vector<std::uint8_t> d(size);
    auto h = make_header(pn, lane_id, PacketType::HelloReply, 1);
    for (;;) {
        std::string json = hello_reply_json(f);
        if (build_hello_datagram(d, h, server_nonce, json, reply_key)) return d;
        // Only a refusal text can make a reply outgrow its hello; shorten it until it fits.
        if (!f.error || f.error->empty()) return {};
        // With 1210 bytes needed and a size of 1200, `over` is 10 and the text is cut by at least
        // that much. If the sum fits but the build still failed, one byte goes. The text shrinks
        // each round, so the loop ends by fitting or by running out of text.
        std::size_t over = json.size() + kHelloOverhead > size ? json.size() + kHelloOverhead - size : 1;
        f.error = cut_utf8(*f.error, f.error->size() > over ? f.error->size() - over : 0);
    }
}

namespace {

// A refusal that opens no session, in a reply of `size` bytes sealed under the client nonce of the
// hello it answers; empty when it cannot be built. Word that the listener is busy names no lane; any
// other names the hello's own, as a session's refusal does.
std::vector<std::uint8_t> refusal_reply(const Key32& shared, std::span<const std::uint8_t, kNonceLen> cnonce,
                                        std::uint32_t lane, std::size_t size, std::string_view why,
                                        const RandomSource& random) {
    std::array<std::uint8_t, kNonceLen> snonce{};
    random(snonce);
    // The client repeats this derivation with the server nonce it reads from the reply, so the
    // nonce sealed with must be the one sent.
    PacketKey reply_key = derive_reply_key(derive_session_master(shared, cnonce, snonce));
    HelloAnswer refusal;
    refusal.error = std::string(why);
    if (why == kListenerBusy) return build_hello_reply(reply_key, 0, lane, snonce, size, 0, {}, refusal);
    return build_hello_reply(reply_key, 0, lane, snonce, size, 1, {lane}, refusal);
}

}  // namespace

// The client compares the error with kListenerBusy as a whole, so `size` has to leave room for the
// full text: a shortened one would be taken for some other refusal.
std::vector<std::uint8_t> busy_reply(const Key32& shared, std::span<const std::uint8_t, kNonceLen> cnonce,
                                     std::uint32_t lane, std::size_t size, const RandomSource& random) {
    return refusal_reply(shared, cnonce, lane, size, kListenerBusy, random);
}

// The reply carries `lane` both in its header and as its only id, which the client requires to
// agree on a first hello before it takes the error text as the outcome.
std::vector<std::uint8_t> clock_refusal_reply(const Key32& shared, std::span<const std::uint8_t, kNonceLen> cnonce,
                                              std::uint32_t lane, std::size_t size, std::uint64_t sealed,
                                              std::uint64_t now_s, const RandomSource& random) {
    return refusal_reply(shared, cnonce, lane, size, SeenNonces::clock_refusal(sealed, now_s), random);
}

}  // namespace ostrand
