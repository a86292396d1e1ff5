/*
 * Builds each line in one string and hands it to the sink's writer. Notices and rows pass the
 * quiet check first, warnings and errors go straight to the line builder, and the redraw and
 * plain-text paths skip the builder altogether. The remote-side and terminal variants are changed
 * copies, leaving the sink they came from as it was.
 */
#include "platform/notices.hpp"

#include <string>
#include <utility>

#include "platform/term.hpp"

namespace ostrand {

void NoticeSink::whole_line(Head head, std::string_view line) const {
    // One write per line, so lines of other threads cannot cut into it.
    std::string text;
    // The 9 is the length of "warning: "; the longer remote-side head may simply make the string
    // grow.
    text.reserve(kNoticePrefix.size() + 9 + line.size() + 1);
    switch (head) {
    case Head::None: break;
    case Head::Notice: text.append(kNoticePrefix); break;
    case Head::Warning: text.append(kNoticePrefix).append("warning: "); break;
    case Head::Error:
        text.append(remote_side_ ? std::string_view("ostrand (remote side): ") : kNoticePrefix).append("error: ");
        break;
    }
    text.append(line);
    // A line that already ends in a newline gets no second one, and an empty row still prints a
    // blank line.
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    write_(text);
}

void NoticeSink::notice(std::string_view line) const {
    if (!quiet_) whole_line(Head::Notice, line);
}

void NoticeSink::warning(std::string_view line) const { whole_line(Head::Warning, line); }

void NoticeSink::error(std::string_view line) const { whole_line(Head::Error, line); }

void NoticeSink::row(std::string_view line) const {
    if (!quiet_) whole_line(Head::None, line);
}

void NoticeSink::redraw(std::string_view line) const {
    std::string text;
    text.reserve(1 + kNoticePrefix.size() + line.size());
    text.append("\r").append(kNoticePrefix).append(line);
    write_(text);
}

void NoticeSink::operator()(std::string_view text) const { write_(text); }

NoticeSink NoticeSink::on_remote_side() const {
    NoticeSink far = *this;
    far.remote_side_ = true;
    return far;
}

NoticeSink NoticeSink::on_terminal(std::function<std::size_t()> columns) const {
    NoticeSink shown = *this;
    shown.columns_ = std::move(columns);
    return shown;
}

NoticeSink silent_notices() {
    return NoticeSink([](std::string_view) {});
}

const NoticeSink& stderr_notices() {
    static const NoticeSink sink([](std::string_view text) { write_stderr(text); });
    return sink;
}

}  // namespace ostrand
