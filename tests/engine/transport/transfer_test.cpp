#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "engine/transport/bench_source.hpp"
#include "engine/transport/counting_sink.hpp"
#include "engine/transport/discard_sink.hpp"
#include "engine/transport/forwarding_sink.hpp"
#include "engine/transport/hashed_sink.hpp"
#include "engine/transport/receive_side.hpp"
#include "engine/transport/scripted_lane.hpp"
#include "engine/transport/send_side.hpp"
#include "platform/poll.hpp"
#include "platform/random.hpp"
#include "platform/retry_class.hpp"

namespace ostrand {
namespace {

Key32 random_master() {
    Key32 k;
    random_bytes(k.span());
    return k;
}

struct Lanes {
    std::vector<Conn> client, server;
    explicit Lanes(std::size_t n, std::size_t size = 1472) {
        Key32 master = random_master();
        for (std::size_t i = 0; i < n; ++i) {
            LaneSocket a = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
            LaneSocket b = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
            auto aa = socket_local_addr(a.socket.get()).value();
            auto ba = socket_local_addr(b.socket.get()).value();
            auto id = static_cast<std::uint32_t>(100 + i);
            client.push_back(new_conn(std::move(a), ba, id, false, master, size));
            server.push_back(new_conn(std::move(b), aa, id, true, master, size));
        }
    }
};

// A source whose digest is chosen by the test.
class HashedSource final : public Source {
public:
    HashedSource(std::uint64_t size, std::string digest) : inner_(size), digest_(std::move(digest)) {}
    std::optional<std::uint64_t> size() const override { return inner_.size(); }
    std::string name() const override { return "data.bin"; }
    bool synthetic() const override { return false; }
    Result<void> start(std::uint64_t b) override { return inner_.start(b); }
    void set_held(const HeldList& h) override { inner_.set_held(h); }
    Result<bool> read(std::uint64_t o, std::span<std::uint8_t> d) override { return inner_.read(o, d); }
    Result<std::unique_ptr<SourceReader>> reader() override { return inner_.reader(); }
    std::uint64_t stop() override { return 0; }
    Result<std::optional<std::string>> finish() override { return std::optional<std::string>(digest_); }
    std::optional<std::uint32_t> mode() const override { return std::nullopt; }
    std::optional<std::int64_t> mtime() const override { return std::nullopt; }
    std::uint64_t index_len() const override { return 0; }
    bool is_tree() const override { return false; }

private:
    BenchSource inner_;
    std::string digest_;
};

struct Outcome {
    std::optional<std::pair<Result<SenderReport>, Conn>> s;
    std::optional<std::pair<Result<ReceiverReport>, Conn>> r;
};

Outcome transfer(std::size_t lanes, Source& src, SinkFactory make_sink, SendParams sp = {},
                 std::optional<CrewPlan> recv_crew = std::nullopt, std::shared_ptr<SessionTail> recv_tail = nullptr) {
    Lanes l(lanes);
    Outcome run;
    auto fut = std::async(std::launch::async, [&] { return run_send_side(std::move(l.client), src, sp); });
    RecvParams rp;
    rp.make_sink = std::move(make_sink);
    rp.crew = recv_crew;
    rp.tail = std::move(recv_tail);
    run.r.emplace(run_receive_side(std::move(l.server), std::move(rp)));
    run.s.emplace(fut.get());
    return run;
}

class LoopbackTransfer : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LoopbackTransfer, MemoryToMemoryEndsWithMatchingReports) {
    const std::uint64_t size = 20'000'000 + 333;
    BenchSource src(size);
    auto sink_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    Outcome run = transfer(GetParam(), src, [](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
        return std::make_unique<DiscardSink>();
    });
    ASSERT_TRUE(run.s->first) << run.s->first.error().chain_text();
    ASSERT_TRUE(run.r->first) << run.r->first.error().chain_text();
    const SenderReport& s = *run.s->first;
    const ReceiverReport& r = *run.r->first;
    EXPECT_EQ(s.bytes, size);
    EXPECT_EQ(r.bytes, size);
    EXPECT_EQ(s.lanes, GetParam());
    EXPECT_EQ(r.lanes, GetParam());
    EXPECT_GE(s.packets_sent, (size + 1423) / 1424);
    EXPECT_EQ(r.sender_ok, std::optional<bool>(true));
    EXPECT_TRUE(s.close_confirmed);
}

INSTANTIATE_TEST_SUITE_P(Lanes, LoopbackTransfer, ::testing::Values(1, 4, 8));

// Lanes that seal their sends and open their batches over helper threads, with segmented trains
// and without, their sends made on the lane's thread or on a send thread: every datagram opens on
// the far side (a packet sealed out of turn, under another number or sent before it was sealed
// fails its tag) and every byte arrives.
TEST(LoopbackTransferCheck, SealingAndOpeningOverHelpersLosesNoPacketToItsTag) {
    struct Case {
        std::size_t segments;
        bool send_thread;
    };
    for (const Case c : {Case{0, false}, Case{64, false}, Case{0, true}, Case{64, true}}) {
        SCOPED_TRACE(testing::Message() << "segments " << c.segments << ", send thread " << c.send_thread);
        const std::uint64_t size = 40'000'000 + 77;
        BenchSource src(size);
        SendParams sp;
        sp.segments = c.segments;
        sp.send_thread = c.send_thread;
        // Helpers at any rate: the sanitized build may never reach the rate that wakes them.
        const CrewPlan crew{.helpers = 2, .min_packet_rate = 0};
        sp.crew = crew;
        Outcome run = transfer(
            2, src, [](const msg::Offer&) -> Result<std::unique_ptr<Sink>> { return std::make_unique<DiscardSink>(); },
            sp, crew);
        ASSERT_TRUE(run.s->first) << run.s->first.error().chain_text();
        ASSERT_TRUE(run.r->first) << run.r->first.error().chain_text();
        EXPECT_EQ(run.r->first->bytes, size);
        EXPECT_EQ(run.r->first->bad_packets, 0u);
        EXPECT_TRUE(run.s->first->close_confirmed);
    }
}

// Either side may be a listener's: a failed session there is settled as it fails, so that a
// client asking while this one is told why waits for the port rather than hearing busy.
TEST(LoopbackTransferCheck, HashMismatchFailsBothSidesAndCommitsNothing) {
    HashedSource src(3'000'000, std::string(64, 'a'));
    auto commits = std::make_shared<std::atomic<int>>(0);
    SendParams sp;
    sp.tail = std::make_shared<SessionTail>();
    auto recv_tail = std::make_shared<SessionTail>();
    Outcome run = transfer(
        2, src,
        [commits](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
            return std::make_unique<testing_support::HashedSink>(std::string(64, 'b'), commits);
        },
        sp, std::nullopt, recv_tail);
    EXPECT_TRUE(sp.tail->lingering.load());
    EXPECT_TRUE(recv_tail->lingering.load());
    ASSERT_FALSE(run.s->first);
    EXPECT_NE(run.s->first.error().chain_text().find("does not match the source"), std::string::npos)
        << run.s->first.error().chain_text();
    // As after kept bytes that were not the source's: the receiver keeps nothing, a new try sends all.
    EXPECT_EQ(retry_class(run.s->first.error()), Retry::Again);
    ASSERT_FALSE(run.r->first);
    EXPECT_FALSE(is_final(retry_class(run.r->first.error()))) << run.r->first.error().chain_text();
    EXPECT_EQ(commits->load(), 0);
}

// A receiver whose sends start failing mid-transfer (its acknowledgements among them) ends with
// every byte it wrote counted as held: a try that resumes from what it wrote must not take those
// bytes for an earlier copy's.
TEST(LoopbackTransferCheck, AReceiverThatFailsCountsEveryByteItWrote) {
    Lanes l(1);
    const int recv_fd = l.server[0].socket.socket.get();
    const int send_fd = l.client[0].socket.socket.get();
    BenchSource src(std::uint64_t{1} << 40);
    auto sender = std::async(std::launch::async, [&] { return run_send_side(std::move(l.client), src, {}); });
    auto wrote = std::make_shared<std::atomic<std::uint64_t>>(0);
    RecvParams rp;
    rp.make_sink = [wrote](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
        return std::make_unique<testing_support::CountingSink>(wrote);
    };
    rp.progress = std::make_shared<TransferProgress>();
    auto receiver = std::async(std::launch::async, [&] { return run_receive_side(std::move(l.server), rp); });
    while (wrote->load() < (8u << 20) && receiver.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    // The socket is unconnected: the shutdown says so, and still refuses every send after it.
    (void)::shutdown(recv_fd, SHUT_WR);
    auto r = receiver.get();
    (void)::shutdown(send_fd, SHUT_WR);
    auto s = sender.get();
    ASSERT_FALSE(r.first);
    EXPECT_FALSE(s.first);
    EXPECT_GE(wrote->load(), 8u << 20);
    EXPECT_EQ(rp.progress->held_at_end.load(), wrote->load());
}

// A sink whose writes fail once it took `limit` bytes, through its writers too.
class FailingSink final : public testing_support::ForwardingSink {
public:
    FailingSink(std::uint64_t limit, std::shared_ptr<std::atomic<std::uint64_t>> took)
        : ForwardingSink(std::make_unique<DiscardSink>()), limit_(limit), took_(std::move(took)) {}
    Result<void> write(std::uint64_t o, std::span<const std::uint8_t> b) override {
        OST_TRY(take(b.size()));
        return ForwardingSink::write(o, b);
    }
    std::unique_ptr<SinkWriter> writer() override { return std::make_unique<Writer>(*this); }

private:
    Result<void> take(std::size_t n) {
        std::lock_guard lock(mu_);
        if (took_->load() + n > limit_) return fail("the test's disk is full");
        *took_ += n;
        return {};
    }
    struct Writer final : SinkWriter {
        explicit Writer(FailingSink& s) : sink(s) {}
        Result<void> write(std::uint64_t o, std::span<const std::uint8_t> d) override { return sink.write(o, d); }
        Result<void> flush() override { return {}; }
        FailingSink& sink;
    };
    const std::uint64_t limit_;
    std::shared_ptr<std::atomic<std::uint64_t>> took_;
    std::mutex mu_;
};

// A write that fails while the lanes' crews open the batches after it ends the receive with the
// sink's error, every byte written before it counted as held and none after, whether the lane
// was taking a batch opened in turn or one opened beside the next. The sending lanes end in the
// middle of their trains, with some of them still with their send threads.
TEST(LoopbackTransferCheck, AWriteThatFailsMidBatchEndsTheReceiveWithItsError) {
    struct Case {
        std::size_t lanes;
        bool send_thread;
        std::size_t segments;
    };
    for (const Case c : {Case{1, false, 0}, Case{3, false, 0}, Case{1, true, 64}, Case{3, true, 0}}) {
        const std::size_t lanes = c.lanes;
        SCOPED_TRACE(testing::Message() << "lanes " << lanes << ", send thread " << c.send_thread << ", segments "
                                        << c.segments);
        BenchSource src(64'000'000);
        auto took = std::make_shared<std::atomic<std::uint64_t>>(0);
        const std::uint64_t limit = 6'000'000 + 1000;  // not on a block's edge
        SendParams sp;
        sp.segments = c.segments;
        sp.crew = CrewPlan{.helpers = 2, .min_packet_rate = 0};
        sp.send_thread = c.send_thread;
        Lanes l(lanes);
        auto sender = std::async(std::launch::async, [&] { return run_send_side(std::move(l.client), src, sp); });
        RecvParams rp;
        rp.make_sink = [&](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
            return std::make_unique<FailingSink>(limit, took);
        };
        rp.crew = CrewPlan{.helpers = 2, .min_packet_rate = 0};
        rp.progress = std::make_shared<TransferProgress>();
        auto r = run_receive_side(std::move(l.server), rp);
        auto s = sender.get();
        ASSERT_FALSE(r.first);
        EXPECT_NE(r.first.error().chain_text().find("the test's disk is full"), std::string::npos)
            << r.first.error().chain_text();
        EXPECT_FALSE(s.first);
        EXPECT_LE(took->load(), limit);
        EXPECT_EQ(rp.progress->held_at_end.load(), took->load());
    }
}

TEST(LoopbackTransferCheck, TimedSourceEndsWithEndOfData) {
    BenchSource src(std::nullopt);
    SendParams sp;
    sp.timed = true;
    sp.time_limit = 300 * kMs;
    Outcome run = transfer(2, src,
                           [](const msg::Offer& o) -> Result<std::unique_ptr<Sink>> {
                               if (o.size) return fail("a timed offer carries no size");
                               return std::make_unique<DiscardSink>();
                           },
                           sp);
    ASSERT_TRUE(run.s->first) << run.s->first.error().chain_text();
    ASSERT_TRUE(run.r->first) << run.r->first.error().chain_text();
    EXPECT_GT(run.r->first->bytes, 0u);
    EXPECT_EQ(run.r->first->bytes % 1424, 0u);
    EXPECT_EQ(run.s->first->bytes, run.r->first->bytes);
}

TEST(LoopbackTransferCheck, MatchingHashesCommitOnce) {
    HashedSource src(1'000'000, std::string(64, 'c'));
    auto commits = std::make_shared<std::atomic<int>>(0);
    Outcome run = transfer(1, src, [commits](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
        return std::make_unique<testing_support::HashedSink>(std::string(64, 'c'), commits);
    });
    ASSERT_TRUE(run.s->first) << run.s->first.error().chain_text();
    ASSERT_TRUE(run.r->first) << run.r->first.error().chain_text();
    EXPECT_EQ(run.s->first->verified, std::optional<bool>(true));
    EXPECT_TRUE(run.r->first->verified);
    EXPECT_GE(commits->load(), 1);
    // A transfer shorter than one second still has a peak rate: its whole run.
    EXPECT_GT(run.s->first->peak_rate_mbps, 0.0);
}

// The time a transfer took ends when the sender queued its close, not when its wait for the
// close's acknowledgement ran out.
TEST(LoopbackTransferCheck, SecondsEndWhenTheCloseIsQueued) {
    const std::string digest(64, 'e');
    HashedSource src(0, digest);
    Lanes l(1);
    const std::uint64_t t0 = now_ns();
    auto sender = std::async(std::launch::async, [&] { return run_send_side(std::move(l.client), src, {}); });
    testing_support::ScriptedLane r(l.server[0]);
    ASSERT_TRUE(r.pump("offer"));
    queue_msg(r.c, Msg{msg::Accept{.file_id = 0, .max_data = 1'000'000, .have = {}}});
    r.pump("");
    msg::Done done;
    done.bytes = 0;
    done.blake3 = digest;
    done.committed = false;
    queue_msg(r.c, Msg{done});
    ASSERT_TRUE(r.pump("close"));  // and never acknowledged: the sender waits its 2 s out
    auto [report, lead] = sender.get();
    const double took = static_cast<double>(now_ns() - t0) / 1e9;
    ASSERT_TRUE(report) << report.error().chain_text();
    EXPECT_FALSE(report->close_confirmed);
    EXPECT_GE(took, 2.0);
    EXPECT_LT(report->seconds, took - 1.5) << "the wait for the close's acknowledgement is not transfer time";
}

}  // namespace
}  // namespace ostrand
