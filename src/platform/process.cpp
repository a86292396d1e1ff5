/*
 * Starts child processes with posix_spawn, feeds and drains their pipes, and collects their exit
 * status. A Child owns the parent's pipe ends and the pid until the status has been collected; if
 * it is destroyed earlier, the pid goes onto a shared, mutex-guarded list that later spawns and
 * drops sweep. Capturing a command's output builds on spawn, reading both pipes to their end
 * before waiting. The remaining functions write whole buffers without letting SIGPIPE through, and
 * read or blank the process's own arguments.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/text.hpp"
#include "platform/time_units.hpp"

extern char** environ;

namespace ostrand {

// Searches from the back, so the later of two settings of one name is returned. The pointer leads
// into env_set and holds only while that is unchanged.
const std::string* Command::env_value(std::string_view name) const {
    for (auto it = env_set.rbegin(); it != env_set.rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
}

// An exit code of 3 gives "Some(3)"; a child ended by a signal has no code and gives "None".
std::string exit_code_text(const ExitStatus& s) {
    return s.code ? fmt::format("Some({})", *s.code) : std::string("None");
}

namespace {

ExitStatus decode_status(int st) {
    ExitStatus s;
    if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
    return s;
}

// Children dropped while still running: reaped, without blocking, whenever a child is started or
// dropped, so no thread has to wait for them. One left at the process's end goes to init.
std::mutex& unreaped_mutex() {
    static std::mutex m;
    return m;
}
std::vector<pid_t>& unreaped() {
    static std::vector<pid_t> pids;
    return pids;
}

void reap_dropped_children() {
    std::lock_guard lk(unreaped_mutex());
    std::erase_if(unreaped(), [](pid_t pid) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        // A pid stays listed while waitpid returns 0 (still running). ECHILD means there is
        // nothing left to collect, and keeping that pid would retry it forever.
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

struct PipePair {
    int fd[2] = {-1, -1};
    ~PipePair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

// Inherited entries named in env_remove or env_set are left out, then the env_set ones are
// appended, so a name in both lists ends up set.
std::vector<std::string> child_env(const Command& cmd) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& r : cmd.env_remove) drop = drop || r == name;
        for (const auto& [n, v] : cmd.env_set) drop = drop || n == name;
        if (!drop) env.emplace_back(entry);
    }
    for (const auto& [n, v] : cmd.env_set) env.push_back(n + "=" + v);
    return env;
}

}  // namespace

Child::Child(Child&& o) noexcept
    : in(std::move(o.in)), out(std::move(o.out)), err(std::move(o.err)), pid_(o.pid_), status_(o.status_) {
    // The source must give up the pid, or its destructor would list a child that now belongs to
    // this object.
    o.pid_ = -1;
    o.status_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        Child old(std::move(*this));  // released (pipes closed, reaper started) at the end
        in = std::move(o.in);
        out = std::move(o.out);
        err = std::move(o.err);
        pid_ = std::exchange(o.pid_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

Child::~Child() {
    in.reset();
    out.reset();
    err.reset();
    // A collected pid may already belong to another process, so it must not be waited for again.
    if (pid_ <= 0 || status_) return;
    {
        // This lock has its own scope because reap_dropped_children takes the same non-recursive
        // mutex.
        std::lock_guard lk(unreaped_mutex());
        unreaped().push_back(pid_);
    }
    reap_dropped_children();
}

Result<ExitStatus> Child::wait() {
    // The kernel hands out a child's status once; later calls answer from the stored copy.
    if (status_) return *status_;
    if (pid_ <= 0) return fail("no child process");
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &st, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        return fail_os("cannot wait for child process", errno);
    }
    status_ = decode_status(st);
    return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return fail("no child process");
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // An empty optional means still running, as distinct from an error.
    if (r == 0) return std::optional<ExitStatus>{};
    if (r < 0) return fail_os("cannot wait for child process", errno);
    status_ = decode_status(st);
    return status_;
}

// Looks at the child, then sleeps at most 20 ms at a time: a 50 ms limit sleeps 20, 20 and 10,
// with a look before each and one at the end. A limit of 0 looks once. `waited` adds up the
// requested sleeps, so the real time can be somewhat longer.
Result<std::optional<ExitStatus>> Child::wait_for(std::uint64_t timeout_ms) {
    std::uint64_t waited = 0;
    for (;;) {
        auto s = OST_TRY(try_wait());
        if (s || waited >= timeout_ms) return s;
        std::uint64_t step = std::min<std::uint64_t>(20, timeout_ms - waited);
        timespec ts{0, static_cast<long>(to_ns(step * kMs))};
        // nanosleep stores the remaining time in ts, so an interrupted sleep resumes instead of
        // starting over.
        while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        waited += step;
    }
}

void Child::kill() {
    // The check matters: kill with pid -1 would signal every process this one may signal, and a
    // collected pid may have been reused.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
}

Result<Child> spawn(const Command& cmd) {
    reap_dropped_children();
    PipePair pin, pout, perr;
    auto make = [](Stdio s, PipePair& p) -> Result<void> {
        // Close-on-exec keeps the original pipe descriptors out of the child; the dup2 copies on
        // 0, 1 and 2 do not carry the flag. A child holding the write end of its own input would
        // never see it end.
        if (s == Stdio::Pipe && ::pipe2(p.fd, O_CLOEXEC) != 0)
            return fail_os("cannot create a pipe", errno, Retry::Local);
        return {};
    };
    OST_TRY(make(cmd.in, pin));
    OST_TRY(make(cmd.out, pout));
    OST_TRY(make(cmd.err, perr));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    auto setup = [&](Stdio s, int target, int child_end) {
        if (s == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, child_end, target);
        else if (s == Stdio::Null)
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    };
    setup(cmd.in, 0, pin.fd[0]);
    setup(cmd.out, 1, pout.fd[1]);
    setup(cmd.err, 2, perr.fd[1]);

    // The child starts with default signal dispositions, so it sees SIGPIPE again.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &def);
    // A blocked-signal mask survives exec, so an empty one is set to keep the calling thread's
    // blocks out of the child.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_s{cmd.program};
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    // These pointers lead into argv_s, which must be complete before they are taken and stay alive
    // through the spawn call; envp relies on env_s in the same way.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = child_env(cmd);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = cmd.program.find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data())
                 : ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number directly instead of through errno.
    if (rc != 0) return fail(Error::os(rc));

    Child c;
    c.pid_ = pid;
    if (cmd.in == Stdio::Pipe) {
        // Ownership moves to the Child, and -1 stops PipePair from closing the descriptor too. The
        // child's ends stay in the pairs and close on return; a write end left open here would
        // keep the output from ever ending.
        c.in.reset(pin.fd[1]);
        pin.fd[1] = -1;
    }
    if (cmd.out == Stdio::Pipe) {
        c.out.reset(pout.fd[0]);
        pout.fd[0] = -1;
    }
    if (cmd.err == Stdio::Pipe) {
        c.err.reset(perr.fd[0]);
        perr.fd[0] = -1;
    }
    return c;
}

namespace {

// Everything until the end of the output.
Result<std::string> read_to_end(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::os(errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

Result<Captured> run_capture(Command cmd) {
    cmd.in = Stdio::Null;
    cmd.out = Stdio::Pipe;
    cmd.err = Stdio::Pipe;
    Child c = OST_TRY(spawn(cmd));
    Captured cap;
    // Standard error on a thread of its own, so neither pipe can fill up and stall the child.
    std::thread err_reader([&] {
        auto e = read_to_end(c.err.fd());
        if (e) cap.err = std::move(*e);
    });
    auto o = read_to_end(c.out.fd());
    // The thread uses `c` and `cap` by reference, so it is joined before anything below can
    // return. Waiting for the child comes last, since one blocked on a full pipe would not exit.
    err_reader.join();
    if (o) cap.out = std::move(*o);
    cap.status = OST_TRY(c.wait());
    return cap;
}

Result<void> write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
    // SIGPIPE is held back for this thread; one raised by our write is taken off again.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE pending from before belongs to someone else and must be left in place.
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    int error = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        // Treated as an error so that a write making no progress cannot loop forever.
        if (w == 0) {
            error = EIO;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    // The signal has to be taken while still blocked; restoring the mask first would deliver it.
    // The zero time-out returns at once if none is pending.
    if (error == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (error != 0) return fail(Error::os(error));
    return {};
}

std::optional<std::string> self_exe_path() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink cuts a long path without saying so, so a completely filled buffer counts as
    // failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return lossy_utf8(buf);
}

std::vector<std::string> self_args() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    // Each argument ends in a NUL, and empty ones are kept: "a\0\0b\0" gives "a", "" and "b".
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace ostrand

namespace ostrand {

void wipe_argument(int argc, char** argv, std::string_view secret) {
    if (secret.empty()) return;
    for (int i = 1; i < argc; ++i) {
        std::string_view a(argv[i]);
        auto eq = a.find('=');
        // Matches a whole argument or the part after its first '='. For "--key=abc" and "abc",
        // `at` is 6 and three bytes are zeroed, leaving "--key="; without a match `at` is the full
        // size and nothing changes.
        std::size_t at = a == secret ? 0 : (eq != std::string_view::npos && a.substr(eq + 1) == secret ? eq + 1 : a.size());
        if (at < a.size()) std::memset(argv[i] + at, 0, a.size() - at);
    }
}

// Keeps the first `from` bytes of each argument equal to `argument`: "user:pw" with 5 becomes
// "user:".
void wipe_argument_tail(int argc, char** argv, std::string_view argument, std::size_t from) {
    if (from >= argument.size()) return;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == argument) std::memset(argv[i] + from, 0, argument.size() - from);
}

}  // namespace ostrand
