// A listener client's request over streams and the listener's answer, between real sealed streams.

#include <gtest/gtest.h>

#include "engine/stream/stream_fixture.hpp"
#include "engine/stream/stream_request.hpp"
#include "platform/retry_class.hpp"

namespace ostrand {
namespace {

using namespace stream_testing;

class StreamRequestTest : public ::testing::Test {
protected:
    Key32 key_ = test_key();
    // Takes key_ at construction, so the two members must keep this order.
    AcceptLoop loop_{key_};
};

TEST_F(StreamRequestTest, RequestAndGrantCrossAfterAProof) {
    // Two streams are opened, but the request and the grant both travel on the first.
    StreamPair p = open_session(loop_, key_, 2);
    ASSERT_EQ(p.server.size(), 2u);
    StreamRequest asked;
    asked.want = {"a/b.bin", "c d"};
    asked.max = 12'500'000;
    // A proof, as a download's client over SSH sends first, is passed over.
    ASSERT_TRUE(send_stream_proof(p.client[0].writer));
    ASSERT_TRUE(send_stream_request(p.client[0].writer, asked));
    auto got = read_stream_opening(p.server[0].reader);
    ASSERT_TRUE(got) << got.error().chain_text();
    // The opening is either a request or a plain message, so the kind is checked before the value
    // is taken out.
    ASSERT_TRUE(std::holds_alternative<StreamRequest>(*got));
    EXPECT_EQ(std::get<StreamRequest>(*got), asked);

    ASSERT_TRUE(send_stream_grant(p.server[0].writer, StreamGrant{"granted", true, false}));
    auto grant = read_stream_grant(p.client[0].reader);
    ASSERT_TRUE(grant) << grant.error().chain_text();
    EXPECT_EQ(*grant, (StreamGrant{"granted", true, false}));
}

TEST_F(StreamRequestTest, ARequestLongerThanTheFirstFrameAListenerReadsIsNotSent) {
    StreamPair p = open_session(loop_, key_, 1);
    StreamRequest asked;
    // 32 paths of 4096 bytes come to 131072 bytes, too many for one request; the 15 kept further
    // down come to 61440 and fit.
    asked.want.assign(32, std::string(4096, 'a'));
    auto sent = send_stream_request(p.client[0].writer, asked);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().chain_text(), "the paths are too long to ask the listener for");
    // Final, because asking again with the same paths would fail the same way.
    EXPECT_TRUE(is_final(retry_class(sent.error())));
    // The counter still stands at 0, so the request was turned down before a frame was written,
    // and the same stream can carry the shorter one.
    EXPECT_EQ(p.client[0].writer.counter, 0u);
    asked.want.resize(15);
    EXPECT_TRUE(send_stream_request(p.client[0].writer, asked));
}

TEST_F(StreamRequestTest, AnOfferFirstIsHandedBackToTheCopy) {
    StreamPair p = open_session(loop_, key_, 1);
    msg::Offer offer;
    offer.name = "f.txt";
    offer.size = 5;
    ASSERT_TRUE(send_stream_control(p.client[0].writer, Msg{offer}));
    auto got = read_stream_opening(p.server[0].reader);
    ASSERT_TRUE(got) << got.error().chain_text();
    ASSERT_TRUE(std::holds_alternative<Msg>(*got));
    // The whole offer must come back, since reading it took it off the stream and the copy cannot
    // read it again.
    EXPECT_EQ(std::get<Msg>(*got), Msg{offer});
}

TEST_F(StreamRequestTest, RefusalSilenceAndStrayAnswers) {
    struct Case {
        const char* name;
        std::optional<Msg> answer;  // none: the listener says nothing
        // Compared as a prefix of the error's text, so further words may follow it.
        std::string error;
        // True when the error is the listener's own word, false when this side drew the
        // conclusion, as it does for a stray Offer or silence.
        bool peer;
        std::optional<bool> final;  // none: the copy judges it (a busy listener's word is retried there)
    } cases[] = {
        {"refused",
         error_msg(Error::msg("x/../../y is outside the folder this listener serves\x1b[2J").retry(Retry::Final)),
         "x/../../y is outside the folder this listener serves?[2J", true, true},
        {"busy", Msg{msg::Error{"busy with another copy"}}, "busy with another copy", true, std::nullopt},
        {"an offer where the answer belongs", Msg{msg::Offer{}}, "unexpected answer to our request Offer", false, true},
        {"silence (a listener that predates requests)", std::nullopt,
         "the listener did not answer our request over TCP: a listener of an older release takes a named path over "
         "UDP alone. Install the current ostrand on that machine to copy a named path over TCP.",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPair p = open_session(loop_, key_, 1);
        ASSERT_EQ(p.server.size(), 1u);
        // With no answer, the server's end stays open in p, so the read below ends by its time
        // limit and not by a closed stream.
        if (c.answer) ASSERT_TRUE(send_stream_control(p.server[0].writer, *c.answer));
        // The short limit of 300 ms keeps the silent case quick; the other answers are already
        // sent by now.
        auto grant = read_stream_grant(p.client[0].reader, 300 * kMs);
        ASSERT_FALSE(grant);
        EXPECT_EQ(grant.error().chain_text().rfind(c.error, 0), 0u) << grant.error().chain_text();
        EXPECT_EQ(grant.error().has(ErrorKind::Peer), c.peer);
        // The condition asks whether a verdict is expected at all, not whether it is true: the
        // busy case has none and skips the check.
        if (c.final) EXPECT_EQ(is_final(retry_class(grant.error())), *c.final);
    }
}

}  // namespace
}  // namespace ostrand
