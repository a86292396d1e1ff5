#include "engine/copy/bench_run.hpp"

#include <cmath>

#include "engine/copy/send_copy.hpp"
#include "engine/copy/summary.hpp"
#include "engine/session/password.hpp"
#include "engine/transport/bench_source.hpp"

namespace ostrand {

Result<void> check_bench_time(std::optional<double> seconds) {
    if (seconds && !(std::isfinite(*seconds) && *seconds > 0)) return fail("--time must be a positive number of seconds");
    return {};
}

Result<RemoteSpec> bench_far_side(const BenchTarget& t) {
    std::optional<DirectUrl> url;
    if (t.host) url = OST_TRY(parse_direct_url(*t.host));
    if (t.connect) {
        if (!t.key_file) return fail("--connect needs --key-file");
        return parse_listen_address(*t.connect, *t.key_file, t.ssh.notices);
    }
    if (url) {
        if (!t.key_file) return fail("a ostrand:// address needs --key-file");
        return listener_target(*url, *t.key_file, t.ssh.notices);
    }
    if (t.host) {
        if (!t.host->empty() && t.host->front() == '-') return failf("bad host '{}'", *t.host);
        // As for cp: a password source that cannot give a password ends the command before ssh starts.
        std::optional<std::string> env, file;
        if (t.ssh.password) (t.ssh.password->kind == PasswordSource::Kind::Env ? env : file) = t.ssh.password->name;
        OST_TRY(check_password_source(env, file));
        auto at = t.host->rfind('@');
        return RemoteSpec(SshRemote{*t.host, at == std::string::npos ? *t.host : t.host->substr(at + 1), ".", t.ssh});
    }
    return fail("give a [user@]host, or ostrand://HOST[:PORT] --key-file FILE");
}

Result<void> run_bench(const RemoteSpec& remote, std::optional<std::uint64_t> total, std::optional<double> time_s,
                       const XferOpts& opts, const std::optional<std::filesystem::path>& json, bool quiet) {
    RunReport report = new_run_report("bench", "upload");
    BenchSource source(time_s ? std::nullopt : total);
    auto r = copy_to_remote(remote, source, std::nullopt, opts, time_s, report);
    std::optional<Error> err;
    if (!r) err = std::move(r).error();
    return print_copy_summary(report, json, opts.notices.quieted(quiet), std::move(err));
}

}  // namespace ostrand
