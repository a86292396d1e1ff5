#pragma once
// Where the command arms meet the subsystems that do the work: one operation per arm or road.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/cp_arm.hpp"
#include "cli/get_cmd.hpp"
#include "cli/spaces_cmd.hpp"
#include "engine/session/boot.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

// The road the cp arm's checks chose, run with the copy drivers.
Result<void> run_cp_road(const CpArgs& args, CpPlan plan);

// The password-helper mode that ssh starts this program in: the exit code (0 after an answer or
// a notice, 1 when the service has no answer), or the error that ends it with 1.
Result<int> run_askpass_helper();

Result<void> space_download(const std::string& space_path, std::optional<std::string> dest, const ServerArgs& server,
                            const GetArgs& args);

// What `send` hands to the ticket upload once a receive link has issued its ticket.
struct SendUpload {
    std::string ticket;  // the transfer ticket's text; a secret, shown nowhere
    std::vector<std::filesystem::path> paths;  // the named paths, sent as one tree
    std::optional<std::string> ticket_host;    // --ticket-host: the data port's host instead of the ticket's
    std::string link_host;                     // the link's host, when neither names one
    ::ostrand::XferOpts opts;
    std::optional<std::filesystem::path> json;  // the run report's file
    bool quiet = false;
};

// Uploads the files over the ticket's data port (retrying whole sessions) and ends with the copy's
// summary line and run report.
Result<void> upload_send_files(const SendUpload& job);
Result<void> space_upload(const std::string& space_path, const std::string& local_path, const ServerArgs& server,
                          const SendArgs& args);
Result<void> bench_command(BenchArgs args);
Result<void> doctor_command(DoctorArgs args);
Result<void> serve_job(const std::string& job);
Result<void> run_listener(const ListenArgs& args);
Result<void> run_relay(std::uint16_t port);

}  // namespace ostrand::cli
