#pragma once
// A `doctor` run for end-to-end tests: started in a folder of the test's choosing, its standard
// output in a file (or /dev/full) and its standard error in a file or on a pseudo-terminal that a
// reader thread drains, so the test can watch its progress and stop it with a signal.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace doctor_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A folder of the test's own, removed with everything in it.
class Scratch {
public:
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "ostrand-doctor-e2e-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

enum class Err { File, Pty };

class DoctorRun {
public:
    // `args` after the program; run in `cwd`, files kept in `scratch`.
    DoctorRun(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& scratch,
              Err err = Err::File, bool full_output = false)
        : out_(scratch / "doctor.out"), err_(scratch / "doctor.err"), on_pty_(err == Err::Pty) {
        int master = -1, slave = -1;
        if (err == Err::Pty) {
            master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
            slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (slave < 0) std::abort();
        }
        std::vector<std::string> argv{OSTRAND_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            int in = ::open("/dev/null", O_RDONLY);
            int o = full_output ? ::open("/dev/full", O_WRONLY)
                                : ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = slave >= 0 ? slave : ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::unsetenv("OSTRAND_SSH_ASKPASS");
            std::vector<char*> av;
            for (auto& a : argv) av.push_back(a.data());
            av.push_back(nullptr);
            ::execv(av[0], av.data());
            ::_exit(127);
        }
        if (slave >= 0) {
            ::close(slave);
            reader_ = std::thread([this, master] {
                char buf[4096];
                for (;;) {
                    ssize_t n = ::read(master, buf, sizeof buf);
                    if (n <= 0) break;  // EIO once the last slave is closed
                    std::lock_guard lock(pty_lock_);
                    pty_.append(buf, static_cast<std::size_t>(n));
                }
                ::close(master);
            });
        }
    }
    DoctorRun(const DoctorRun&) = delete;
    DoctorRun& operator=(const DoctorRun&) = delete;
    ~DoctorRun() {
        if (!code_) {
            ::kill(pid_, SIGKILL);
            (void)wait(10s);
        }
        if (reader_.joinable()) reader_.join();
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return slurp(out_); }
    std::string err() {
        if (on_pty_) {
            std::lock_guard lock(pty_lock_);
            return pty_;
        }
        return slurp(err_);
    }
    void signal(int sig) { ::kill(pid_, sig); }

    // Waits until standard error holds `what` `times` times.
    bool wait_err(const std::string& what, std::size_t times = 1, std::chrono::milliseconds limit = 120s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (count_of(err(), what) < times) {
            if (std::chrono::steady_clock::now() > end || ended()) return count_of(err(), what) >= times;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool wait_out(const std::string& what, std::chrono::milliseconds limit = 120s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (out().find(what) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || ended()) return out().find(what) != std::string::npos;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The exit code (128 + the signal when one ended it), or nothing when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds limit = 120s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!ended()) {
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        if (reader_.joinable()) reader_.join();
        return code_;
    }

private:
    bool ended() {
        if (code_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return code_.has_value();
    }

    fs::path out_, err_;
    bool on_pty_ = false;
    pid_t pid_ = -1;
    std::optional<int> code_;
    std::thread reader_;
    std::mutex pty_lock_;
    std::string pty_;
};

}  // namespace doctor_e2e
