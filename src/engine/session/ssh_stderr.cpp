#include "engine/session/ssh_stderr.hpp"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include <poll.h>
#include <unistd.h>

#include "platform/fault.hpp"
#include "platform/poll.hpp"
#include "platform/trace.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

// What the far ostrand's sink writes in front of its lines, the longer heads first.
constexpr std::string_view kErrorHead = "ostrand: error: ";
constexpr std::string_view kWarningHead = "ostrand: warning: ";
constexpr std::string_view kNoticeHead = "ostrand: ";

// ssh's last words after the server ended the connection name no reason; the server's own, in
// the line before, do ("Too many authentication failures", say).
constexpr std::string_view kServerDisconnect = "Received disconnect from ";
constexpr std::string_view kDisconnected = "Disconnected from ";

// ssh's own words about the shared connection (a master that another copy started first, a master
// gone away): the copy goes on over a connection of its own, so they tell the user nothing.
constexpr std::string_view kSharingChatter[] = {"ControlSocket ",  "Control socket ", "Stale control socket ",
                                                "mux_",            "muxclient",       "muxserver",
                                                "Shared connection to ", "Unsupported multiplexing",
                                                "multiplex "};

bool sharing_chatter(std::string_view text) {
    for (std::string_view head : kSharingChatter)
        if (text.starts_with(head)) return true;
    return false;
}

// Once stopped, at most this much more is read: a child that floods its output is not followed.
constexpr std::size_t kDrainLimit = 64 * 1024;

}  // namespace

struct SshStderr::State {
    State(NoticeSink s, std::string h) : sink(std::move(s)), host(std::move(h)) {}
    NoticeSink sink;
    std::string host;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> held;  // the latest line not from the far ostrand, cleaned
    bool ended = false;               // the reader has read its last line

    void line(std::string_view text) {
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (text.find_first_not_of(" \t") == std::string_view::npos) return;
        if (text.starts_with(kErrorHead)) return sink.error(named(text.substr(kErrorHead.size())));
        if (text.starts_with(kWarningHead)) return sink.warning(named(text.substr(kWarningHead.size())));
        if (text.starts_with(kNoticeHead)) return sink.notice(named(text.substr(kNoticeHead.size())));
        if (sharing_chatter(text)) return trace("ssh: {}", clean_peer_text(text));
        std::string cleaned = clean_peer_text(text);
        std::lock_guard lk(mu);
        if (held && held->starts_with(kServerDisconnect) && cleaned.starts_with(kDisconnected))
            return show(cleaned);
        if (held) show(*held);
        held = std::move(cleaned);
    }

    std::string named(std::string_view text) const { return host + ": " + clean_peer_text(text); }
    // A line of ssh or of a far program, cleaned already: named after the host too, so that
    // nothing the far side writes can pass for this program's own words.
    void show(std::string_view cleaned) const { sink.notice(host + ": " + std::string(cleaned)); }

    void read(int fd, std::stop_token stop);

    void end() {
        {
            std::lock_guard lk(mu);
            ended = true;
        }
        cv.notify_all();
    }
};

namespace {

// True when `fd` has something to read (or its end) right now.
bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

void SshStderr::State::read(int fd, std::stop_token stop) {
    std::string pending;
    std::array<char, 4096> buf{};
    std::size_t drained = 0;
    for (;;) {
        if (!stop.stop_requested()) {
            if (wait_readable_or_stop(fd, stop) == WaitEnd::stopped) continue;
        } else if (drained >= kDrainLimit || !readable_now(fd)) {
            break;
        }
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (stop.stop_requested()) drained += static_cast<std::size_t>(n);
        pending.append(buf.data(), static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
            line(std::string_view(pending).substr(from, nl - from));
        pending.erase(0, from);
        while (pending.size() > kLongestLine) {
            line(std::string_view(pending).substr(0, kLongestLine));
            pending.erase(0, kLongestLine);
        }
    }
    if (!pending.empty()) line(pending);
    end();
}

SshStderr SshStderr::start(Fd err, NoticeSink sink, std::string host) {
    SshStderr out;
    out.state_ = std::make_shared<State>(std::move(sink), std::move(host));
    try {
        out.reader_ = std::jthread([state = out.state_, pipe = std::move(err)](std::stop_token stop) {
            state->read(pipe.get(), stop);
        });
    } catch (const std::system_error&) {
        fault("cannot start the reader of ssh's error output");
    }
    return out;
}

void SshStderr::finish(std::chrono::milliseconds wait) {
    if (!reader_.joinable()) return;
    if (wait.count() > 0) {
        std::unique_lock lk(state_->mu);
        state_->cv.wait_for(lk, wait, [&] { return state_->ended; });
    }
    reader_.request_stop();
    reader_.join();
}

std::string SshStderr::take_reason() {
    if (!state_) return {};
    finish(kEndWait);
    std::lock_guard lk(state_->mu);
    std::string reason = state_->held.value_or(std::string());
    state_->held.reset();
    return reason;
}

void SshStderr::close_within(std::chrono::milliseconds wait) {
    if (!state_) return;
    finish(wait);
    std::lock_guard lk(state_->mu);
    if (state_->held) state_->show(*state_->held);
    state_->held.reset();
}

SshStderr& SshStderr::operator=(SshStderr&& o) noexcept {
    if (this == &o) return *this;
    close_within(kEndWait);
    state_ = std::move(o.state_);
    reader_ = std::move(o.reader_);
    return *this;
}

SshStderr::~SshStderr() { close_within(kEndWait); }

}  // namespace ostrand
