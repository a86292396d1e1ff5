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

// Where named far paths go: as fetch_target says, but a home folder alone ("~", "~user/"), whose
// name only the far side knows, arrives under the name it gives.
Result<ClientTarget> named_fetch_target(const std::vector<std::string>& paths, const std::string& dest) {
    if (paths.size() == 1) {
        std::string_view bare(paths.front());
        while (bare.size() > 1 && bare.ends_with('/')) bare.remove_suffix(1);
        if (bare.starts_with('~') && bare.find('/') == std::string_view::npos)
            return ClientTarget(NamedTarget{std::filesystem::path(dest), std::string()});
    }
    return fetch_target(paths, dest);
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

Result<std::vector<std::filesystem::path>> expand_local_sources(const std::vector<std::string>& texts,
                                                               const NoticeSink& notices, bool quiet) {
    std::vector<std::filesystem::path> paths(texts.begin(), texts.end());
    bool any = false;
    for (const auto& t : texts) any = any || is_glob_pattern(t);
    if (!any) return paths;
    auto expanded = OST_TRY(expand_send_args(paths, notices));
    if (!quiet) {
        std::vector<std::string> shown;
        for (const auto& p : expanded) shown.push_back(p.string());
        print_paths(shown);
    }
    return expanded;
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
        const ClientTarget target = OST_TRY(named_fetch_target(remote_paths, dest));
        auto outcome = retry_with_backoff(policy, "cp", "download", [&](RunReport& report) {
            return from_host(run_copy_from_remote(remote, remote_paths, target, opts, report), first.destination);
        }, system_retry_world(opts.notices));
        return summarize(std::move(outcome), args, opts);
    }

    // The far side expands the wildcards and sends what matched as several named sources travel:
    // one set, in one session, placed in the folder under their own names (one match under its
    // own name, or the name given). The matches are listed once, as the first try found them.
    bool listed = false;
    const MatchedTarget target_of = [&](const std::vector<std::string>& matched) -> Result<ClientTarget> {
        if (matched.empty()) return failf("{}: no files matched", first.destination);
        ClientTarget target = OST_TRY(fetch_target(matched, dest));
        if (!args.quiet && !listed) {
            std::vector<std::string> shown;
            for (const auto& m : matched) shown.push_back(clean_peer_text(m));
            print_paths(shown);
        }
        listed = true;
        return target;
    };
    auto outcome = retry_with_backoff(policy, "cp", "download", [&](RunReport& report) {
        return from_host(run_copy_of_matches(remote, remote_paths, target_of, opts, report), first.destination);
    }, system_retry_world(opts.notices));
    return summarize(std::move(outcome), args, opts);
}

Result<void> upload_over_ssh(const RetryPolicy& policy, const SshCopyArgs& args,
                             const std::vector<std::filesystem::path>& local, const XferOpts& opts,
                             const SshTarget& dest, const SshSettings& given) {
    const SshSettings settings = quieted(given, args);
    UploadTries tries;
    auto outcome = retry_with_backoff(policy, "cp", "upload", [&](RunReport& report) -> Result<void> {
        // Opened afresh for every try, so changes between tries are seen.
        auto source = OST_TRY(open_send_source(local, opts.verify, opts.notices, SetPlacement::IntoDestination,
                                               NameClashes::LeaveOut));
        RemoteSpec remote = remote_of(dest, settings);
        auto copied = tries.ended(copy_to_remote(remote, *source, dest.path, tries.next(opts), std::nullopt, report));
        return with_names_left_out(from_host(std::move(copied), dest.destination), *source);
    }, system_retry_world(opts.notices));
    return summarize(std::move(outcome), args, opts);
}

}  // namespace ostrand
