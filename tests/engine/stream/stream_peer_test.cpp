// Each side of a stream copy against a scripted peer on one stream: the answers, counts and
// closing messages a well-behaved peer never sends.

#include <future>

#include <gtest/gtest.h>

#include "engine/stream/stream_fixture.hpp"
#include "engine/stream/stream_receive.hpp"
#include "engine/stream/stream_send.hpp"
#include "engine/transport/bench_source.hpp"
#include "engine/transport/discard_sink.hpp"

namespace ostrand {
namespace {

using namespace stream_testing;

// Sets bytes alone and leaves the other fields at their defaults. The return converts Done to Msg,
// so the result can stand in a script table next to the other messages.
Msg done_of(std::uint64_t bytes) {
    msg::Done d;
    d.bytes = bytes;
    return d;
}

class StreamPeer : public ::testing::Test {
protected:
    Key32 key_ = test_key();
    // Built from key_, so it must stay declared after it: members are initialised in declaration
    // order.
    AcceptLoop loop_{key_};
};

// What the scripted receiver says after the offer, and after Eof.
struct ReceiverScript {
    const char* name;
    Msg answer;
    // Also chooses the path: when it has entries, the test drains the data, reads the Eof, sends
    // these in order and then reads the sender's Close.
    std::vector<Msg> after_eof;  // empty: the answer ended the exchange
    std::optional<Msg> after_close;
    const char* sender_error;  // empty: success
};

TEST_F(StreamPeer, SenderAgainstScriptedReceivers) {
    // The expected texts in the table hang on this size: two chunks make 2096128 bytes, so
    // done_of(size - 1) reports 2096127, and a claim of chunks 0-2 runs past the end. A change of
    // the chunk size changes those strings.
    const std::uint64_t size = 2 * kStreamChunk;
    std::vector<ReceiverScript> scripts = {
        {"wait instead of accept", msg::Wait{"busy", 1}, {}, {}, "unexpected answer Wait { reason: \"busy\", ahead: 1 }"},
        {"refusal", msg::Reject{"disk\x1b[2J full"}, {}, {}, "the receiver refused the file: disk?[2J full"},
        {"error", msg::Error{"no such\x07 folder"}, {}, {}, "no such? folder"},
        {"chunk past the end", msg::Accept{0, 0, {{0, 2}}}, {}, {}, "the receiver claims chunks 0-2 of 2"},
        {"wrong byte count", msg::Accept{}, {msg::Pace{5}, msg::Checking{1}, done_of(size - 1)}, {},
         "receiver has 2096127 bytes, expected 2096128"},
        {"close refused", msg::Accept{}, {done_of(size)}, msg::Close{false, std::nullopt, false},
         "the receiver did not confirm the copy: Close { ok: false, reason: None, verified: false }"},
        {"no digest: not compared", msg::Accept{}, {msg::Checking{2}, done_of(size)}, msg::Close{true, std::nullopt, false}, ""},
    };
    for (const auto& s : scripts) {
        SCOPED_TRACE(s.name);
        BenchSource source(size);
        StreamPair p = open_session(loop_, key_, 1);
        // The sender needs a thread of its own because this one plays the receiver and both block
        // on each other's messages. It borrows source, which is declared earlier and so outlives
        // the future, whose destructor waits for the task even when an ASSERT returns early.
        auto sender = std::async(std::launch::async, [&, streams = std::move(p.client)]() mutable {
            return send_over_streams(std::move(streams), source, {});
        });
        StreamReader& r = p.server[0].reader;
        StreamWriter& w = p.server[0].writer;
        ASSERT_TRUE(read_control_message(r));
        ASSERT_TRUE(send_stream_control(w, s.answer));
        std::optional<Msg> close;
        if (!s.after_eof.empty()) {
            std::vector<std::uint8_t> buf;
            std::uint64_t data = 0;
            for (;;) {
                auto h = read_frame(r, buf);
                ASSERT_TRUE(h) << h.error().chain_text();
                // Leaves before adding, so the end frame's buffer never counts as file data.
                if (h->type == kFrameEnd) break;
                data += buf.size();
            }
            EXPECT_EQ(data, size);
            auto eof = read_control_message(r);
            ASSERT_TRUE(eof);
            EXPECT_EQ(*eof, Msg(msg::Eof{2, size}));
            for (const Msg& m : s.after_eof) {
                ASSERT_TRUE(send_stream_control(w, m));
            }
            auto c = read_control_message(r);
            ASSERT_TRUE(c) << c.error().chain_text();
            close = *c;
            if (s.after_close) {
                ASSERT_TRUE(send_stream_control(w, *s.after_close));
            }
        }
        auto sent = sender.get();
        // Success here still means unverified, since the scripted receiver gave no digest. Reading
        // *close relies on the script having after_eof messages; a success script without them
        // would leave it empty.
        if (*s.sender_error == 0) {
            ASSERT_TRUE(sent) << sent.error().chain_text();
            EXPECT_FALSE(sent->verified);
            EXPECT_EQ(*close, Msg(msg::Close{true, std::nullopt, false}));
            continue;
        }
        ASSERT_FALSE(sent);
        // The whole text must match, which also pins how a peer's control bytes are shown: the
        // escape in the refusal and the bell in the error each come out as a question mark.
        EXPECT_EQ(sent.error().chain_text(), s.sender_error);
        // The receiver hears of every failure that is not its own report.
        const std::string_view expected = s.sender_error;
        // A refusal is known by its text, an Error by the scripted answer. A Wait or a bad chunk
        // claim is the sender's own finding, so the receiver must be told of it.
        bool own = expected.starts_with("the receiver refused the file: ") ||
                   std::holds_alternative<msg::Error>(s.answer);
        // Met by the wrong byte count, where the sender first closes with ok false and then sends
        // its Error, so the read below finds a second message. With after_close set, the Close is
        // not compared, as the failure comes from the reply to it.
        if (close && !s.after_close) {
            EXPECT_EQ(*close, Msg(msg::Close{false, "byte count differs", false}));
        }
        auto told = read_control_message(r);
        if (own) {
            EXPECT_FALSE(told);
        } else {
            ASSERT_TRUE(told) << told.error().chain_text();
            ASSERT_TRUE(std::holds_alternative<msg::Error>(*told));
            EXPECT_EQ(std::get<msg::Error>(*told).msg, s.sender_error);
        }
    }
}

// What the scripted sender does after the receiver's accept on one stream.
struct SenderScript {
    const char* name;
    // The second number is handed to write_frame as it stands, so one table column serves as an
    // offset for data and as the end value for an end frame.
    std::vector<std::pair<std::uint8_t, std::uint64_t>> frames;  // data (offset, 10 bytes) or end (value)
    // Sent in order once the frames are out, so an Eof here follows the data it sums up.
    std::vector<Msg> messages;
    const char* receiver_error;
    bool told;  // the sender gets an Error back
};

TEST_F(StreamPeer, ReceiverAgainstScriptedSenders) {
    std::vector<SenderScript> scripts = {
        {"close before done", {}, {msg::Close{true, "hur\x1b[1mry", false}}, "sender closed early: hur?[1mry", true},
        {"data past the end", {{kFrameData, 95}}, {}, "data past the end of the file", true},
        {"end values short of the eof", {{kFrameData, 0}, {kFrameEnd, 5}}, {msg::Eof{1, 10}},
         "expected 10 bytes, got 10", true},
        {"eof short of the data", {{kFrameData, 0}, {kFrameEnd, 10}}, {msg::Eof{1, 9}}, "expected 9 bytes, got 10", true},
        {"data short of the offer", {{kFrameData, 0}, {kFrameEnd, 10}}, {msg::Eof{1, 10}},
         "the sender's data is 10 bytes, not the 100 bytes it offered", true},
        {"sender error", {}, {msg::Error{"disk\r read failed"}}, "sender: disk? read failed", false},
    };
    for (const auto& s : scripts) {
        SCOPED_TRACE(s.name);
        StreamPair p = open_session(loop_, key_, 1);
        // Takes over the server streams and accepts whatever is offered, with a sink that needs no
        // disk, so the errors in the table come from the receiver's checks and not from storage.
        auto receiver = std::async(std::launch::async, [&, streams = std::move(p.server)]() mutable {
            return stream_receive_file(std::move(streams), [](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
                return std::make_unique<DiscardSink>();
            }, {});
        });
        StreamWriter& w = p.client[0].writer;
        msg::Offer offer;
        offer.name = "x";
        // The table is measured against this: 10 bytes at offset 95 would end at 105, past the
        // end, while 10 bytes at offset 0 with a matching Eof still fall short of the offer.
        offer.size = 100;
        ASSERT_TRUE(send_stream_control(w, offer));
        // Waits for the receiver's answer before any frame goes out, keeping the order of a real
        // exchange.
        ASSERT_TRUE(read_control_message(p.client[0].reader));
        for (auto [type, value] : s.frames) {
            // The buffer holds the frame's overhead as well as its payload: 10 bytes of value 1
            // for data, none for an end frame.
            std::vector<std::uint8_t> buf(kFrameOverhead + (type == kFrameData ? 10 : 0), 1);
            ASSERT_TRUE(write_frame(w, type, value, buf));
        }
        for (const Msg& m : s.messages) {
            ASSERT_TRUE(send_stream_control(w, m));
        }
        auto received = receiver.get();
        ASSERT_FALSE(received);
        EXPECT_EQ(received.error().chain_text(), s.receiver_error);
        auto told = read_control_message(p.client[0].reader);
        // The receiver sends back the same text it returns, except when the failure was the
        // sender's own Error, which is not echoed.
        if (s.told) {
            ASSERT_TRUE(told) << told.error().chain_text();
            ASSERT_TRUE(std::holds_alternative<msg::Error>(*told));
            EXPECT_EQ(std::get<msg::Error>(*told).msg, s.receiver_error);
        } else {
            EXPECT_FALSE(told);
        }
    }
}

TEST_F(StreamPeer, ReceiverAbandonsWhenTheSenderClosesNotOk) {
    StreamPair p = open_session(loop_, key_, 1);
    auto receiver = std::async(std::launch::async, [&, streams = std::move(p.server)]() mutable {
        return stream_receive_file(std::move(streams), [](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
            return std::make_unique<DiscardSink>();
        }, {});
    });
    StreamWriter& w = p.client[0].writer;
    msg::Offer offer;
    offer.name = "x";
    ASSERT_TRUE(send_stream_control(w, offer));  // no size: nothing resumed, no end check
    auto accept = read_control_message(p.client[0].reader);
    ASSERT_TRUE(accept);
    // A default Accept claims no chunks, so the sender would have to send everything.
    EXPECT_EQ(*accept, Msg(msg::Accept{}));
    std::vector<std::uint8_t> end(kFrameOverhead, 0);
    // An empty file still needs its end frame: value 0 here and Eof{0, 0} next agree, and the
    // receiver answers with a Done of 0 bytes.
    ASSERT_TRUE(write_frame(w, kFrameEnd, 0, end));
    ASSERT_TRUE(send_stream_control(w, msg::Eof{0, 0}));
    auto done = read_control_message(p.client[0].reader);
    ASSERT_TRUE(done) << done.error().chain_text();
    EXPECT_EQ(*done, Msg(done_of(0)));
    // Everything matched up to here, so this Close alone makes the copy fail. It carries no
    // reason, and the receiver falls back on "copy failed".
    ASSERT_TRUE(send_stream_control(w, msg::Close{false, std::nullopt, false}));
    auto received = receiver.get();
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().chain_text(), "sender: copy failed");
    EXPECT_FALSE(read_control_message(p.client[0].reader));  // nothing sent back
}

}  // namespace
}  // namespace ostrand
