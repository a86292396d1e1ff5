// The upload tail against the test server: when the server's receiving session never becomes
// ready it gives up after 30 s of the client's clock with its one line, instead of sending on; the
// front the server reports with each range decides how much of the file the tail still sends; its
// pieces stream from the file, so a file that shrinks under them fails them and no piece is held
// in memory whole.

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "server_transfer/race/https_tail.hpp"
#include "server_transfer/ticket_server_fixture.hpp"
#include "support/peak_memory.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testserver::json;

// A test server that offers the multi-route tail, a client of it on a fake clock, and an upload
// ticket for "a.bin".
class HttpsTailServer : public TicketServerTest {
protected:
    void SetUp() override {
        TicketServerTest::SetUp();
        api_.emplace(client_on(clock_));
        server_->load({{"version", {{"version", "2.16.0"}, {"capabilities", {"multi-route"}}}}});
        ticket_ = mint({{"v", 1}, {"d", "upload"}, {"n", "a.bin"}});
    }

    // An upload tail of `size` bytes over two connections.
    TailJob upload_job(std::uint64_t size) {
        const fs::path local = tmp_ / "a.bin";
        std::ofstream(local, std::ios::binary) << std::string(size, 'x');
        TailJob job{.notice = stderr_notices()};
        job.api = &*api_;
        job.facts = ServerFactsOnce(*api_);
        job.ticket = &ticket_;
        job.upload = UploadEntry{"", local};
        job.lanes = 2;
        return job;
    }

    testserver::FakeClock clock_;
    std::optional<ApiClient> api_;
    Ticket ticket_;
};

TEST_F(HttpsTailServer, AnUploadTailGivesUpWhenTheSessionNeverBecomesReady) {
    // No data port session ever runs, so every range is refused as not ready.
    TailJob job = upload_job(3 << 20);
    std::atomic<bool> stop{false};
    ::testing::internal::CaptureStderr();
    const std::uint64_t moved = run_https_tail(job, stop);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(err, "ostrand: HTTPS stopped beside Ostrand (UDP): no session receives this file yet\n");
    std::chrono::nanoseconds slept{0};
    for (auto s : clock_.sleeps()) {
        EXPECT_EQ(s, 100ms);
        slept += s;
    }
    EXPECT_GE(slept, 30s);
    EXPECT_LE(slept, 31s);  // both connections share the clock
}

// The front a taken range reports: read, it ends the tail once the direct route holds the rest (each
// of the two connections sends at most the one piece it had taken); unreadable, it counts as 0 and
// every piece of the file is sent.
TEST_F(HttpsTailServer, TheFrontOfATakenRangeIsReadAsADecimal) {
    constexpr std::uint64_t kSize = 4 << 20;  // four pieces of 1 MiB
    const std::pair<std::string, bool> cases[] = {
        {"4194304", true},
        {"+4194304", true},
        {"0004194304", true},
        {"", false},
        {"x", false},
        {"-4194304", false},
        {"++4194304", false},
        {"4194304x", false},
        {"18446744073709551616", false},
    };
    TailJob job = upload_job(kSize);
    for (const auto& [front, read] : cases) {
        SCOPED_TRACE(front);
        server_->clear_faults();
        server_->fault({{"method", "PUT"}, {"path", "/api/v1/transfers/ticket/range"}, {"times", 100}, {"status", 204},
                       {"headers", {{"x-ostrand-front", front}}}});
        std::atomic<bool> stop{false};
        ::testing::internal::CaptureStderr();
        const std::uint64_t moved = run_https_tail(job, stop);
        ::testing::internal::GetCapturedStderr();
        if (read) {
            EXPECT_GT(moved, 0u);
            EXPECT_LE(moved, kSize / 2);
        } else {
            EXPECT_EQ(moved, kSize);
        }
    }
}

// Pieces of 8 MiB, the most a tail sends at once, of a sparse file of 128 MiB that reads fast.
constexpr std::uint64_t kLargeFile = 128ull << 20;
constexpr std::uint64_t kLargePiece = 8ull << 20;

// A piece's body is read from the file as the connection sends it: a file that shrinks while its
// pieces go ends the tail with where the file ended, and the server never takes a piece of other
// bytes than the file's. The server reads slowly from the first byte, so the pieces are under way
// when the file shrinks whatever the machine's pace.
TEST_F(HttpsTailServer, AFileThatShrinksWhileItsPiecesGoEndsTheTailWithWhereItEnded) {
    TailJob job = upload_job(0);
    fs::resize_file(job.upload->local, kLargeFile);
    server_->fault({{"method", "PUT"}, {"path", "/api/v1/transfers/ticket/range"}, {"times", 100}, {"status", 204},
                    {"trickle_after", 0}, {"trickle_ms", 50}});
    std::atomic<bool> stop{false};
    ::testing::internal::CaptureStderr();
    std::uint64_t moved = 1;
    std::thread tail([&] { moved = run_https_tail(job, stop); });
    std::this_thread::sleep_for(300ms);
    fs::resize_file(job.upload->local, 0);
    tail.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(moved, 0u);
    const std::string said = "ostrand: HTTPS stopped beside Ostrand (UDP): cannot read " + job.upload->local.string() +
                             ": read failed at byte ";
    EXPECT_TRUE(err.starts_with(said)) << err;
    EXPECT_TRUE(err.ends_with(": the file ends there, before its piece does\n")) << err;
    for (auto& r : server_->requests("/api/v1/transfers/ticket/range")) {
        EXPECT_LT(r["body_size"].get<std::uint64_t>(), kLargePiece);
        EXPECT_EQ(r["body"].get<std::string>().find_first_not_of('\0'), std::string::npos);
    }
}

// A tail never holds a piece whole: each connection's body goes from the file into the client's
// send buffer. The peak of a tail whose two connections each send one 8 MiB piece is measured
// against that of one sending 1 MiB pieces (which holds what the client and its TLS hold in any
// case): holding the pieces whole would add at least 14 MiB, more than one piece.
TEST_F(HttpsTailServer, ATailSendsLargePiecesWithoutHoldingOneWhole) {
    TailJob job = upload_job(0);
    job.quiet = true;
    auto peak_sending = [&](std::uint64_t size) {
        fs::resize_file(job.upload->local, size);
        server_->clear_faults();
        server_->clear_log();
        // The first answers say the direct route holds everything: each connection sends one piece.
        server_->fault({{"method", "PUT"}, {"path", "/api/v1/transfers/ticket/range"}, {"times", 100}, {"status", 204},
                        {"headers", {{"x-ostrand-front", std::to_string(size)}}}});
        auto growth = ostrand::testing::peak_memory_growth([&] {
            std::atomic<bool> stop{false};
            if (run_https_tail(job, stop) == 0) std::abort();
        });
        const auto sent = server_->requests("/api/v1/transfers/ticket/range");
        EXPECT_FALSE(sent.empty());
        for (auto& r : sent) EXPECT_EQ(r["body_size"].get<std::uint64_t>(), tail_pieces(size, 2).size);
        return growth.value_or(UINT64_MAX);
    };
    const std::uint64_t small = peak_sending(16ull << 20);
    const std::uint64_t large = peak_sending(kLargeFile);
    ASSERT_EQ(tail_pieces(16ull << 20, 2).size, 1ull << 20);
    ASSERT_EQ(tail_pieces(kLargeFile, 2).size, kLargePiece);
    std::printf("peak growth %.1f MiB with pieces of 1 MiB, %.1f MiB with pieces of 8 MiB\n",
                static_cast<double>(small) / (1 << 20), static_cast<double>(large) / (1 << 20));
    ASSERT_NE(large, UINT64_MAX);
    EXPECT_LT(large, small + kLargePiece);
}

}  // namespace
}  // namespace ostrand
