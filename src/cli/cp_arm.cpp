#include "cli/cp_arm.hpp"

#include "cli/ask_line.hpp"
#include "cli/parse/values.hpp"
#include "cli/ssh_settings.hpp"
#include "cli/xfer_opts.hpp"
#include "engine/copy/listener_copy.hpp"
#include "engine/copy/ssh_copy.hpp"
#include "engine/data/glob.hpp"
#include "engine/serve/serve.hpp"
#include "server_transfer/drivers/ticket_job.hpp"

namespace ostrand::cli {

std::chrono::steady_clock::time_point RetrySettings::deadline_from(std::chrono::steady_clock::time_point start) const {
    using namespace std::chrono;
    const auto max = steady_clock::time_point::max();
    // Seconds left before the clock's largest instant; a longer window saturates there.
    auto room = duration_cast<seconds>(max - start).count();
    if (room < 0 || give_up_after >= static_cast<std::uint64_t>(room)) return max;
    return start + seconds(static_cast<seconds::rep>(give_up_after));
}

RetryPolicy RetrySettings::policy() const { return retry_policy(enabled, max_tries, give_up_after); }

Result<RetrySettings> retry_settings(const CpArgs& args) {
    RetrySettings r;
    r.enabled = !args.no_retry && !args.no_resume;
    r.max_tries = args.retry_max == 0 ? 1 : args.retry_max;
    r.give_up_after = OST_TRY(parse_duration("--retry-for", args.retry_for));
    return r;
}

Result<CpPlan> plan_cp(const CpArgs& args) {
    XferOpts opts = OST_TRY(validate_xfer_args(
        args.xfer_args, {.verify = !args.no_verify, .fsync = args.fsync, .resume = !args.no_resume}));
    RetrySettings retry = OST_TRY(retry_settings(args));
    if (args.ticket) return CpPlan{opts, retry, TicketCopyRoad{}};

    if (args.paths.size() < 2) return fail("give one or more sources and a destination, or a --ticket and the local paths");
    if (opts.transport == TransportChoice::Https)
        return fail("--transport https is for a transfer with a Ostrand Server, with --ticket");
    if (args.ssh_args.connect)
        return fail(
            "--connect is for ostrand bench. To copy with a ostrand listen, name it in the path: ostrand cp --key-file "
            "KEY FILE ostrand://HOST[:PORT]/PATH to send, or ostrand cp --key-file KEY ostrand://HOST[:PORT]/PATH DEST "
            "to fetch");

    const std::string& dest = args.paths.back();
    std::vector<std::string> sources(args.paths.begin(), args.paths.end() - 1);

    ListenerRoad listener{sources, dest, {}, {}};
    listener.dest_url = OST_TRY(parse_direct_url(dest));
    bool any_url = listener.dest_url.has_value();
    for (const auto& s : sources) {
        listener.source_urls.push_back(OST_TRY(parse_direct_url(s)));
        any_url = any_url || listener.source_urls.back().has_value();
    }
    if (any_url) return CpPlan{opts, retry, std::move(listener)};

    if (args.ssh_args.key_file)
        return fail(
            "--key-file is for a ostrand listen, named as ostrand://HOST[:PORT]/PATH. Leave it off to copy over SSH.");

    std::optional<SshTarget> dest_remote = split_remote_spec(dest);
    std::vector<SshTarget> remote_sources;
    std::size_t local_count = 0;
    for (const auto& s : sources) {
        if (auto r = split_remote_spec(s)) remote_sources.push_back(std::move(*r));
        else ++local_count;
    }
    if (!remote_sources.empty() && local_count > 0)
        return fail("sources must be all local or all on the same remote host");

    SshSettings ssh = OST_TRY(read_ssh_password(args.ssh_args));

    if (!remote_sources.empty()) {
        if (dest_remote) return fail("copying between two remote hosts is not supported; run ostrand on one of them");
        // Known here before ssh starts a far side that would only be stopped again; several
        // sources (or a pattern) meet the folder check of a set instead.
        const bool several = remote_sources.size() > 1 || is_glob_pattern(remote_sources.front().path);
        if (!several) OST_TRY(check_receive_destination(dest));
        return CpPlan{opts, retry, DownloadRoad{std::move(remote_sources), dest, std::move(ssh)}};
    }
    if (!dest_remote)
        return fail(
            "one side must be remote: [user@]host:path over SSH, or ostrand://HOST[:PORT]/PATH for a ostrand listen");
    return CpPlan{opts, retry, UploadRoad{std::move(sources), std::move(*dest_remote), std::move(ssh)}};
}

namespace {

SshCopyArgs ssh_copy_args_of(const CpArgs& args) {
    SshCopyArgs out;
    if (args.xfer_args.json) out.json = *args.xfer_args.json;
    out.quiet = args.xfer_args.quiet;
    out.paths = args.paths;
    return out;
}

ListenerCopyArgs listener_copy_args_of(const CpArgs& args) {
    ListenerCopyArgs la;
    if (args.ssh_args.key_file) la.key_file = *args.ssh_args.key_file;
    la.identity = args.ssh_args.identity.has_value();
    la.password_env = args.ssh_args.password_env.has_value();
    la.password_file = args.ssh_args.password_file.has_value();
    la.ssh_port = args.ssh_args.ssh_port.has_value();
    if (args.xfer_args.json) la.json = *args.xfer_args.json;
    la.quiet = args.xfer_args.quiet;
    la.paths = args.paths;
    return la;
}

}  // namespace

Result<void> run_cp_road(const CpArgs& args, CpPlan plan) {
    const XferOpts& opts = plan.opts;
    const RetryPolicy policy = plan.retry.policy();
    struct Roads {
        const CpArgs& args;
        const XferOpts& opts;
        const RetryPolicy& policy;
        Result<void> operator()(TicketCopyRoad&) {
            TicketJob job{args.ticket.value_or(""), args.paths, args.ticket_host, args.xfer_args.if_exists,
                          opts, policy, std::nullopt, args.xfer_args.quiet};
            if (args.xfer_args.json) job.json = std::filesystem::path(*args.xfer_args.json);
            return run_ticket_job(job, console_ticket_world());
        }
        Result<void> operator()(ListenerRoad& r) {
            return copy_with_listener(listener_copy_args_of(args), opts, policy, r.sources, r.dest, r.dest_url,
                                      r.source_urls);
        }
        Result<void> operator()(DownloadRoad& r) {
            return copy_over_ssh(ssh_copy_args_of(args), opts, policy, r.sources, r.dest, r.ssh);
        }
        Result<void> operator()(UploadRoad& r) {
            std::vector<std::filesystem::path> local = OST_TRY(expand_local_sources(r.sources, opts.notices, args.xfer_args.quiet));
            return upload_over_ssh(policy, ssh_copy_args_of(args), local, opts, r.dest, r.ssh);
        }
    };
    return std::visit(Roads{args, opts, policy}, plan.road);
}

Result<void> cp_arm(const CpArgs& args) {
    CpPlan plan = OST_TRY(plan_cp(args));
    return run_cp_road(args, std::move(plan));
}

}  // namespace ostrand::cli
