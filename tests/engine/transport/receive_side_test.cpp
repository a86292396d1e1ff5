// The receive side against a scripted sender that speaks only the control dialogue.
#include <future>

#include <gtest/gtest.h>

#include "engine/transport/discard_sink.hpp"
#include "engine/transport/hashed_sink.hpp"
#include "engine/transport/receive_side.hpp"
#include "engine/transport/scripted_lane.hpp"
#include "platform/poll.hpp"
#include "platform/random.hpp"
#include "platform/time_units.hpp"

namespace ostrand {
namespace {

struct Script : ::testing::Test {
    std::optional<Conn> sender;
    std::future<std::pair<Result<ReceiverReport>, Conn>> receiver;
    std::shared_ptr<std::atomic<int>> commits = std::make_shared<std::atomic<int>>(0);
    // Opened by tests whose hash must reach the receiver before its own check ends: the receiver
    // waits only briefly for the hash after that, less than a loaded machine may take.
    std::shared_ptr<std::atomic<bool>> check_done;
    std::optional<testing_support::ScriptedLane> lane;  // the sender's

    void start(std::string sink_digest, std::shared_ptr<OtherRouteRanges> other_route = nullptr,
               std::vector<std::string> features = {}) {
        Key32 master;
        random_bytes(master.span());
        LaneSocket a = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
        LaneSocket b = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
        auto aa = socket_local_addr(a.socket.get()).value();
        auto ba = socket_local_addr(b.socket.get()).value();
        sender.emplace(new_conn(std::move(a), ba, 5, false, master, 1472));
        lane.emplace(*sender);
        std::vector<Conn> lanes;
        lanes.push_back(new_conn(std::move(b), aa, 5, true, master, 1472));
        lanes.back().peer_features = std::move(features);
        RecvParams rp;
        rp.other_route = std::move(other_route);
        auto c = commits;
        auto gate = check_done;
        rp.make_sink = [c, gate, sink_digest](const msg::Offer&) -> Result<std::unique_ptr<Sink>> {
            return std::make_unique<testing_support::HashedSink>(sink_digest, c, gate);
        };
        receiver = std::async(std::launch::async, [l = std::move(lanes), rp = std::move(rp)]() mutable {
            return run_receive_side(std::move(l), std::move(rp));
        });
    }
    // Runs the sender's control channel until `want` arrives (or, with none, until everything
    // queued was acknowledged); returns the message.
    std::optional<Msg> pump(std::string_view want, std::uint64_t wait = to_ns(5000 * kMs)) {
        return lane->pump(want, wait);
    }
    void send(const Msg& m) {
        queue_msg(*sender, m);
        pump("");
    }
};

TEST_F(Script, CloseBeforeTheCheckCommitsNothing) {
    start(std::string(64, 'a'));
    queue_msg(*sender, Msg{msg::Offer{.name = "f", .size = 14240, .block = 1424, .synthetic = false, .mode = std::nullopt, .mtime = std::nullopt}});
    ASSERT_TRUE(pump("accept"));
    // The sender claims success while no block has arrived yet.
    send(Msg{msg::Close{.ok = true, .reason = std::nullopt, .verified = true}});
    pump("never", to_ns(300 * kMs));
    EXPECT_EQ(commits->load(), 0);
    queue_msg(*sender, Msg{msg::Error{.msg = "stop"}});
    pump("never", to_ns(500 * kMs));  // the receiver ends at once and never acknowledges it
    auto [r, conn] = receiver.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(commits->load(), 0);
}

TEST_F(Script, MismatchIsNeverCommittedWhateverCloseSays) {
    start(std::string(64, 'a'));
    queue_msg(*sender, Msg{msg::Offer{.name = "f", .size = 0, .block = 1424, .synthetic = false, .mode = std::nullopt, .mtime = std::nullopt}});
    queue_msg(*sender, Msg{msg::Hash{.bytes = 0, .blake3 = std::string(64, 'b')}});
    auto done = pump("done");
    ASSERT_TRUE(done);
    EXPECT_FALSE(std::get<msg::Done>(*done).committed);
    send(Msg{msg::Close{.ok = true, .reason = std::nullopt, .verified = true}});
    auto [r, conn] = receiver.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "the file check failed: its BLAKE3 hash differs from the sender's");
    EXPECT_EQ(commits->load(), 0);
}

TEST_F(Script, RejectionAfterCommitReportsTheReasonWithoutClaimingRemoval) {
    const std::string digest(64, 'c');
    check_done = std::make_shared<std::atomic<bool>>(false);
    start(digest);
    queue_msg(*sender, Msg{msg::Offer{.name = "f", .size = 0, .block = 1424, .synthetic = false, .mode = std::nullopt, .mtime = std::nullopt}});
    send(Msg{msg::Hash{.bytes = 0, .blake3 = digest}});
    check_done->store(true);
    auto done = pump("done");
    ASSERT_TRUE(done);
    EXPECT_TRUE(std::get<msg::Done>(*done).committed);
    send(Msg{msg::Close{.ok = false, .reason = "disk trouble", .verified = false}});
    auto [r, conn] = receiver.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "the sender reports that the copy is not correct: disk trouble");
    EXPECT_EQ(commits->load(), 1);
}

// A second route writes the tail from block 6 on, then the rest: the sender is told once where the
// tail begins (and not again for a later report), and its writes alone complete the file. The gate
// is closed before the file is checked.
TEST_F(Script, AnotherRouteFillsTheFileAndTheSenderIsToldWhereTheTailBegins) {
    const std::string digest(64, 'd');
    auto route = std::make_shared<OtherRouteRanges>();
    route->tail_offset = 6 * 1424 + 100;
    start(digest, route, {"until"});
    const std::uint64_t size = 10 * 1424 - 500;
    queue_msg(*sender, Msg{msg::Offer{.name = "f", .size = size, .block = 1424, .synthetic = false, .mode = std::nullopt, .mtime = std::nullopt}});
    ASSERT_TRUE(pump("accept"));
    EXPECT_EQ(route->mode.load(), ShareMode::Until);
    const std::vector<std::uint8_t> bytes(size + 999, 7);
    auto at = [&](std::uint64_t from, std::uint64_t to) { return std::span(bytes).subspan(from, to - from); };
    // Past the end, and over a block only in part, which waits for the rest.
    auto w = route->write(6 * 1424 + 50, at(6 * 1424 + 50, size + 999));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::optional<std::uint64_t>(size - 7 * 1424));
    auto until = pump("until");
    ASSERT_TRUE(until);
    EXPECT_EQ(std::get<msg::Until>(*until).block, 7u);  // the first block wholly past the tail offset
    w = route->write(0, at(0, 7 * 1424));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::optional<std::uint64_t>(7 * 1424));
    queue_msg(*sender, Msg{msg::Hash{.bytes = size, .blake3 = digest}});
    auto done = pump("done");
    ASSERT_TRUE(done);
    EXPECT_EQ(std::get<msg::Done>(*done).bytes, size);
    EXPECT_TRUE(std::get<msg::Done>(*done).committed);
    EXPECT_EQ(route->state.load(), ShareState::Closed);
    w = route->write(0, at(0, 1424));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::nullopt);
    send(Msg{msg::Close{.ok = true, .reason = std::nullopt, .verified = true}});
    auto [r, conn] = receiver.get();
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->bytes, size);
}

// The other route's writes need not follow block edges: a block split between two of them is held
// once both are there.
TEST_F(Script, ABlockSplitBetweenTwoRangesOfTheOtherRouteIsHeld) {
    auto route = std::make_shared<OtherRouteRanges>();
    start(std::string(64, 'f'), route);
    const std::uint64_t size = 3 * 1424;
    queue_msg(*sender, Msg{msg::Offer{.name = "f", .size = size, .block = 1424, .synthetic = false, .mode = std::nullopt, .mtime = std::nullopt}});
    ASSERT_TRUE(pump("accept"));
    EXPECT_EQ(route->state.load(), ShareState::Receiving);
    const std::vector<std::uint8_t> bytes(size, 9);
    auto at = [&](std::uint64_t from, std::uint64_t to) { return std::span(bytes).subspan(from, to - from); };
    ASSERT_TRUE(route->write(2000, at(2000, size)));
    EXPECT_FALSE(pump("done", to_ns(300 * kMs)));
    ASSERT_TRUE(route->write(0, at(0, 700)));
    ASSERT_TRUE(route->write(700, at(700, 2000)));
    auto m = pump("done");
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<msg::Done>(*m).bytes, size);
    EXPECT_EQ(route->state.load(), ShareState::Closed);  // it no longer receives
    queue_msg(*sender, Msg{msg::Error{.msg = "stop"}});
    pump("never", to_ns(300 * kMs));
    (void)receiver.get();
}

// Without the sender's "until" feature the route still fills, but the sender is never told.
TEST_F(Script, AnotherRouteWithoutUntilSaysNothingToTheSender) {
    auto route = std::make_shared<OtherRouteRanges>();
    route->tail_offset = 0;
    start(std::string(64, 'e'), route);
    queue_msg(*sender, Msg{msg::Offer{.name = "f", .size = 1424, .block = 1424, .synthetic = false, .mode = std::nullopt, .mtime = std::nullopt}});
    ASSERT_TRUE(pump("accept"));
    EXPECT_EQ(route->mode.load(), ShareMode::Untold);
    const std::vector<std::uint8_t> bytes(1424, 5);
    ASSERT_TRUE(route->write(0, bytes));
    auto m = pump("done");
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<msg::Done>(*m).bytes, 1424u);
    queue_msg(*sender, Msg{msg::Error{.msg = "stop"}});
    pump("never", to_ns(300 * kMs));
    (void)receiver.get();
}

// An engine retry: the try that ended takes nothing more from the other route, and the next try's
// accept opens the gate afresh, with nothing of the last try held.
TEST_F(Script, ATryThatEndedTakesNothingMoreFromTheOtherRoute) {
    auto route = std::make_shared<OtherRouteRanges>();
    const std::uint64_t size = 3 * 1424;
    const std::vector<std::uint8_t> bytes(size, 3);
    const Msg offer{msg::Offer{.name = "f", .size = size, .block = 1424, .synthetic = false, .mode = std::nullopt, .mtime = std::nullopt}};
    start(std::string(64, 'a'), route);
    queue_msg(*sender, offer);
    ASSERT_TRUE(pump("accept"));
    ASSERT_TRUE(route->write(0, std::span(bytes).first(1424)));
    queue_msg(*sender, Msg{msg::Error{.msg = "stop"}});
    pump("never", to_ns(300 * kMs));
    {
        auto [r, conn] = receiver.get();
        ASSERT_FALSE(r);
    }
    EXPECT_EQ(route->state.load(), ShareState::Closed);
    auto late = route->write(1424, std::span(bytes).subspan(1424));
    ASSERT_TRUE(late);
    EXPECT_EQ(*late, std::nullopt);

    start(std::string(64, 'a'), route);
    queue_msg(*sender, offer);
    ASSERT_TRUE(pump("accept"));
    EXPECT_EQ(route->state.load(), ShareState::Receiving);
    auto w = route->write(0, bytes);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, std::optional<std::uint64_t>(size));
    auto m = pump("done");
    ASSERT_TRUE(m);
    EXPECT_EQ(std::get<msg::Done>(*m).bytes, size);
    queue_msg(*sender, Msg{msg::Error{.msg = "stop"}});
    pump("never", to_ns(300 * kMs));
    (void)receiver.get();
}

}  // namespace
}  // namespace ostrand
