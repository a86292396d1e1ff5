#pragma once
// The reader of the far side's one reply line (after whatever lines the far shell printed first),
// and two small process-wide settings of the start-up exchange.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace ostrand {

// A channel that carries one item: a line or a read error.
class LineSlot {
public:
    // The first item is kept; later ones are dropped.
    void send(Result<std::string> item);
    // The sender is gone; a waiter then stops waiting.
    void close();
    // Waits until an item arrives, the sender closes, or `deadline` passes; nothing unless an
    // item arrived.
    std::optional<Result<std::string>> wait_until(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Result<std::string>> item_;
    bool closed_ = false;
};

// How long the far side's reply line may grow: a reply names ports, ids and at most an error
// text; one to a job that asked for the listing names every match of its wildcards too.
inline constexpr std::size_t kReplyLineLimit = 16 * 1024;
inline constexpr std::size_t kListingReplyLineLimit = 64 << 20;

// Thread body: reads through an 8192-byte buffer up to and including the reply line, the first
// line whose text opens with "{" once white space is trimmed (or to the end of the output), checks
// UTF-8 ("stream did not contain valid UTF-8"; a read error wins), sends all it read once (the
// lines a far shell printed first, then the reply line; possibly nothing), closes the pipe and
// ends. Past `limit` bytes without the reply line's end it stops reading and sends the error "the
// reply from the remote side is longer than {limit} bytes". A stop request ends the reading as the
// end of the output would.
void read_pipe_lines(File pipe, std::shared_ptr<LineSlot> slot, std::size_t limit, std::stop_token stop = {});
// True for that error.
bool is_overlong_reply(const Error& e);
// True for a line that is taken as the far side's reply: a JSON object. Any other line before it
// is the far shell's (a login script's banner, a wrapper's words).
bool is_reply_line(std::string_view line);

// True when OSTRAND_DEBUG is present (any value); looked up once per process.
bool debug_enabled();

// The rate policy of a job whose transfer options name none.
std::string_view default_policy();

}  // namespace ostrand
