#pragma once
// `ostrand send https://HOST/send/TOKEN PATHS...`: files and folders delivered to somebody's
// receive link (run_send_job); `ostrand send SPACE:/PATH FILE`: one file into a space
// (run_space_job).

#include "cli/parse/args.hpp"
#include "platform/error.hpp"
#include "receive_link/send_job.hpp"

namespace ostrand::cli {

// The real clock, standard input and output, and the ticket upload.
SendWorld system_send_world();

Result<void> send_to_receive_link(SendArgs args, const SendWorld& world = system_send_world());

// `send` to a receive link (send_to_receive_link) or to a space path.
Result<void> send_command(SendArgs args);

}  // namespace ostrand::cli
