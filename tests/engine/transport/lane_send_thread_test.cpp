#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "engine/transport/lane_send_thread.hpp"
#include "engine/transport/net.hpp"
#include "platform/poll.hpp"

namespace ostrand {
namespace {

void pause_us(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

constexpr std::size_t kDatagram = 200;
constexpr std::size_t kPerTrain = 3;

// Writes train `n`: datagram i of it carries its number, n * kPerTrain + i, in its first bytes.
void fill_train(std::vector<std::uint8_t>& buf, std::uint32_t n) {
    buf.assign(kDatagram * kPerTrain, static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < kPerTrain; ++i) {
        const auto seq = static_cast<std::uint32_t>(n * kPerTrain + i);
        std::memcpy(buf.data() + i * kDatagram, &seq, sizeof seq);
    }
}

// A send thread only where a processor is left for it beside the lane's crew and the far side's.
TEST(LaneSendThread, StartsOnlyWhereAProcessorIsLeftBesideTheCrew) {
    struct Case {
        std::size_t lanes, processors;
        bool wanted;
    };
    for (const Case c : {Case{1, 1, false}, Case{1, 2, false}, Case{1, 6, false}, Case{1, 8, false},
                         Case{1, 10, true}, Case{1, 15, true}, Case{2, 15, false}, Case{4, 64, true},
                         Case{0, 15, true}}) {
        SCOPED_TRACE(testing::Message() << c.lanes << " lanes on " << c.processors << " processors");
        EXPECT_EQ(send_thread_for(c.lanes, c.processors), c.wanted);
    }
}

// Trains handed over three buffers, each written again only once its ticket says it left, reach a
// real socket whole and in the order handed, whether the lane hands them faster than they leave
// or one at a time with the thread asleep between.
TEST(LaneSendThread, TrainsLeaveWholeInTheOrderHanded) {
    for (const bool paced : {false, true}) {
        SCOPED_TRACE(testing::Message() << "paced " << paced);
        LaneSocket a = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
        LaneSocket b = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
        const SockAddr to = socket_local_addr(b.socket.get()).value();
        const std::uint32_t trains = paced ? 40 : 400;
        {
            LaneSendThread t([&a](const SockAddr& dest, std::span<const std::uint8_t> d) {
                return udp_send_wait(a, dest, d, kDatagram);
            });
            std::vector<std::vector<std::uint8_t>> bufs(3);
            std::vector<std::optional<std::uint64_t>> tickets(3);
            for (std::uint32_t n = 0; n < trains; ++n) {
                const std::size_t k = n % bufs.size();
                if (tickets[k]) ASSERT_TRUE(t.wait_sent(*tickets[k]));
                fill_train(bufs[k], n);
                tickets[k] = t.hand(bufs[k], to).value();
                // Longer than the thread looks before it sleeps.
                if (paced) pause_us(static_cast<int>(2 * kSendThreadSpin / kUs));
            }
            ASSERT_TRUE(t.drain());
        }
        RecvBatch batch = new_recv_batch(1, kDatagram);
        std::uint32_t next = 0;
        while (next < trains * kPerTrain && wait_input(b, 2 * kSec)) {
            const std::size_t got = udp_receive(b, batch).value();
            for (std::size_t i = 0; i < got; ++i) {
                batch.each_datagram(i, [&](std::span<std::uint8_t> d) {
                    ASSERT_EQ(d.size(), kDatagram);
                    std::uint32_t seq = 0;
                    std::memcpy(&seq, d.data(), sizeof seq);
                    EXPECT_EQ(seq, next);
                    EXPECT_EQ(d[kDatagram - 1], static_cast<std::uint8_t>(seq / kPerTrain));
                    ++next;
                });
            }
        }
        EXPECT_EQ(next, trains * kPerTrain);
    }
}

// A send that fails is told at the lane's next wait and next hand-off, with its own words; the
// trains handed after it are dropped unsent, and the ones before it went.
TEST(LaneSendThread, AFailedSendIsToldAtTheNextHandAndTheTrainsAfterItStayUnsent) {
    std::atomic<int> calls{0};
    std::atomic<bool> go{false};
    LaneSendThread t([&](const SockAddr&, std::span<const std::uint8_t>) -> Result<void> {
        while (!go.load()) pause_us(1);
        if (++calls == 3) return fail("UDP send to the test's peer failed");
        return {};
    });
    std::vector<std::uint8_t> train(10, 1);
    const SockAddr to = SockAddr::loopback(AF_INET, 9);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.hand(train, to));
    go.store(true);
    Result<void> drained = t.drain();
    ASSERT_FALSE(drained);
    EXPECT_NE(drained.error().chain_text().find("the test's peer failed"), std::string::npos);
    auto again = t.hand(train, to);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().chain_text().find("the test's peer failed"), std::string::npos);
    EXPECT_FALSE(t.wait_sent(0));
    EXPECT_EQ(calls.load(), 3);
}

// A lane that ends while trains wait (its error came mid-train): the thread finishes the send in
// hand, drops the rest unsent, and is gone when the lane's writer is, so no buffer is read after.
TEST(LaneSendThread, StoppedWithTrainsWaitingFinishesTheSendInHandAndDropsTheRest) {
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false}, release{false};
    std::optional<LaneSendThread> t;
    t.emplace([&](const SockAddr&, std::span<const std::uint8_t>) -> Result<void> {
        ++calls;
        entered.store(true);
        while (!release.load()) pause_us(1);
        return {};
    });
    std::vector<std::uint8_t> train(10, 1);
    const SockAddr to = SockAddr::loopback(AF_INET, 9);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t->hand(train, to));
    while (!entered.load()) pause_us(1);
    t->stop();
    release.store(true);
    t.reset();
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace ostrand
