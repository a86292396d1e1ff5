#pragma once
// The program's one voice toward its user: the lines it writes on standard error about its own work
// (not a command's output). "ostrand: " is written here and nowhere else, and a warning or an error
// says so after it. --quiet silences notices, never warnings or errors. The command line builds one
// sink and passes it down, so a test can capture or silence every line a floor writes; it alone asks
// whether that sink reaches a terminal, and the sink carries the answer to every floor that draws.

#include <concepts>
#include <cstddef>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ostrand {

// What starts each line the program writes about its own work; the fault report, written outside any
// sink, starts with it too.
inline constexpr std::string_view kNoticePrefix = "ostrand: ";

class NoticeSink {
public:
    // Takes whole lines, each with its newline.
    using Write = std::function<void(std::string_view text)>;

    // Never a default: a sink is always the caller's.
    NoticeSink() = delete;
    // Any writer converts, so a test hands in its capturing lambda where a sink is asked for.
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, NoticeSink> && std::is_invocable_v<F&, std::string_view>)
    NoticeSink(F&& write, bool quiet = false) : write_(std::forward<F>(write)), quiet_(quiet) {}

    void notice(std::string_view line) const;   // "ostrand: LINE"; nothing when quiet
    void warning(std::string_view line) const;  // "ostrand: warning: LINE"
    void error(std::string_view line) const;    // "ostrand: error: LINE" ("ostrand (remote side): error: LINE")
    void row(std::string_view line) const;      // "LINE", a row of a list under a notice; nothing when quiet
    // "\rostrand: LINE" with no newline: a progress row redrawn over itself. Shown whether quiet or
    // not, like the text below, so its callers check quiet first.
    void redraw(std::string_view line) const;
    // Text as it stands, for lines that carry no prefix of their own (a download's own lines, a
    // progress row); shown whether quiet or not, so its callers check quiet first.
    void operator()(std::string_view text) const;

    bool quiet() const { return quiet_; }
    // The same destination, quiet or not.
    NoticeSink quieted(bool quiet) const {
        NoticeSink same = *this;
        same.quiet_ = quiet;
        return same;
    }
    // The same sink in a program the far side of a copy runs, whose errors say where they come from.
    NoticeSink on_remote_side() const;
    // The same sink known to reach a terminal, where a row may be redrawn in place; `columns` tells
    // its width at each redraw (0: no limit), as a window may change size while it runs.
    NoticeSink on_terminal(std::function<std::size_t()> columns) const;

    // Whether the lines reach a terminal, as whoever made the sink said; none is asked here.
    bool terminal() const { return static_cast<bool>(columns_); }
    // The terminal's width now; 0 (no limit) when the sink reaches none.
    std::size_t columns() const { return columns_ ? columns_() : 0; }

private:
    enum class Head { None, Notice, Warning, Error };
    void whole_line(Head head, std::string_view line) const;

    Write write_;
    std::function<std::size_t()> columns_;  // set only for a sink that reaches a terminal
    bool quiet_ = false;
    bool remote_side_ = false;
};

// Writes nothing: the sink of a record made before any owner can give one (one read from JSON), kept
// where no line of it is ever shown.
NoticeSink silent_notices();

// Standard error, nothing silenced: the command line's sink, which it passes down to every floor
// below it; no floor below names it.
const NoticeSink& stderr_notices();

}  // namespace ostrand
