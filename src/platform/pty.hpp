#pragma once
// The controlling terminal as a console for prompts: opened apart from standard input (which may
// be a pipe), with echo turned off for secrets and always put back.

#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace ostrand {

// The process's controlling terminal ("/dev/tty"), for reading and writing.
Result<File> open_console();

// Turns echo off on a terminal for as long as it lives, then restores the saved mode. A stop
// signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) while it lives restores the mode too, then ends the
// process as the signal would have.
class EchoOff {
public:
    EchoOff() = default;
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff();
    // Fails when the mode cannot be read or set.
    Result<void> engage(int fd);

private:
    int fd_ = -1;
    unsigned saved_lflag_ = 0;
    bool guarded_ = false;  // this one's mode is what a stop signal puts back
};

// Puts back the mode of a terminal whose echo an EchoOff has turned off, if any. Safe in a signal
// handler; for a thread that takes the stop signals itself before it ends the process.
void restore_echo_on_stop();

// Reads one line from the terminal into `buf`: the bytes before the first line end (LF or CR), the
// line end not stored. A line longer than `buf` keeps its first bytes; the rest of the line is
// read and dropped. Gives the count stored. The end of input before a line end ends the line.
// A stop request before the line is complete fails the read.
Result<std::size_t> read_console_line(int fd, std::span<char> buf, std::stop_token stop = {});

// Reads one line from `fd` (standard input, say) a byte at a time, so nothing past its line end is
// taken from an input that later reads share: the bytes before the first LF, of which the first
// `limit` are kept. Nothing when the input ended before any byte.
Result<std::optional<std::string>> read_input_line(int fd, std::size_t limit = 64 * 1024);

}  // namespace ostrand
