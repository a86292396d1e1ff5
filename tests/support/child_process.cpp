/*
 * Starts a child program with chosen input, output, environment and folder, and lets a test watch
 * its output, signal it and collect how it ended. The constructor builds the list of spawn
 * actions, starts the child and then feeds its input. Output sent to a file is read back from disk
 * on request, while output sent to a pseudo-terminal is gathered by a reader thread under a lock.
 * The waiting functions poll ended(), which stores the exit status once. The destructor stops a
 * child that is still running, joins the readers and then removes the temporary folder.
 */
#include "support/child_process.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/pseudo_terminal.hpp"
#include "support/test_bytes.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace ostrand::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Builds the child's variables from ours plus the overrides. An inherited entry is dropped when
// its name is among the overrides, and only overrides with a value are added back, so an override
// without a value removes the variable. Filtering first also prevents two entries with the same
// name, of which the child might see the old one.
std::vector<std::string> child_environment(const ChildOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& [n, v] : options.env) changed = changed || n == name;
        if (!changed) env.push_back(entry);
    }
    for (const auto& [n, v] : options.env)
        if (v) env.push_back(n + "=" + *v);
    return env;
}

// The message is taken from errno, so this has to be called before another system call can change
// it.
[[noreturn]] void cannot(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Descriptors the child gets; ours are closed once it started.
struct Ends {
    std::vector<int> fds;
    // This also runs when the constructor throws, so descriptors opened before a failed step do
    // not stay open.
    ~Ends() {
        for (int f : fds) ::close(f);
    }
    int keep(int fd, const std::string& what) {
        if (fd < 0) cannot(what);
        fds.push_back(fd);
        return fd;
    }
};

}  // namespace

// Matches may overlap, because each search starts one character after the last hit: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildOptions options)
    : end_signal_(options.end_signal) {
    Ends ends;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int input_pipe[2] = {-1, -1};
    if (options.in == Input::Null) {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    } else if (options.in == Input::File) {
        posix_spawn_file_actions_addopen(&fa, 0, options.input_file.c_str(), O_RDONLY | O_NOCTTY, 0);
    } else if (options.in == Input::Text) {
        // The write end must not reach the child. If the child held it, its own input would never
        // end, even after we close our copy.
        if (::pipe2(input_pipe, O_CLOEXEC) != 0) cannot("pipe");
        posix_spawn_file_actions_adddup2(&fa, ends.keep(input_pipe[0], "pipe"), 0);
    }
    auto route = [&](Output kind, fs::path file, const char* name, int target, Stream& s) {
        s.kind = kind;
        switch (kind) {
            case Output::File:
                if (file.empty()) {
                    // The folder is made only when a stream needs one, and output and errors share
                    // it under different file names. Files that the caller named stay outside it
                    // and are not removed later.
                    if (own_folder_.empty()) {
                        std::string tmpl = (fs::temp_directory_path() / "ostrand-child-XXXXXX").string();
                        if (::mkdtemp(tmpl.data()) == nullptr) cannot("mkdtemp");
                        own_folder_ = tmpl;
                    }
                    file = own_folder_ / name;
                }
                s.file = file;
                // The file is opened here and not in the child, so a failure is reported with its
                // path. Old content is cut off, so a test does not read the output of an earlier
                // run.
                posix_spawn_file_actions_adddup2(
                    &fa, ends.keep(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), file.string()),
                    target);
                break;
            case Output::Null:
            case Output::Full:
                // Writing to /dev/full fails as if the disk had no space left, which lets a test
                // see how a program handles lost output.
                posix_spawn_file_actions_addopen(&fa, target, kind == Output::Null ? "/dev/null" : "/dev/full",
                                                 O_WRONLY, 0);
                break;
            case Output::Pty: {
                // We keep the master side for the reader thread, and the child gets the slave
                // side. Our own copy of the slave must be closed as well, or the reader would not
                // see the terminal end and joining it would hang.
                auto pty = open_pseudo_terminal(O_CLOEXEC);
                if (!pty) cannot("pseudo-terminal");
                s.pty = pty->master;
                posix_spawn_file_actions_adddup2(&fa, ends.keep(pty->slave, "pseudo-terminal"), target);
                break;
            }
        }
    };
    // Spawn actions run in the order they were added. Both routes must therefore come before the
    // close action below, which shuts the descriptors they copy from.
    route(options.out, options.out_file, "out", 1, out_);
    route(options.err, options.err_file, "err", 2, err_);
    // Only 0, 1 and 2 cross over: a child must not hold the runner's files (ctest's log, other
    // tests' sockets) open after it, nor keep them from closing.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The folder changes after the files were opened, so a relative input file is still found from
    // our own folder.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.own_group) {
        // Zero puts the child in a new group whose id is its own process id, so signals sent to
        // the runner's group do not reach it.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }

    std::vector<std::string> argv_s = argv;
    std::vector<char*> av;
    // The pointers lead into the copied strings, so the copies must be complete before this loop
    // and must stay unchanged until the spawn call. The null pointer at the end marks where the
    // list stops.
    for (auto& a : argv_s) av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<std::string> env_s = child_environment(options);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, av[0], &fa, &attr, av.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // posix_spawnp returns its error number instead of setting errno, where cannot() looks for
        // it.
        errno = rc;
        cannot("cannot start " + argv.at(0));
    }

    if (options.in == Input::Text) {
        // Input is small in tests; a child that does not read it gets EPIPE, which is ignored here.
        std::size_t written = 0;
        while (written < options.input.size()) {
            ssize_t w = ::write(input_pipe[1], options.input.data() + written, options.input.size() - written);
            if (w <= 0) break;
            written += static_cast<std::size_t>(w);
        }
        ::close(input_pipe[1]);
    }
    for (Stream* s : {&out_, &err_}) {
        if (s->pty < 0) continue;
        // The thread holds a pointer to a member of this object, so it has to be joined before the
        // object goes away. Reading all the time also keeps the child from blocking on a full
        // terminal buffer.
        s->reader = std::thread([s] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(s->pty, buf, sizeof buf);
                if (n <= 0) break;  // EIO once the last holder of the terminal closed it
                // The lock covers only the append, so a caller can fetch the text while the thread
                // waits for more output.
                std::lock_guard lock(s->mutex);
                s->text.append(buf, static_cast<std::size_t>(n));
            }
            ::close(s->pty);
        });
    }
}

ChildProcess::~ChildProcess() {
    // The child first gets the chosen end signal and five seconds to finish. If it is still there,
    // it is killed and given up to five more.
    if (!ended()) {
        signal(end_signal_);
        (void)wait(5s);
        if (!ended()) {
            signal(SIGKILL);
            (void)wait(5s);
        }
    }
    // A reader is still joinable when wait() did not see the end of the child. Destroying a
    // joinable std::thread would terminate the whole test program.
    for (Stream* s : {&out_, &err_})
        if (s->reader.joinable()) s->reader.join();
    if (!own_folder_.empty()) {
        // With an error code, a failed removal is ignored, where an exception leaving the
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(own_folder_, ec);
    }
}

std::string ChildProcess::text_of(const Stream& s) const {
    // The file is read from the start on each call, so the text grows while the child runs.
    // Streams sent to /dev/null or /dev/full have no reader and give an empty text.
    if (s.kind == Output::File) return slurp(s.file);
    std::lock_guard lock(s.mutex);
    return s.text;
}

std::string ChildProcess::out() const { return text_of(out_); }
std::string ChildProcess::err() const { return text_of(err_); }

void ChildProcess::signal(int sig) {
    // Once the child has been collected, the system may give its number to another process, so
    // nothing is sent after that. The signal goes to the child alone, even when it leads its own
    // group.
    if (!ended()) ::kill(pid_, sig);
}

bool ChildProcess::ended() {
    if (status_) return true;
    int st = 0;
    // waitpid hands out the status of a child only once, so it is stored for later calls. WNOHANG
    // makes the call return at once while the child still runs.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
}

// This is the raw status from waitpid, to be read with WIFEXITED and its relatives. wait() returns
// a decoded number instead.
std::optional<int> ChildProcess::status() {
    ended();
    return status_;
}

// Returns the exit code, or 128 plus the signal number, so a child ended by SIGKILL (9) gives 137.
// When the time runs out the result is empty, the child keeps running, and the call can be
// repeated.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ended()) {
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    // Joining the readers makes sure the terminal text is complete before the caller looks at it.
    for (Stream* s : {&out_, &err_})
        if (s->reader.joinable()) s->reader.join();
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

std::optional<std::string> ChildProcess::line(const std::string& prefix, std::chrono::milliseconds limit) {
    auto find = [&]() -> std::optional<std::string> {
        std::istringstream s(out());
        std::string l;
        while (std::getline(s, l))
            if (l.starts_with(prefix)) return l;
        return std::nullopt;
    };
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto l = find()) return l;
        // The child may have written the line after the search above and then ended, so the text
        // is searched once more before giving up.
        if (std::chrono::steady_clock::now() > end || ended()) return find();
        std::this_thread::sleep_for(20ms);
    }
}

bool ChildProcess::wait_text(const Stream& s, const std::string& what, std::size_t times,
                             std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The count covers the whole text since the start, not only what is new. To wait for a second
    // occurrence a caller asks for 2, and 0 succeeds at once.
    while (count_of(text_of(s), what) < times) {
        if (std::chrono::steady_clock::now() > end || ended()) return count_of(text_of(s), what) >= times;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool ChildProcess::wait_out(const std::string& what, std::size_t times, std::chrono::milliseconds limit) {
    return wait_text(out_, what, times, limit);
}

bool ChildProcess::wait_err(const std::string& what, std::size_t times, std::chrono::milliseconds limit) {
    return wait_text(err_, what, times, limit);
}

ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv, {.env = options.env, .in = Input::Text, .input = options.input});
    // An empty result only means that an hour went by, so the loop goes on until the child ends.
    // After it the status is certain to be set.
    while (!child.wait(1h)) {
    }
    int st = *child.status();
    ProcessResult result;
    // The raw status keeps the two endings apart. From the decoded number alone, an exit code of
    // 137 could not be told from a child ended by SIGKILL.
    if (WIFEXITED(st)) result.exit_code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) result.signal = WTERMSIG(st);
    result.out = child.out();
    result.err = child.err();
    return result;
}

}  // namespace ostrand::testing
