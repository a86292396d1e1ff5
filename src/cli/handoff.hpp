#pragma once
// Where the command arms meet subsystems that are not built yet. Every operation below stands in
// for the real one and fails with "... is not available yet"; each is replaced here when its
// subsystem lands. The stand-in types carry only what the arms of this folder read themselves.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/get_cmd.hpp"
#include "cli/spaces_cmd.hpp"
#include "engine/boot.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

// The engine's transfer options.
using XferOpts = ::ostrand::XferOpts;

// An ostrand://HOST[:PORT]/PATH address.
struct DirectUrl {
    std::string host;
    std::uint16_t port = 47700;
    std::string path;
};

// A [user@]host:path argument.
struct RemotePath {
    std::optional<std::string> user;
    std::string host;
    std::string path;
};

// A password read for SSH from --password-env or --password-file.
struct SshPassword {};

struct RetrySettings;

// What the cp arm calls on its roads, in the order its checks reach them.
struct CpRoads {
    std::function<Result<XferOpts>(const XferArgs&, bool verify, bool fsync, bool resume)> validate_xfer_args;
    std::function<Result<void>(CpArgs&, const XferOpts&, const RetrySettings&)> copy_with_ticket;
    // Nothing for a text without the ostrand:// scheme; an error for a malformed address.
    std::function<Result<std::optional<DirectUrl>>(const std::string&)> parse_direct_url;
    std::function<Result<void>(CpArgs&, const XferOpts&, const RetrySettings&, const std::vector<std::string>& sources,
                               const std::string& dest, const std::optional<DirectUrl>& dest_url,
                               const std::vector<std::optional<DirectUrl>>& source_urls)>
        copy_with_listener;
    std::function<std::optional<RemotePath>(const std::string&)> split_remote_spec;
    std::function<Result<std::optional<SshPassword>>(const SshArgs&)> read_ssh_password;
    std::function<Result<std::vector<std::string>>(const std::vector<std::string>&, bool quiet)> expand_local_sources;
    std::function<Result<void>(CpArgs&, const XferOpts&, const RetrySettings&, const std::vector<RemotePath>& sources,
                               const std::string& dest, std::optional<SshPassword>)>
        copy_over_ssh;
    std::function<Result<void>(const RetrySettings&, CpArgs&, const std::vector<std::string>& local_sources,
                               const XferOpts&, const RemotePath& dest, std::optional<SshPassword>)>
        upload_over_ssh;
};

// The roads of this build: none is available yet.
CpRoads pending_cp_roads();

// "{what} is not available yet".
std::unexpected<Error> not_available(std::string_view what);

// The password-helper mode that ssh starts this program in.
Result<void> run_askpass_helper();

Result<void> space_download(const std::string& space_path, std::optional<std::string> dest, const ServerArgs& server,
                            const GetArgs& args);
Result<void> send_to_receive_link(SendArgs args);
Result<void> space_upload(const std::string& space_path, const std::string& local_path, const ServerArgs& server,
                          const SendArgs& args);
Result<void> bench_command(BenchArgs args);
Result<void> doctor_command(DoctorArgs args);
Result<void> serve_job(const std::string& job);
Result<void> run_listener(const ListenArgs& args);
Result<void> run_relay(std::uint16_t port);

}  // namespace ostrand::cli
