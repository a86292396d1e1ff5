// A far side that stops without closing its streams, on TCP and on the pipes of a stream carried by
// a child: the copy ends with the far side's reason when it gave one, else within the silence
// limit as a failure that may pass, whatever this side's streams were waiting on.

#include <atomic>
#include <future>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/stream/stream_fixture.hpp"
#include "engine/stream/stream_receive.hpp"
#include "engine/stream/stream_send.hpp"
#include "engine/transport/bench_source.hpp"
#include "engine/transport/discard_sink.hpp"
#include "engine/transport/hashed_sink.hpp"
#include "platform/retry_class.hpp"

namespace ostrand {
namespace {

using namespace stream_testing;
using namespace std::chrono_literals;

enum class Road { tcp, pipes };

// `n` streams over pipes, as a child carries them: each end a reader and a writer of its own pipe.
StreamPair pipe_session(std::size_t n) {
    const Key32 master = test_key(9);
    StreamPair p;
    for (std::uint16_t i = 0; i < n; ++i) {
        int up[2], down[2];
        EXPECT_EQ(::pipe2(up, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(down, O_CLOEXEC), 0);
        auto end = [&](int read_fd, int write_fd, Direction in, Direction out) {
            return SealedStream{StreamReader{derive_stream_keys(master, in, i), ByteReader{Fd(read_fd)}, 0, {}},
                                StreamWriter{derive_stream_keys(master, out, i), ByteWriter{Fd(write_fd), false}, 0, {}},
                                Fd(), nullptr};
        };
        p.client.push_back(end(down[0], up[1], Direction::ServerToClient, Direction::ClientToServer));
        p.server.push_back(end(up[0], down[1], Direction::ClientToServer, Direction::ServerToClient));
    }
    return p;
}

class StreamStall : public ::testing::TestWithParam<Road> {
protected:
    StreamPair session(std::size_t n) { return GetParam() == Road::tcp ? open_session(loop_, key_, n) : pipe_session(n); }
    Key32 key_ = test_key();
    AcceptLoop loop_{key_};
};

// The receiver takes the offer and then reads nothing more, saying why first or not at all; it
// closes nothing until the sender has ended.
struct StalledReceiver {
    const char* name;
    std::optional<Msg> said;
    std::chrono::milliseconds silence;
    const char* error;
    bool final;
};

TEST_P(StreamStall, ASenderEndsWhenItsReceiverStopsReading) {
    const StalledReceiver cases[] = {
        {"gone quiet", std::nullopt, 1s, "no progress for 1 s; the path or the other side is gone", false},
        // A limit no test waits out: only the reason, read while the senders wait, ends the copy.
        {"said why", Msg{msg::Error{"cannot write x: No space left on device"}}, 1h,
         "cannot write x: No space left on device", true},
    };
    for (const auto& c : cases) {
        for (std::size_t n : {1u, 4u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", streams: " << n);
            BenchSource source(64 * kStreamChunk);
            StreamPair p = session(n);
            StreamSendSettings st;
            st.silence = c.silence;
            auto sender = std::async(std::launch::async, [&, streams = std::move(p.client)]() mutable {
                return send_over_streams(std::move(streams), source, st);
            });
            ASSERT_TRUE(read_control_message(p.server[0].reader));
            ASSERT_TRUE(send_stream_control(p.server[0].writer, msg::Accept{}));
            if (c.said) {
                ASSERT_TRUE(send_stream_control(p.server[0].writer, *c.said));
            }
            auto sent = sender.get();
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().chain_text(), c.error);
            EXPECT_EQ(is_final(retry_class(sent.error())), c.final);
        }
    }
}

TEST_P(StreamStall, AReceiverEndsWhenItsSenderGoesQuiet) {
    for (std::size_t n : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << "streams: " << n);
        StreamPair p = session(n);
        StreamReceiveOptions o;
        o.silence = 1s;
        auto receiver = std::async(std::launch::async, [&, streams = std::move(p.server)]() mutable {
            return stream_receive_file(std::move(streams), [](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
                return std::make_unique<DiscardSink>();
            }, o);
        });
        msg::Offer offer;
        offer.name = "x";
        offer.size = 10 * kStreamChunk;
        ASSERT_TRUE(send_stream_control(p.client[0].writer, offer));
        ASSERT_TRUE(read_control_message(p.client[0].reader));
        std::vector<std::uint8_t> frame(kFrameOverhead + 100, 1);
        (void)write_frame(p.client[0].writer, kFrameData, 0, frame);  // too late, on a machine that stalls
        auto received = receiver.get();
        ASSERT_FALSE(received);
        EXPECT_EQ(received.error().chain_text(), "no progress for 1 s; the path or the other side is gone");
        EXPECT_FALSE(is_final(retry_class(received.error())));
        // The sender hears it too, should it be there still.
        auto told = read_control_message(p.client[0].reader);
        ASSERT_TRUE(told) << told.error().chain_text();
        ASSERT_TRUE(std::holds_alternative<msg::Error>(*told));
        EXPECT_EQ(std::get<msg::Error>(*told).msg, "no progress for 1 s; the path or the other side is gone");
    }
}

// The receiver's own check of the file, however long, is no silence of the sender's: the copy ends
// well when the check outlasts the receiver's limit, and the limit counts again from its end.
TEST_P(StreamStall, AReceiverCheckingLongerThanItsSilenceLimitStillEndsWell) {
    StreamPair p = session(2);
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto commits = std::make_shared<std::atomic<int>>(0);
    StreamReceiveOptions o;
    o.silence = 2s;  // enough for a loaded machine between the sender's frames
    auto receiver = std::async(std::launch::async, [&, streams = std::move(p.server)]() mutable {
        return stream_receive_file(std::move(streams), [&](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
            return std::make_unique<testing_support::HashedSink>("ab", commits, gate);
        }, o);
    });
    std::jthread opener([&] {
        std::this_thread::sleep_for(4500ms);
        gate->store(true);
    });
    BenchSource source(3 * kStreamChunk);
    auto sent = send_over_streams(std::move(p.client), source, {});
    auto received = receiver.get();
    ASSERT_TRUE(sent) << sent.error().chain_text();
    ASSERT_TRUE(received) << received.error().chain_text();
    EXPECT_EQ(commits->load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Roads, StreamStall, ::testing::Values(Road::tcp, Road::pipes),
                         [](const auto& info) { return info.param == Road::tcp ? "Tcp" : "Pipes"; });

// A far side that takes a stream's connection and never answers its hello: the client gives up
// within the connection's own receive time-out, as a failure that may pass.
TEST(StreamHandshakeStall, AnUnansweredHelloEndsWithinTheConnectionsTimeOut) {
    Fd l = *tcp_listen(SockAddr::loopback(AF_INET, 0));
    const std::uint16_t port = socket_local_port(l.get());
    Fd s = *tcp_connect(SockAddr::loopback(AF_INET, port), std::chrono::milliseconds(3000));
    ASSERT_TRUE(set_recv_timeout(s.get(), std::chrono::milliseconds(1000)));
    auto held = tcp_accept(l.get());  // taken, and never answered
    ASSERT_TRUE(held);
    std::vector<StreamConn> conns;
    conns.push_back(*prepare_stream_socket(std::move(s)));
    auto r = stream_client_handshake(std::move(conns), test_key(), 77, StreamHelloForm::Plain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(),
              "the server did not answer a stream's handshake: no progress for 1 s; the path or the other side is gone");
    EXPECT_FALSE(is_final(retry_class(r.error())));
}

}  // namespace
}  // namespace ostrand
