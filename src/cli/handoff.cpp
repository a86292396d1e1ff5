#include "cli/handoff.hpp"

namespace ostrand::cli {

std::unexpected<Error> not_available(std::string_view what) { return failf("{} is not available yet", what); }

CpRoads pending_cp_roads() {
    CpRoads r;
    r.validate_xfer_args = [](const XferArgs&, bool, bool, bool) -> Result<XferOpts> { return not_available("cp"); };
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

Result<void> run_askpass_helper() { return not_available("the SSH password helper"); }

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
Result<void> run_relay(std::uint16_t) { return not_available("relay"); }

}  // namespace ostrand::cli
