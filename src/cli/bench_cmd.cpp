#include "cli/bench_cmd.hpp"

#include <filesystem>
#include <optional>

#include "cli/parse/values.hpp"
#include "cli/ssh_settings.hpp"
#include "cli/xfer_opts.hpp"
#include "engine/copy/bench_run.hpp"

namespace ostrand::cli {

Result<void> bench_command(BenchArgs args) {
    XferOpts opts = OST_TRY(validate_xfer_args(args.xfer_args, TransferChecks{}));
    if (opts.transport == TransportChoice::Https) return fail("--transport https is for a transfer with a Ostrand Server");
    OST_TRY(check_bench_time(args.time));
    std::optional<std::uint64_t> total;
    if (!args.time) total = OST_TRY(parse_size("--size", args.size));
    BenchTarget target{.host = args.host, .connect = args.ssh_args.connect, .ssh = ssh_settings_of(args.ssh_args)};
    if (args.ssh_args.key_file) target.key_file = *args.ssh_args.key_file;
    target.ssh.notices = target.ssh.notices.quieted(args.xfer_args.quiet);
    RemoteSpec remote = OST_TRY(bench_far_side(target));
    std::optional<std::filesystem::path> json;
    if (args.xfer_args.json) json = *args.xfer_args.json;
    return run_bench(remote, total, args.time, opts, json, args.xfer_args.quiet);
}

}  // namespace ostrand::cli
