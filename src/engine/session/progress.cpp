#include "engine/session/progress.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "engine/transport/units.hpp"
#include "platform/notices.hpp"

namespace ostrand {

namespace {

constexpr std::string_view kUploadPhases[] = {
    "the server is comparing with its copy",
    "reading your file to compare",
    "the server is reusing what it already has",
};
constexpr std::string_view kDownloadPhases[] = {
    "the server is reading its copy",
    "reading the copy here to compare",
    "reusing what is already here",
};

std::uint64_t whole_seconds(ProgressInstant from, ProgressInstant to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

double fractional_seconds(ProgressInstant from, ProgressInstant to) {
    if (to <= from) return 0;
    return std::chrono::duration<double>(to - from).count();
}

std::string elapsed_text(std::uint64_t s) {
    if (s < 60) return fmt::format("{} s", s);
    if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
    return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

std::string estimate_text(double left) {
    if (left < 60) return "less than a minute left";
    auto m = static_cast<std::uint64_t>(std::round(left / 60));
    if (m < 60) return fmt::format("about {} min left", m);
    return fmt::format("about {} h {} min left", m / 60, m % 60);
}

bool phase_status(const StatusShown& shown, std::span<const std::string_view> texts, int phase,
                  std::uint64_t done, std::uint64_t total) {
    if (phase >= 0 && static_cast<std::size_t>(phase) < texts.size())
        shown(texts[static_cast<std::size_t>(phase)], done, total);
    return true;
}

}  // namespace

ProgressOutput ProgressOutput::standard(NoticeSink sink) {
    auto columns = [sink] { return sink.columns(); };
    return ProgressOutput{.now = [] { return ProgressClock::now(); }, .sink = std::move(sink), .columns = std::move(columns)};
}

void StopSignal::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool StopSignal::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return closed_; });
}

ProgressTicker::ProgressTicker(ProgressTicker&& o) noexcept
    : stop(std::move(o.stop)), created(o.created), state(std::move(o.state)),
      thread(std::move(o.thread)) {}

ProgressTicker& ProgressTicker::operator=(ProgressTicker&& o) noexcept {
    if (this != &o) {
        join_ticker(*this);
        stop = std::move(o.stop);
        created = o.created;
        state = std::move(o.state);
        thread = std::move(o.thread);
    }
    return *this;
}

ProgressTicker::~ProgressTicker() { join_ticker(*this); }

ProgressTicker spawn_ticker_to(bool show, ProgressOutput out) {
    ProgressTicker t;
    t.created = out.now();
    if (!show) return t;
    t.state = std::make_shared<SharedProgress>(std::move(out));
    t.stop = std::make_shared<StopSignal>();
    t.thread = std::thread(progress_ticker_thread, t.stop, t.created, t.state);
    return t;
}

ProgressTicker spawn_ticker(bool quiet, const NoticeSink& notices) {
    return spawn_ticker_to(!quiet && notices.terminal(), ProgressOutput::standard(notices));
}

void show_status(ProgressTicker& ticker, std::string_view text, std::uint64_t done,
                 std::uint64_t total) {
    if (!ticker.state) return;
    {
        std::lock_guard lock(ticker.state->mu);
        ProgressState& st = ticker.state->state;
        ProgressInstant now = ticker.state->out.now();
        if (text != st.text || !st.text_started) {
            st.text = std::string(text);
            st.text_started = now;
            st.first_sample.reset();
        }
        if (total != 0) {
            unsigned __int128 p = static_cast<unsigned __int128>(std::min(done, total)) * 100 / total;
            st.percent = static_cast<std::uint64_t>(p);
        } else {
            st.percent.reset();
        }
        if (!st.first_sample && st.percent) st.first_sample = std::pair(now, *st.percent);
    }
    progress_line(*ticker.state, ticker.created);
}

void progress_line(SharedProgress& shared, ProgressInstant created) {
    ProgressInstant now = shared.out.now();
    if (whole_seconds(created, now) < 2) return;
    std::lock_guard lock(shared.mu);
    ProgressState& st = shared.state;
    if (!st.text_started) return;

    std::string line = st.text;
    if (st.percent) line += fmt::format(": {}%", *st.percent);
    line += " \u00b7 " + elapsed_text(whole_seconds(*st.text_started, now));
    if (st.percent && st.first_sample) {
        auto [t0, p0] = *st.first_sample;
        std::uint64_t p = *st.percent;
        if (p0 < p && p < 100) {
            double e = fractional_seconds(t0, now);
            double left = static_cast<double>(100 - p) * (e / static_cast<double>(p - p0));
            line += " \u00b7 " + estimate_text(left);
        }
    }

    // A line wider than the terminal would wrap and "\r" could no longer redraw it in place. The
    // sink writes the prefix, which counts toward the width.
    const std::size_t head = utf8_chars(kNoticePrefix);
    std::size_t columns = shared.out.columns ? shared.out.columns() : 0;
    std::size_t count = head + utf8_chars(line);
    if (columns > 1 && count > columns - 1) {
        line.resize(utf8_prefix(line, columns - 1 > head ? columns - 1 - head : 0).size());
        count = std::max(columns - 1, head);
    }
    if (st.shown_chars && *st.shown_chars > count) line.append(*st.shown_chars - count, ' ');
    shared.out.sink.redraw(line);
    st.shown_chars = count;
}

void progress_ticker_thread(std::shared_ptr<StopSignal> stop, ProgressInstant created,
                            std::shared_ptr<SharedProgress> shared) {
    try {
        while (!stop->wait_for(shared->out.tick)) progress_line(*shared, created);
    } catch (...) {
        // A phase line that cannot be drawn is not worth ending the step for.
    }
}

void join_ticker(ProgressTicker& ticker) {
    if (ticker.stop) {
        ticker.stop->close();
        ticker.stop.reset();
    }
    if (ticker.thread.joinable()) ticker.thread.join();
    if (ticker.state) {
        {
            std::lock_guard lock(ticker.state->mu);
            if (ticker.state->state.shown_chars) ticker.state->out.sink("\n");
        }
        ticker.state.reset();
    }
}

StatusShown shown_on(ProgressTicker& ticker) {
    return [&ticker](std::string_view text, std::uint64_t done, std::uint64_t total) {
        show_status(ticker, text, done, total);
    };
}

bool upload_phase_status(const StatusShown& shown, int phase, std::uint64_t done, std::uint64_t total) {
    return phase_status(shown, kUploadPhases, phase, done, total);
}

bool download_phase_status(const StatusShown& shown, int phase, std::uint64_t done, std::uint64_t total) {
    return phase_status(shown, kDownloadPhases, phase, done, total);
}

bool local_hash_status(const StatusShown& shown, std::uint64_t done, std::uint64_t total) {
    shown("reading your copy to compare", done, total);
    return true;
}

}  // namespace ostrand
