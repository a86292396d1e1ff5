#pragma once
// The space transfer that `get` and `send` run for a space path: both commands name the server, its
// key and the transfer options the same way; only the direction and the local end differ.

#include <type_traits>

#include "cli/parse/args.hpp"
#include "cli/xfer_opts.hpp"
#include "server_transfer/drivers/space_transfer.hpp"

namespace ostrand::cli {

// `x` is the command's transfer options as the command has settled them. The caller adds the
// local end (`dest` of a download, `local` of an upload).
template <class Args>
    requires std::is_same_v<Args, GetArgs> || std::is_same_v<Args, SendArgs>
SpaceJob space_job(const Args& args, const XferArgs& x) {
    return SpaceJob{.upload = std::is_same_v<Args, SendArgs>,
                    .place = args.link,
                    .server = args.server,
                    .token = args.token,
                    .insecure = args.insecure,
                    .if_exists = x.if_exists,
                    .opts = validate_xfer_args(x, {.verify = true, .resume = true}),
                    .json = json_report_file(x),
                    .quiet = x.quiet};
}

}  // namespace ostrand::cli
