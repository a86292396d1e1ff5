#pragma once
// Lab-mode fixtures: a scratch folder with a fresh key, listeners started on a port the system
// gives (the banner names it) or one the test reserved, and ostrand runs to their end.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/lanes_proc.hpp"
#include "support/test_bytes.hpp"

namespace lab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
    int rc = -1;
    std::string out, err;
};

// `argv[0]` is the program.
inline Ran run_argv(const std::vector<std::string>& argv, std::vector<std::string> env = {},
                    std::chrono::milliseconds limit = 120s, const std::string& input = {}) {
    e2e::Proc p(argv, env, input);
    auto rc = p.wait(limit);
    return {rc.value_or(-1), p.out(), p.err()};
}

inline Ran run(std::vector<std::string> args, std::vector<std::string> env = {},
               std::chrono::milliseconds limit = 120s) {
    args.insert(args.begin(), OSTRAND_BIN);
    return run_argv(args, std::move(env), limit);
}

// Polls `ok` every 20 ms until it holds, up to `limit`; false when it never did.
inline bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

inline void write_random(const fs::path& p, std::size_t size, unsigned seed) {
    std::ofstream(p, std::ios::binary) << ostrand::testing::random_bytes(size, seed);
}

// A child whose output is dropped, for tests that end it with a signal of their choice.
class Child : public ostrand::testing::ChildProcess {
public:
    // `env` entries are "NAME=value", or "NAME" to remove it.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
        : ChildProcess(argv, {.env = e2e::env_changes(env),
                              .out = ostrand::testing::Output::Null,
                              .err = ostrand::testing::Output::Null,
                              .end_signal = SIGKILL}) {}
    // Sends `sig` and waits for the end.
    void kill(int sig) {
        signal(sig);
        (void)wait();
    }
};

class Listener {
public:
    // `port` 0: the listener takes a number from the system and names it in its banner. What it
    // remembers between runs lives in "state" beside its key, unless `env` says otherwise.
    Listener(const fs::path& key, std::vector<std::string> extra, std::vector<std::string> env = {},
             std::uint16_t port = 0)
        : env_(with_state(key, std::move(env))) {
        std::vector<std::string> argv{OSTRAND_BIN, "listen", "--key-file", key.string(), "--bind",
                                      "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<e2e::Proc>(argv, env_);
        auto end = std::chrono::steady_clock::now() + 20s;
        std::regex re("listening on 127\\.0\\.0\\.1:([0-9]+)");
        while (std::chrono::steady_clock::now() < end) {
            std::smatch m;
            std::string e = proc_->err();
            if (std::regex_search(e, m, re)) {
                port_ = std::stoi(m[1]);
                return;
            }
            if (proc_->wait(20ms)) break;
        }
    }
    int port() const { return port_; }
    std::string url(const std::string& path = "") const {
        return "ostrand://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }
    std::string err() const { return proc_->err(); }
    std::optional<int> wait(std::chrono::milliseconds limit) { return proc_->wait(limit); }
    // Waits until the listener's standard error holds `count` lines beginning with `prefix`.
    bool wait_lines(const std::string& prefix, std::size_t count, std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::size_t n = 0, pos = 0;
            std::string e = err();
            while ((pos = e.find("\n" + prefix, pos)) != std::string::npos) ++n, ++pos;
            if (n >= count) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    // The same for lines that `pattern` (a regular expression) matches from their start.
    bool wait_lines_like(const std::string& pattern, std::size_t count, std::chrono::milliseconds limit = 20s) {
        const std::regex re("(^|\n)" + pattern);
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string e = err();
            const auto n = static_cast<std::size_t>(std::distance(std::sregex_iterator(e.begin(), e.end(), re),
                                                                  std::sregex_iterator()));
            if (n >= count) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    void restart_on_same_port(const fs::path& key, std::vector<std::string> extra) {
        proc_.reset();
        std::vector<std::string> argv{OSTRAND_BIN, "listen", "--key-file", key.string(), "--bind",
                                      "127.0.0.1:" + std::to_string(port_)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<e2e::Proc>(argv, env_);
    }
    void stop() { proc_.reset(); }
    pid_t pid() const { return proc_->pid(); }
    // SIGSTOP holds the listener where it is, unanswering; SIGCONT lets it go on.
    void signal(int sig) { proc_->signal(sig); }

private:
    static std::vector<std::string> with_state(const fs::path& key, std::vector<std::string> env) {
        const bool named = std::any_of(env.begin(), env.end(), [](const std::string& e) {
            return e.starts_with("XDG_STATE_HOME=") || e == "XDG_STATE_HOME";
        });
        if (!named) env.push_back("XDG_STATE_HOME=" + (key.parent_path() / "state").string());
        return env;
    }

    std::vector<std::string> env_;
    std::unique_ptr<e2e::Proc> proc_;
    int port_ = 0;
};

class LabDir : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("ostrand-lab-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "in");
        fs::create_directories(root / "out");
        fs::create_directories(root / "state");
        Ran k = run({"keygen"});
        ASSERT_EQ(k.rc, 0) << k.err;
        key = root / "lab.key";
        std::ofstream(key) << k.out;
        // As a careful user keeps it: a key others can read is warned about on every run.
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    }
    void TearDown() override { fs::remove_all(root); }

    std::vector<std::string> state_env() const { return {"XDG_STATE_HOME=" + (root / "state").string()}; }

    fs::path root, key;
};

}  // namespace lab
