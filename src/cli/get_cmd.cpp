#include "cli/get_cmd.hpp"

#include "cli/ask_line.hpp"
#include "cli/space_job.hpp"
#include "cli/url_word.hpp"
#include "cli/xfer_opts.hpp"
#include "server_transfer/drivers/package_transfer.hpp"
#include "server_transfer/drivers/space_transfer.hpp"

namespace ostrand::cli {

Result<void> get_package_link(GetArgs args) {
    PackageJob job;
    job.link = OST_TRY(parse_package_link(args.link));
    job.opts = OST_TRY(validate_xfer_args(args.xfer_args, {.verify = true, .resume = true}));
    job.retry = OST_TRY(retry_policy_of(args.retry_args));
    job.dest = args.dest;
    job.passcode = args.passcode;
    job.if_exists = args.xfer_args.if_exists;
    job.insecure = args.insecure;
    job.https_only = args.https_only;
    job.quiet = args.xfer_args.quiet;
    job.json = json_report_file(args.xfer_args);
    return run_package_job(job, console_ticket_world());
}

Result<void> get_command(GetArgs args) {
    if (is_url(args.link)) return get_package_link(std::move(args));
    XferArgs x = args.xfer_args;
    // --https-only means never the data port: HTTPS alone carries the file.
    if (args.https_only) {
        if (x.transport != "auto" && x.transport != "https")
            return failf("--https-only and --transport {} do not go together", x.transport);
        x.transport = "https";
    }
    SpaceJob job = space_job(args, x);
    job.retry = OST_TRY(retry_policy_of(args.retry_args));
    job.dest = args.dest;
    return run_space_job(job, console_ticket_world());
}

}  // namespace ostrand::cli
