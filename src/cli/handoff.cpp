#include "cli/handoff.hpp"
#include "cli/xfer_opts.hpp"

#include <cstdlib>

#include "engine/askpass.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/term.hpp"

#include <cstdio>
#include <cstdlib>

#include "engine/relay.hpp"
#include "cli/dispatch.hpp"
#include "cli/values.hpp"
#include "engine/bench_cmd.hpp"
#include "engine/listen.hpp"
#include "engine/listener_copy.hpp"
#include "engine/remote_spec.hpp"
#include "engine/retry.hpp"
#include "engine/serve.hpp"
#include "engine/serve_streams.hpp"
#include "engine/ssh_copy.hpp"
#include "engine/password.hpp"

namespace ostrand::cli {

std::unexpected<Error> not_available(std::string_view what) { return failf("{} is not available yet", what); }

namespace {

SshSettings ssh_settings_of(const SshArgs& s) {
    SshSettings out;
    out.ssh = s.ssh;
    out.ssh_option = s.ssh_option;
    if (s.identity) out.identity = *s.identity;
    out.ssh_port = s.ssh_port;
    out.udp_host = s.udp_host;
    out.remote_path = s.remote_path;
    out.port = s.port;
    if (s.password_env) out.password = PasswordSource{PasswordSource::Kind::Env, *s.password_env};
    else if (s.password_file) out.password = PasswordSource{PasswordSource::Kind::File, *s.password_file};
    return out;
}

SshCopyArgs ssh_copy_args_of(const CpArgs& args) {
    SshCopyArgs out;
    if (args.xfer_args.json) out.json = *args.xfer_args.json;
    out.quiet = args.xfer_args.quiet;
    return out;
}

RetryPolicy retry_policy_of(const RetrySettings& r) { return retry_policy(r.enabled, r.max_tries, r.give_up_after); }

}  // namespace

CpRoads pending_cp_roads() {
    CpRoads r;
    r.validate_xfer_args = [](const XferArgs& a, bool verify, bool fsync, bool resume) {
        return validate_xfer_args(a, verify, fsync, resume);
    };
    r.copy_with_ticket = [](auto&&...) -> Result<void> { return not_available("cp --ticket"); };
    r.parse_direct_url = [](const std::string& text) -> Result<std::optional<DirectUrl>> {
        auto u = OST_TRY(::ostrand::parse_direct_url(text));
        if (!u) return std::optional<DirectUrl>();
        return std::optional<DirectUrl>(DirectUrl{u->host, u->port, u->path});
    };
    r.copy_with_listener = [](CpArgs& args, const XferOpts& opts, const RetrySettings& retry,
                              const std::vector<std::string>& sources, const std::string& dest,
                              const std::optional<DirectUrl>& dest_url,
                              const std::vector<std::optional<DirectUrl>>& source_urls) -> Result<void> {
        auto engine_url = [](const std::optional<DirectUrl>& u) -> std::optional<::ostrand::DirectUrl> {
            if (!u) return std::nullopt;
            return ::ostrand::DirectUrl{u->host, u->port, u->path};
        };
        ListenerCopyArgs la;
        if (args.ssh_args.key_file) la.key_file = *args.ssh_args.key_file;
        la.identity = args.ssh_args.identity.has_value();
        la.password_env = args.ssh_args.password_env.has_value();
        la.password_file = args.ssh_args.password_file.has_value();
        la.ssh_port = args.ssh_args.ssh_port.has_value();
        if (args.xfer_args.json) la.json = *args.xfer_args.json;
        la.quiet = args.xfer_args.quiet;
        std::vector<std::optional<::ostrand::DirectUrl>> urls;
        for (const auto& u : source_urls) urls.push_back(engine_url(u));
        RetryPolicy policy = retry_policy(retry.enabled, retry.max_tries, retry.give_up_after);
        return ::ostrand::copy_with_listener(la, opts, policy, sources, dest, engine_url(dest_url), urls);
    };
    r.split_remote_spec = [](const std::string& text) -> std::optional<RemotePath> {
        auto t = ::ostrand::split_remote_spec(text);
        if (!t) return std::nullopt;
        RemotePath p{std::nullopt, t->host, t->path};
        if (auto at = t->destination.rfind('@'); at != std::string::npos) p.user = t->destination.substr(0, at);
        return p;
    };
    r.read_ssh_password = [](const SshArgs& a) -> Result<std::optional<SshPassword>> {
        auto source = OST_TRY(check_password_source(a.password_env, a.password_file));
        if (!source) return std::optional<SshPassword>();
        return std::optional<SshPassword>(SshPassword{});
    };
    r.expand_local_sources = [](const std::vector<std::string>& texts, bool quiet) -> Result<std::vector<std::string>> {
        auto paths = OST_TRY(::ostrand::expand_local_sources(texts, quiet));
        return std::vector<std::string>(paths.begin(), paths.end());
    };
    // The roads take the remote texts from the arguments as typed, so the destination keeps its
    // exact spelling; the password source was checked by read_ssh_password.
    r.copy_over_ssh = [](CpArgs& args, const XferOpts& opts, const RetrySettings& retry,
                         const std::vector<RemotePath>&, const std::string& dest,
                         std::optional<SshPassword>) -> Result<void> {
        std::vector<SshTarget> sources;
        for (std::size_t i = 0; i + 1 < args.paths.size(); ++i)
            if (auto t = ::ostrand::split_remote_spec(args.paths[i])) sources.push_back(std::move(*t));
        return ::ostrand::copy_over_ssh(ssh_copy_args_of(args), opts, retry_policy_of(retry), sources, dest,
                                        ssh_settings_of(args.ssh_args));
    };
    r.upload_over_ssh = [](const RetrySettings& retry, CpArgs& args, const std::vector<std::string>& local,
                           const XferOpts& opts, const RemotePath&, std::optional<SshPassword>) -> Result<void> {
        auto dest = ::ostrand::split_remote_spec(args.paths.back());
        if (!dest) return fail("the destination is not remote");
        std::vector<std::filesystem::path> paths(local.begin(), local.end());
        return ::ostrand::upload_over_ssh(retry_policy_of(retry), ssh_copy_args_of(args), paths, opts, *dest,
                                          ssh_settings_of(args.ssh_args));
    };
    return r;
}

Result<void> run_askpass_helper() {
    std::vector<std::string> args = self_args();
    std::string prompt = args.size() > 1 ? args[1] : std::string("Password: ");
    auto unicode_env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr || !valid_utf8(v)) return std::nullopt;
        return std::string(v);
    };
    if (unicode_env("SSH_ASKPASS_PROMPT") == "none") {
        write_stderr(prompt + "\n");
        return {};
    }
    auto addr = unicode_env("OSTRAND_ASKPASS_ADDR");
    auto token = unicode_env("OSTRAND_ASKPASS_TOKEN");
    LockedSecret answer;
    if (addr && token) {
        auto got = OST_TRY(ask_password_service(*addr, *token, prompt));
        if (!got) std::exit(1);  // the service has no answer: end silently
        answer = std::move(*got);
    } else {
        answer = OST_TRY(prompt_console(prompt));
    }
    std::string_view nl("\n");
    auto wrote = write_all_fd(1, answer.bytes());
    if (wrote) wrote = write_all_fd(1, std::span(reinterpret_cast<const std::uint8_t*>(nl.data()), nl.size()));
    return wrote;
}

Result<void> space_download(const std::string&, std::optional<std::string>, const ServerArgs&, const GetArgs&) {
    return not_available("get");
}
Result<void> send_to_receive_link(SendArgs) { return not_available("send"); }
Result<void> space_upload(const std::string&, const std::string&, const ServerArgs&, const SendArgs&) {
    return not_available("send");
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
    const SshArgs& s = args.ssh_args;
    target.ssh.ssh = s.ssh;
    target.ssh.ssh_option = s.ssh_option;
    if (s.identity) target.ssh.identity = *s.identity;
    target.ssh.ssh_port = s.ssh_port;
    target.ssh.udp_host = s.udp_host;
    target.ssh.remote_path = s.remote_path;
    target.ssh.port = s.port;
    if (s.password_env) target.ssh.password = PasswordSource{PasswordSource::Kind::Env, *s.password_env};
    else if (s.password_file) target.ssh.password = PasswordSource{PasswordSource::Kind::File, *s.password_file};
    RemoteSpec remote = OST_TRY(bench_far_side(target));
    std::optional<std::filesystem::path> json;
    if (args.xfer_args.json) json = *args.xfer_args.json;
    return run_bench(remote, total, args.time, opts, json, args.xfer_args.quiet);
}
Result<void> doctor_command(DoctorArgs) { return not_available("doctor"); }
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
Result<void> run_relay(std::uint16_t port) {
    OST_TRY(relay_local_port(port));
    // The copy is over: end at once, whatever the input thread is still doing.
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace ostrand::cli
