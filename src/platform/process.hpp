#pragma once
// Child processes with pipes: a command description, starting it, waiting with or without a
// deadline, and stopping it. Pipe ends are close-on-exec, so one child never inherits another's.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace ostrand {

enum class Stdio : std::uint8_t { Inherit, Null, Pipe };

// A program to start: looked up on PATH when it holds no '/'.
struct Command {
    std::string program;
    std::vector<std::string> args;                            // after argv[0], which is `program`
    std::vector<std::pair<std::string, std::string>> env_set;  // added to (or replacing in) ours
    std::vector<std::string> env_remove;                      // taken out of ours
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;

    Command& arg(std::string a) {
        args.push_back(std::move(a));
        return *this;
    }
    // The value this command gives the child for `name`, when it sets one.
    const std::string* env_value(std::string_view name) const;
};

// How a child ended: its exit code, or nothing when a signal ended it.
struct ExitStatus {
    std::optional<int> code;
    int signal = 0;
};

// "Some(N)" or "None".
std::string exit_code_text(const ExitStatus& s);

// A started child. Dropping it closes our pipe ends; a child still running is left to run, and
// is reaped once it has ended, when a later child is started or dropped.
class Child {
public:
    Child() = default;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    File in;   // our writing end of its standard input (when piped)
    File out;  // our reading end of its standard output (when piped)
    File err;  // our reading end of its standard error (when piped)

    // Waits for the end without a time limit.
    Result<ExitStatus> wait();
    // Looks once; nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Waits until `timeout_ms` has passed, looking every 20 ms.
    Result<std::optional<ExitStatus>> wait_for(std::uint64_t timeout_ms);
    // SIGKILL and reap. Failures are passed over.
    void kill();
    bool reaped() const { return status_.has_value(); }

private:
    friend Result<Child> spawn(const Command& cmd);
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

// Starts the command. Failure to start (the program missing among them) is the system's error.
Result<Child> spawn(const Command& cmd);

// Runs the command (its standard output and error captured, no input) and waits for it.
struct Captured {
    ExitStatus status;
    std::string out;
    std::string err;
};
Result<Captured> run_capture(Command cmd);

// Writes all bytes to a pipe or file descriptor. A reader that went away gives EPIPE as an error,
// never the signal.
Result<void> write_all_fd(int fd, std::span<const std::uint8_t> bytes);

// The full path of the running program, when the system can tell.
std::optional<std::string> self_exe_path();

// The process's command-line arguments (argv[0] first), as the system recorded them.
std::vector<std::string> self_args();

// Overwrites every argument of `argv` that holds `secret` (alone, or after "=" of an option) with
// zero bytes in place, so that the process's command line no longer shows it.
void wipe_argument(int argc, char** argv, std::string_view secret);

// The same for the bytes from `from` on of every argument that is `argument` (a link, whose token
// is in its path).
void wipe_argument_tail(int argc, char** argv, std::string_view argument, std::size_t from);

}  // namespace ostrand
