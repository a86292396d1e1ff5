#include "engine/session/ssh.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/session/ssh_reason.hpp"
#include "engine/session/ssh_stderr.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

// The settings' tag in hex digits behind "%C": 32 bits tell apart the few ways one user logs in to
// one host, and every digit is taken from the room left for the folder.
constexpr std::size_t kTagDigits = 8;

// ssh binds the master's socket under the path plus "." and 16 random characters before it
// renames it; "%C" is 40 hex digits, then the tag. sun_path holds 107 bytes and the terminating
// zero.
constexpr std::size_t kMaxControlFolder = 107 - 1 - 40 - kTagDigits - 17;

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// HOME, else the account's home folder, so that sharing works for services started without HOME.
std::optional<std::string> home_folder() {
    if (auto home = env_nonempty("HOME")) return home;
    if (std::getenv("HOME") != nullptr) return std::nullopt;  // set but empty: no home to use
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
        return std::string(pw->pw_dir);
    return std::nullopt;
}

bool user_sets_control(const std::vector<std::string>& options) {
    for (const auto& o : options) {
        std::size_t cut = o.find_first_of("= ");
        std::string key = lower_ascii(std::string_view(o).substr(0, cut));
        if (key.empty()) continue;
        if (key == "controlpath" || key == "controlpersist" || key == "controlmaster") return true;
    }
    return false;
}

Result<void> mkdir_private(const std::filesystem::path& p) {
    if (::mkdir(p.c_str(), 0700) == 0) return {};
    int e = errno;
    if (e != EEXIST) return fail_os(fmt::format("cannot create {}", p.string()), e, Retry::Local);
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return fail_os(fmt::format("cannot read {}", p.string()), errno, Retry::Local);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return fail(Error::os("not a private folder", EEXIST));
    return {};
}

// What a shared connection was made with beside what "%C" covers (local and far host, port,
// user): the program, the identity and the user's options. A copy with another key or other
// options opens its own connection instead of riding one that logged in some other way.
// FNV-1a over the words, each ended by a zero byte: stable across runs and builds.
std::string settings_tag(const SshSettings& settings) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto add = [&h](std::string_view word) {
        for (unsigned char c : word) h = (h ^ c) * 0x100000001b3ULL;
        h *= 0x100000001b3ULL;  // the zero byte
    };
    add(settings.ssh);
    add(settings.identity ? settings.identity->string() : std::string());
    for (const auto& o : settings.ssh_option) add(o);
    return fmt::format("{:0{}x}", h >> (64 - 4 * kTagDigits), kTagDigits);
}

const char* const kHelperVars[] = {"OSTRAND_SSH_ASKPASS", "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "OSTRAND_ASKPASS_ADDR",
                                   "OSTRAND_ASKPASS_TOKEN"};

}  // namespace

std::optional<std::filesystem::path> control_folder() {
    std::filesystem::path folder;
    if (auto local = env_nonempty("LOCALAPPDATA")) folder = std::filesystem::path(*local) / "ostrand-cm";
    else if (auto home = home_folder()) folder = std::filesystem::path(*home) / ".ssh" / "ostrand-cm";
    else return std::nullopt;
    if (folder.native().size() > kMaxControlFolder) {
        trace("ssh: control folder {} is too long for a socket path; not sharing connections", folder.string());
        return std::nullopt;
    }
    return folder;
}

Result<void> make_private_dir(const std::filesystem::path& path) {
    // Parents that are missing are made private too: the user's .ssh folder is the usual one.
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        struct stat st{};
        if (::stat(parent.c_str(), &st) != 0) {
            std::filesystem::path built;
            for (const auto& part : parent) {
                built /= part;
                if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
                    return fail_os(fmt::format("cannot create {}", built.string()), errno, Retry::Local);
            }
        }
    }
    return mkdir_private(path);
}

std::vector<std::string> ssh_options(const SshSettings& settings) {
    std::vector<std::string> w;
    if (settings.ssh_port) {
        w.push_back("-p");
        w.push_back(std::to_string(*settings.ssh_port));
    }
    if (settings.identity) {
        w.push_back("-i");
        w.push_back(settings.identity->string());
    }
    if (!user_sets_control(settings.ssh_option)) {
        if (auto folder = control_folder()) {
            struct stat st{};
            bool usable = ::lstat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                          (st.st_mode & 077) == 0;
            if (!usable) usable = static_cast<bool>(make_private_dir(*folder));
            if (usable) {
                w.insert(w.end(), {"-o", "ControlMaster=auto", "-o",
                                   "ControlPath=" + folder->string() + "/%C" + settings_tag(settings), "-o",
                                   "ControlPersist=600"});
            }
        }
    }
    for (const auto& o : settings.ssh_option) {
        w.push_back("-o");
        w.push_back(o);
    }
    return w;
}

Command ssh_command(const SshSettings& settings, AskpassServer* askpass) {
    Command cmd;
    cmd.program = settings.ssh;
    cmd.args = ssh_options(settings);
    if (settings.password && settings.password->kind == PasswordSource::Kind::Env)
        cmd.env_remove.push_back(settings.password->name);
    if (askpass == nullptr) {
        for (const char* v : kHelperVars) cmd.env_remove.emplace_back(v);
        return cmd;
    }
    auto self = self_exe_path();
    if (!self) return cmd;
    std::string token = askpass->add_token();
    cmd.env_set = {{"OSTRAND_SSH_ASKPASS", "1"},
                   {"SSH_ASKPASS", *self},
                   {"SSH_ASKPASS_REQUIRE", "force"},
                   {"OSTRAND_ASKPASS_ADDR", askpass->addr().to_string()},
                   {"OSTRAND_ASKPASS_TOKEN", std::move(token)}};
    return cmd;
}

Result<void> check_ssh_destination(std::string_view destination) {
    if (!destination.empty() && destination.front() == '-') return failf("bad host '{}'", destination);
    return {};
}

Result<void> ssh_login(const SshSettings& settings, std::string_view destination, AskpassServer& askpass) {
    OST_TRY(check_ssh_destination(destination));
    Command cmd = ssh_command(settings, &askpass);
    cmd.arg("-T").arg("--").arg(std::string(destination)).arg("true");
    cmd.out = Stdio::Null;
    cmd.err = Stdio::Pipe;
    auto child = spawn(cmd);
    if (!child) return fail(std::move(child).error().context(fmt::format("cannot run {}", settings.ssh)));
    SshStderr said = SshStderr::start(std::move(child->err), settings.notices, std::string(destination));
    auto st = child->wait();
    if (!st) return fail(std::move(st).error().context(fmt::format("cannot run {}", settings.ssh)));
    if (st->code == 0) return {};
    return fail(ssh_failure(fmt::format("ssh login to {} failed", destination), *st, said.take_reason()));
}

Result<SockAddr> resolve_ssh_host(const SshSettings& settings, const std::string& destination,
                                  const std::string& host) {
    std::string name = host;
    if (settings.udp_host) {
        name = *settings.udp_host;
    } else {
        Command cmd = ssh_command(settings, nullptr);
        cmd.arg("-G").arg("--").arg(destination);
        auto cap = run_capture(std::move(cmd));
        if (cap && cap->status.code == 0) {
            std::string out = lossy_utf8(cap->out);
            std::size_t pos = 0;
            while (pos < out.size()) {
                std::size_t end = out.find('\n', pos);
                if (end == std::string::npos) end = out.size();
                std::string_view line(out.data() + pos, end - pos);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (line.starts_with("hostname ")) {
                    name = std::string(trim_ascii(line.substr(9)));
                    break;
                }
                pos = end + 1;
            }
        }
    }
    return resolve_host_addr(name, 0);
}

}  // namespace ostrand
