#include "engine/stream/stream_accept_core.hpp"

#include <cstring>

#include <fmt/format.h>

#include "engine/transport/hello_rule.hpp"
#include "platform/random.hpp"
#include "proto/crypto.hpp"
#include "proto/wire.hpp"

namespace ostrand {

namespace {

StreamVerdict refused(StreamVerdict v, std::string why, std::optional<AcceptRefusal> kind = std::nullopt,
                      std::vector<std::uint8_t> word = {}) {
    v.kind = StreamVerdict::Kind::Refused;
    v.why = std::move(why);
    v.refusal = kind;
    v.word = std::move(word);
    return v;
}

// A timed hello's refusal: "OSSR" | kind | value (8) | zeros (7) | tag, the answer's 36 bytes;
// sealed with the hello keys when `key` is given, else in clear with a tag of zeros.
std::vector<std::uint8_t> refusal_word(StreamRefusalKind kind, std::uint64_t value, PacketKey* key,
                                       std::uint16_t index) {
    std::vector<std::uint8_t> r(kStreamAnswerLen, 0);
    std::memcpy(r.data(), kStreamRefusalMagic, 4);
    r[4] = static_cast<std::uint8_t>(kind);
    store_be64(r.data() + 5, value);
    if (key) seal_packet(*key, kStreamRefusalPacketBase + index, r, kStreamRefusalHead);
    return r;
}

// The word the rule's verdict calls for, and why the stream closes. Only a timed hello that shows a
// key id (`told`; an older client's shows 0) hears a word: its connection carries it to whoever made
// it, and it is shorter than the hello.
StreamVerdict refuse(StreamVerdict v, FirstHello verdict, bool told, std::uint32_t key_id, PacketKey& key,
                     std::optional<std::uint64_t> sealed, std::uint64_t now_s) {
    switch (verdict) {
        case FirstHello::Replayed:
        case FirstHello::BusyAgain:
            return refused(std::move(v), "stream hello answered before", AcceptRefusal::Replayed);
        case FirstHello::OtherKey: {
            auto word = refusal_word(StreamRefusalKind::AnotherKey, key_id, nullptr, v.index);
            return refused(std::move(v), "packet failed the tamper check", AcceptRefusal::OtherKey, std::move(word));
        }
        case FirstHello::Untimed: return refused(std::move(v), "stream hello carries no time", AcceptRefusal::Untimed);
        case FirstHello::ClockOff: {
            auto word = told ? refusal_word(StreamRefusalKind::Clock, *sealed - now_s, &key, v.index)
                             : std::vector<std::uint8_t>{};
            return refused(std::move(v), SeenNonces::clock_refusal(*sealed, now_s), AcceptRefusal::ClockOff,
                           std::move(word));
        }
        case FirstHello::Damaged:
        case FirstHello::Fresh: break;
    }
    return refused(std::move(v), "packet failed the tamper check");
}

// A new session, under a server nonce of its own.
StreamVerdict opened(StreamVerdict v, const Key32& shared) {
    random_bytes(v.server_nonce);
    v.master = derive_session_master(shared, v.nonce, v.server_nonce);
    v.kind = StreamVerdict::Kind::Open;
    return v;
}

}  // namespace

StreamVerdict judge_stream_hello(const Key32& shared, StreamHelloForm form, SeenNonces& seen,
                                 std::span<const std::uint8_t> hello, StreamFiled filed, AcceptTime now) {
    StreamVerdict v;
    const std::size_t len = stream_hello_len(form);
    if (hello.size() != len)
        return refused(std::move(v), fmt::format("a stream hello of {} bytes where {} are taken", hello.size(), len));
    if (std::memcmp(hello.data(), kStreamMagic, 4) != 0) return refused(std::move(v), "not a ostrand stream");
    v.count = load_be16(hello.data() + 26);
    v.index = load_be16(hello.data() + 24);
    if (v.count == 0 || v.count > kMaxStreams || v.index >= v.count) return refused(std::move(v), "bad stream count");
    std::memcpy(v.nonce.data(), hello.data() + 8, 16);

    PacketKey key = derive_hello_keys(shared, v.nonce);
    const HelloOpener open = [&]() -> std::optional<std::optional<std::uint64_t>> {
        std::array<std::uint8_t, kMaxStreamHelloLen> buf{};
        std::memcpy(buf.data(), hello.data(), len);
        if (!open_packet(key, kStreamPacketBase + v.index, std::span(buf.data(), len), len - kStreamHelloTag))
            return std::nullopt;
        if (form != StreamHelloForm::Timed) return std::optional<std::uint64_t>{};
        return std::optional<std::uint64_t>(load_be64(buf.data() + kStreamSealedAt));
    };
    // A hello whose session waits joins it once it opens (the client's own may follow a copy), or,
    // come from another host, opens a session of that host's beside it.
    if (filed != StreamFiled::None) {
        if (!open()) return refused(std::move(v), "packet failed the tamper check");
        if (filed == StreamFiled::Here) {
            v.kind = StreamVerdict::Kind::Join;
            return v;
        }
        return opened(std::move(v), shared);
    }
    const bool timed = form == StreamHelloForm::Timed;
    const std::uint32_t key_id = load_be32(hello.data() + 4);
    const bool told = timed && key_id != 0;
    std::optional<std::uint64_t> sealed;
    const auto shown = told ? std::optional(key_id) : std::nullopt;
    const FirstHello verdict = judge_first_hello({shared, &seen, timed}, v.nonce, shown, open, now.unix_s, &sealed);
    if (verdict != FirstHello::Fresh) return refuse(std::move(v), verdict, told, key_id, key, sealed, now.unix_s);
    (void)seen.add(v.nonce, sealed);
    return opened(std::move(v), shared);
}

std::array<std::uint8_t, 36> seal_stream_answer(const Key32& master, std::span<const std::uint8_t, 16> server_nonce,
                                                std::uint16_t index) {
    std::array<std::uint8_t, kStreamAnswerLen> answer{};
    std::memcpy(answer.data(), kStreamMagic, 4);
    std::memcpy(answer.data() + 4, server_nonce.data(), 16);
    PacketKey reply_key = derive_reply_key(master);
    seal_packet(reply_key, kStreamPacketBase + index, answer, kStreamAnswerHead);
    return answer;
}

ReadyStep ready_step(bool listener_busy, MonoTime patient_until, MonoTime now) {
    if (!listener_busy) return ReadyStep::Offer;
    return now < patient_until ? ReadyStep::Wait : ReadyStep::TellBusy;
}

}  // namespace ostrand
