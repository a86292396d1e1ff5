#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/session/progress.hpp"
#include "platform/notices.hpp"
#include "support/pseudo_terminal.hpp"

namespace ostrand {
namespace {

using namespace std::chrono_literals;

// A clock moved by the test and a screen that records every draw.
struct FakeScreen {
    ProgressInstant base = ProgressInstant{} + 1000h;
    std::atomic<std::int64_t> ms{0};
    std::mutex mu;
    std::vector<std::string> writes;
    std::size_t columns = 0;

    ProgressOutput output(std::chrono::milliseconds tick = 24h) {
        return ProgressOutput{.now = [this] { return base + std::chrono::milliseconds(ms.load()); },
                              .sink =
                                  [this](std::string_view s) {
                                      std::lock_guard lock(mu);
                                      writes.emplace_back(s);
                                  },
                              .columns = [this] { return columns; },
                              .tick = tick};
    }
    void at(std::chrono::milliseconds t) { ms = t.count(); }
    std::string last() {
        std::lock_guard lock(mu);
        return writes.empty() ? "" : writes.back();
    }
    std::size_t count() {
        std::lock_guard lock(mu);
        return writes.size();
    }
};

TEST(Progress, ShortStepPrintsNothingAtAll) {
    FakeScreen screen;
    {
        ProgressTicker t = spawn_ticker_to(true, screen.output());
        show_status(t, "reading your copy to compare", 0, 100);
        screen.at(1999ms);
        show_status(t, "reading your copy to compare", 50, 100);
        join_ticker(t);
    }
    EXPECT_EQ(screen.count(), 0u);
}

TEST(Progress, LineFromTwoSecondsOnAndNewlineAtTheEnd) {
    FakeScreen screen;
    ProgressTicker t = spawn_ticker_to(true, screen.output());
    show_status(t, "reading your copy to compare", 0, 100);
    screen.at(5s);
    progress_line(*t.state, t.created);  // what a tick does
    EXPECT_EQ(screen.last(), "\rostrand: reading your copy to compare: 0% \u00b7 5 s");
    join_ticker(t);
    EXPECT_EQ(screen.last(), "\n");
    EXPECT_EQ(screen.count(), 2u);
    // A second join, and the destructor, add nothing.
    join_ticker(t);
    EXPECT_EQ(screen.count(), 2u);
}

TEST(Progress, EstimateTable) {
    struct Case {
        std::uint64_t first_pct;
        std::chrono::seconds later;
        std::uint64_t pct;
        std::uint64_t total;
        const char* want;
    } cases[] = {
        {10, 30s, 40, 100, "\rostrand: x: 40% \u00b7 30 s \u00b7 about 1 min left"},
        {10, 31s, 41, 100, "\rostrand: x: 41% \u00b7 31 s \u00b7 less than a minute left"},
        {10, 2700s, 40, 100, "\rostrand: x: 40% \u00b7 45 min 0 s \u00b7 about 1 h 30 min left"},
        {10, 65s, 100, 100, "\rostrand: x: 100% \u00b7 1 min 5 s"},   // done: no estimate
        {40, 3725s, 40, 100, "\rostrand: x: 40% \u00b7 1 h 2 min"},   // no progress: none
        {0, 10s, 0, 0, "\rostrand: x \u00b7 10 s"},                    // no total: no percentage
    };
    for (const auto& c : cases) {
        FakeScreen screen;
        ProgressTicker t = spawn_ticker_to(true, screen.output());
        show_status(t, "x", c.first_pct * (c.total ? 1 : 0), c.total);
        screen.at(c.later);
        show_status(t, "x", c.pct, c.total);
        EXPECT_EQ(screen.last(), c.want) << c.want;
    }
}

TEST(Progress, PercentIsRoundedDownAndCapped) {
    FakeScreen screen;
    ProgressTicker t = spawn_ticker_to(true, screen.output());
    screen.at(3s);
    show_status(t, "x", 999, 1000);
    EXPECT_EQ(t.state->state.percent, 99u);
    show_status(t, "x", 5000, 1000);
    EXPECT_EQ(t.state->state.percent, 100u);
    // Large totals do not overflow the multiplication.
    show_status(t, "x", UINT64_MAX / 2, UINT64_MAX);
    EXPECT_EQ(t.state->state.percent, 49u);
}

TEST(Progress, NewTextRestartsElapsedTimeAndEstimate) {
    FakeScreen screen;
    ProgressTicker t = spawn_ticker_to(true, screen.output());
    show_status(t, "the server is comparing with its copy", 10, 100);
    screen.at(30s);
    show_status(t, "reading your file to compare", 40, 100);
    EXPECT_EQ(screen.last(), "\rostrand: reading your file to compare: 40% \u00b7 0 s");
    screen.at(60s);
    show_status(t, "reading your file to compare", 70, 100);
    EXPECT_EQ(screen.last(),
              "\rostrand: reading your file to compare: 70% \u00b7 30 s \u00b7 less than a minute left");
}

TEST(Progress, ShorterLineCoversTheLongerOne) {
    FakeScreen screen;
    ProgressTicker t = spawn_ticker_to(true, screen.output());
    screen.at(3s);
    show_status(t, "a long phase text", 0, 0);
    std::string first = screen.last();
    show_status(t, "short", 0, 0);
    std::string second = screen.last();
    EXPECT_EQ(second, "\rostrand: short \u00b7 0 s" + std::string(12, ' '));
    show_status(t, "a longer phase text than before", 0, 0);
    EXPECT_EQ(screen.last(), "\rostrand: a longer phase text than before \u00b7 0 s");
}

TEST(Progress, LineIsCutToTheTerminalWidth) {
    FakeScreen screen;
    screen.columns = 20;
    ProgressTicker t = spawn_ticker_to(true, screen.output());
    screen.at(3s);
    show_status(t, "reading your copy to compare", 1, 2);
    EXPECT_EQ(screen.last(), "\rostrand: reading yo");
}

TEST(Progress, TickerThreadRepaintsAndEnds) {
    FakeScreen screen;
    ProgressTicker t = spawn_ticker_to(true, screen.output(1ms));
    ASSERT_TRUE(t.thread.joinable());
    screen.at(10s);
    show_status(t, "the server is reading its copy", 0, 0);
    // Wait for the thread's own draws (no timing assertion: only that they come at all).
    for (int i = 0; i < 10000 && screen.count() < 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GE(screen.count(), 3u);
    EXPECT_EQ(screen.last(), "\rostrand: the server is reading its copy \u00b7 0 s");
    join_ticker(t);
    EXPECT_FALSE(t.thread.joinable());
    EXPECT_EQ(screen.last(), "\n");
}

TEST(Progress, HiddenTickerDoesNothing) {
    FakeScreen screen;
    ProgressTicker t = spawn_ticker_to(false, screen.output());
    EXPECT_FALSE(t.state);
    EXPECT_FALSE(t.thread.joinable());
    screen.at(10s);
    EXPECT_TRUE(local_hash_status(shown_on(t), 1, 2));
    join_ticker(t);
    EXPECT_EQ(screen.count(), 0u);
    // With --quiet no thread is started either.
    ProgressTicker q = spawn_ticker(true, silent_notices().on_terminal([] { return std::size_t{80}; }));
    EXPECT_FALSE(q.state);
    EXPECT_FALSE(q.thread.joinable());
}

// Standard error of this process as one end of a pseudo-terminal or as a file, while it is held.
class StandardErrorAs {
public:
    explicit StandardErrorAs(bool terminal) : saved_(::dup(2)) {
        if (terminal) {
            auto pty = testing::open_pseudo_terminal(O_CLOEXEC);
            if (!pty) return;
            master_ = pty->master;
            ::dup2(pty->slave, 2);
            ::close(pty->slave);
        } else {
            FILE* f = std::tmpfile();
            ::dup2(::fileno(f), 2);
            std::fclose(f);
        }
    }
    ~StandardErrorAs() {
        ::dup2(saved_, 2);
        ::close(saved_);
        if (master_ >= 0) ::close(master_);
    }
    StandardErrorAs(const StandardErrorAs&) = delete;
    StandardErrorAs& operator=(const StandardErrorAs&) = delete;

private:
    int saved_;
    int master_ = -1;
};

// Whether a line is drawn is the sink's to say, as the command line made it: standard error being
// a terminal or not changes nothing.
TEST(Progress, ATickerDrawsWhereItsSinkReachesATerminalWhateverStandardErrorIs) {
    struct Case {
        const char* name;
        bool stderr_terminal;
        bool sink_terminal;
    } cases[] = {
        {"a pipe's sink, standard error a terminal", true, false},
        {"a terminal's sink, standard error a file", false, true},
        {"a terminal's sink and standard error", true, true},
        {"neither", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NoticeSink plain([](std::string_view) {});
        const NoticeSink sink = c.sink_terminal ? plain.on_terminal([] { return std::size_t{80}; }) : plain;
        StandardErrorAs err(c.stderr_terminal);
        ASSERT_EQ(::isatty(2) == 1, c.stderr_terminal);
        ProgressTicker t = spawn_ticker(false, sink);
        EXPECT_EQ(static_cast<bool>(t.state), c.sink_terminal);
        ProgressTicker quiet = spawn_ticker(true, sink);
        EXPECT_FALSE(quiet.state);
    }
}

// The line is no wider than the terminal the sink reaches, one column short so "\r" returns to its start.
TEST(Progress, StandardOutputIsAsWideAsTheTerminalItsSinkReaches) {
    FakeScreen screen;
    std::string said;
    ProgressOutput out = ProgressOutput::standard(
        NoticeSink([&](std::string_view s) { said += s; }).on_terminal([] { return std::size_t{20}; }));
    out.now = screen.output().now;
    out.tick = 24h;  // only the test draws
    ProgressTicker t = spawn_ticker_to(true, std::move(out));
    show_status(t, "reading your copy", 0, 0);
    screen.at(3s);
    progress_line(*t.state, t.created);
    join_ticker(t);
    EXPECT_EQ(said, "\rostrand: reading yo\n");
}

// The standard output draws through the sink it is given, so a command's line reaches its own sink.
TEST(Progress, StandardOutputDrawsThroughTheCallersSink) {
    FakeScreen screen;
    std::string said;
    ProgressOutput out = ProgressOutput::standard([&](std::string_view s) { said += s; });
    out.now = screen.output().now;
    out.tick = 24h;  // only the test draws
    ProgressTicker t = spawn_ticker_to(true, std::move(out));
    show_status(t, "x", 0, 0);
    screen.at(3s);
    progress_line(*t.state, t.created);
    join_ticker(t);
    EXPECT_EQ(said, "\rostrand: x \u00b7 3 s\n");
}

TEST(Progress, PhaseCallbackTexts) {
    struct Case {
        bool upload;
        int phase;
        const char* text;
    } cases[] = {
        {true, 0, "the server is comparing with its copy"},
        {true, 1, "reading your file to compare"},
        {true, 2, "the server is reusing what it already has"},
        {false, 0, "the server is reading its copy"},
        {false, 1, "reading the copy here to compare"},
        {false, 2, "reusing what is already here"},
    };
    for (const auto& c : cases) {
        FakeScreen screen;
        ProgressTicker t = spawn_ticker_to(true, screen.output());
        screen.at(2s);
        bool go_on = c.upload ? upload_phase_status(shown_on(t), c.phase, 1, 4)
                              : download_phase_status(shown_on(t), c.phase, 1, 4);
        EXPECT_TRUE(go_on);
        EXPECT_EQ(screen.last(), fmt::format("\rostrand: {}: 25% \u00b7 0 s", c.text));
    }
    FakeScreen screen;
    ProgressTicker t = spawn_ticker_to(true, screen.output());
    screen.at(2s);
    EXPECT_TRUE(local_hash_status(shown_on(t), 3, 4));
    EXPECT_EQ(screen.last(), "\rostrand: reading your copy to compare: 75% \u00b7 0 s");
}

}  // namespace
}  // namespace ostrand
