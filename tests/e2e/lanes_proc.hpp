#pragma once
// The programs of end-to-end tests: a child whose output goes to files that the test reads while
// it runs, the test tools' paths, and whether network namespaces can be made here.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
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

// The state folder of the programs this test process starts when the test names none: one of its
// own, removed at its exit. The machine's own would carry route memory and seen hellos from one
// run to the next, so that a port used again within the hour starts another run's copy on TCP.
inline const std::string& test_state_dir() {
    struct Dir {
        std::string path;
        Dir() {
            char tmpl[] = "/tmp/ostrand-e2e-state-XXXXXX";
            if (::mkdtemp(tmpl) != nullptr) path = tmpl;
        }
        ~Dir() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}

inline std::vector<std::string> with_test_state(std::vector<std::string> env) {
    for (const auto& e : env)
        if (e.starts_with("XDG_STATE_HOME=") || e == "XDG_STATE_HOME") return env;
    if (!test_state_dir().empty()) env.push_back("XDG_STATE_HOME=" + test_state_dir());
    return env;
}

// A program run in a process group of its own, its output in files; at the end of the test it
// gets SIGTERM, then SIGKILL.
class Proc : public ostrand::testing::ChildProcess {
public:
    // `env` entries are "NAME=value", or "NAME" to remove it; without XDG_STATE_HOME among them the
    // program keeps its state in test_state_dir(). `input`: a file (or terminal) to read standard
    // input from; empty: this process's own.
    Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
         const std::string& input = {})
        : ChildProcess(argv, {.env = env_changes(with_test_state(env)),
                              .in = input.empty() ? ostrand::testing::Input::Inherit : ostrand::testing::Input::File,
                              .input_file = input,
                              .own_group = true}) {}
};

inline std::string tool(const char* name) { return std::string(OSTRAND_TOOLS_DIR) + "/" + name; }

inline bool can_use_namespaces() { return ::geteuid() == 0 && std::system("ip netns list >/dev/null 2>&1") == 0; }

}  // namespace e2e
