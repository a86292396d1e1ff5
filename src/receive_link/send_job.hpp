#pragma once
// `send` to a receive link: files and folders delivered to somebody's receive link. The link's
// page says what it asks (a passcode, an e-mail address proved with a mailed code, answers to the
// owner's questions); a submission opens; the files are held against the link's limits before
// anything moves; a ticket carries them over the data port; the submission is finished, the virus
// scan waited for (up to 120 s), and the receipt printed. What it needs from outside (questions,
// output, clock, the upload) comes through its `SendWorld`.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "engine/copy/retry.hpp"
#include "engine/session/boot.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"
#include "receive_link/send_upload.hpp"

namespace ostrand {

// One `send` to a receive link as the command line asked for it.
struct SendJob {
    std::string link;                          // the link as pasted
    std::vector<std::string> paths;            // the named files and folders
    std::optional<std::string> email;          // --email
    std::optional<std::string> name;           // --name
    std::optional<std::string> passcode;       // --passcode; blank counts as none
    std::vector<std::string> fields;           // --field ID=VALUE, in order
    std::optional<std::string> ticket_host;    // --ticket-host
    bool insecure = false;
    // The transfer options as checked; a fault in them is reported once the link issued its ticket.
    Result<XferOpts> opts;
    RetryPolicy retry;  // --retry-max, --retry-for, --no-retry: each call's tries, and the upload's
    std::optional<std::filesystem::path> json;  // the run report's file
    bool quiet = false;
};

// What a send needs of the world; tests replace the clock, the questions, the output and the
// upload.
struct SendWorld {
    ApiClientOptions api;  // limits and clock of the API client
    // One answer to a question; `secret` when the answer must not show.
    std::function<Result<std::string>(std::string_view prompt, bool secret)> ask;
    std::function<void(std::string_view)> out;  // standard output: the receipt
    NoticeSink notice;  // standard error: notes and the code's refusals
    std::function<Result<void>(const SendUpload&)> upload;
};

Result<void> run_send_job(const SendJob& job, const SendWorld& world);

}  // namespace ostrand
