#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/session/status_line.hpp"
#include "engine/transport/units.hpp"
#include "platform/time_units.hpp"

namespace ostrand {
namespace {

constexpr MonoTime kT0 = MonoTime{} + 100 * kSec;  // any clock reading; lines only use differences

std::string expected_line(std::string_view name24, std::string_view pct, std::string_view bytes,
                          std::string_view rate, std::string_view rtt, std::string_view loss,
                          std::string_view time, std::string_view tail) {
    return fmt::format("\r{} {} {:>10}  {:>11}  {}  rtt {:>4} ms  loss {:>4}%{}          ", name24, pct, bytes,
                       rate, time, rtt, loss, tail);
}

TEST(StatusLine, NameIsCutToTwentyFourCharacters) {
    auto repeat = [](std::string_view unit, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += unit;
        return s;
    };
    struct Case {
        std::string in, want;
    } cases[] = {
        {"short.iso", "short.iso"},
        {repeat("a", 24), repeat("a", 24)},
        {repeat("a", 25), repeat("a", 23) + "\u2026"},
        // Characters outside ASCII count as one each.
        {repeat("\u00e9", 24), repeat("\u00e9", 24)},
        {repeat("\u00e9", 25), repeat("\u00e9", 23) + "\u2026"},
        // A name from the far side cannot steer the terminal.
        {"evil\x1b[2Jname\r", "evil?[2Jname?"},
    };
    for (const auto& c : cases) {
        StatusLine line;
        status_line_begin(line, true, c.in, std::nullopt, kT0);
        EXPECT_EQ(line.name, c.want);
    }
}

TEST(StatusLine, RepaintsOncePerSecondAndAtOnceOnANewPhase) {
    StatusLine line;
    status_line_begin(line, true, "big.iso", 1000, kT0);
    const std::string name = "big.iso" + std::string(17, ' ');

    // Nothing within the first second of an unchanged (empty) phase.
    EXPECT_FALSE(status_line_update(line, kT0 + kSec * 3 / 10, 100, 125000, 20 * kMs, 1, 8, "", 0));

    // First repaint: no earlier sample, so the rate is counted from the first report (150 B in
    // 0.7 s) and the time is the elapsed one.
    auto a = status_line_update(line, kT0 + kSec, 250, 125000, 20 * kMs, 1, 8, "", 0);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, expected_line(name, " 25%", "250 B", "2 kb/s", "20", "12.5", "ETA 00:03",
                                "  (pace 1.0 Mb/s)"));
    const double first_rate = 150 / 0.7;
    EXPECT_NEAR(line.smoothed_rate, first_rate, 1e-6);

    // Same phase 0.3 s apart: one repaint only.
    EXPECT_FALSE(status_line_update(line, kT0 + kSec * 13 / 10, 300, 0, Duration{}, 0, 0, "", 0));

    // One second later: 250 B/s interval rate, estimate from the smoothed rate.
    auto b = status_line_update(line, kT0 + 2 * kSec, 500, 0, Duration{}, 0, 0, "", 0);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, expected_line(name, " 50%", "500 B", "2 kb/s", "0", "0.0", "ETA 00:02", ""));
    const double second_rate = 0.3 * 250 + 0.7 * first_rate;
    EXPECT_NEAR(line.smoothed_rate, second_rate, 1e-6);

    // A new phase repaints at once; under half a second it takes no sample.
    auto c = status_line_update(line, kT0 + 2 * kSec + kSec * 3 / 10, 530, 0, Duration{}, 0, 0,
                                "(waiting for the receiver)", 0);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, expected_line(name, " 53%", "530 B", "800 b/s", "0", "0.0", "ETA 00:02",
                                "  (waiting for the receiver)"));
    EXPECT_EQ(line.sample_bytes, 500u);
    EXPECT_NEAR(line.smoothed_rate, second_rate, 1e-6);

    // Same phase again before a second from the last sample: nothing.
    EXPECT_FALSE(status_line_update(line, kT0 + 2 * kSec + kSec * 9 / 10, 600, 0, Duration{}, 0, 0,
                                    "(waiting for the receiver)", 0));
    // At the second: repaint and sample, smoothed 0.3 x 150 + 0.7 x 250.
    EXPECT_TRUE(status_line_update(line, kT0 + 3 * kSec, 650, 0, Duration{}, 0, 0,
                                   "(waiting for the receiver)", 0));
    EXPECT_NEAR(line.smoothed_rate, 0.3 * 150 + 0.7 * second_rate, 1e-6);
    EXPECT_EQ(line.sample_bytes, 650u);
}

// The first frame's rate: from the first report when one came before it, never "0 b/s" for bytes
// that moved; blank when the first report is drawn at once (a phase) and nothing came before.
TEST(StatusLine, TheFirstFrameShowsTheRateOfTheBytesMovedSinceTheFirstReport) {
    struct Case {
        std::string name;
        std::vector<std::pair<MonoTime, std::uint64_t>> earlier;  // (clock, bytes) reports before
        std::uint64_t bytes;
        std::string phase;
        std::string rate;  // as the frame shows it, right-aligned in its field
    } cases[] = {
        {"moved since the first report", {{kT0 + kSec / 10, 1 << 20}}, 89u << 20, "", " 820.2 Mb/s"},
        {"moved since a resumed start", {{kT0 + kSec / 10, 80u << 20}}, 89u << 20, "", "  83.9 Mb/s"},
        {"nothing moved since", {{kT0 + kSec / 10, 5u << 20}}, 5u << 20, "", "      0 b/s"},
        {"drawn on its first report", {}, 89u << 20, "(waiting for the receiver)", "           "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StatusLine line;
        status_line_begin(line, true, "big.iso", 1u << 30, kT0);
        for (auto [at, b] : c.earlier) EXPECT_FALSE(status_line_update(line, at, b, 0, Duration{}, 0, 0, "", 0));
        auto s = status_line_update(line, kT0 + kSec, c.bytes, 0, Duration{}, 0, 0, c.phase, 0);
        ASSERT_TRUE(s);
        EXPECT_NE(s->find("MiB  " + c.rate + "  "), std::string::npos) << *s;
    }
}

TEST(StatusLine, PercentFieldAndBackwardClock) {
    StatusLine line;
    status_line_begin(line, true, "x", 0, kT0);
    auto a = status_line_update(line, kT0 + kSec, 7, 0, Duration{}, 0, 0, "", 0);
    ASSERT_TRUE(a);
    // A total of 0 shows four spaces; the clock difference counts from the start.
    EXPECT_EQ(a->substr(1 + 24, 6), "      ");
    status_line_begin(line, true, "x", 100, kT0);
    auto b = status_line_update(line, kT0 + kSec, 7, 0, Duration{}, 0, 0, "", 0);
    EXPECT_EQ(b->substr(1 + 24, 6), "   7% ");
    auto c = status_line_update(line, kT0 + 2 * kSec, 150, 0, Duration{}, 0, 0, "", 0);
    EXPECT_EQ(c->substr(1 + 24, 6), " 150% ");
    // A clock reading before the last sample counts as no time passed: same phase, no repaint.
    EXPECT_FALSE(status_line_update(line, kT0, 150, 0, Duration{}, 0, 0, "", 0));
}

TEST(StatusLine, CheckingPhaseEstimatesFromItsPercentages) {
    StatusLine line;
    status_line_begin(line, true, "big.iso", 1000, kT0);
    // The labelled time field follows the rate.
    auto time_of = [](const std::optional<std::string>& s) -> std::string {
        EXPECT_TRUE(s);
        if (!s) return "";
        auto p = std::min(s->find(" ETA "), s->find(" elapsed ")) + 1;
        auto e = s->find(' ', s->find(' ', p) + 1);
        return s->substr(p, e - p);
    };
    MonoTime t = kT0 + 10 * kSec;
    EXPECT_EQ(time_of(status_line_update(line, t, 1000, 0, Duration{}, 0, 0,
                                         "(receiver checking the file 20%)", 0)),
              "elapsed 00:00");
    EXPECT_EQ(line.check_state, CheckState::Sampled);
    EXPECT_EQ(time_of(status_line_update(line, t + 10 * kSec, 1000, 0, Duration{}, 0, 0,
                                         "(receiver checking the file 40%)", 0)),
              "ETA 00:30");
    // Over 100 %, or no percentage at the end: the time since the check began.
    EXPECT_EQ(time_of(status_line_update(line, t + 15 * kSec, 1000, 0, Duration{}, 0, 0,
                                         "(receiver checking the file 140%)", 0)),
              "elapsed 00:15");
    EXPECT_EQ(time_of(status_line_update(line, t + 20 * kSec, 1000, 0, Duration{}, 0, 0,
                                         "(receiver checking the file)", 0)),
              "elapsed 00:20");
    EXPECT_EQ(time_of(status_line_update(line, t + 21 * kSec, 1000, 0, Duration{}, 0, 0,
                                         "(receiver checking the file +-5%)", 0)),
              "elapsed 00:21");
    // Another phase ends the check; the next one starts its own clock.
    status_line_update(line, t + 22 * kSec, 1000, 0, Duration{}, 0, 0, "(closing)", 0);
    EXPECT_EQ(line.check_state, CheckState::None);
    EXPECT_EQ(time_of(status_line_update(line, t + 30 * kSec, 1000, 0, Duration{}, 0, 0,
                                         "(receiver checking the file 50%)", 0)),
              "elapsed 00:00");
}

TEST(StatusLine, PhaseTextIsCleanedForTheTerminal) {
    StatusLine line;
    status_line_begin(line, true, "x", std::nullopt, kT0);
    auto s = status_line_update(line, kT0, 0, 0, Duration{}, 0, 0, "(peer says \x1b]0;hi\x07)", 0);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->ends_with("  (peer says ?]0;hi?)          ")) << *s;
}

TEST(StatusLine, FinalLine) {
    StatusLine line;
    status_line_begin(line, true, "big.iso", 4 << 20, kT0);
    auto s = progress_line_text(line, kT0 + 4 * kSec, 4 << 20, 0);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "\rbig.iso                  100%    4.0 MiB     8.4 Mb/s  in 00:04" +
                      std::string(50, ' ') + "\n");
    // No time passed: rate 0, not a division by zero.
    status_line_begin(line, true, "a", std::nullopt, kT0);
    auto z = progress_line_text(line, kT0, 10, 0);
    EXPECT_NE(z->find("0 b/s  in 00:00"), std::string::npos);
}

TEST(StatusLine, LinesFitTheTerminalAndCoverLongerOnes) {
    StatusLine line;
    status_line_begin(line, true, "big.iso", 1000, kT0);
    auto narrow = status_line_update(line, kT0 + kSec, 10, 0, Duration{}, 0, 0, "", 60);
    ASSERT_TRUE(narrow);
    EXPECT_EQ(utf8_chars(*narrow), 1 + 59u);

    std::string long_phase = "(" + std::string(120, 'p') + ")";
    auto wide = status_line_update(line, kT0 + 2 * kSec, 20, 0, Duration{}, 0, 0, long_phase, 300);
    auto shorter = status_line_update(line, kT0 + 3 * kSec, 30, 0, Duration{}, 0, 0, "", 300);
    ASSERT_TRUE(wide && shorter);
    EXPECT_EQ(utf8_chars(*shorter), utf8_chars(*wide));
    EXPECT_TRUE(shorter->ends_with(std::string(100, ' ')));
    auto fin = progress_line_text(line, kT0 + 4 * kSec, 1000, 300);
    EXPECT_EQ(utf8_chars(*fin), utf8_chars(*wide) + 1);  // the same width, then the newline
}

// At each width the line keeps the labelled time left and gives up the loss first, then the rtt,
// then the name's room; a phase (why no bytes move) outranks the path's figures, the pace does not.
TEST(StatusLine, NarrowTerminalsGiveUpLossAndRttBeforeTheTimeLeft) {
    struct Case {
        std::size_t columns;
        std::string phase;
        bool rtt, loss;
        std::string name;  // as shown, padding included
        bool pace = false;
    } cases[] = {
        {0, "", true, true, "a-rather-long-file-name\u2026", true},
        {120, "", true, true, "a-rather-long-file-name\u2026", true},
        {90, "", true, true, "a-rather-long-file-name\u2026"},
        {89, "", true, false, "a-rather-long-file-name\u2026"},
        {80, "", true, false, "a-rather-long-file-name\u2026"},
        {78, "", true, false, "a-rather-long-file-name\u2026"},
        {77, "", false, false, "a-rather-long-file-name\u2026"},
        {70, "", false, false, "a-rather-long-file-name\u2026"},
        {60, "", false, false, "a-rather-long-file\u2026"},
        {50, "", false, false, "a-rather\u2026"},
        {130, "(waiting for the receiver)", true, true, "a-rather-long-file-name\u2026"},
        {100, "(waiting for the receiver)", false, false, "a-rather-long-file-name\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} columns, phase '{}'", c.columns, c.phase));
        StatusLine line;
        status_line_begin(line, true, "a-rather-long-file-name.iso", 10'000'000, kT0);
        ASSERT_TRUE(status_line_update(line, kT0 + kSec, 1'000'000, 0, 20 * kMs, 1, 100, "", c.columns));
        // 1 MB/s and 8 MB to go.
        auto s = status_line_update(line, kT0 + 2 * kSec, 2'000'000, 2e6, 20 * kMs, 1, 100, c.phase, c.columns);
        ASSERT_TRUE(s);
        if (c.columns != 0) EXPECT_LE(utf8_chars(*s), c.columns);
        EXPECT_TRUE(s->starts_with("\r" + c.name + "  20% ")) << *s;
        EXPECT_NE(s->find(" 1.9 MiB     8.0 Mb/s  ETA 00:08"), std::string::npos) << *s;
        EXPECT_EQ(s->find("rtt   20 ms") != std::string::npos, c.rtt) << *s;
        EXPECT_EQ(s->find("loss  1.0%") != std::string::npos, c.loss) << *s;
        if (!c.phase.empty()) EXPECT_NE(s->find("  " + c.phase), std::string::npos) << *s;
        // The pace where it fits whole, never a piece of it.
        else EXPECT_EQ(s->find("(pace") != std::string::npos, c.pace) << *s;
        EXPECT_EQ(s->find("(pace") != std::string::npos, s->find("(pace 16.0 Mb/s)") != std::string::npos) << *s;
    }
}

// Every frame, the last included, fits the terminal's width and keeps its figures whole: a narrow
// one shortens the name, then lets the figures' columns go.
TEST(StatusLine, EveryFrameTheLastIncludedFitsTheTerminal) {
    struct Case {
        std::size_t columns;
        std::string live_head, last_head;  // what each frame starts with, after the "\r"
    } cases[] = {
        {0, "a-rather-long-file-name\u2026  20% ", "a-rather-long-file-name\u2026 100% "},
        {80, "a-rather-long-file-name\u2026  20% ", "a-rather-long-file-name\u2026 100% "},
        {60, "a-rather-long-file\u2026  20% ", "a-rather-long-file-\u2026 100% "},
        {48, "a-rather-long-f\u2026 20% 1.9 MiB 8.0 Mb/s ETA 00:08", "a-rathe\u2026 100%    9.5 MiB    40.0 Mb/s  in 00:02"},
        {40, "a-rathe\u2026 20% 1.9 MiB 8.0 Mb/s ETA 00:08", "a-rath\u2026 100% 9.5 MiB 40.0 Mb/s in 00:02"},
        {30, "a-rat\u2026 20% 1.9 MiB 8.0 Mb/s E", "a-rat\u2026 100% 9.5 MiB 40.0 Mb/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} columns", c.columns));
        StatusLine line;
        status_line_begin(line, true, "a-rather-long-file-name.iso", 10'000'000, kT0);
        ASSERT_TRUE(status_line_update(line, kT0 + kSec, 1'000'000, 0, 20 * kMs, 1, 100, "", c.columns));
        auto live = status_line_update(line, kT0 + 2 * kSec, 2'000'000, 2e6, 20 * kMs, 1, 100, "", c.columns);
        auto last = progress_line_text(line, kT0 + 2 * kSec, 10'000'000, c.columns);
        ASSERT_TRUE(live && last);
        ASSERT_TRUE(last->ends_with("\n"));
        if (c.columns != 0) {
            EXPECT_LE(utf8_chars(*live), c.columns);
            EXPECT_LE(utf8_chars(*last), c.columns + 1);
        }
        EXPECT_TRUE(live->starts_with("\r" + c.live_head)) << *live;
        EXPECT_TRUE(last->starts_with("\r" + c.last_head)) << *last;
    }
}

// The transfer only reports; the drawer turns its reports into the very lines the pure functions
// give and writes them to the sink it was given, quiet or not (whoever made it chose to show it).
TEST(StatusLine, DrawerWritesTheLinesThroughItsSinkAlone) {
    std::string told;
    ::testing::internal::CaptureStderr();
    {
        StatusLineDrawer drawer(NoticeSink([&](std::string_view t) { told += t; }, true),
                                [] { return std::size_t{60}; });
        drawer.sampled({.bytes = 1}, kT0);  // before the start: nothing to draw yet
        drawer.started("file.bin", 10, kT0);
        drawer.sampled({.bytes = 5, .rtt = 20 * kMs, .lost = 1, .sent = 8}, kT0 + 2 * kSec);
        drawer.finished(10, kT0 + 3 * kSec);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    StatusLine same;
    status_line_begin(same, true, "file.bin", 10, kT0);
    std::string want = *status_line_update(same, kT0 + 2 * kSec, 5, 0, 20 * kMs, 1, 8, "", 60);
    want += *progress_line_text(same, kT0 + 3 * kSec, 10, 60);
    EXPECT_EQ(told, want);
    EXPECT_TRUE(told.starts_with("\rfile.bin ")) << told;
    EXPECT_TRUE(told.ends_with("\n"));

    // The observer a copy is given draws the same at the width of the terminal its sink reaches.
    std::string seen;
    auto observer = status_line_observer(
        true, NoticeSink([&](std::string_view t) { seen += t; }).on_terminal([] { return std::size_t{60}; }));
    ASSERT_TRUE(observer);
    observer->started("file.bin", 10, kT0);
    observer->sampled({.bytes = 5, .rtt = 20 * kMs, .lost = 1, .sent = 8}, kT0 + 2 * kSec);
    observer->finished(10, kT0 + 3 * kSec);
    EXPECT_EQ(seen, want);
    EXPECT_FALSE(status_line_observer(false, NoticeSink([&](std::string_view t) { told += t; })));
}

}  // namespace
}  // namespace ostrand
