#include "engine/copy/ssh_copy.hpp"

#include <cstdio>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>

#include "engine/copy/copy_end.hpp"
#include "engine/copy/receive_copy.hpp"
#include "engine/copy/send_copy.hpp"
#include "engine/copy/summary.hpp"
#include "engine/data/glob.hpp"
#include "engine/data/sink_choice.hpp"
#include "engine/data/source_choice.hpp"
#include "engine/session/ssh.hpp"
#include "engine/transport/conn.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {


void print_paths(const std::vector<std::string>& paths) {
    for (const auto& p : paths) std::fputs((p + "\n").c_str(), stdout);
    std::fflush(stdout);
}

SshRemote remote_of(const SshTarget& t, const SshSettings& settings) {
    return SshRemote{t.destination, t.host, t.path, settings};
}

std::string last_component(std::string_view path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    auto cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

Result<void> summarize(RetryOutcome outcome, const SshCopyArgs& args, const XferOpts& opts) {
    set_report_paths(outcome.report, args.paths);
    return print_copy_summary(outcome.report, args.json, opts.notices.quieted(args.quiet), std::move(outcome.error));
}

// The settings with the far side's and ssh's notices silenced by --quiet.
SshSettings quieted(SshSettings settings, const SshCopyArgs& args) {
    settings.notices = settings.notices.quieted(args.quiet);
    return settings;
}

}  // namespace

bool names_a_folder(std::string_view text) {
    if (text.empty()) return false;
    if (text.back() == '/' || text.back() == '\\') return true;
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(std::string(text)), ec);
}

Result<std::vector<std::filesystem::path>> expand_local_sources(const std::vector<std::string>& texts, bool quiet) {
    std::vector<std::filesystem::path> paths(texts.begin(), texts.end());
    bool any = false;
    for (const auto& t : texts) any = any || is_glob_pattern(t);
    if (!any) return paths;
    auto expanded = OST_TRY(expand_send_args(paths));
    if (!quiet) {
        std::vector<std::string> shown;
        for (const auto& p : expanded) shown.push_back(p.string());
        print_paths(shown);
    }
    return expanded;
}

Result<std::vector<std::string>> expand_remote_globs(const SshSettings& settings, std::string_view destination,
                                                     const std::vector<std::string>& paths, const XferOpts& opts,
                                                     AskpassServer& askpass, std::chrono::milliseconds child_wait) {
    BootRequest job;
    job.v = 1;
    job.op = "glob";
    job.path = paths.front();
    job.extra.assign(paths.begin() + 1, paths.end());
    job.sink = false;
    job.port = settings.port;
    job.xfer = opts;
    BootedRemote booted = OST_TRY(ssh_boot(settings, destination, job, &askpass));
    // The reply alone decides; the child only needs to be gone before the sessions start.
    auto st = booted.child.wait_for(static_cast<std::uint64_t>(child_wait.count()));
    if (!st || !*st) booted.child.kill();
    const BootReply& reply = booted.reply;
    if (reply.error) return fail(far_reply_error(reply, destination));
    OST_TRY(check_remote_version(reply.version, destination));
    return reply.paths;
}

Result<void> copy_over_ssh(const SshCopyArgs& args, const XferOpts& opts, const RetryPolicy& policy,
                           const std::vector<SshTarget>& sources, const std::string& dest,
                           const SshSettings& given) {
    const SshSettings settings = quieted(given, args);
    if (sources.empty()) return fail("no remote source");
    const SshTarget& first = sources.front();
    for (const auto& s : sources)
        if (s.destination != first.destination || s.host != first.host)
            return fail("all remote sources must be on the same host");
    std::vector<std::string> remote_paths;
    for (const auto& s : sources) remote_paths.push_back(s.path);
    const RemoteSpec remote = remote_of(first, settings);

    bool any_glob = false;
    for (const auto& p : remote_paths) any_glob = any_glob || is_glob_pattern(p);
    if (!any_glob) {
        const ClientTarget target = OST_TRY(fetch_target(remote_paths, dest));
        auto outcome = retry_with_backoff(policy, "cp", "download", [&](RunReport& report) {
            return from_host(run_copy_from_remote(remote, remote_paths, target, opts, report), first.destination);
        }, system_retry_world(opts.notices));
        return summarize(std::move(outcome), args, opts);
    }

    AskpassServer askpass = OST_TRY(start_askpass_server(settings.password, settings.notices));
    OST_TRY(ssh_login(settings, first.destination, askpass));
    std::vector<std::string> matched = OST_TRY(expand_remote_globs(settings, first.destination, remote_paths, opts, askpass));
    if (matched.empty()) return fail("no files matched");
    // Each match is fetched on its own, into the folder as several named sources are.
    if (matched.size() > 1) OST_TRY(check_set_destination(dest));
    if (!args.quiet) {
        std::vector<std::string> shown;
        for (const auto& m : matched) shown.push_back(clean_peer_text(m));
        print_paths(shown);
    }

    for (const auto& path : matched) {
        ClientTarget target = NamedTarget{std::filesystem::path(dest), last_component(path)};
        std::vector<std::string> one{path};
        // The login was checked above: each session asks the same service, not the user again.
        auto outcome = retry_with_backoff(policy, "cp", "download", [&](RunReport& report) {
            return from_host(run_copy_from_remote(remote, one, target, opts, report, &askpass), first.destination);
        }, system_retry_world(opts.notices));
        OST_TRY(summarize(std::move(outcome), args, opts));
    }
    return {};
}

Result<void> upload_over_ssh(const RetryPolicy& policy, const SshCopyArgs& args,
                             const std::vector<std::filesystem::path>& local, const XferOpts& opts,
                             const SshTarget& dest, const SshSettings& given) {
    const SshSettings settings = quieted(given, args);
    UploadTries tries;
    auto outcome = retry_with_backoff(policy, "cp", "upload", [&](RunReport& report) -> Result<void> {
        // Opened afresh for every try, so changes between tries are seen.
        auto source = OST_TRY(open_send_source(local, opts.verify, opts.notices, SetPlacement::IntoDestination));
        RemoteSpec remote = remote_of(dest, settings);
        return from_host(tries.ended(copy_to_remote(remote, *source, dest.path, tries.next(opts), std::nullopt, report)),
                         dest.destination);
    }, system_retry_world(opts.notices));
    return summarize(std::move(outcome), args, opts);
}

}  // namespace ostrand
