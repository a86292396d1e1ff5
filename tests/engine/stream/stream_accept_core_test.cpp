// The accept core's stream face driven alone, on the test's own clocks: what each stream hello
// draws (a new session, a join, a refusal and its word), the observer models a stream meets (a copy
// of a hello ahead of the client's, replays idle, during and after a session, ten clients at once,
// clocks 200 s off, a wrong key), and what a proven session waiting for a busy listener comes to.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/stream/stream_accept_core.hpp"
#include "engine/stream/stream_handshake.hpp"
#include "platform/random.hpp"
#include "proto/crypto.hpp"
#include "proto/wire.hpp"

namespace ostrand {
namespace {

constexpr std::uint64_t kFaceT0 = 5'000'000'000'000;  // the monotonic clock, ns
constexpr std::uint64_t kFaceUnix = 1'800'000'000;    // the wall clock, s

Key32 face_key(std::uint8_t v) {
    Key32 k;
    for (auto& b : k.span()) b = v;
    return k;
}

AcceptTime face_clock(std::uint64_t ms) { return {time_from_ns(kFaceT0) + ms * kMs, kFaceUnix}; }

// A client's stream hellos, laid out as it sends them: a timed one shows the key id of its key and
// nonce where a plain one has its connection id.
struct FaceClient {
    Key32 key;
    std::array<std::uint8_t, 16> nonce{};
    std::uint64_t sealed = kFaceUnix;
    std::optional<std::uint32_t> shown_id;  // none: its key's key id (timed) or 5 (plain)

    explicit FaceClient(const Key32& k) : key(k) { random_bytes(nonce); }
    std::vector<std::uint8_t> hello(StreamHelloForm form, std::uint16_t index = 0, std::uint16_t count = 1) const {
        const bool timed = form == StreamHelloForm::Timed;
        std::vector<std::uint8_t> h(stream_hello_len(form));
        std::memcpy(h.data(), kStreamMagic, 4);
        store_be32(h.data() + 4, shown_id.value_or(timed ? derive_key_id(key, nonce) : 5));
        std::memcpy(h.data() + 8, nonce.data(), 16);
        store_be16(h.data() + 24, index);
        store_be16(h.data() + 26, count);
        if (timed) store_be64(h.data() + kStreamSealedAt, sealed);
        PacketKey k = derive_hello_keys(key, nonce);
        seal_packet(k, kStreamPacketBase + index, h, h.size() - kStreamHelloTag);
        return h;
    }
};

// Every hello a road may meet, judged on a fresh record (a replay's nonce put there first): what
// it draws, and the word it hears. Only a timed hello that shows a key id hears a word.
TEST(StreamAcceptCore, EachHelloDrawsItsVerdictAndWord) {
    const Key32 key = face_key(1), other = face_key(2);
    constexpr auto kT = StreamHelloForm::Timed, kP = StreamHelloForm::Plain;
    enum class Word { None, OtherKey, Clock };
    enum class Made { Keyed, OtherKey, OlderOtherKey, Damaged, Behind200, Ahead200, Behind100, Replay, BadMagic,
                      BadCount, Short };
    const struct Case {
        const char* name;
        StreamHelloForm form;
        Made made;
        StreamVerdict::Kind kind;
        Word word;
        const char* why;  // a refusal's
    } cases[] = {
        {"a keyed timed hello", kT, Made::Keyed, StreamVerdict::Kind::Open, Word::None, ""},
        {"a keyed plain hello", kP, Made::Keyed, StreamVerdict::Kind::Open, Word::None, ""},
        {"a clock 100 s behind, within the window", kT, Made::Behind100, StreamVerdict::Kind::Open, Word::None, ""},
        {"another key's timed hello", kT, Made::OtherKey, StreamVerdict::Kind::Refused, Word::OtherKey,
         "packet failed the tamper check"},
        {"another key's timed hello of an older client", kT, Made::OlderOtherKey, StreamVerdict::Kind::Refused,
         Word::None, "packet failed the tamper check"},
        {"another key's plain hello", kP, Made::OtherKey, StreamVerdict::Kind::Refused, Word::None,
         "packet failed the tamper check"},
        {"a hello of this key changed on the way", kT, Made::Damaged, StreamVerdict::Kind::Refused, Word::None,
         "packet failed the tamper check"},
        {"a clock 200 s behind", kT, Made::Behind200, StreamVerdict::Kind::Refused, Word::Clock,
         "this computer's clock is 200 s behind the listener's"},
        {"a clock 200 s ahead", kT, Made::Ahead200, StreamVerdict::Kind::Refused, Word::Clock,
         "this computer's clock is 200 s ahead of the listener's"},
        {"a timed hello answered before", kT, Made::Replay, StreamVerdict::Kind::Refused, Word::None,
         "stream hello answered before"},
        {"a plain hello answered before", kP, Made::Replay, StreamVerdict::Kind::Refused, Word::None,
         "stream hello answered before"},
        {"no magic", kT, Made::BadMagic, StreamVerdict::Kind::Refused, Word::None, "not a ostrand stream"},
        {"a count of 65", kT, Made::BadCount, StreamVerdict::Kind::Refused, Word::None, "bad stream count"},
        {"a plain hello where a timed one is taken", kT, Made::Short, StreamVerdict::Kind::Refused, Word::None,
         "a stream hello of 44 bytes where 52 are taken"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SeenNonces seen;
        FaceClient c(k.made == Made::OtherKey || k.made == Made::OlderOtherKey ? other : key);
        if (k.made == Made::OlderOtherKey) c.shown_id = 0;
        if (k.made == Made::Behind200) c.sealed = kFaceUnix - 200;
        if (k.made == Made::Ahead200) c.sealed = kFaceUnix + 200;
        if (k.made == Made::Behind100) c.sealed = kFaceUnix - 100;
        if (k.made == Made::Replay) (void)seen.add(c.nonce);
        auto h = k.made == Made::BadCount ? c.hello(k.form, 0, 65)
                 : k.made == Made::Short  ? c.hello(StreamHelloForm::Plain)
                                          : c.hello(k.form);
        if (k.made == Made::BadMagic) h[0] = 'X';
        if (k.made == Made::Damaged) h[30] ^= 1;
        const StreamVerdict v = judge_stream_hello(key, k.form, seen, h, StreamFiled::None, face_clock(0));
        EXPECT_EQ(v.kind, k.kind);
        EXPECT_EQ(seen.contains(c.nonce), k.kind == StreamVerdict::Kind::Open || k.made == Made::Replay);
        if (k.kind == StreamVerdict::Kind::Open) {
            const Key32 master = derive_session_master(key, c.nonce, v.server_nonce);
            EXPECT_TRUE(std::equal(master.span().begin(), master.span().end(), v.master.span().begin()));
            continue;
        }
        EXPECT_EQ(v.why, k.why);
        if (k.word == Word::None) {
            EXPECT_TRUE(v.word.empty());
            continue;
        }
        ASSERT_EQ(v.word.size(), kStreamAnswerLen) << "no longer than an answer";
        EXPECT_EQ(std::memcmp(v.word.data(), kStreamRefusalMagic, 4), 0);
        const std::uint64_t value = load_be64(v.word.data() + 5);
        if (k.word == Word::OtherKey) {
            EXPECT_EQ(v.word[4], static_cast<std::uint8_t>(StreamRefusalKind::AnotherKey));
            EXPECT_EQ(value, derive_key_id(other, c.nonce)) << "the key id the client showed";
            EXPECT_EQ(v.refusal, AcceptRefusal::OtherKey);
            continue;
        }
        EXPECT_EQ(v.word[4], static_cast<std::uint8_t>(StreamRefusalKind::Clock));
        EXPECT_EQ(value, c.sealed - kFaceUnix) << "the sealed time less the listener's clock";
        auto word = v.word;
        PacketKey hk = derive_hello_keys(key, c.nonce);
        EXPECT_TRUE(open_packet(hk, kStreamRefusalPacketBase, word, kStreamRefusalHead))
            << "sealed: no one else makes it";
        EXPECT_EQ(v.refusal, AcceptRefusal::ClockOff);
    }
}

// The observer models of a stream, on one record: a copy of a client's hello sent ahead opens a
// session; the client's own, from the same host, joins it (the first frame then says whose stream it
// is), and from another host opens one of its own under its own server nonce; a copy whose tag was
// changed joins nothing; replays are answered while the session
// waits (a copy, which waits beside it) and never once it is gone, idle or at a later wait; ten
// clients at once each open a session of their own.
TEST(StreamAcceptCore, ObserverModelsOnStreams) {
    const Key32 key = face_key(3);
    constexpr auto kT = StreamHelloForm::Timed;
    SeenNonces seen;
    FaceClient c(key);
    const auto h0 = c.hello(kT, 0, 2), h1 = c.hello(kT, 1, 2);
    const StreamVerdict copy = judge_stream_hello(key, kT, seen, h0, StreamFiled::None, face_clock(0));
    ASSERT_EQ(copy.kind, StreamVerdict::Kind::Open) << "the copy came first";
    // From the copy's host: a stream of that session. From the client's: a session of its own.
    EXPECT_EQ(judge_stream_hello(key, kT, seen, h0, StreamFiled::Here, face_clock(1)).kind, StreamVerdict::Kind::Join);
    const StreamVerdict own = judge_stream_hello(key, kT, seen, h0, StreamFiled::Elsewhere, face_clock(1));
    ASSERT_EQ(own.kind, StreamVerdict::Kind::Open);
    EXPECT_NE(own.server_nonce, copy.server_nonce) << "keys of its own, which a copied first frame does not open";
    EXPECT_EQ(judge_stream_hello(key, kT, seen, h1, StreamFiled::Here, face_clock(2)).kind, StreamVerdict::Kind::Join);
    auto broken = h1;
    broken[40] ^= 1;
    for (const StreamFiled filed : {StreamFiled::Here, StreamFiled::Elsewhere}) {
        const StreamVerdict b = judge_stream_hello(key, kT, seen, broken, filed, face_clock(3));
        EXPECT_EQ(b.kind, StreamVerdict::Kind::Refused);
        EXPECT_TRUE(b.word.empty());
    }
    // The session taken (or expired): every replay after it, idle or at a later wait, is refused.
    for (std::uint64_t at : {10'000u, 70'000u}) {
        const StreamVerdict replay = judge_stream_hello(key, kT, seen, h0, StreamFiled::None, face_clock(at));
        EXPECT_EQ(replay.kind, StreamVerdict::Kind::Refused);
        EXPECT_EQ(replay.why, "stream hello answered before");
        EXPECT_TRUE(replay.word.empty()) << "a replay learns nothing";
    }
    std::vector<std::array<std::uint8_t, 16>> server_nonces;
    for (int i = 0; i < 10; ++i) {
        FaceClient each(key);
        const StreamVerdict v = judge_stream_hello(key, kT, seen, each.hello(kT), StreamFiled::None, face_clock(20'000));
        ASSERT_EQ(v.kind, StreamVerdict::Kind::Open) << i;
        for (const auto& n : server_nonces) EXPECT_NE(n, v.server_nonce) << i;
        server_nonces.push_back(v.server_nonce);
    }
}

// A proven stream session is handed to its owner while the listener is free; while it is busy the
// session waits its patience out, as a UDP client told so keeps asking, and is then told busy.
TEST(StreamAcceptCore, AProvenSessionWaitsForABusyListenerThenHearsSo) {
    const struct Case {
        bool busy;
        Duration now;  // since the session was proven
        ReadyStep step;
    } cases[] = {
        {false, Duration{}, ReadyStep::Offer},  {false, 5 * kUs, ReadyStep::Offer},
        {true, Duration{}, ReadyStep::Wait},    {true, kBusyPatience - kNs, ReadyStep::Wait},
        {true, kBusyPatience, ReadyStep::TellBusy},
    };
    const MonoTime proven = time_from_ns(kFaceT0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.now.count());
        EXPECT_EQ(ready_step(k.busy, proven + kBusyPatience, proven + k.now), k.step);
    }
}

}  // namespace
}  // namespace ostrand
