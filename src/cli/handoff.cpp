#include "cli/handoff.hpp"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "cli/ask_line.hpp"
#include "cli/dispatch.hpp"
#include "cli/ssh_settings.hpp"
#include "ticket/ticket_job.hpp"
#include "cli/values.hpp"
#include "cli/xfer_opts.hpp"
#include "engine/copy/bench_cmd.hpp"
#include "engine/copy/listener_copy.hpp"
#include "engine/copy/ssh_copy.hpp"
#include "engine/session/askpass.hpp"
#include "engine/session/password.hpp"
#include "engine/stream/listen.hpp"
#include "engine/stream/relay.hpp"
#include "engine/stream/serve.hpp"
#include "engine/stream/serve_streams.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/term.hpp"
#include "platform/text.hpp"

namespace ostrand::cli {

namespace {

SshCopyArgs ssh_copy_args_of(const CpArgs& args) {
    SshCopyArgs out;
    if (args.xfer_args.json) out.json = *args.xfer_args.json;
    out.quiet = args.xfer_args.quiet;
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
            return run_ticket_job(job, TicketWorld{.ask = ask_replace});
        }
        Result<void> operator()(ListenerRoad& r) {
            return copy_with_listener(listener_copy_args_of(args), opts, policy, r.sources, r.dest, r.dest_url,
                                      r.source_urls);
        }
        Result<void> operator()(DownloadRoad& r) {
            return copy_over_ssh(ssh_copy_args_of(args), opts, policy, r.sources, r.dest, r.ssh);
        }
        Result<void> operator()(UploadRoad& r) {
            std::vector<std::filesystem::path> local = OST_TRY(expand_local_sources(r.sources, args.xfer_args.quiet));
            return upload_over_ssh(policy, ssh_copy_args_of(args), local, opts, r.dest, r.ssh);
        }
    };
    return std::visit(Roads{args, opts, policy}, plan.road);
}

Result<int> run_askpass_helper() {
    std::vector<std::string> args = self_args();
    std::string prompt = args.size() > 1 ? args[1] : std::string("Password: ");
    auto unicode_env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr || !valid_utf8(v)) return std::nullopt;
        return std::string(v);
    };
    if (unicode_env("SSH_ASKPASS_PROMPT") == "none") {
        write_stderr(prompt + "\n");
        return 0;
    }
    auto addr = unicode_env("OSTRAND_ASKPASS_ADDR");
    auto token = unicode_env("OSTRAND_ASKPASS_TOKEN");
    LockedSecret answer;
    if (addr && token) {
        auto got = OST_TRY(ask_password_service(*addr, *token, prompt));
        if (!got) return 1;  // the service has no answer: end silently
        answer = std::move(*got);
    } else {
        answer = OST_TRY(prompt_console(prompt));
    }
    std::string_view nl("\n");
    OST_TRY(write_all_fd(1, answer.bytes()));
    OST_TRY(write_all_fd(1, std::span(reinterpret_cast<const std::uint8_t*>(nl.data()), nl.size())));
    return 0;
}

Result<void> bench_command(BenchArgs args) {
    XferOpts opts = OST_TRY(validate_xfer_args(args.xfer_args, false, false, false));
    if (opts.transport == TransportChoice::Https) return fail("--transport https is for a transfer with a Ostrand Server");
    OST_TRY(check_bench_time(args.time));
    std::optional<std::uint64_t> total;
    if (!args.time) total = OST_TRY(parse_size(args.size));
    BenchTarget target;
    target.host = args.host;
    target.connect = args.ssh_args.connect;
    if (args.ssh_args.key_file) target.key_file = *args.ssh_args.key_file;
    target.ssh = ssh_settings_of(args.ssh_args);
    RemoteSpec remote = OST_TRY(bench_far_side(target));
    std::optional<std::filesystem::path> json;
    if (args.xfer_args.json) json = *args.xfer_args.json;
    return run_bench(remote, total, args.time, opts, json, args.xfer_args.quiet);
}
Result<void> serve_job(const std::string& job) {
    ServeRoads roads;
    roads.streams = [](std::vector<SealedStream> streams, const BootRequest& job) -> Result<void> {
        return dispatch_job(std::move(streams), job.op, job.path, job.extra, job.sink, job.xfer);
    };
    return ::ostrand::serve_job(job, roads);
}
Result<void> run_listener(const ListenArgs& args) {
    ListenSettings s;
    s.bind = args.bind;
    s.key_file = args.key_file;
    s.sink = args.sink;
    if (args.dir) s.dir = *args.dir;
    s.once = args.once;
    s.quiet = args.quiet;
    s.lanes = args.lanes;
    return ::ostrand::run_listener(s);
}
Result<void> run_relay(std::uint16_t port) { return relay_local_port(port); }

}  // namespace ostrand::cli
