#include "cli/ssh_settings.hpp"

#include "cli/console.hpp"
#include "engine/session/password.hpp"

namespace ostrand::cli {

SshSettings ssh_settings_of(const SshArgs& s) {
    SshSettings out{.notices = console_notices()};
    out.ssh = s.ssh;
    out.ssh_option = s.ssh_option;
    if (s.identity) out.identity = *s.identity;
    out.ssh_port = s.ssh_port;
    out.udp_host = s.udp_host;
    out.remote_path = s.remote_path;
    out.port = s.port;
    if (s.password_env) out.password = PasswordSource{PasswordSource::Kind::Env, *s.password_env, nullptr};
    else if (s.password_file) out.password = PasswordSource{PasswordSource::Kind::File, *s.password_file, nullptr};
    return out;
}

Result<SshSettings> read_ssh_password(const SshArgs& args) {
    SshSettings out = ssh_settings_of(args);
    out.password = OST_TRY(check_password_source(args.password_env, args.password_file));
    return out;
}

}  // namespace ostrand::cli
