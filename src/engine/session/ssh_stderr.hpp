#pragma once
// The standard error of an ssh child, read on a thread of its own so that nothing the far host or
// ssh writes reaches the terminal raw. The far ostrand's own lines pass through the notice sink by
// their kind; ssh's lines and those of the far shell and programs pass as notices. Every line is
// cleaned as peer text and named after the far host, so none reads as this program's own. ssh's
// words about a shared connection are left out. The latest of those other lines is held back until
// another one comes or the output ends: when the child failed it is the reason, and the error
// carries it instead of the screen.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/fd.hpp"
#include "platform/notices.hpp"

namespace ostrand {

class SshStderr {
public:
    // How long an ended child's output may stay open: a shared connection's master passes the far
    // side's lines on after the client process has gone, and closes its copy of the pipe soon after.
    static constexpr std::chrono::seconds kEndWait{2};
    // A line longer than this is shown in pieces of this size.
    static constexpr std::size_t kLongestLine = 4096;

    SshStderr() = default;
    // Reads `err` until its end; lines of the far ostrand are named after `host`.
    static SshStderr start(Fd err, NoticeSink sink, std::string host);
    SshStderr(SshStderr&&) noexcept = default;
    // Ends this reader as the destructor does, then takes over `o`'s.
    SshStderr& operator=(SshStderr&& o) noexcept;
    // Reads what is left (waiting up to kEndWait for the end), then shows the held line.
    ~SshStderr();

    // As the destructor, but waits up to `wait` for the end.
    void close_within(std::chrono::milliseconds wait);

    // For a child that has ended: reads what is left as the destructor does and gives the held
    // line, which is then not shown; empty when there is none.
    std::string take_reason();

private:
    struct State;
    void finish(std::chrono::milliseconds wait);

    std::shared_ptr<State> state_;
    std::jthread reader_;
};

}  // namespace ostrand
