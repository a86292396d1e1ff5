// Whole copies over loopback TCP streams: sending and receiving sides against each other, and
// each against a hand-driven peer for the failures a real peer would not produce.

#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <sys/socket.h>

#include <blake3.h>
#include <gtest/gtest.h>

#include "engine/data/file_sink.hpp"
#include "engine/data/file_source.hpp"
#include "engine/data/sink_driver.hpp"
#include "engine/stream/stream_fixture.hpp"
#include "engine/stream/stream_receive.hpp"
#include "engine/stream/stream_send.hpp"
#include "engine/transport/bench_source.hpp"
#include "engine/transport/discard_sink.hpp"
#include "platform/retry_class.hpp"
#include "proto/hex.hpp"

namespace ostrand {
namespace {

using namespace stream_testing;
using testing_support::pattern;

// What a MemorySink leaves behind for the test to look at.
struct MemoryState {
    std::vector<std::uint8_t> data;
    // Returned unchanged by held_ranges(). A test stages a resume by filling this and putting the
    // matching bytes into data before the copy starts.
    HeldList held;
    // Start offset of each write() call. Being a set, it shows which chunks arrived but not
    // whether one arrived twice or in what order.
    std::set<std::uint64_t> written_offsets;
    bool committed = false;
    // Set by stop_checkpoints(). The failure tests read it together with committed to tell a
    // dropped part from a finished file.
    bool abandoned = false;
    std::optional<std::string> wrong_digest;  // reported instead of the real one
};

// A sink that keeps the file in memory and hashes it at the end.
class MemorySink final : public Sink {
public:
    explicit MemorySink(std::shared_ptr<MemoryState> s) : s_(std::move(s)) {}
    Result<void> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        // Chunks from several streams can arrive in any order, so the buffer grows to the furthest
        // end seen and a gap stays zero until its chunk comes. With chunk 1 first, the size
        // becomes two chunks and the first half is zeros. The buffer does not shrink, so a resume
        // preloaded at full size is overwritten in place.
        if (s_->data.size() < offset + bytes.size()) s_->data.resize(offset + bytes.size());
        std::memcpy(s_->data.data() + offset, bytes.data(), bytes.size());
        s_->written_offsets.insert(offset);
        progress_ += bytes.size();
        return {};
    }
    // No separate writer object is offered, so the received bytes pass through write(), where
    // written_offsets records them.
    std::unique_ptr<SinkWriter> writer() override { return nullptr; }
    std::uint64_t progress() const override { return progress_; }
    ProgressCounter progress_counter() const override { return nullptr; }
    HeldList held_ranges() const override { return s_->held; }
    // Hashes the ranges one after the other as a single input, with no offsets or separators
    // between them. The digest comes from the bytes in memory at the time of the call, so a test
    // that alters data inside a held range gets a digest that no longer matches the source.
    std::optional<KeptBytes> kept_bytes(const HeldList& ranges, std::uint64_t, MonoTime) const override {
        blake3_hasher h;
        blake3_hasher_init(&h);
        for (auto [a, b] : ranges) blake3_hasher_update(&h, s_->data.data() + a, b - a);
        std::uint8_t out[32];
        blake3_hasher_finalize(&h, out, 32);
        return KeptBytes{ranges, hex_encode(out)};
    }
    // Held ranges are not added to progress_, which therefore counts just the bytes written in
    // this try.
    void mark_held(std::uint64_t, std::uint64_t) override {}
    std::uint64_t held_bytes() const override { return 0; }
    std::uint64_t held_prefix() const override { return 0; }
    void checkpoint(MonoTime) override {}
    void stop_checkpoints() override { s_->abandoned = true; }
    std::optional<std::uint64_t> hashed_bytes() const override { return std::nullopt; }
    Result<void> finish(bool, bool) override { return {}; }
    // The hashing is done here in one go, so the first poll already yields a digest and finish()
    // has nothing to start. The whole buffer is hashed, including bytes preloaded for a resume,
    // which is what lets a resumed copy be verified as a complete file.
    FinishOutcome poll_finish() override {
        // Replaces the digest alone. The data in memory stays as received, so a test can provoke a
        // mismatch without damaging any bytes.
        if (s_->wrong_digest) return FinishOutcome::with_digest(*s_->wrong_digest);
        blake3_hasher h;
        blake3_hasher_init(&h);
        blake3_hasher_update(&h, s_->data.data(), s_->data.size());
        std::uint8_t out[32];
        blake3_hasher_finalize(&h, out, 32);
        return FinishOutcome::with_digest(hex_encode(out));
    }
    Result<void> commit(std::optional<std::uint32_t>) override {
        s_->committed = true;
        return {};
    }
    std::string name() const override { return "memory"; }

private:
    std::shared_ptr<MemoryState> s_;
    std::uint64_t progress_ = 0;
};

// The lambda keeps its own shared_ptr, so the test can still read the state after the receiving
// side has destroyed the sink. Each call makes a new sink, with progress_ back at zero, on the
// same state.
StreamSinkFactory memory_factory(std::shared_ptr<MemoryState> s) {
    return [s](const msg::Offer&) -> Result<std::unique_ptr<Sink>> { return std::make_unique<MemorySink>(s); };
}

class StreamCopy : public testing_support::TempDirTest {
protected:
    Key32 key_ = test_key();
    // Must stay below key_: members are initialised in the order of their declaration, and the
    // accept loop is built from that key. open_session() is given the same key, so both ends
    // derive matching stream keys.
    AcceptLoop loop_{key_};

    // The file name is fixed, so a second call within one test overwrites the file behind the
    // first source. Tests that call it in a loop let the earlier source go out of scope first.
    std::unique_ptr<FileSource> file_source(const std::vector<std::uint8_t>& bytes) {
        auto p = dir_ / "source.bin";
        testing_support::write_file(p, bytes);
        auto s = open_file_source(p, true);
        EXPECT_TRUE(s) << s.error().chain_text();
        return std::move(*s);
    }
};

// Both results are kept, because a failed copy is expected to show a different error on each side
// and the tests check the two separately.
struct Ends {
    Result<StreamSendReport> sent;
    Result<StreamReceiveOutcome> received;
};

// Runs the sender on a second thread and the receiver on the calling one, since each blocks until
// the other answers. The lambda refers to source and send by reference; that holds because
// sender.get() waits for the thread before this function returns.
Ends copy(StreamPair p, Source& source, StreamSinkFactory factory, StreamSendSettings send = {}) {
    auto sender = std::async(std::launch::async, [&, streams = std::move(p.client)]() mutable {
        return send_over_streams(std::move(streams), source, send);
    });
    auto received = stream_receive_file(std::move(p.server), std::move(factory), {});
    return Ends{sender.get(), std::move(received)};
}

TEST_F(StreamCopy, SyntheticDataIntoTheDiscardSink) {
    // Five full chunks and a short one make six chunks for four streams, so at least one stream
    // has to carry more than one chunk.
    const std::uint64_t size = 5 * kStreamChunk + 123;
    BenchSource source(size);
    auto ends = copy(open_session(loop_, key_, 4), source, [](const msg::Offer& o) -> Result<std::unique_ptr<Sink>> {
        EXPECT_TRUE(o.synthetic);
        EXPECT_EQ(o.block, kStreamChunk);
        return std::make_unique<DiscardSink>();
    });
    ASSERT_TRUE(ends.sent) << ends.sent.error().chain_text();
    ASSERT_TRUE(ends.received) << ends.received.error().chain_text();
    EXPECT_EQ(ends.sent->bytes, size);
    EXPECT_EQ(ends.sent->streams, 4u);
    EXPECT_FALSE(ends.sent->verified);  // neither side has a digest
    EXPECT_EQ(ends.received->bytes, size);
    EXPECT_EQ(ends.received->streams, 4u);
}

TEST_F(StreamCopy, FilesArriveByteIdenticalAndVerified) {
    struct Case {
        std::uint64_t size;
        std::size_t streams;
    };
    // The sizes sit on the edges of chunking: no chunk at all, exactly one, two of which the last
    // is a single byte, and four with a last one of 999 bytes. With two chunks over three streams,
    // at least one stream has no data to carry and must still end properly.
    for (Case c : {Case{0, 2}, Case{kStreamChunk, 1}, Case{kStreamChunk + 1, 3}, Case{3 * kStreamChunk + 999, 4}}) {
        SCOPED_TRACE(fmt::format("{} bytes over {} streams", c.size, c.streams));
        // The size doubles as the seed of the pattern, so the cases do not share one seed.
        auto bytes = pattern(c.size, static_cast<std::uint32_t>(c.size));
        auto source = file_source(bytes);
        auto state = std::make_shared<MemoryState>();
        auto ends = copy(open_session(loop_, key_, c.streams), *source, memory_factory(state));
        ASSERT_TRUE(ends.sent) << ends.sent.error().chain_text();
        ASSERT_TRUE(ends.received) << ends.received.error().chain_text();
        EXPECT_EQ(state->data, bytes);
        EXPECT_TRUE(state->committed);
        EXPECT_TRUE(ends.sent->verified);
        EXPECT_TRUE(ends.received->verified);
        EXPECT_EQ(ends.sent->bytes, c.size);
        EXPECT_EQ(ends.received->bytes, c.size);
    }
}

TEST_F(StreamCopy, ResumeSendsOnlyTheMissingChunks) {
    const std::uint64_t size = 4 * kStreamChunk + 500;  // five chunks, the last short
    auto bytes = pattern(size, 3);
    auto source = file_source(bytes);
    auto state = std::make_shared<MemoryState>();
    // Held: chunk 0 and a range from inside chunk 2 to the end (chunk 2 partly: not counted).
    state->held = {{0, kStreamChunk}, {2 * kStreamChunk + 10, size}};
    state->data = bytes;
    // Zeroes exactly the gap between the two held ranges: all of chunk 1 and the first ten bytes
    // of chunk 2. The comparison with bytes at the end can therefore succeed only if that gap was
    // really filled by the copy.
    std::fill(state->data.begin() + kStreamChunk, state->data.begin() + 2 * kStreamChunk + 10, 0);
    auto ends = copy(open_session(loop_, key_, 2), *source, memory_factory(state));
    ASSERT_TRUE(ends.sent) << ends.sent.error().chain_text();
    ASSERT_TRUE(ends.received) << ends.received.error().chain_text();
    // Chunk 2 is written from its start although its bytes from 10 onwards were held, because a
    // chunk is either kept whole or sent whole. Chunks 0, 3 and 4 must not appear here.
    EXPECT_EQ(state->written_offsets, (std::set<std::uint64_t>{kStreamChunk, 2 * kStreamChunk}));
    EXPECT_EQ(state->data, bytes);
    // Chunk 0 plus everything from chunk 3 on: one chunk, another chunk and the 500-byte tail, so
    // two chunks and 500 bytes. The held part of chunk 2 earns no credit.
    const std::uint64_t resumed = kStreamChunk + (size - 3 * kStreamChunk);
    EXPECT_EQ(ends.sent->resumed, resumed);
    EXPECT_EQ(ends.received->resumed, resumed);
    // The total includes the resumed bytes; it is the size of the file, not what crossed the wire
    // in this try.
    EXPECT_EQ(ends.sent->bytes, size);
    EXPECT_TRUE(ends.sent->verified);
}

// Kept chunks of other bytes than the source's, the same size and time: the sender checks them
// before any data and the try fails; the receiver drops what it kept, so the next try sends it all.
TEST_F(StreamCopy, KeptChunksOfOtherBytesFailTheTryAndTheReceiverDropsThem) {
    const std::uint64_t size = 3 * kStreamChunk + 500;
    auto bytes = pattern(size, 3);
    auto source = file_source(bytes);
    auto state = std::make_shared<MemoryState>();
    state->held = {{0, 2 * kStreamChunk}};
    state->data = bytes;
    // One bit flipped in chunk 1, inside the held range of chunks 0 and 1. Size and range still
    // agree with the source, so the digest from kept_bytes() is the one thing that can give the
    // difference away.
    state->data[kStreamChunk + 1] ^= 1;
    auto ends = copy(open_session(loop_, key_, 2), *source, memory_factory(state));
    ASSERT_FALSE(ends.sent);
    EXPECT_EQ(ends.sent.error().chain_text(), kept_part_unproven().chain_text());
    EXPECT_EQ(retry_class(ends.sent.error()), Retry::Again);
    ASSERT_FALSE(ends.received);
    EXPECT_TRUE(state->written_offsets.empty());
    EXPECT_TRUE(state->abandoned);
    EXPECT_FALSE(state->committed);
}

TEST(StreamAcceptChunks, KeepsTheFortyLongestRangesInOrderAndCountsWholeChunks) {
    HeldList held;
    // 41 ranges, one above the limit of forty. Range i starts at chunk 4i and is two chunks long,
    // except range 7 with one. The gaps keep neighbours from touching, so none of them can be
    // merged and change the count.
    for (std::uint64_t i = 0; i < 41; ++i) held.emplace_back(i * 4 * kStreamChunk, i * 4 * kStreamChunk + (i == 7 ? 1 : 2) * kStreamChunk);
    // The last range ends at chunk 162, well before the end of the file, so the rule for a short
    // last chunk plays no part in this half of the test.
    const std::uint64_t size = 200 * kStreamChunk;
    auto [runs, resumed] = accept_chunks(held, size);
    ASSERT_EQ(runs.size(), 40u);
    // Runs name their first and last chunk inclusively: range 6 starts at chunk 24 and is two
    // long, hence 24 to 25. Once range 7 is dropped, index 7 holds range 8, which starts at chunk
    // 32. Forty runs of two chunks give the 80 checked below.
    EXPECT_EQ(runs[6], (msg::BlockRun{24, 25}));
    EXPECT_EQ(runs[7], (msg::BlockRun{32, 33}));  // range 7, the shortest, was left out
    EXPECT_EQ(resumed, 80 * kStreamChunk);
    // Only whole chunks count, but the file's last partial chunk does when a range reaches the end.
    auto [tail, tail_bytes] = accept_chunks({{10, kStreamChunk + 5}, {2 * kStreamChunk - 3, 2 * kStreamChunk + 7}},
                                            2 * kStreamChunk + 7);
    EXPECT_EQ(tail, (std::vector<msg::BlockRun>{{2, 2}}));
    EXPECT_EQ(tail_bytes, 7u);
}

TEST(StreamHeldChunks, PairsOutOfOrderOrPastTheEndAreRefused) {
    const std::uint64_t size = 5 * kStreamChunk;
    // Inclusive chunk pairs turn into byte ranges with an exclusive end: chunks 2 to 3 become the
    // bytes from 2 up to 4 chunks. It is the reverse direction of accept_chunks().
    auto ok = held_ranges_of_chunks({{0, 0}, {2, 3}}, size);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (HeldList{{0, kStreamChunk}, {2 * kStreamChunk, 4 * kStreamChunk}}));
    // The first pair runs backwards. The second ends at chunk 5, one past the last valid index of
    // a file of five chunks.
    for (auto pair : {msg::BlockRun{3, 1}, msg::BlockRun{0, 5}}) {
        auto bad = held_ranges_of_chunks({pair}, size);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().chain_text(), fmt::format("the receiver claims chunks {}-{} of 5", pair.first, pair.second));
    }
    // An empty file has no chunk 0, so even the smallest possible pair is out of range.
    auto empty = held_ranges_of_chunks({{0, 0}}, 0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().chain_text(), "the receiver claims chunks 0-0 of 0");
}

// The part goes with the sink, so a new try starts it afresh, as over UDP.
TEST_F(StreamCopy, DigestMismatchFailsBothSidesForANewTryAndTheSinkIsAbandoned) {
    auto bytes = pattern(kStreamChunk + 7, 9);
    auto source = file_source(bytes);
    auto state = std::make_shared<MemoryState>();
    // As long as a real digest in hex, so it is the comparison of the hashes that fails and not
    // their form.
    state->wrong_digest = std::string(64, '0');
    auto ends = copy(open_session(loop_, key_, 2), *source, memory_factory(state));
    ASSERT_FALSE(ends.sent);
    EXPECT_EQ(ends.sent.error().chain_text(), "the file check failed: the receiver's BLAKE3 hash differs from ours");
    EXPECT_EQ(retry_class(ends.sent.error()), Retry::Again);
    ASSERT_FALSE(ends.received);
    // The sender compares the digests and reports the outcome; the prefix marks an error the
    // receiver was told about rather than one it found itself.
    EXPECT_EQ(ends.received.error().chain_text(), "sender: BLAKE3 mismatch");
    EXPECT_FALSE(is_final(retry_class(ends.received.error())));
    EXPECT_TRUE(state->abandoned);
    EXPECT_FALSE(state->committed);
}

TEST_F(StreamCopy, ASinkThatCannotOpenRefusesTheOffer) {
    BenchSource source(std::uint64_t{1000});
    auto ends = copy(open_session(loop_, key_, 1), source, [](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
        // A context is put in front of its cause, which gives "cannot open /data/x: no room". The
        // sender shows the same chain behind its own prefix, so the user at the sending end learns
        // the full reason.
        return fail(Error::msg("no room").context("cannot open /data/x"));
    });
    ASSERT_FALSE(ends.sent);
    EXPECT_EQ(ends.sent.error().chain_text(), "the receiver refused the file: cannot open /data/x: no room");
    ASSERT_FALSE(ends.received);
    EXPECT_EQ(ends.received.error().chain_text(), "cannot open /data/x: no room");
}

// Reads events of the given streams until stream 0 carries an Error; returns its text.
std::string wait_for_error(std::vector<SealedStream>& server, const std::vector<std::size_t>& which) {
    auto [tx, rx] = chan::make<StreamEvent>(64);
    std::vector<std::thread> readers;
    for (std::size_t i : which)
        readers.emplace_back(control_reader_thread, std::move(server[i].reader), static_cast<std::uint16_t>(i), tx);
    // Each reader thread has its own copy of tx. Unless this one is dropped too, recv() would go
    // on waiting after the last reader had ended.
    tx.reset();
    std::string text;
    while (auto e = rx.recv()) {
        if (e->kind == StreamEvent::Kind::control && std::holds_alternative<msg::Error>(*e->msg)) {
            text = std::get<msg::Error>(*e->msg).msg;
            break;
        }
    }
    // A reader may be stuck at either end: on a full channel, which dropping rx releases, or in a
    // socket read, which the shutdown below ends. Both must happen before the joins.
    rx.reset();
    for (std::size_t i : which) tcp_shutdown(server[i].socket.get(), SHUT_RDWR);
    for (auto& t : readers) t.join();
    return text;
}

TEST_F(StreamCopy, AKilledStreamFailsTheCopyAfterTheOthersFinishAndTheReceiverIsTold) {
    BenchSource source(40 * kStreamChunk);
    StreamPair p = open_session(loop_, key_, 4);
    auto sender = std::async(std::launch::async, [&, streams = std::move(p.client)]() mutable {
        return send_over_streams(std::move(streams), source, {});
    });
    auto offer = read_control_message(p.server[0].reader);
    ASSERT_TRUE(offer) << offer.error().chain_text();
    // The test plays the receiver by hand here. The accept lists no chunks as held, so the sender
    // starts from the beginning of the source.
    ASSERT_TRUE(send_stream_control(p.server[0].writer, msg::Accept{}));
    // A shutdown acts on the connection itself, whichever duplicate descriptors are still open, so
    // the sender sees stream 1 end at once.
    tcp_shutdown(p.server[1].socket.get(), SHUT_RDWR);
    { auto gone = std::move(p.server[1]); }  // every descriptor of stream 1 closed
    // Has to come before sender.get(). The sender still writes to streams 0, 2 and 3, and without
    // someone reading them it could block and never return.
    std::string told = wait_for_error(p.server, {0, 2, 3});
    auto sent = sender.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "stream closed while sending");
    EXPECT_TRUE(told.starts_with("stream closed while sending")) << told;
}

// A receiver that gives up in the middle (its disk is full) says why on stream 0 and closes every
// stream: the sender reports that reason, not the streams it lost, and no new try is made for it.
TEST_F(StreamCopy, AReceiverThatGivesUpMidwayIsHeardAfterItsStreamsClose) {
    BenchSource source(40 * kStreamChunk);
    StreamPair p = open_session(loop_, key_, 2);
    auto sender = std::async(std::launch::async, [&, streams = std::move(p.client)]() mutable {
        return send_over_streams(std::move(streams), source, {});
    });
    ASSERT_TRUE(read_control_message(p.server[0].reader));
    ASSERT_TRUE(send_stream_control(p.server[0].writer, msg::Accept{}));
    std::vector<std::uint8_t> buf;
    // One frame read shows that the sender has taken the accept and is already sending data, which
    // makes the error that follows one in the middle of the copy.
    ASSERT_TRUE(read_frame(p.server[0].reader, buf));
    ASSERT_TRUE(send_stream_control(p.server[0].writer, error_msg(Error::os("cannot write x", ENOSPC))));
    // Closing a TCP socket that still has unread input resets the connection instead of ending it
    // in order. The sender's writes thus fail at about the time the reason arrives on stream 0,
    // and it has to prefer that reason.
    p.server.clear();  // every descriptor closed with data still unread
    auto sent = sender.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().chain_text(), "cannot write x: No space left on device (os error 28)");
    EXPECT_TRUE(is_final(retry_class(sent.error())));
}

// The sealed bytes of one frame of `w` (its counter moves on as if it had been sent).
std::vector<std::uint8_t> sealed_frame(StreamWriter& w, std::uint8_t type, std::uint64_t value,
                                       const std::vector<std::uint8_t>& payload) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd real = std::move(w.io.fd);
    w.io.fd = Fd(sv[0]);
    Fd tap(sv[1]);
    std::vector<std::uint8_t> buf(payload.size() + kFrameOverhead);
    std::copy(payload.begin(), payload.end(), buf.begin() + kFrameHeaderLen);
    // Written and read back on the same thread, which works as long as the frame fits into the
    // socket buffer. The 100-byte payload used here does; a very large one would block in this
    // call.
    EXPECT_TRUE(write_frame(w, type, value, buf));
    std::vector<std::uint8_t> out(buf.size());
    EXPECT_TRUE(fd_read_exact(tap.get(), out));
    w.io.fd = std::move(real);
    return out;
}

TEST_F(StreamCopy, ATamperedFrameFailsTheTamperCheckAndTheSenderIsTold) {
    StreamPair p = open_session(loop_, key_, 2);
    auto receiver = std::async(std::launch::async, [&, streams = std::move(p.server)]() mutable {
        return stream_receive_file(std::move(streams), [](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
            return std::make_unique<DiscardSink>();
        }, {});
    });
    msg::Offer offer;
    offer.name = "x";
    offer.size = 100;
    offer.block = static_cast<std::uint32_t>(kStreamChunk);
    ASSERT_TRUE(send_stream_control(p.client[0].writer, offer));
    auto accept = read_control_message(p.client[0].reader);
    ASSERT_TRUE(accept) << accept.error().chain_text();
    auto frame = sealed_frame(p.client[1].writer, kFrameData, 0, std::vector<std::uint8_t>(100, 0x5A));
    // The header takes 16 bytes, so this flips one bit in byte 40 of the payload. Type, length and
    // value stay intact, and it is the tag that no longer fits.
    frame[16 + 40] ^= 0x04;
    ASSERT_TRUE(fd_write_all(p.client[1].writer.io.fd.get(), frame, true));
    auto received = receiver.get();
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().chain_text(), "packet failed the tamper check");
    // The bad frame came in on stream 1, yet the notice is read from stream 0, where the control
    // messages travel.
    auto told = read_control_message(p.client[0].reader);
    ASSERT_TRUE(told) << told.error().chain_text();
    ASSERT_TRUE(std::holds_alternative<msg::Error>(*told));
    EXPECT_EQ(std::get<msg::Error>(*told).msg, "packet failed the tamper check");
}

TEST_F(StreamCopy, ASenderThatVanishesEndsTheReceiver) {
    StreamPair p = open_session(loop_, key_, 1);
    auto receiver = std::async(std::launch::async, [&, streams = std::move(p.server)]() mutable {
        return stream_receive_file(std::move(streams), [](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
            return std::make_unique<DiscardSink>();
        }, {});
    });
    msg::Offer offer;
    offer.name = "x";
    offer.size = 10 * kStreamChunk;
    ASSERT_TRUE(send_stream_control(p.client[0].writer, offer));
    // Waiting for the accept puts the receiver past the offer, so the shutdown hits it while ten
    // chunks are due and none has come.
    ASSERT_TRUE(read_control_message(p.client[0].reader));
    tcp_shutdown(p.client[0].socket.get(), SHUT_RDWR);
    auto received = receiver.get();
    ASSERT_FALSE(received);
    EXPECT_TRUE(received.error().chain_text().starts_with("stream closed: ")) << received.error().chain_text();
}

}  // namespace
}  // namespace ostrand

namespace ostrand {
namespace {

StreamSinkFactory file_factory(std::filesystem::path dest) {
    return [dest](const msg::Offer& o) -> Result<std::unique_ptr<Sink>> {
        // The size, time and resume wish of the offer are handed on, and a second try depends on
        // them to find the bytes that an earlier one left for the same destination.
        auto s = open_receive_writer(dest, o.size, true, o.mtime, o.resume);
        if (!s) return std::unexpected(std::move(s).error());
        return std::unique_ptr<Sink>(std::move(*s));
    };
}

TEST_F(StreamCopy, AFileIntoTheFileSinkAndAResumeAfterAKilledStream) {
    const std::uint64_t size = 6 * kStreamChunk + 4321;
    auto bytes = pattern(size, 11);
    auto dest = dir_ / "copy.bin";

    {
        // A first try that dies after three chunks on stream 0.
        auto source = file_source(bytes);
        StreamPair p = open_session(loop_, key_, 2);
        auto receiver = std::async(std::launch::async, [&, streams = std::move(p.server)]() mutable {
            return stream_receive_file(std::move(streams), file_factory(dest), {});
        });
        msg::Offer offer;
        offer.name = "copy.bin";
        offer.size = size;
        offer.block = static_cast<std::uint32_t>(kStreamChunk);
        // The same second is stamped on source.bin before the second try. The two offers have to
        // agree on size and time for the kept chunks to be taken up.
        offer.mtime = 1'700'000'000;
        ASSERT_TRUE(send_stream_control(p.client[0].writer, offer));
        auto accept = read_control_message(p.client[0].reader);
        ASSERT_TRUE(accept) << accept.error().chain_text();
        // Plays the sender by hand: each frame carries the byte offset of its chunk as its value,
        // so k = 2 goes out with 2 * kStreamChunk. Neither an end frame nor an Eof follows.
        for (std::uint64_t k = 0; k < 3; ++k) {
            std::vector<std::uint8_t> frame(kStreamChunk + kFrameOverhead);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(k * kStreamChunk), kStreamChunk,
                        frame.begin() + kFrameHeaderLen);
            ASSERT_TRUE(write_frame(p.client[0].writer, kFrameData, k * kStreamChunk, frame));
        }
        // TCP delivers what was queued before the shutdown ahead of the end of the stream, so the
        // three chunks can still reach the receiver before it fails.
        tcp_shutdown(p.client[0].socket.get(), SHUT_RDWR);
        auto received = receiver.get();
        ASSERT_FALSE(received);
        // A failed try must not leave anything under the final name, though its chunks are kept
        // for the next one, as the resumed count below shows.
        EXPECT_FALSE(std::filesystem::exists(dest));
    }

    // The second try is offered the same file (same size and time) and sends only the rest.
    auto p = dir_ / "source.bin";
    testing_support::write_file(p, bytes);
    // Must follow write_file(), which sets the time to now, and precede open_file_source(), so
    // that the offer carries the stamped time.
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::from_sys(
                                             std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000))));
    auto source = open_file_source(p, true);
    ASSERT_TRUE(source) << source.error().chain_text();
    auto ends = copy(open_session(loop_, key_, 3), **source, file_factory(dest));
    ASSERT_TRUE(ends.sent) << ends.sent.error().chain_text();
    ASSERT_TRUE(ends.received) << ends.received.error().chain_text();
    // Exactly the three chunks of the first try. The other three full chunks and the tail of 4321
    // bytes are sent now, and bytes counts both parts.
    EXPECT_EQ(ends.sent->resumed, 3 * kStreamChunk);
    EXPECT_EQ(ends.sent->bytes, size);
    EXPECT_TRUE(ends.sent->verified);
    EXPECT_EQ(testing_support::read_file(dest), bytes);
    EXPECT_EQ(testing_support::b3sum(dest), testing_support::b3sum(p));
}

}  // namespace
}  // namespace ostrand

namespace ostrand {
namespace {

TEST_F(StreamCopy, ASourceWithoutSizeRunsUntilTheTimeLimit) {
    BenchSource source(std::nullopt);
    StreamSendSettings settings;
    settings.time_limit = 200 * kMs;
    // Starts with a value so that the check for an empty size further down also fails if the
    // factory was never called.
    std::optional<std::uint64_t> offered = 1;
    auto ends = copy(open_session(loop_, key_, 3), source,
                     [&](const msg::Offer& o) -> Result<std::unique_ptr<Sink>> {
                         offered = o.size;
                         return std::make_unique<DiscardSink>();
                     },
                     settings);
    ASSERT_TRUE(ends.sent) << ends.sent.error().chain_text();
    ASSERT_TRUE(ends.received) << ends.received.error().chain_text();
    EXPECT_FALSE(offered.has_value());
    EXPECT_GT(ends.sent->bytes, 0u);
    // The source has no end of its own, so the time limit stops the sender, and it does so between
    // chunks.
    EXPECT_EQ(ends.sent->bytes % kStreamChunk, 0u);  // whole chunks only
    EXPECT_EQ(ends.received->bytes, ends.sent->bytes);
    EXPECT_EQ(ends.sent->resumed, 0u);
}

}  // namespace
}  // namespace ostrand
