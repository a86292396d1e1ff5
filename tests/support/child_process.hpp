#pragma once
// Programs the tests start: a child with its standard streams where the test wants them (files it
// reads while the child runs, a pseudo-terminal, /dev/null or /dev/full), watched, signalled and
// waited for; and a program run to its end with its output captured.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace ostrand::testing {

// Where the child's standard input comes from.
enum class Input { Inherit, Null, Text, File };
// Where its standard output or error goes: a file (read back with out() and err()), nowhere,
// /dev/full, or a pseudo-terminal that a thread drains.
enum class Output { File, Null, Full, Pty };

struct ChildOptions {
    // Changes to this process's environment: a value sets the variable, nothing removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env{};
    Input in = Input::Inherit;
    std::string input{};  // with Input::Text: written to the child's standard input, then closed
    std::filesystem::path input_file{};  // with Input::File: opened for reading (a terminal too)
    Output out = Output::File;
    Output err = Output::File;
    // The files of Output::File; empty: in a folder of the child's own, removed with it.
    std::filesystem::path out_file{}, err_file{};
    std::filesystem::path cwd{};  // empty: this process's
    bool own_group = false;       // in a process group of its own
    // Sent by the destructor to a child still running; SIGKILL follows after 5 s.
    int end_signal = SIGTERM;
};

class ChildProcess {
public:
    // argv[0] is the program, looked up on PATH when it holds no '/'. Throws when it cannot start.
    explicit ChildProcess(const std::vector<std::string>& argv, ChildOptions options = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // What it wrote so far.
    std::string out() const;
    std::string err() const;
    void signal(int sig);
    void stop() { signal(SIGTERM); }

    // The exit code (128 + the signal when one ended it), or nothing when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(120));
    // The raw wait status once it ended.
    std::optional<int> status();

    // The first standard output line that starts with `prefix`, waiting up to `limit` for it.
    std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds limit);
    // Waits until standard output (or error) holds `what` `times` times.
    bool wait_out(const std::string& what, std::size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(120));
    bool wait_err(const std::string& what, std::size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(120));

private:
    struct Stream {
        Output kind = Output::File;
        std::filesystem::path file;
        int pty = -1;  // our end of the pseudo-terminal
        std::thread reader;
        mutable std::mutex mutex;
        std::string text;
    };
    std::string text_of(const Stream& s) const;
    bool wait_text(const Stream& s, const std::string& what, std::size_t times, std::chrono::milliseconds limit);
    bool ended();

    pid_t pid_ = -1;
    std::optional<int> status_;
    int end_signal_ = SIGTERM;
    std::filesystem::path own_folder_;
    Stream out_, err_;
};

// How a program run to its end ended, and what it wrote.
struct ProcessResult {
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;
    std::string out{};
    std::string err{};
};

struct ProcessOptions {
    // Environment changes over this process's own: a value sets the variable, nothing removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env{};
    std::string input{};  // written to the child's standard input, which is then closed
};

// Runs `path` (argv[0]) with `args` to its end.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// How often `what` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& what);

}  // namespace ostrand::testing
