#pragma once
// The programs of end-to-end tests: a child whose output goes to files that the test reads while
// it runs, the test tools' paths, and whether network namespaces can be made here.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "support/child_process.hpp"

namespace e2e {

// "NAME=value" entries as environment changes; a bare "NAME" removes the variable.
inline std::vector<std::pair<std::string, std::optional<std::string>>> env_changes(const std::vector<std::string>& env) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& kv : env) {
        auto eq = kv.find('=');
        if (eq == std::string::npos) out.emplace_back(kv, std::nullopt);
        else out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    return out;
}

// A program run in a process group of its own, its output in files; at the end of the test it
// gets SIGTERM, then SIGKILL.
class Proc : public ostrand::testing::ChildProcess {
public:
    // `env` entries are "NAME=value", or "NAME" to remove it. `input`: a file (or terminal) to
    // read standard input from; empty: this process's own.
    Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
         const std::string& input = {})
        : ChildProcess(argv, {.env = env_changes(env),
                              .in = input.empty() ? ostrand::testing::Input::Inherit : ostrand::testing::Input::File,
                              .input_file = input,
                              .own_group = true}) {}
};

inline std::string tool(const char* name) { return std::string(OSTRAND_TOOLS_DIR) + "/" + name; }

inline bool can_use_namespaces() { return ::geteuid() == 0 && std::system("ip netns list >/dev/null 2>&1") == 0; }

}  // namespace e2e
