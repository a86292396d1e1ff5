// Frames of the fallback streams: framing limits, the tamper check, the control channel, the
// reader thread, pacing and closing.

#include <atomic>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/stream/stream_fixture.hpp"
#include "engine/stream/stream_frames.hpp"
#include "platform/retry_class.hpp"
#include "platform/tcp.hpp"
#include "platform/time_units.hpp"
#include "proto/wire.hpp"

namespace ostrand {
namespace {

using stream_testing::test_key;

// A writer and a reader with matching keys over one socketpair direction.
struct Pipe {
    // Both ends derive their keys from the same master, direction and index, and both counters
    // start at 0. A Pipe with another direction or index has other keys, which the test with the
    // wrong direction relies on.
    Pipe(Direction d = Direction::ClientToServer, std::uint16_t index = 0) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        Key32 master = test_key();
        writer.emplace(StreamWriter{derive_stream_keys(master, d, index), ByteWriter{Fd(sv[0]), true}, 0, {}});
        reader.emplace(StreamReader{derive_stream_keys(master, d, index), ByteReader{Fd(sv[1])}, 0, {}});
    }
    int wfd() { return writer->io.fd.get(); }
    // The reader still gets what was written before and then sees the end of the stream.
    void close_writer() { writer->io.fd.reset(); }

    // The sealed bytes of one frame, as they would go on the wire (the writer's counter moves on).
    std::vector<std::uint8_t> sealed(std::uint8_t type, std::uint64_t value, std::vector<std::uint8_t> payload) {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        Fd real = std::move(writer->io.fd);
        writer->io.fd = Fd(sv[0]);
        Fd tap(sv[1]);
        // 16 bytes for the header in front and 16 for the tag behind: a payload of 5 bytes makes a
        // frame of 37.
        std::vector<std::uint8_t> buf(payload.size() + 32);
        if (!payload.empty()) std::memcpy(buf.data() + 16, payload.data(), payload.size());
        // Reads while write_frame() writes, because a frame with the largest payload may not fit
        // into the socket buffer and the write would then block for good.
        std::thread drain([&] {
            std::vector<std::uint8_t> out(buf.size());
            EXPECT_TRUE(fd_read_exact(tap.get(), out));
            buf = std::move(out);
        });
        // write_frame() gets its own copy, since the drain thread replaces buf with the sealed
        // bytes. That cannot happen before this copy is made: the drain needs the full frame, and
        // nothing is written until the next line.
        std::vector<std::uint8_t> frame = buf;
        EXPECT_TRUE(write_frame(*writer, type, value, frame));
        drain.join();
        writer->io.fd = std::move(real);
        return buf;
    }
    // Blocks if the bytes exceed what the socket buffer takes, so a large frame has to be sent
    // from a second thread while the test reads.
    void raw(const std::vector<std::uint8_t>& bytes) { ASSERT_TRUE(fd_write_all(wfd(), bytes, true)); }

    std::optional<StreamWriter> writer;
    // Optional so that the constructor can fill it after the socketpair exists. run_reader() moves
    // the content out, so a Pipe serves for one such run.
    std::optional<StreamReader> reader;
};

// Leaves zeroed room for the header and the tag around the payload, which is the layout
// write_frame() expects: 15 bytes of text make a buffer of 47.
std::vector<std::uint8_t> frame_buf(std::string_view payload) {
    std::vector<std::uint8_t> b(payload.size() + 32);
    if (!payload.empty()) std::memcpy(b.data() + 16, payload.data(), payload.size());
    return b;
}

TEST(StreamFrame, RoundTripsDataEndAndControlAndCountsFrames) {
    Pipe p;
    std::thread w([&] {
        auto d = frame_buf("some file bytes");
        // The value does not fit into 32 bits, so a truncated field would show when it is read
        // back.
        EXPECT_TRUE(write_frame(*p.writer, kFrameData, 123456789012345ull, d));
        std::vector<std::uint8_t> e(32, 0);
        EXPECT_TRUE(write_frame(*p.writer, kFrameEnd, 15, e));
        EXPECT_TRUE(send_stream_control(*p.writer, msg::Eof{2, 15}));
    });
    std::vector<std::uint8_t> buf;
    auto h = read_frame(*p.reader, buf);
    ASSERT_TRUE(h) << h.error().chain_text();
    EXPECT_EQ(h->type, kFrameData);
    EXPECT_EQ(h->value, 123456789012345ull);
    // After a read, buf holds the bare payload without header and tag, and is empty for the end
    // frame further down.
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "some file bytes");
    h = read_frame(*p.reader, buf);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, kFrameEnd);
    EXPECT_EQ(h->value, 15u);
    EXPECT_TRUE(buf.empty());
    auto m = read_control_message(*p.reader);
    ASSERT_TRUE(m) << m.error().chain_text();
    EXPECT_EQ(*m, Msg(msg::Eof{2, 15}));
    w.join();
    // Control frames draw on the same counter as data and end frames, so three frames make 3 on
    // both sides.
    EXPECT_EQ(p.writer->counter, 3u);
    EXPECT_EQ(p.reader->counter, 3u);
}

TEST(StreamFrame, EndFrameIsThirtyTwoBytesOnTheWire) {
    Pipe p;
    auto bytes = p.sealed(kFrameEnd, 0, {});
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(bytes[0], kFrameEnd);
    // The length field sits at bytes 4 to 7, big-endian, and counts the payload alone: 0 here
    // although a tag of 16 bytes follows.
    EXPECT_EQ(load_be32(bytes.data() + 4), 0u);
}

TEST(StreamFrame, LengthLimitAndReservedBytesAreCheckedBeforeThePayload) {
    {
        Pipe p;
        std::vector<std::uint8_t> big(kMaxFramePayload, 0xAB);
        auto bytes = p.sealed(kFrameData, 0, big);
        // The largest payload allowed may be more than the socket buffer takes, so it is written
        // on its own thread while read_frame() empties the socket.
        std::thread w([&] { p.raw(bytes); });
        std::vector<std::uint8_t> buf;
        auto h = read_frame(*p.reader, buf);
        w.join();
        ASSERT_TRUE(h) << h.error().chain_text();
        EXPECT_EQ(buf.size(), kMaxFramePayload);
    }
    struct Case {
        const char* name;
        std::uint32_t len;
        int reserved_byte;  // -1: none set
    };
    // Byte 0 is the type, bytes 1 to 3 are reserved and the length follows. The reserved cases use
    // a harmless length of 4, so the set byte alone is what gets them refused.
    for (Case c : {Case{"one past the limit", kMaxFramePayload + 1, -1}, Case{"reserved byte 1", 4, 1},
                   Case{"reserved byte 2", 4, 2}, Case{"reserved byte 3", 4, 3}}) {
        SCOPED_TRACE(c.name);
        Pipe p;
        std::vector<std::uint8_t> head(16, 0);
        head[0] = kFrameData;
        store_be32(head.data() + 4, c.len);
        if (c.reserved_byte > 0) head[c.reserved_byte] = 1;
        // The writing end stays open. A reader that asked for the payload before checking the
        // header would hang here instead of failing.
        p.raw(head);  // no payload follows: the reader must not wait for one
        std::vector<std::uint8_t> buf;
        auto h = read_frame(*p.reader, buf);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().chain_text(), "bad frame on stream");
    }
}

TEST(StreamFrame, AnyChangedBitFailsTheTamperCheckAndKeepsTheCounter) {
    struct Case {
        const char* name;
        std::size_t at;  // byte index inside the 16 + 5 + 16 frame
    };
    // The header is 0 to 15, the payload 16 to 20 and the tag 21 to 36, so the four positions hit
    // one part each. Changing the type turns 1 into 0, yet the error is still the tamper check:
    // the header is covered by the tag, and the type is not judged before it.
    for (Case c : {Case{"type", 0}, Case{"value", 12}, Case{"payload", 18}, Case{"tag", 30}}) {
        SCOPED_TRACE(c.name);
        Pipe p;
        auto bytes = p.sealed(kFrameData, 99, {'h', 'e', 'l', 'l', 'o'});
        bytes[c.at] ^= 0x01;
        p.raw(bytes);
        std::vector<std::uint8_t> buf;
        auto h = read_frame(*p.reader, buf);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().chain_text(), "packet failed the tamper check");
        // The counter moves on only for a frame that opened, so a refused one leaves it at 0.
        EXPECT_EQ(p.reader->counter, 0u);
    }
}

TEST(StreamFrame, ReplayAndWrongDirectionFailTheTamperCheck) {
    {
        Pipe p;
        auto first = p.sealed(kFrameData, 1, {'a'});
        p.raw(first);
        p.raw(first);  // the same frame again: the counter has moved on
        std::vector<std::uint8_t> buf;
        ASSERT_TRUE(read_frame(*p.reader, buf));
        auto h = read_frame(*p.reader, buf);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().chain_text(), "packet failed the tamper check");
    }
    {
        Pipe p;
        // Master key, index and counter all agree with p; the direction is the single difference,
        // and it is enough to make the frame unreadable for p.
        Pipe other(Direction::ServerToClient);
        p.raw(other.sealed(kFrameData, 1, {'a'}));
        std::vector<std::uint8_t> buf;
        auto h = read_frame(*p.reader, buf);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().chain_text(), "packet failed the tamper check");
    }
}

TEST(StreamFrame, EndOfStreamInsideHeaderOrPayload) {
    {
        Pipe p;
        auto bytes = p.sealed(kFrameData, 1, {'a', 'b'});
        // Ten bytes are less than a header of 16, so the reader cannot know yet that a frame has
        // begun in earnest and reports a closed stream together with its cause.
        p.raw(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 10));
        p.close_writer();
        std::vector<std::uint8_t> buf;
        auto h = read_frame(*p.reader, buf);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().message(), "stream closed");
        EXPECT_GE(h.error().links().size(), 2u);
    }
    {
        Pipe p;
        auto bytes = p.sealed(kFrameData, 1, {'a', 'b'});
        // The frame has 34 bytes. Twenty give the full header and four of the 18 bytes it
        // announces, hence the other message.
        p.raw(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 20));
        p.close_writer();
        std::vector<std::uint8_t> buf;
        auto h = read_frame(*p.reader, buf);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().message(), "stream closed inside a frame");
    }
}

TEST(StreamFrame, ControlReadingSkipsUnknownKindsAndRefusesOtherFrames) {
    Pipe p;
    // The four frames are small enough to wait in the socket buffer, so one thread can write them
    // all and read afterwards.
    auto unknown = frame_buf(R"({"t":"someday","x":1})");
    ASSERT_TRUE(write_frame(*p.writer, kFrameControl, 0, unknown));
    ASSERT_TRUE(send_stream_control(*p.writer, msg::Close{true, std::nullopt, true}));
    auto broken = frame_buf(R"({"t":"eof","blocks":"many"})");
    ASSERT_TRUE(write_frame(*p.writer, kFrameControl, 0, broken));
    auto data = frame_buf("x");
    ASSERT_TRUE(write_frame(*p.writer, kFrameData, 0, data));

    auto m = read_control_message(*p.reader);
    ASSERT_TRUE(m) << m.error().chain_text();
    EXPECT_EQ(*m, Msg(msg::Close{true, std::nullopt, true}));
    // A known kind with a field of the wrong type is an error, unlike an unknown kind, which is
    // skipped. The bad frame has been used up by then, so the next read starts cleanly at the data
    // frame.
    auto bad = read_control_message(*p.reader);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "bad control message");
    auto other = read_control_message(*p.reader);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().chain_text(), "unexpected frame type 1 while waiting for a control message");
}

// Collects events until the thread ends. tx is moved into it, so the channel closes with it and
// recv() stops. The frames written beforehand must bring the reader to a stop, through an end
// frame on streams other than 0 or through a failure; otherwise this waits forever.
std::vector<StreamEvent> run_reader(Pipe& p, std::uint16_t index) {
    auto [tx, rx] = chan::make<StreamEvent>(64);
    std::thread t(control_reader_thread, std::move(*p.reader), index, std::move(tx));
    std::vector<StreamEvent> events;
    while (auto e = rx.recv()) events.push_back(std::move(*e));
    t.join();
    return events;
}

TEST(StreamReaderThread, OtherStreamsStopAfterTheirEndFrame) {
    Pipe p(Direction::ClientToServer, 2);
    auto d = frame_buf("abc");
    ASSERT_TRUE(write_frame(*p.writer, kFrameData, 7, d));
    std::vector<std::uint8_t> e(32, 0);
    ASSERT_TRUE(write_frame(*p.writer, kFrameEnd, 3, e));
    ASSERT_TRUE(send_stream_control(*p.writer, msg::Eof{1, 3}));  // never read
    auto events = run_reader(p, 2);
    // Three frames were written but two events come out, as the thread stops at the end frame.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, StreamEvent::Kind::data);
    EXPECT_EQ(events[0].value, 7u);
    EXPECT_EQ(std::string(events[0].payload.begin(), events[0].payload.end()), "abc");
    EXPECT_EQ(events[1].kind, StreamEvent::Kind::end);
    EXPECT_EQ(events[1].value, 3u);
    EXPECT_EQ(events[1].stream, 2u);
}

TEST(StreamReaderThread, StreamZeroReadsOnAfterItsEndAndRefusesASecondEnd) {
    Pipe p;
    std::vector<std::uint8_t> e(32, 0);
    ASSERT_TRUE(write_frame(*p.writer, kFrameEnd, 0, e));
    auto unknown = frame_buf(R"({"t":"later"})");
    ASSERT_TRUE(write_frame(*p.writer, kFrameControl, 0, unknown));
    ASSERT_TRUE(send_stream_control(*p.writer, msg::Eof{0, 0}));
    std::vector<std::uint8_t> e2(32, 0);
    ASSERT_TRUE(write_frame(*p.writer, kFrameEnd, 0, e2));
    auto events = run_reader(p, 0);
    // Four frames give three events, because the unknown control kind is passed over silently.
    // Stream 0 also carries the control messages, so its first end frame closes the data alone;
    // the second is refused, and that failure also ends the thread.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, StreamEvent::Kind::end);
    EXPECT_EQ(events[1].kind, StreamEvent::Kind::control);
    EXPECT_EQ(*events[1].msg, Msg(msg::Eof{0, 0}));
    EXPECT_EQ(events[2].kind, StreamEvent::Kind::failed);
    EXPECT_EQ(events[2].error.chain_text(), "unexpected frame type 2");
}

// A read failure keeps its marks: a tampered frame stays final, while a stream whose far end went
// away (a far side killed, say) may pass on a new try.
TEST(StreamReaderThread, ReadFailuresBecomeFailedEventsWithTheirMarks) {
    Pipe p;
    auto bytes = p.sealed(kFrameData, 0, {'z'});
    // The last byte of a frame belongs to the tag, so the payload itself is unchanged.
    bytes.back() ^= 0x80;
    p.raw(bytes);
    auto events = run_reader(p, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, StreamEvent::Kind::failed);
    EXPECT_EQ(events[0].error.chain_text(), "packet failed the tamper check");
    EXPECT_TRUE(is_final(retry_class(events[0].error)));

    Pipe q;
    q.close_writer();
    // The index differs from the one the keys were made with, which has no effect here since no
    // frame arrives to be opened.
    events = run_reader(q, 1);
    ASSERT_EQ(events.size(), 1u);
    const std::string text = events[0].error.chain_text();
    EXPECT_TRUE(text.starts_with("stream closed: ")) << text;
    EXPECT_EQ(retry_class(events[0].error), Retry::Again) << text;
}

TEST(StreamPacing, FollowsTheClockWithAHundredMillisecondCatchUp) {
    const MonoTime t0{};
    MonoTime state;
    // At a rate of one chunk per second a chunk costs 1 s. The clock lies far behind, so it is
    // pulled up to 100 ms before now, at 9.9 s; adding the chunk gives 10.9 s and a wait of 900
    // ms.
    EXPECT_EQ(next_send_time_at(state, kStreamChunk, double(kStreamChunk), t0 + 10 * kSec), kSec - 100 * kMs);
    EXPECT_EQ(state, t0 + 10 * kSec + 900 * kMs);
    // The clock is now ahead of the present and is not pulled up: 10.9 s plus 1 s is 11.9 s, a
    // wait of 1.9 s from second 10.
    EXPECT_EQ(next_send_time_at(state, kStreamChunk, double(kStreamChunk), t0 + 10 * kSec), 1900 * kMs);
    EXPECT_EQ(state, t0 + 11 * kSec + 900 * kMs);
    // After an idle spell the clock starts again 100 ms before now.
    EXPECT_EQ(next_send_time_at(state, kStreamChunk / 2, double(kStreamChunk), t0 + 17 * kSec), 400 * kMs);
    EXPECT_EQ(state, t0 + 17 * kSec + 400 * kMs);
    // No rate: never a wait, and the clock follows now.
    for (double rate : {0.0, -5.0}) {
        EXPECT_EQ(next_send_time_at(state, kStreamChunk, rate, t0 + 20 * kSec), Duration{});
        EXPECT_EQ(state, t0 + 20 * kSec);
    }
}

TEST(StreamDebugText, RendersMessagesAsErrorTextsShowThem) {
    EXPECT_EQ(msg_debug_text(msg::Accept{0, 0, {{0, 2}, {5, 5}}}), "Accept { file_id: 0, max_data: 0, have: [(0, 2), (5, 5)], kept: None }");
    EXPECT_EQ(msg_debug_text(msg::Close{false, std::nullopt, false}), "Close { ok: false, reason: None, verified: false }");
    // Quotes inside a string are escaped with a backslash, and a present optional is wrapped in
    // Some(...) where an absent one reads None.
    EXPECT_EQ(msg_debug_text(msg::Close{false, "a \"b\"", true}),
              "Close { ok: false, reason: Some(\"a \\\"b\\\"\"), verified: true }");
    EXPECT_EQ(msg_debug_text(msg::Wait{"busy", 3}), "Wait { reason: \"busy\", ahead: 3 }");
}

// With exits set, the child counts as gone from the first try_wait(); otherwise it stays until
// terminate() is called. The counter is shared because the StreamSet owns the children, and the
// test must be able to read it whatever becomes of them.
struct FakeChild final : StreamChild {
    explicit FakeChild(std::shared_ptr<std::atomic<int>> terminated, bool exits)
        : terminated_(std::move(terminated)), exits_(exits) {}
    Result<bool> try_wait() override { return exits_ || ended_; }
    void terminate() override {
        ended_ = true;
        ++*terminated_;
    }
    void close_input() override {}
    // Returns at once, so the time measured in the test is what close_streams() itself spends
    // waiting.
    void wait() override {}
    std::shared_ptr<std::atomic<int>> terminated_;
    bool exits_;
    bool ended_ = false;
};

TEST(StreamClose, ShutsSocketsAndGivesChildrenFiveSecondsInAll) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd peer(sv[1]);
    auto terminated = std::make_shared<std::atomic<int>>(0);
    StreamSet set;
    set.sockets.emplace_back(sv[0]);
    // Empty descriptors and the null child below stand for streams that have no socket or no child
    // process; closing has to pass over them.
    set.sockets.emplace_back();
    set.sockets.emplace_back();
    set.children.push_back(nullptr);
    set.children.push_back(std::make_unique<FakeChild>(terminated, false));
    set.children.push_back(std::make_unique<FakeChild>(terminated, false));
    set.children.push_back(std::make_unique<FakeChild>(terminated, true));
    const MonoTime start = MonoClock::now();
    close_streams(set);
    const Duration took = MonoClock::now() - start;
    // Just the two children that do not leave by themselves are terminated; the third has already
    // exited and must be left alone.
    EXPECT_EQ(terminated->load(), 2);
    EXPECT_GE(took, 5 * kSec);
    EXPECT_LT(took, 9 * kSec);  // one grace period for both, not one each
    std::uint8_t b;
    EXPECT_EQ(::read(peer.get(), &b, 1), 0);  // the socket was shut down
    EXPECT_FALSE(set.sockets[0].valid());
}

}  // namespace
}  // namespace ostrand
