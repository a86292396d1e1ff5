#pragma once
// Standard error as a console: whether it is one, how wide it is, and whole-line writes that
// other threads' lines cannot cut into.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

namespace ostrand {

// True when standard error is a terminal.
bool stderr_is_terminal();
// True when standard input is a terminal.
bool stdin_is_terminal();

// Columns of the terminal on `fd`, when the system can tell.
std::optional<std::size_t> terminal_columns_of(int fd);

// Columns of the terminal on standard error; else a positive COLUMNS value; else 80.
std::size_t terminal_columns();

// The process's standard-error lock. Hold it for the length of one line written by other means.
std::mutex& stderr_lock();

// Writes `text` to standard error whole, under the standard-error lock. Errors are ignored:
// a status or notice line that cannot be shown must not stop a transfer.
void write_stderr(std::string_view text);

}  // namespace ostrand
