#include "engine/copy/listener_copy.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "engine/copy/copy_end.hpp"
#include "engine/copy/receive_copy.hpp"
#include "engine/copy/send_copy.hpp"
#include "engine/copy/summary.hpp"
#include "engine/data/glob.hpp"
#include "engine/data/source_choice.hpp"
#include "engine/serve/serve.hpp"
#include "engine/session/session.hpp"
#include "engine/transport/hello.hpp"
#include "platform/text.hpp"
#include "proto/msg.hpp"

namespace ostrand {

namespace {

bool same_host(std::string_view a, std::string_view b) { return equal_ascii_ignoring_case(a, b); }

// A busy listener tells a client over TCP on its first stream, in its own words; the client says
// it as it does when the UDP hello's answer says so.
Result<void> busy_as_over_udp(Result<void> r, const RemoteSpec& remote) {
    if (r) return r;
    const Error::Link* said = r.error().find(ErrorKind::Peer);
    const auto busy = peer_error_text(Msg{msg::Error{std::string(kListenerBusy)}});
    const auto* listener = std::get_if<ListenerRemote>(&remote);
    if (!said || !listener || said->message != busy->message()) return r;
    return fail(listener_busy(listener->addr));
}

}  // namespace

Result<ListenerDirection> check_listener_copy(const ListenerCopyArgs& args, const std::vector<std::string>& sources,
                                              const std::optional<DirectUrl>& dest_url,
                                              const std::vector<std::optional<DirectUrl>>& source_urls) {
    if (!args.key_file) return fail("a ostrand:// copy needs --key-file, the key file the listener was started with");
    std::vector<std::string> ssh_only;
    if (args.identity) ssh_only.push_back("-i");
    if (args.password_env) ssh_only.push_back("--password-env");
    if (args.password_file) ssh_only.push_back("--password-file");
    if (args.ssh_port) ssh_only.push_back("--ssh-port");
    if (!ssh_only.empty())
        return failf("{} {} for SSH copies; a ostrand listen uses --key-file", fmt::join(ssh_only, ", "),
                     ssh_only.size() == 1 ? "is" : "are");
    const bool any_remote_source = std::any_of(source_urls.begin(), source_urls.end(), [](const auto& u) { return u.has_value(); });
    const bool any_local_source = std::any_of(source_urls.begin(), source_urls.end(), [](const auto& u) { return !u.has_value(); });
    if (any_remote_source && dest_url) return fail("copying between two listeners is not supported");
    if (any_remote_source && any_local_source)
        return fail(
            "sources must be all on this machine or all on the same listener; to send, put ostrand://HOST[:PORT]/PATH "
            "last");
    if (any_remote_source) {
        const DirectUrl& first = *source_urls.front();
        for (const auto& u : source_urls)
            if (!same_host(u->host, first.host) || u->port != first.port)
                return fail("all the files to fetch must be on the same listener");
        for (const auto& u : source_urls)
            if (u->path.empty()) return failf("name the file or folder to fetch, as ostrand://{}:{}/NAME", u->host, u->port);
        return ListenerDirection::Fetch;
    }
    for (const auto& s : sources) {
        std::error_code ec;
        if (split_remote_spec(s) && !std::filesystem::exists(std::filesystem::symlink_status(s, ec)))
            return fail("copying between two remote hosts is not supported; run ostrand on one of them");
    }
    return ListenerDirection::Send;
}

Result<void> copy_with_listener(const ListenerCopyArgs& args, const XferOpts& opts, const RetryPolicy& retry,
                                const std::vector<std::string>& sources, const std::string& dest,
                                const std::optional<DirectUrl>& dest_url,
                                const std::vector<std::optional<DirectUrl>>& source_urls) {
    ListenerDirection dir = OST_TRY(check_listener_copy(args, sources, dest_url, source_urls));
    RetryOutcome out;
    if (dir == ListenerDirection::Send) {
        RemoteSpec remote = OST_TRY(listener_target(*dest_url, *args.key_file, opts.notices));
        std::vector<std::filesystem::path> literal(sources.begin(), sources.end());
        std::vector<std::filesystem::path> local = OST_TRY(expand_send_args(literal, opts.notices));
        std::optional<std::string> name;
        if (!dest_url->path.empty()) name = dest_url->path;
        // The session's own refusals of the request are certain now; no try would change them.
        OST_TRY(plan_listener_session("recv", name, {}, opts));
        UploadTries tries;
        out = retry_with_backoff(retry, "cp", "upload", [&](RunReport& report) -> Result<void> {
            auto source = OST_TRY(open_send_source(local, opts.verify, opts.notices, SetPlacement::IntoDestination,
                                                   NameClashes::LeaveOut));
            auto copied = tries.ended(copy_to_remote(remote, *source, name, tries.next(opts), std::nullopt, report));
            return with_names_left_out(from_host(busy_as_over_udp(std::move(copied), remote), dest_url->host), *source);
        }, system_retry_world(opts.notices));
    } else {
        const DirectUrl& first = *source_urls.front();
        RemoteSpec remote = OST_TRY(listener_target(first, *args.key_file, opts.notices));
        std::vector<std::string> paths;
        for (const auto& u : source_urls) paths.push_back(u->path);
        OST_TRY(plan_listener_session("send", paths.front(), {paths.begin() + 1, paths.end()}, opts));
        // A folder here that cannot take the file is known before the listener is asked, in the
        // words an SSH download uses; several sources meet the folder check of a set instead.
        if (paths.size() == 1 && !is_glob_pattern(paths.front())) OST_TRY(check_receive_destination(dest));
        const ClientTarget target = OST_TRY(fetch_target(paths, dest));
        out = retry_with_backoff(retry, "cp", "download", [&](RunReport& report) -> Result<void> {
            return from_host(busy_as_over_udp(run_copy_from_remote(remote, paths, target, opts, report), remote),
                             first.host);
        }, system_retry_world(opts.notices));
    }
    // Only a listener's word that it holds another key names the key file (the session does): a
    // failure that shows nothing of the key says what it shows, and no more.
    set_report_paths(out.report, args.paths);
    return print_copy_summary(out.report, args.json, opts.notices.quieted(args.quiet), std::move(out.error));
}

}  // namespace ostrand
