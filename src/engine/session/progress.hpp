#pragma once
// The phase line of slow steps that move no data ("ostrand: reading your copy to compare: 40% ·
// 12 s · less than a minute left"), repainted by the step on every report and once a second by a
// ticker thread so the elapsed time keeps moving.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/notices.hpp"

namespace ostrand {

using ProgressClock = std::chrono::steady_clock;
using ProgressInstant = ProgressClock::time_point;

struct ProgressState {
    std::optional<std::uint64_t> percent;
    std::optional<std::size_t> shown_chars;
    std::string text;
    std::optional<ProgressInstant> text_started;
    std::optional<std::pair<ProgressInstant, std::uint64_t>> first_sample;
};

// Where a phase line takes its time and width from and where it is drawn: the monotonic clock and
// the caller's sink with the width of the terminal it reaches, or what a test puts in.
struct ProgressOutput {
    std::function<ProgressInstant()> now;
    NoticeSink sink;
    std::function<std::size_t()> columns;  // 0: no limit
    std::chrono::milliseconds tick{1000};

    static ProgressOutput standard(NoticeSink sink);
};

// The line state shared by the step's thread and the ticker thread, behind one lock.
struct SharedProgress {
    explicit SharedProgress(ProgressOutput o) : out(std::move(o)) {}
    std::mutex mu;
    ProgressState state;
    ProgressOutput out;
};

// Closing it tells the ticker thread to end within its current wait.
class StopSignal {
public:
    void close();
    // Waits up to `d`; true when the signal was closed.
    bool wait_for(std::chrono::milliseconds d);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
};

// Held by a step while its phase line may be shown. Without `state` (quiet, or a sink that reaches
// no terminal) every operation does nothing. Dropping the handle ends it as join_ticker does.
struct ProgressTicker {
    std::shared_ptr<StopSignal> stop;
    ProgressInstant created;
    std::shared_ptr<SharedProgress> state;
    std::thread thread;

    ProgressTicker() = default;
    ProgressTicker(ProgressTicker&&) noexcept;
    ProgressTicker& operator=(ProgressTicker&&) noexcept;
    ~ProgressTicker();
};

// Starts a ticker that shows its line through `notices` when `quiet` is false and the sink reaches
// a terminal.
ProgressTicker spawn_ticker(bool quiet, const NoticeSink& notices);
// Starts a ticker that shows its line through `out` when `show` is set.
ProgressTicker spawn_ticker_to(bool show, ProgressOutput out);

// Reports the current phase; `total` 0 means no percentage.
void show_status(ProgressTicker& ticker, std::string_view text, std::uint64_t done,
                 std::uint64_t total);

// What a step tells of its progress, knowing nothing of how it is shown: the phase's text and
// `done` of `total` (0: no percentage).
using StatusShown = std::function<void(std::string_view text, std::uint64_t done, std::uint64_t total)>;
// The step's reports shown on `ticker`, which outlives them.
StatusShown shown_on(ProgressTicker& ticker);

// Draws the line when due: never in the first 2 s after `created`, nor before a first report.
void progress_line(SharedProgress& shared, ProgressInstant created);

// Body of the ticker thread: a repaint each tick until the stop signal closes.
void progress_ticker_thread(std::shared_ptr<StopSignal> stop, ProgressInstant created,
                            std::shared_ptr<SharedProgress> shared);

// Stops and joins the thread and, when a line is on the screen, ends it with a newline.
void join_ticker(ProgressTicker& ticker);

// Progress callbacks of the delta compare (phase 0, 1 or 2) and of the local same-file hash.
// They tell `shown` their phase text and always answer true (go on).
bool upload_phase_status(const StatusShown& shown, int phase, std::uint64_t done, std::uint64_t total);
bool download_phase_status(const StatusShown& shown, int phase, std::uint64_t done, std::uint64_t total);
bool local_hash_status(const StatusShown& shown, std::uint64_t done, std::uint64_t total);

}  // namespace ostrand
