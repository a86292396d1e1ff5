// The HTTPS tail's arithmetic: connections, pieces from the top, the monitor's rule and the lowest
// start of the finished run at the end of the file.

#include <gtest/gtest.h>

#include "server_transfer/race/https_tail.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

using testing::kMiB;
using Range = std::pair<std::uint64_t, std::uint64_t>;

TEST(HttpsTail, ConnectionsFollowLanesWithinTwoAndFour) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 4}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {40, 4}};
    for (auto [lanes, want] : cases) EXPECT_EQ(tail_connections(lanes), want) << lanes;
}

TEST(HttpsTail, PiecesCoverTheFileFromTheTop) {
    struct Case {
        std::uint64_t size, conns, piece, count;
    };
    const Case cases[] = {
        {100 * kMiB, 4, 3'276'800, 32},       // size / 32
        {10 * kMiB, 4, kMiB, 10},              // raised to 1 kMiB
        {10 * kMiB + 1, 4, kMiB, 11},          // a short last piece
        {4096 * kMiB, 4, 8 * kMiB, 512},       // cut to 8 kMiB
        {1, 2, kMiB, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        TailPieces p = tail_pieces(c.size, c.conns);
        EXPECT_EQ(p.size, c.piece);
        EXPECT_EQ(p.count, c.count);
        EXPECT_EQ(tail_piece_range(p, c.size, p.count - 1).second, c.size);
    }
    TailPieces p = tail_pieces(100 * kMiB, 4);
    EXPECT_EQ(tail_piece_range(p, 100 * kMiB, 31), Range(101'580'800, 104'857'600));
    EXPECT_EQ(tail_piece_range(p, 100 * kMiB, 30), Range(98'304'000, 101'580'800));
    TailPieces odd = tail_pieces(10 * kMiB + 1, 4);
    EXPECT_EQ(tail_piece_range(odd, 10 * kMiB + 1, 10), Range(10 * kMiB, 10 * kMiB + 1));
}

TEST(HttpsTail, MonitorRule) {
    struct Case {
        std::uint64_t tail, other;
        bool first;
        TailVerdict want;
    };
    const Case cases[] = {
        {0, 0, true, TailVerdict::Undecided},
        {0, 0, false, TailVerdict::Undecided},
        {30 * kMiB, 40 * kMiB, true, TailVerdict::Stop},   // the first check asks the tail to lead
        {40 * kMiB, 40 * kMiB, true, TailVerdict::Stop},
        {50 * kMiB, 40 * kMiB, true, TailVerdict::GoOn},
        {1, 0, true, TailVerdict::GoOn},
        {0, 1, true, TailVerdict::Stop},
        {9 * kMiB, 100 * kMiB, false, TailVerdict::Stop},  // later: a tenth of the pair
        {12 * kMiB, 100 * kMiB, false, TailVerdict::GoOn},
        {10, 90, false, TailVerdict::GoOn},              // exactly a tenth
        {0, 5, false, TailVerdict::Stop},
        {UINT64_MAX, UINT64_MAX, false, TailVerdict::GoOn},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tail_verdict(c.tail, c.other, c.first), c.want) << c.tail << " " << c.other << " " << c.first;
}

// A piece finished below an unfinished one must not move the start of the held tail past it.
TEST(HttpsTail, TheHeldTailGrowsOnlyOverARunFromTheTop) {
    TailCompleted done(6);
    EXPECT_EQ(done.finish(4), std::nullopt);  // piece 5 is still missing
    EXPECT_EQ(done.finish(3), std::nullopt);
    EXPECT_EQ(done.finish(5), std::optional<std::uint64_t>(3));
    EXPECT_EQ(done.finish(5), std::nullopt);  // once only
    EXPECT_EQ(done.finish(1), std::nullopt);
    EXPECT_EQ(done.finish(2), std::optional<std::uint64_t>(1));
    EXPECT_EQ(done.finish(9), std::nullopt);  // out of range
    EXPECT_EQ(done.finish(0), std::optional<std::uint64_t>(0));
}

}  // namespace
}  // namespace ostrand
