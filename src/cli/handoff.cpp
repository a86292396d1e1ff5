#include "cli/handoff.hpp"
#include "cli/xfer_opts.hpp"

#include <cstdlib>

#include "engine/askpass.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/term.hpp"

#include <cstdio>
#include <cstdlib>

#include "engine/relay.hpp"

namespace ostrand::cli {

std::unexpected<Error> not_available(std::string_view what) { return failf("{} is not available yet", what); }

CpRoads pending_cp_roads() {
    CpRoads r;
    r.validate_xfer_args = [](const XferArgs& a, bool verify, bool fsync, bool resume) {
        return validate_xfer_args(a, verify, fsync, resume);
    };
    r.copy_with_ticket = [](auto&&...) -> Result<void> { return not_available("cp --ticket"); };
    r.parse_direct_url = [](const std::string&) -> Result<std::optional<DirectUrl>> { return not_available("cp"); };
    r.copy_with_listener = [](auto&&...) -> Result<void> { return not_available("cp to a ostrand listen"); };
    r.split_remote_spec = [](const std::string&) -> std::optional<RemotePath> { return std::nullopt; };
    r.read_ssh_password = [](const SshArgs&) -> Result<std::optional<SshPassword>> { return not_available("cp over SSH"); };
    r.expand_local_sources = [](auto&&...) -> Result<std::vector<std::string>> { return not_available("cp over SSH"); };
    r.copy_over_ssh = [](auto&&...) -> Result<void> { return not_available("cp over SSH"); };
    r.upload_over_ssh = [](auto&&...) -> Result<void> { return not_available("cp over SSH"); };
    return r;
}

Result<void> run_askpass_helper() {
    std::vector<std::string> args = self_args();
    std::string prompt = args.size() > 1 ? args[1] : std::string("Password: ");
    auto unicode_env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr || !valid_utf8(v)) return std::nullopt;
        return std::string(v);
    };
    if (unicode_env("SSH_ASKPASS_PROMPT") == "none") {
        write_stderr(prompt + "\n");
        return {};
    }
    auto addr = unicode_env("OSTRAND_ASKPASS_ADDR");
    auto token = unicode_env("OSTRAND_ASKPASS_TOKEN");
    LockedSecret answer;
    if (addr && token) {
        auto got = OST_TRY(ask_password_service(*addr, *token, prompt));
        if (!got) std::exit(1);  // the service has no answer: end silently
        answer = std::move(*got);
    } else {
        answer = OST_TRY(prompt_console(prompt));
    }
    std::string_view nl("\n");
    auto wrote = write_all_fd(1, answer.bytes());
    if (wrote) wrote = write_all_fd(1, std::span(reinterpret_cast<const std::uint8_t*>(nl.data()), nl.size()));
    return wrote;
}

Result<void> get_package_link(GetArgs) { return not_available("get"); }
Result<void> space_download(const std::string&, std::optional<std::string>, const ServerArgs&, const GetArgs&) {
    return not_available("get");
}
Result<void> send_to_receive_link(SendArgs) { return not_available("send"); }
Result<void> space_upload(const std::string&, const std::string&, const ServerArgs&, const SendArgs&) {
    return not_available("send");
}
Result<void> spaces_command(SpacesArgs) { return not_available("spaces"); }
Result<void> ls_command(LsArgs) { return not_available("ls"); }
Result<void> bench_command(BenchArgs) { return not_available("bench"); }
Result<void> doctor_command(DoctorArgs) { return not_available("doctor"); }
Result<void> serve_job(const std::string&) { return not_available("serve"); }
Result<void> run_listener(const ListenArgs&) { return not_available("listen"); }
Result<void> run_relay(std::uint16_t port) {
    OST_TRY(relay_local_port(port));
    // The copy is over: end at once, whatever the input thread is still doing.
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace ostrand::cli
