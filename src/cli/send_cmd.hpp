#pragma once
// `ostrand send https://HOST/send/TOKEN PATHS...`: files and folders delivered to somebody's
// receive link. The link's page says what it asks (a passcode, an e-mail address proved with a
// mailed code, answers to the owner's questions); a submission opens; the files are held against
// the link's limits before anything moves; a ticket carries them (data port or HTTPS); the
// submission is finished, the virus scan waited for (up to 120 s), and the receipt printed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "cli/parse/args.hpp"
#include "engine/session/boot.hpp"
#include "platform/error.hpp"

namespace ostrand::cli {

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

// What a send needs of the world; tests replace the clock, the questions, the output and the
// upload.
struct SendWorld {
    ApiClientOptions api;  // limits and clock of the API client
    // One answer to a question (ask_line); `secret` when the answer must not show.
    std::function<Result<std::string>(std::string_view prompt, bool secret)> ask;
    std::function<void(std::string_view)> out;  // standard output: the receipt
    std::function<void(std::string_view)> err;  // standard error: notes and the code's refusals
    std::function<Result<void>(const SendUpload&)> upload;
};

// The real clock, standard input and output, and the ticket upload.
SendWorld system_send_world();

Result<void> send_to_receive_link(SendArgs args, const SendWorld& world = system_send_world());

// `send` to a receive link (send_to_receive_link) or to a space path (space_upload).
Result<void> send_command(SendArgs args);

}  // namespace ostrand::cli
