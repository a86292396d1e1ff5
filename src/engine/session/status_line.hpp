#pragma once
// The live one-line status of a running transfer, repainted in place on the user's terminal, and
// the final line that replaces it: a watcher of the transfer that draws what it is told through the
// caller's notice sink.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/transport/transfer_observer.hpp"
#include "platform/notices.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

enum class CheckState : std::uint8_t { None, Started, Sampled };

struct StatusLine {
    std::optional<std::uint64_t> total;
    MonoTime check_started;
    CheckState check_state = CheckState::None;
    MonoTime check_first_time;
    std::uint64_t check_first_percent = 0;
    std::string name;
    std::string last_phase;
    MonoTime started;
    MonoTime sample_time;
    std::uint64_t sample_bytes = 0;
    double smoothed_rate = 0;
    bool enabled = false;
    bool has_sample = false;
    // The clock and bytes of the first report, the rate's base until a sample is taken.
    std::optional<std::pair<MonoTime, std::uint64_t>> first_seen;
    // Characters of the last line drawn, so a shorter line can blank what a longer one left.
    std::size_t drawn_chars = 0;
};

// (Re)starts the line at `now` (the engine clock's reading when not given); names over 24
// characters are cut to 23 and "…".
void status_line_begin(StatusLine& line, bool enabled, std::string_view name,
                       std::optional<std::uint64_t> total, MonoTime now);
void status_line_begin(StatusLine& line, bool enabled, std::string_view name,
                       std::optional<std::uint64_t> total);

// Advances the line's state and gives the text to draw, or nothing when no repaint is due.
// `columns` is the terminal width (0: no limit): a narrow one gives up the loss, then the rtt, then
// the name's width before the labelled time ("ETA 01:23", or "elapsed 00:05" while no estimate can
// be made); a line still too wide is cut so "\r" redraws in place.
std::optional<std::string> status_line_update(StatusLine& line, MonoTime now,
                                              std::uint64_t bytes, double pace, Duration rtt,
                                              std::uint64_t lost, std::uint64_t sent,
                                              std::string_view phase, std::size_t columns);

// The final line of a finished transfer of `bytes`, or nothing when the line is not shown.
std::optional<std::string> progress_line_text(StatusLine& line, MonoTime now,
                                              std::uint64_t bytes, std::size_t columns);

// Draws the live line through a sink's raw text when due and the final line at the end. The line
// is drawn whether the sink is quiet or not: whoever makes it decides whether it is shown.
class StatusLineDrawer final : public TransferObserver {
public:
    // `columns` gives the terminal's width each time a line is drawn (0: no limit).
    StatusLineDrawer(NoticeSink sink, std::function<std::size_t()> columns);

    void started(std::string_view name, std::optional<std::uint64_t> total, MonoTime now) override;
    void sampled(const TransferSample& sample, MonoTime now) override;
    void finished(std::uint64_t bytes, MonoTime now) override;

private:
    NoticeSink sink_;
    std::function<std::size_t()> columns_;
    StatusLine line_;
};

// The status line of a transfer shown to the user through `sink` at the width of the terminal it
// reaches, or no watcher at all when the line is not `shown`.
std::shared_ptr<TransferObserver> status_line_observer(bool shown, const NoticeSink& sink);

}  // namespace ostrand
