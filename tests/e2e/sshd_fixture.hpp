#pragma once
// A private OpenSSH server on a loopback port for the tests: its own host key, a user key for the
// current user, and a known-hosts file that the client is pointed at, so host-key checking stays
// on. Control sockets go to a temporary HOME that the fixture cleans up with "ssh -O exit".

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/session/remote_spec.hpp"
#include "platform/process.hpp"
#include "platform/udp.hpp"
#include "reserved_port.hpp"
#include "support/test_bytes.hpp"

namespace ostrand::testing {

namespace fs = std::filesystem;

// ssh starts the running program as its password helper; in a test program that is the test
// binary itself, so that process hands the prompt on to the real ostrand.
inline const bool kAskpassDelegated = [] {
    if (std::getenv("OSTRAND_SSH_ASKPASS") == nullptr) return false;
    std::vector<std::string> args = self_args();
    std::vector<char*> argv;
    std::string bin = OSTRAND_BIN;
    argv.push_back(bin.data());
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    std::_Exit(1);
}();

inline void write_text(const fs::path& p, const std::string& s, fs::perms perms = fs::perms::owner_read |
                                                                                 fs::perms::owner_write) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
    fs::permissions(p, perms);
}

inline bool port_answers(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SockAddr a = SockAddr::loopback(AF_INET, port);
    bool ok = ::connect(fd, a.raw(), a.raw_len()) == 0;
    ::close(fd);
    return ok;
}

class Sshd {
public:
    // Nothing, with `why` filled, when no server can run here. `extra_config` lines come first, so
    // they win over the defaults (sshd keeps the first value of a keyword); with `keep_log` the
    // server's log goes to log_file().
    static std::unique_ptr<Sshd> start(std::string& why, const std::string& extra_config = {},
                                       bool keep_log = false) {
        auto s = std::unique_ptr<Sshd>(new Sshd());
        s->extra_config_ = extra_config;
        s->keep_log_ = keep_log;
        if (!s->boot(why)) return nullptr;
        return s;
    }
    ~Sshd() {
        close_masters();
        sshd_.kill();
        ::setenv("HOME", old_home_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    const fs::path& dir() const { return dir_; }
    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    std::string destination() const { return user_ + "@127.0.0.1"; }
    fs::path control_dir() const { return dir_ / "home/.ssh/ostrand-cm"; }
    fs::path log_file() const { return dir_ / "sshd.log"; }

    // What the product gets: the system ssh, this server's port, the user key and the test's
    // own known-hosts file.
    SshSettings settings(const fs::path& known_hosts = {}) const {
        SshSettings s{.notices = stderr_notices()};
        s.ssh = "ssh";
        s.ssh_port = port_;
        s.identity = dir_ / "user_key";
        s.ssh_option = {"UserKnownHostsFile=" + (known_hosts.empty() ? dir_ / "known_hosts" : known_hosts).string(),
                        "GlobalKnownHostsFile=/dev/null", "IdentitiesOnly=yes", "LogLevel=ERROR"};
        return s;
    }

    // Ends the control masters this test's children left behind.
    void close_masters() {
        std::error_code ec;
        if (!fs::exists(control_dir(), ec)) return;
        for (const auto& e : fs::directory_iterator(control_dir(), ec)) {
            Command c;
            c.program = "ssh";
            c.args = {"-O", "exit", "-S", e.path().string(), "x"};
            (void)run_capture(c);
        }
    }

private:
    Sshd() = default;

    bool run(const Command& c, std::string& why) {
        auto r = run_capture(c);
        if (!r || r->status.code != 0) {
            why = c.program + " failed: " + (r ? r->err : r.error().chain_text());
            return false;
        }
        return true;
    }

    bool boot(std::string& why) {
        if (::access("/usr/sbin/sshd", X_OK) != 0) {
            why = "no /usr/sbin/sshd";
            return false;
        }
        // Short: the control sockets' folder inside must leave room for ssh's socket names.
        char tmpl[] = "/tmp/osd-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            why = "no temporary folder";
            return false;
        }
        dir_ = tmpl;
        const char* home = std::getenv("HOME");
        old_home_ = home ? home : "";
        fs::create_directory(dir_ / "home");
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::unsetenv("LOCALAPPDATA");
        if (passwd* pw = ::getpwuid(::geteuid())) user_ = pw->pw_name;
        // sshd insists on its privilege-separation folder when started by root.
        if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);

        for (const char* k : {"host_key", "user_key"}) {
            Command g;
            g.program = "ssh-keygen";
            g.args = {"-q", "-t", "ed25519", "-N", "", "-C", k, "-f", (dir_ / k).string()};
            if (!run(g, why)) return false;
        }
        write_text(dir_ / "authorized_keys", slurp(dir_ / "user_key.pub"));
        for (int attempt = 0; attempt < 5; ++attempt) {
            // sshd is told its port: one no other test and no port-0 socket can take meanwhile.
            reserved_ = std::make_unique<ReservedPort>();
            port_ = reserved_->port();
            if (port_ == 0) {
                why = "no port to reserve for sshd";
                return false;
            }
            std::string host_pub = slurp(dir_ / "host_key.pub");
            write_text(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_pub);
            std::string config = "Port " + std::to_string(port_) +
                                 "\nListenAddress 127.0.0.1\nHostKey " + (dir_ / "host_key").string() +
                                 "\nPidFile " + (dir_ / "sshd.pid").string() +
                                 "\nAuthorizedKeysFile " + (dir_ / "authorized_keys").string() +
                                 "\n" + extra_config_ + "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                 "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                                 "PermitRootLogin prohibit-password\nLogLevel ERROR\nMaxStartups 100\n"
                                 "MaxSessions 100\n"
                                 // A login shell that is bash reads the account's ~/.bashrc for
                                 // commands run over ssh unless it is nested; what that file
                                 // starts (version managers and the like) made each far-side
                                 // start take seconds under parallel tests.
                                 "SetEnv SHLVL=1\n";
            write_text(dir_ / "sshd_config", config);
            Command d;
            d.program = "/usr/sbin/sshd";
            d.args = {"-D", "-e", "-f", (dir_ / "sshd_config").string()};
            if (keep_log_) d.args = {"-D", "-E", log_file().string(), "-f", (dir_ / "sshd_config").string()};
            d.in = Stdio::Null;
            d.err = Stdio::Null;
            auto child = spawn(d);
            if (!child) {
                why = child.error().chain_text();
                return false;
            }
            sshd_ = std::move(*child);
            for (int i = 0; i < 500; ++i) {
                if (port_answers(port_)) return true;
                auto ended = sshd_.try_wait();
                if (!ended || *ended) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            sshd_.kill();
        }
        why = "sshd did not start";
        return false;
    }

    fs::path dir_;
    std::string old_home_;
    std::string extra_config_;
    bool keep_log_ = false;
    std::string user_ = "root";
    std::unique_ptr<ReservedPort> reserved_;
    std::uint16_t port_ = 0;
    Child sshd_;
};

// A test suite sharing one private sshd; each test gets a work folder inside its folder, and a
// suite whose sshd cannot start skips its tests with the reason.
template <class Suite>
class SshdSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        sshd_ = Sshd::start(why).release();
        if (!sshd_) why_ = why;
    }
    static void TearDownTestSuite() {
        if (sshd_) sshd_->close_masters();
        delete sshd_;
        sshd_ = nullptr;
    }
    void SetUp() override {
        if (!sshd_) GTEST_SKIP() << "no sshd: " << why_;
        work_ = sshd_->dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_);
    }

    std::string remote(const fs::path& p) const { return sshd_->destination() + ":" + p.string(); }

    // `cp` through this sshd with the far side at `remote_path`, then `args`.
    std::vector<std::string> cp_argv(const std::vector<std::string>& args,
                                     const std::string& remote_path = OSTRAND_BIN) const {
        std::vector<std::string> a = {"cp", "-P", std::to_string(sshd_->port()), "-i",
                                      (sshd_->dir() / "user_key").string(), "--remote-path", remote_path};
        for (const auto& o : sshd_->settings().ssh_option) {
            a.push_back("-o");
            a.push_back(o);
        }
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }

    // Runs this build with `argv`, no input, and gives what it printed.
    static Captured run_ostrand(std::vector<std::string> argv) {
        Command c;
        c.program = OSTRAND_BIN;
        c.args = std::move(argv);
        c.in = Stdio::Null;
        return run_capture(c).value();
    }

    static inline Sshd* sshd_ = nullptr;
    static inline std::string why_;
    fs::path work_;
};

}  // namespace ostrand::testing
