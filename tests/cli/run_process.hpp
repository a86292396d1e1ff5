#pragma once
// Runs a program to its end and captures what it wrote and how it ended.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrand::testing {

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

// argv[0] is `path`; `args` follow.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace ostrand::testing
