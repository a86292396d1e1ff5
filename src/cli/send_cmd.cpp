/*
 * Runs `send` by the form of its first argument. A URL leads to a SendJob for a receive link,
 * which may carry several paths; other text is taken as a space path and leads to a SpaceJob with
 * one file. SendWorld holds the prompts, output, notices and upload as callables, so a caller can
 * pass its own in place of the system ones.
 */
#include "cli/send_cmd.hpp"

#include <cstdio>

#include "cli/ask_line.hpp"
#include "cli/console.hpp"
#include "cli/space_job.hpp"
#include "cli/url_word.hpp"
#include "cli/xfer_opts.hpp"
#include "platform/notices.hpp"
#include "platform/term.hpp"
#include "server_transfer/drivers/space_transfer.hpp"

namespace ostrand::cli {

SendWorld system_send_world() {
    return SendWorld{.api = {},
                     .ask = [](std::string_view prompt, bool secret) { return ask_line(prompt, secret); },
                     .out =
                         [](std::string_view text) {
                             // The view need not end in a null, so its length is passed. The flush
                             // makes the text appear at once, even without a line end.
                             std::fwrite(text.data(), 1, text.size(), stdout);
                             std::fflush(stdout);
                         },
                     .notice = console_notices(),
                     .upload = [](const SendUpload& job) { return upload_send_files(job); }};
}

// `args` is taken by value so that its parts can be moved into the job. xfer_args is read several
// times below and is therefore not moved. A bad retry option returns before run_send_job starts.
Result<void> send_to_receive_link(SendArgs args, const SendWorld& world) {
    SendJob job{.link = std::move(args.link),
                .paths = std::move(args.paths),
                .email = std::move(args.email),
                .name = std::move(args.name),
                .passcode = std::move(args.passcode),
                .fields = std::move(args.fields),
                .ticket_host = std::move(args.ticket_host),
                .insecure = args.insecure,
                .opts = validate_xfer_args(args.xfer_args, {.verify = true, .resume = true}),
                .retry = OST_TRY(retry_policy_of(args.retry_args)),
                .json = json_report_file(args.xfer_args),
                .quiet = args.xfer_args.quiet};
    return run_send_job(job, world);
}

Result<void> send_command(SendArgs args) {
    if (is_url(args.link)) return send_to_receive_link(std::move(args));
    // One space path takes one file: a second path would silently stay behind.
    if (args.paths.size() > 1)
        return fail("a space path takes one file; name only that file, or send each one on its own");
    SpaceJob job = space_job(args, args.xfer_args);
    job.retry = OST_TRY(retry_policy_of(args.retry_args));
    // space_job leaves the retry policy and the local file to its caller. front() needs at least
    // one path; the check above only rules out more than one.
    job.local = args.paths.front();
    return run_space_job(job, console_ticket_world());
}

}  // namespace ostrand::cli
