/*
 * Checks the one-line text that sums up a copy and the printing step that also stores the report
 * as JSON. The line tests start from one fixed UDP upload, change a few fields and compare the
 * whole text, so a shift in wording or rounding shows up. The printing tests run through a shared
 * helper that catches both the notice sink's text and standard error. Between them they pin how
 * quiet mode, a failed copy and a report that cannot be written decide what is printed, stored and
 * returned.
 */
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/copy/summary.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The baseline the line cases start from. Its figures agree with each other: 2^30 bytes times 8
// over 2 s is 4294.967296 Mb/s, printed as 4.29 Gb/s.
RunReport udp_upload() {
    RunReport r = new_run_report("cp", "upload");
    r.bytes = 1ull << 30;
    r.seconds = 2;
    r.goodput_mbps = 4294.967296;
    r.transport = "udp";
    r.packets_sent = 1000;
    r.retransmit_ratio = 0.001234;
    // Halves round to the even digit in the line: 2.5 prints as 2 ms here, while the 3.5 of a
    // later case prints as 4 ms.
    r.rtt_min_ms = 2.5;
    // Three states matter: true prints as BLAKE3 verified, false as not verified, and an empty
    // optional adds no words.
    r.verified = true;
    return r;
}

TEST(SummaryLine, Forms) {
    struct Case {
        const char* name;
        std::function<void(RunReport&)> change;
        const char* line;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"udp upload", [](RunReport&) {},
         "upload 1.00 GiB in 2.00 s = 4.29 Gb/s over Ostrand (UDP), resent 0.12%, rtt 2 ms, BLAKE3 verified"},
        {"resumed", [](RunReport& r) { r.resumed_bytes = 512ull << 20; },
         "upload 1.00 GiB in 2.00 s = 4.29 Gb/s (512.0 MiB resumed from an earlier copy) over Ostrand (UDP), "
         "resent 0.12%, rtt 2 ms, BLAKE3 verified"},
        {"own label wins", [](RunReport& r) { r.transport_label = "Ostrand (TCP) x4"; },
         "upload 1.00 GiB in 2.00 s = 4.29 Gb/s over Ostrand (TCP) x4, resent 0.12%, rtt 2 ms, BLAKE3 verified"},
        {"stream copy has no packet part",
         [](RunReport& r) {
             r.transport = "TCP x4";
             // Without sent packets the line drops both the resent share and the rtt, although the
             // baseline still fills those fields.
             r.packets_sent = 0;
         },
         "upload 1.00 GiB in 2.00 s = 4.29 Gb/s over Ostrand (TCP) x4, BLAKE3 verified"},
        // The tail's further copies are no loss: they stand apart from the share resent.
        {"one tail copy", [](RunReport& r) { r.packets_tail_copies = 1; },
         "upload 1.00 GiB in 2.00 s = 4.29 Gb/s over Ostrand (UDP), resent 0.12%, 1 extra tail copy, rtt 2 ms, "
         "BLAKE3 verified"},
        {"tail copies", [](RunReport& r) { r.packets_tail_copies = 3; },
         "upload 1.00 GiB in 2.00 s = 4.29 Gb/s over Ostrand (UDP), resent 0.12%, 3 extra tail copies, rtt 2 ms, "
         "BLAKE3 verified"},
        {"no hash check", [](RunReport& r) { r.verified.reset(); },
         "upload 1.00 GiB in 2.00 s = 4.29 Gb/s over Ostrand (UDP), resent 0.12%, rtt 2 ms"},
        {"no check made", [](RunReport& r) { r.verified = false; },
         "upload 1.00 GiB in 2.00 s = 4.29 Gb/s over Ostrand (UDP), resent 0.12%, rtt 2 ms, not verified"},
        {"no transport",
         [](RunReport& r) {
             // An empty transport removes the whole part that starts with "over".
             r.transport.clear();
             r.direction = "download";
             r.rtt_min_ms = 3.5;
         },
         "download 1.00 GiB in 2.00 s = 4.29 Gb/s, resent 0.12%, rtt 4 ms, BLAKE3 verified"},
        {"never inf or nan",
         [nan, inf](RunReport& r) {
             // Figures that are not finite print as zero, so an infinite rate becomes 0 b/s.
             r.seconds = nan;
             r.goodput_mbps = inf;
             r.retransmit_ratio = nan;
             r.rtt_min_ms = inf;
         },
         "upload 1.00 GiB in 0.00 s = 0 b/s over Ostrand (UDP), resent 0.00%, rtt 0 ms, BLAKE3 verified"},
    };
    for (const auto& c : cases) {
        // Each case edits a fresh baseline, so no change carries over into the next one.
        RunReport r = udp_upload();
        c.change(r);
        EXPECT_EQ(copy_summary_line(r), c.line) << c.name;
    }
}

struct SummaryPrint : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / fmt::format("ostrand-summary-{}", ::getpid());
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    // Runs print_copy_summary and returns what it wrote to the sink it was given; nothing may reach
    // standard error beside it.
    std::string run(RunReport& r, std::optional<fs::path> json, bool quiet, std::optional<Error> err,
                    Result<void>& out) {
        std::string told;
        ::testing::internal::CaptureStderr();
        out = print_copy_summary(r, json, NoticeSink([&](std::string_view t) { told += t; }, quiet), std::move(err));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        return told;
    }
};

TEST_F(SummaryPrint, SuccessPrintsTheLineAndWritesTheReport) {
    RunReport r = udp_upload();
    Result<void> out;
    EXPECT_EQ(run(r, dir / "r.json", false, std::nullopt, out), copy_summary_line(r) + "\n");
    EXPECT_TRUE(out);
    EXPECT_THAT(testing::slurp(dir / "r.json"), HasSubstr("\"verified\": true"));
}

TEST_F(SummaryPrint, QuietPrintsNothing) {
    RunReport r = udp_upload();
    Result<void> out;
    EXPECT_EQ(run(r, std::nullopt, true, std::nullopt, out), "");
    EXPECT_TRUE(out);
}

TEST_F(SummaryPrint, FailureGoesIntoTheReportWithoutALine) {
    RunReport r = udp_upload();
    // The error's whole chain, outer context first, replaces this text in r and in the JSON, and
    // also comes back as the result.
    r.error = "an earlier text";
    Result<void> out;
    EXPECT_EQ(run(r, dir / "r.json", false, Error::msg("reset").context("gave up after 1 tries"), out), "");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().chain_text(), "gave up after 1 tries: reset");
    EXPECT_EQ(r.error, "gave up after 1 tries: reset");
    EXPECT_THAT(testing::slurp(dir / "r.json"), HasSubstr("\"error\": \"gave up after 1 tries: reset\""));
}

TEST_F(SummaryPrint, ReportWriteFailureReplacesTheCopyError) {
    RunReport r = udp_upload();
    Result<void> out;
    // The parent folder does not exist, so the JSON cannot be written, and that error is returned
    // in place of the copy's own.
    run(r, dir / "missing" / "r.json", false, Error::msg("reset"), out);
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().chain_text(), HasSubstr("missing"));
    EXPECT_THAT(out.error().chain_text(), ::testing::Not(HasSubstr("reset")));

    RunReport ok = udp_upload();
    // After a good copy the line is still printed, but the failed write makes the result an error.
    EXPECT_NE(run(ok, dir / "missing" / "r.json", false, std::nullopt, out), "");
    EXPECT_FALSE(out);
}

}  // namespace
}  // namespace ostrand
