#include "platform/notices.hpp"

#include <string>
#include <utility>

#include "platform/term.hpp"

namespace ostrand {

NoticeSink::NoticeSink() : write_([](std::string_view text) { write_stderr(text); }) {}

void NoticeSink::prefixed(std::string_view kind, std::string_view line) const {
    // One write per line, so lines of other threads cannot cut into it.
    std::string text;
    text.reserve(kNoticePrefix.size() + kind.size() + line.size() + 1);
    text.append(kNoticePrefix).append(kind).append(line);
    if (text.back() != '\n') text.push_back('\n');
    write_(text);
}

void NoticeSink::notice(std::string_view line) const {
    if (!quiet_) prefixed("", line);
}

void NoticeSink::warning(std::string_view line) const { prefixed("warning: ", line); }

void NoticeSink::error(std::string_view line) const { prefixed("error: ", line); }

void NoticeSink::operator()(std::string_view text) const { write_(text); }

const NoticeSink& stderr_notices() {
    static const NoticeSink sink;
    return sink;
}

}  // namespace ostrand
