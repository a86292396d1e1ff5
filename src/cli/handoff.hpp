#pragma once
// Where the command arms meet the subsystems that do the work: one operation per arm or road.
// An operation whose subsystem is not built yet fails with "... is not available yet" and is
// replaced here when that subsystem lands.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/args.hpp"
#include "cli/cp_arm.hpp"
#include "cli/get_cmd.hpp"
#include "cli/spaces_cmd.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

// "{what} is not available yet".
std::unexpected<Error> not_available(std::string_view what);

// The road the cp arm's checks chose, run with the copy drivers.
Result<void> run_cp_road(const CpArgs& args, CpPlan plan);

// The password-helper mode that ssh starts this program in: the exit code (0 after an answer or
// a notice, 1 when the service has no answer), or the error that ends it with 1.
Result<int> run_askpass_helper();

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
