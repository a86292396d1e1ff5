#pragma once
// The live one-line status of a running transfer, repainted in place on standard error, and the
// final line that replaces it. Times are engine clock readings in nanoseconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand {

enum class CheckState : std::uint8_t { None, Started, Sampled };

struct StatusLine {
    std::optional<std::uint64_t> total;
    std::uint64_t check_started = 0;
    CheckState check_state = CheckState::None;
    std::uint64_t check_first_time = 0;
    std::uint64_t check_first_percent = 0;
    std::string name;
    std::string last_phase;
    std::uint64_t started = 0;
    std::uint64_t sample_time = 0;
    std::uint64_t sample_bytes = 0;
    double smoothed_rate = 0;
    bool enabled = false;
    bool has_sample = false;
    // Characters of the last line drawn, so a shorter line can blank what a longer one left.
    std::size_t drawn_chars = 0;
};

// (Re)starts the line at `now` (the engine clock, now_ns, when not given); names over 24
// characters are cut to 23 and "…".
void status_line_begin(StatusLine& line, bool enabled, std::string_view name,
                       std::optional<std::uint64_t> total, std::uint64_t now);
void status_line_begin(StatusLine& line, bool enabled, std::string_view name,
                       std::optional<std::uint64_t> total);

// Advances the line's state and gives the text to draw, or nothing when no repaint is due.
// `columns` is the terminal width (0: no limit); a wider line is cut so "\r" redraws in place.
std::optional<std::string> status_line_update(StatusLine& line, std::uint64_t now,
                                              std::uint64_t bytes, double pace, std::uint64_t rtt_ns,
                                              std::uint64_t lost, std::uint64_t sent,
                                              std::string_view phase, std::size_t columns);

// Repaints the live line on standard error when due.
void render_status_line(StatusLine& line, std::uint64_t now, std::uint64_t bytes, double pace,
                        std::uint64_t rtt_ns, std::uint64_t lost, std::uint64_t sent,
                        std::string_view phase);

// The final line of a finished transfer of `bytes`, or nothing when the line is not shown.
std::optional<std::string> progress_line_text(StatusLine& line, std::uint64_t now,
                                              std::uint64_t bytes, std::size_t columns);

// Prints the final line on standard error.
void print_progress_line(StatusLine& line, std::uint64_t bytes);

}  // namespace ostrand
