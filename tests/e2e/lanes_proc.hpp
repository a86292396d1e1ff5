#pragma once
// A child process for end-to-end tests: output goes to files that the test reads while it runs.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

inline std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

class Proc {
public:
    // `input`: a file (or terminal) to read standard input from; empty: this process's own.
    Proc(std::vector<std::string> argv, std::vector<std::string> env = {}, const std::string& input = {}) {
        static int counter = 0;
        std::string base = "/tmp/ostrand-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        out_ = base + ".out";
        err_ = base + ".err";
        pid_ = ::fork();
        if (pid_ == 0) {
            int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            if (!input.empty()) {
                int i = ::open(input.c_str(), O_RDONLY | O_NOCTTY);
                if (i < 0) ::_exit(126);
                ::dup2(i, 0);
            }
            ::setpgid(0, 0);
            for (auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
            std::vector<char*> av;
            for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
            av.push_back(nullptr);
            ::execvp(av[0], av.data());
            ::_exit(127);
        }
    }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    ~Proc() {
        if (!exited_) {
            stop();
            (void)wait(std::chrono::seconds(5));
            if (!exited_) {
                ::kill(pid_, SIGKILL);
                (void)wait(std::chrono::seconds(5));
            }
        }
        ::unlink(out_.c_str());
        ::unlink(err_.c_str());
    }

    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }
    pid_t pid() const { return pid_; }

    // The first output line that starts with `prefix`, waiting up to `limit` for it.
    std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::istringstream s(out());
            std::string l;
            while (std::getline(s, l))
                if (l.rfind(prefix, 0) == 0) return l;
            if (std::chrono::steady_clock::now() > end || (exited_ || poll_exit())) {
                std::istringstream s2(out());
                while (std::getline(s2, l))
                    if (l.rfind(prefix, 0) == 0) return l;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void stop() {
        if (!exited_) ::kill(pid_, SIGTERM);
    }

    // Exit code, or nothing when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!exited_ && !poll_exit()) {
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return code_;
    }

private:
    bool poll_exit() {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            exited_ = true;
            code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return exited_;
    }
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::string out_, err_;
};

inline std::string tool(const char* name) { return std::string(OSTRAND_TOOLS_DIR) + "/" + name; }

inline bool can_use_namespaces() { return ::geteuid() == 0 && std::system("ip netns list >/dev/null 2>&1") == 0; }

}  // namespace e2e
