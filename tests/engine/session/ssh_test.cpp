#include <filesystem>
#include <fstream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/session/ssh.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

class SshTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Short: the control sockets' folder inside must leave room for ssh's socket names.
        char tmpl[] = "/tmp/oss-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::unsetenv("LOCALAPPDATA");
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        fs::create_directory(dir_ / "home");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string cm() const { return "ControlPath=" + (dir_ / "home/.ssh/ostrand-cm").string() + "/%C"; }
    Words control() const { return {"-o", "ControlMaster=auto", "-o", cm() + "TAG", "-o", "ControlPersist=600"}; }

    // The option words with the control path's tag of the settings (8 hex digits) put as "TAG".
    Words options_untagged(const SshSettings& s) const { return untagged(ssh_options(s)); }
    Words untagged(Words w) const {
        for (auto& word : w) {
            if (!word.starts_with(cm())) continue;
            std::string tag = word.substr(cm().size());
            EXPECT_EQ(tag.size(), 8u) << word;
            EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << word;
            word = cm() + "TAG";
        }
        return w;
    }

    // A stand-in for ssh that records its arguments and the helper variables, one per line.
    std::string fake_ssh(const std::string& body = "exit ${FAKE_SSH_EXIT:-0}") {
        fs::path p = dir_ / "fake-ssh";
        std::ofstream(p) << "#!/bin/sh\n"
                         << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << (dir_ / "argv").string() << "\n"
                         << "env > " << (dir_ / "env").string() << "\n"
                         << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }
    Words recorded_argv() const {
        std::ifstream f(dir_ / "argv");
        Words w;
        for (std::string l; std::getline(f, l);) w.push_back(l);
        return w;
    }
    std::string recorded_env() const { return testing::slurp(dir_ / "env"); }

    fs::path dir_;
};

TEST_F(SshTest, OptionWordsInFixedOrder) {
    auto concat = [](std::initializer_list<Words> parts) {
        Words out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        Words user;
        bool with_port_and_identity;
        bool control;
    } cases[] = {
        {{}, false, true},
        {{"ControlMaster no"}, false, false},
        {{"Compression=yes", "controlpath=none"}, true, false},
        {{"CONTROLPERSIST=1"}, false, false},
        {{"ControlPersistent=5"}, false, true},
        {{"=x", "UserKnownHostsFile=/k"}, true, true},
    };
    for (const auto& c : cases) {
        SshSettings s{.notices = stderr_notices()};
        s.ssh_option = c.user;
        Words expect;
        if (c.with_port_and_identity) {
            s.identity = "/keys/id";
            s.ssh_port = 2222;
            expect = {"-p", "2222", "-i", "/keys/id"};
        }
        if (c.control) expect = concat({expect, control()});
        for (const auto& o : c.user) expect = concat({expect, {"-o", o}});
        EXPECT_EQ(options_untagged(s), expect) << (c.user.empty() ? "" : c.user[0]);
    }
    struct stat st{};
    ASSERT_EQ(::lstat((dir_ / "home/.ssh/ostrand-cm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((dir_ / "home/.ssh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Only copies that log in alike share a connection: another program, key or option set makes
// another control path.
TEST_F(SshTest, ControlPathDependsOnProgramKeyAndOptions) {
    auto path_of = [](const SshSettings& s) {
        for (const auto& w : ssh_options(s))
            if (w.starts_with("ControlPath=")) return w;
        return std::string();
    };
    SshSettings base{.notices = stderr_notices()};
    base.identity = "/keys/id";
    base.ssh_option = {"IdentitiesOnly=yes"};
    const std::string first = path_of(base);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(path_of(base), first);
    SshSettings other_port = base;
    other_port.ssh_port = 2222;  // the port is in %C already
    EXPECT_EQ(path_of(other_port), first);
    SshSettings variants[4] = {base, base, base, base};
    variants[0].identity = "/keys/other";
    variants[1].identity.reset();
    variants[2].ssh_option = {"IdentitiesOnly=no"};
    variants[3].ssh = "/opt/ssh";
    for (const auto& v : variants) EXPECT_NE(path_of(v), first);
    // Words are told apart where they join.
    SshSettings joined = base, split = base;
    joined.ssh_option = {"ab"};
    split.ssh_option = {"a", "b"};
    EXPECT_NE(path_of(joined), path_of(split));
}

TEST_F(SshTest, ControlFolderChoice) {
    ::setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
    EXPECT_EQ(control_folder(), dir_ / "local/ostrand-cm");
    ::setenv("LOCALAPPDATA", "", 1);
    EXPECT_EQ(control_folder(), dir_ / "home/.ssh/ostrand-cm");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(control_folder(), std::nullopt);
    EXPECT_EQ(ssh_options(SshSettings{.notices = stderr_notices()}), Words{});
    // Without HOME, the account's own home folder.
    ::unsetenv("HOME");
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && std::string_view(pw->pw_dir).size() < 30) {
        EXPECT_EQ(control_folder(), fs::path(pw->pw_dir) / ".ssh/ostrand-cm");
    }
    // A home so deep that the sockets would not fit a Unix socket address.
    ::setenv("HOME", ("/tmp/" + std::string(60, 'h')).c_str(), 1);
    EXPECT_EQ(control_folder(), std::nullopt);
}

TEST_F(SshTest, UnusableControlFolderDropsControlOptionsSilently) {
    fs::create_directories(dir_ / "home/.ssh");
    fs::create_directory(dir_ / "elsewhere");
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
        {"link", [this](const fs::path& p) { fs::create_directory_symlink(dir_ / "elsewhere", p); }},
        {"open folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
         }},
    };
    fs::path cmdir = dir_ / "home/.ssh/ostrand-cm";
    for (const auto& c : cases) {
        fs::remove_all(cmdir);
        c.make(cmdir);
        EXPECT_EQ(ssh_options(SshSettings{.notices = stderr_notices()}), Words{}) << c.what;
        auto r = make_private_dir(cmdir);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().chain_text().substr(0, 20), "not a private folder") << c.what;
    }
    fs::remove_all(cmdir);
    EXPECT_TRUE(make_private_dir(cmdir));
    EXPECT_TRUE(make_private_dir(cmdir));  // an existing private folder is fine
}

TEST_F(SshTest, CommandCarriesHelperEnvironmentAndDropsStoredPassword) {
    auto svc = start_askpass_server(std::nullopt, stderr_notices());
    ASSERT_TRUE(svc);
    SshSettings s{.notices = stderr_notices()};
    s.ssh = "myssh";
    s.password = PasswordSource{PasswordSource::Kind::Env, "MY_SSH_PW"};
    Command a = ssh_command(s, &*svc);
    Command b = ssh_command(s, &*svc);
    EXPECT_EQ(a.program, "myssh");
    EXPECT_EQ(untagged(a.args), control());
    ASSERT_NE(a.env_value("OSTRAND_ASKPASS_TOKEN"), nullptr);
    EXPECT_NE(*a.env_value("OSTRAND_ASKPASS_TOKEN"), *b.env_value("OSTRAND_ASKPASS_TOKEN"));
    EXPECT_EQ(*a.env_value("OSTRAND_SSH_ASKPASS"), "1");
    EXPECT_EQ(*a.env_value("SSH_ASKPASS_REQUIRE"), "force");
    EXPECT_EQ(*a.env_value("SSH_ASKPASS"), *self_exe_path());
    EXPECT_EQ(*a.env_value("OSTRAND_ASKPASS_ADDR"), svc->addr().to_string());
    EXPECT_TRUE(svc->addr().to_string().starts_with("127.0.0.1:"));
    EXPECT_EQ(a.env_remove, Words{"MY_SSH_PW"});
    {
        std::lock_guard lk(svc->state()->mu);
        EXPECT_EQ(svc->state()->tokens.size(), 2u);
    }
    Command query = ssh_command(s, nullptr);
    EXPECT_TRUE(query.env_set.empty());
}

TEST_F(SshTest, LoginCheckArgumentsAndFailures) {
    auto svc = start_askpass_server(std::nullopt, stderr_notices());
    ASSERT_TRUE(svc);
    ::setenv("MY_SSH_PW", "topsecret", 1);
    SshSettings s{.notices = stderr_notices()};
    s.ssh = fake_ssh();
    s.ssh_option = {"ControlMaster=no"};
    s.password = PasswordSource{PasswordSource::Kind::Env, "MY_SSH_PW"};
    ASSERT_TRUE(ssh_login(s, "alice@far", *svc));
    EXPECT_EQ(recorded_argv(), (Words{"-o", "ControlMaster=no", "-T", "--", "alice@far", "true"}));
    std::string env = recorded_env();
    EXPECT_EQ(env.find("topsecret"), std::string::npos);
    EXPECT_NE(env.find("OSTRAND_ASKPASS_TOKEN="), std::string::npos);

    ::setenv("FAKE_SSH_EXIT", "255", 1);
    auto failed = ssh_login(s, "alice@far", *svc);
    ::unsetenv("FAKE_SSH_EXIT");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain_text(), "ssh login to alice@far failed");

    fs::remove(dir_ / "argv");
    auto bad = ssh_login(s, "-oProxyCommand=x", *svc);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain_text(), "bad host '-oProxyCommand=x'");
    EXPECT_FALSE(fs::exists(dir_ / "argv"));

    s.ssh = (dir_ / "no-such-ssh").string();
    auto missing = ssh_login(s, "far", *svc);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().chain_text().starts_with("cannot run " + s.ssh + ": ")) << missing.error().chain_text();
}

TEST_F(SshTest, HostLookupTable) {
    struct Case {
        std::string body;
        std::optional<std::string> udp_host;
        std::string expect;
    } cases[] = {
        {"echo 'user root'; echo 'hostname  127.0.0.7 '; echo 'hostname 127.0.0.9'", {}, "127.0.0.7:0"},
        {"echo 'HostName 127.0.0.7'", {}, "127.0.0.1:0"},
        {"echo 'hostname 127.0.0.7'; exit 1", {}, "127.0.0.1:0"},
        {"touch " + (dir_ / "ran").string() + "; echo 'hostname 127.0.0.7'", std::string("127.0.0.3"), "127.0.0.3:0"},
    };
    for (const auto& c : cases) {
        SshSettings s{.notices = stderr_notices()};
        s.ssh = fake_ssh(c.body);
        s.udp_host = c.udp_host;
        auto a = resolve_ssh_host(s, "me@localhost", "127.0.0.1");
        ASSERT_TRUE(a) << a.error().chain_text();
        EXPECT_EQ(a->to_string(), c.expect) << c.body;
    }
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
    SshSettings s{.notices = stderr_notices()};
    s.ssh = fake_ssh("echo hostname 127.0.0.2");
    ASSERT_TRUE(resolve_ssh_host(s, "me@localhost", "127.0.0.1"));
    Words argv = recorded_argv();
    ASSERT_GE(argv.size(), 3u);
    EXPECT_EQ(Words(argv.end() - 3, argv.end()), (Words{"-G", "--", "me@localhost"}));
    EXPECT_EQ(recorded_env().find("OSTRAND_ASKPASS_TOKEN="), std::string::npos);
}

}  // namespace
}  // namespace ostrand
