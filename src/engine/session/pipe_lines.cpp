#include "engine/session/pipe_lines.hpp"

#include <array>
#include <cerrno>

#include <unistd.h>

#include "platform/poll.hpp"
#include "platform/text.hpp"
#include "platform/trace.hpp"

namespace ostrand {

void LineSlot::send(Result<std::string> item) {
    {
        std::lock_guard lk(mu_);
        if (item_) return;
        item_ = std::move(item);
    }
    cv_.notify_all();
}

void LineSlot::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::optional<Result<std::string>> LineSlot::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return item_.has_value() || closed_; });
    if (!item_) return std::nullopt;
    return std::move(item_);
}

namespace {

constexpr std::string_view kOverlong = "the reply from the remote side is longer than ";

}  // namespace

bool is_overlong_reply(const Error& e) { return e.message().starts_with(kOverlong); }

void read_pipe_lines(File pipe, std::shared_ptr<LineSlot> slot, std::size_t limit, std::stop_token stop) {
    std::string text;
    std::size_t line_start = 0;  // where the line being read begins in `text`
    bool replied = false;
    std::array<char, 8192> buf{};
    std::optional<Error> error;
    while (!replied && !error) {
        if (wait_readable_or_stop(pipe.fd(), stop) == WaitEnd::stopped) break;
        ssize_t n = ::read(pipe.fd(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = Error::os(errno);
            break;
        }
        if (n == 0) break;
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            const std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl + 1);
            text.append(piece);
            chunk.remove_prefix(piece.size());
            if (text.size() > limit) {
                error = Error::msg(fmt::format("{}{} bytes", kOverlong, limit));
                break;
            }
            if (nl == std::string_view::npos) break;
            if (is_reply_line(std::string_view(text).substr(line_start))) {
                replied = true;
                break;
            }
            line_start = text.size();
        }
    }
    pipe.reset();
    if (error) slot->send(std::unexpected(std::move(*error)));
    else if (!valid_utf8(text)) slot->send(fail("stream did not contain valid UTF-8"));
    else slot->send(std::move(text));
    slot->close();
}

bool is_reply_line(std::string_view line) { return trim_ascii(line).starts_with('{'); }

bool debug_enabled() { return trace_enabled(); }

std::string_view default_policy() { return "auto"; }

}  // namespace ostrand
