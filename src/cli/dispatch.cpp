#include "cli/dispatch.hpp"

#include <array>
#include <cerrno>

#include "cli/values.hpp"
#include "platform/random.hpp"
#include "proto/hex.hpp"

namespace ostrand::cli {

std::chrono::steady_clock::time_point RetrySettings::deadline_from(std::chrono::steady_clock::time_point start) const {
    using namespace std::chrono;
    const auto max = steady_clock::time_point::max();
    // Seconds left before the clock's largest instant; a longer window saturates there.
    auto room = duration_cast<seconds>(max - start).count();
    if (room < 0 || give_up_after >= static_cast<std::uint64_t>(room)) return max;
    return start + seconds(static_cast<seconds::rep>(give_up_after));
}

Result<RetrySettings> retry_settings(const CpArgs& args) {
    RetrySettings r;
    r.enabled = !args.no_retry && !args.no_resume;
    r.max_tries = args.retry_max == 0 ? 1 : args.retry_max;
    r.give_up_after = OST_TRY(parse_duration(args.retry_for));
    return r;
}

Result<void> cp_arm(CpArgs args, const CpRoads& roads) {
    XferOpts opts = OST_TRY(roads.validate_xfer_args(args.xfer_args, !args.no_verify, args.fsync, !args.no_resume));
    RetrySettings retry = OST_TRY(retry_settings(args));
    if (args.ticket) return roads.copy_with_ticket(args, opts, retry);

    if (args.paths.size() < 2) return fail("give one or more sources and a destination, or a --ticket and the local paths");
    if (opts.transport == TransportChoice::Https)
        return fail("--transport https is for a transfer with a Ostrand Server, with --ticket");
    if (args.ssh_args.connect)
        return fail(
            "--connect is for ostrand bench. To copy with a ostrand listen, name it in the path: ostrand cp --key-file "
            "KEY FILE ostrand://HOST[:PORT]/PATH to send, or ostrand cp --key-file KEY ostrand://HOST[:PORT]/PATH DEST "
            "to fetch");

    std::string dest = args.paths.back();
    std::vector<std::string> sources(args.paths.begin(), args.paths.end() - 1);

    auto dest_url = OST_TRY(roads.parse_direct_url(dest));
    std::vector<std::optional<DirectUrl>> source_urls;
    bool any_url = dest_url.has_value();
    for (const auto& s : sources) {
        source_urls.push_back(OST_TRY(roads.parse_direct_url(s)));
        any_url = any_url || source_urls.back().has_value();
    }
    if (any_url) return roads.copy_with_listener(args, opts, retry, sources, dest, dest_url, source_urls);

    if (args.ssh_args.key_file)
        return fail(
            "--key-file is for a ostrand listen, named as ostrand://HOST[:PORT]/PATH. Leave it off to copy over SSH.");

    std::optional<RemotePath> dest_remote = roads.split_remote_spec(dest);
    std::vector<RemotePath> remote_sources;
    std::size_t local_count = 0;
    for (const auto& s : sources) {
        if (auto r = roads.split_remote_spec(s)) remote_sources.push_back(std::move(*r));
        else ++local_count;
    }
    if (!remote_sources.empty() && local_count > 0)
        return fail("sources must be all local or all on the same remote host");

    std::optional<SshPassword> password = OST_TRY(roads.read_ssh_password(args.ssh_args));

    if (!remote_sources.empty()) {
        if (dest_remote) return fail("copying between two remote hosts is not supported; run ostrand on one of them");
        return roads.copy_over_ssh(args, opts, retry, remote_sources, dest, std::move(password));
    }
    if (!dest_remote)
        return fail(
            "one side must be remote: [user@]host:path over SSH, or ostrand://HOST[:PORT]/PATH for a ostrand listen");
    std::vector<std::string> local = OST_TRY(roads.expand_local_sources(sources, args.xfer_args.quiet));
    return roads.upload_over_ssh(retry, args, local, opts, *dest_remote, std::move(password));
}

bool is_link(std::string_view first_word) { return first_word.find("://") != std::string_view::npos; }

ListenArgs effective_listen_args(ListenArgs args) {
    if (args.lanes == 0) args.lanes = 1;
    return args;
}

Result<void> keygen(std::FILE* out) {
    std::array<std::uint8_t, 32> key{};
    random_bytes(key);
    std::string line = hex_encode(key) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0)
        return fail_os("could not write the key", errno);
    return {};
}

namespace {

Result<void> get_arm(GetArgs args) {
    if (is_link(args.link)) return get_package_link(std::move(args));
    ServerArgs server{args.server, args.token, args.insecure};
    return space_download(args.link, args.dest, server, args);
}

Result<void> send_arm(SendArgs args) {
    if (is_link(args.link)) return send_to_receive_link(std::move(args));
    ServerArgs server{args.server, args.token, args.insecure};
    std::string local = args.paths.front();
    return space_upload(args.link, local, server, args);
}

}  // namespace

Result<void> dispatch(Commands command, const CpRoads& roads) {
    struct Arms {
        const CpRoads& roads;
        Result<void> operator()(CpArgs& a) { return cp_arm(std::move(a), roads); }
        Result<void> operator()(GetArgs& a) { return get_arm(std::move(a)); }
        Result<void> operator()(SendArgs& a) { return send_arm(std::move(a)); }
        Result<void> operator()(SpacesArgs& a) { return spaces_command(std::move(a)); }
        Result<void> operator()(LsArgs& a) { return ls_command(std::move(a)); }
        Result<void> operator()(BenchArgs& a) { return bench_command(std::move(a)); }
        Result<void> operator()(DoctorArgs& a) { return doctor_command(std::move(a)); }
        Result<void> operator()(Serve& a) { return serve_job(a.job); }
        Result<void> operator()(ListenArgs& a) { return run_listener(effective_listen_args(std::move(a))); }
        Result<void> operator()(DaemonArgs&) {
            return fail("the ostrand daemon is not built for this system yet; serve opens its own port");
        }
        Result<void> operator()(Keygen&) { return keygen(stdout); }
        Result<void> operator()(Relay& a) { return run_relay(a.port); }
    };
    return std::visit(Arms{roads}, command);
}

Result<void> dispatch(Commands command) { return dispatch(std::move(command), pending_cp_roads()); }

ErrorEnd error_end(const Error& e, bool remote_side) {
    if (const auto* m = e.find(ErrorKind::Mismatch)) return {3, "ostrand: error: " + m->message + "\n"};
    std::string prefix = remote_side ? "ostrand (remote side): error: " : "ostrand: error: ";
    return {1, prefix + e.chain_text() + "\n"};
}

bool is_remote_side(const Commands& command) {
    return std::holds_alternative<Serve>(command) || std::holds_alternative<Relay>(command);
}

}  // namespace ostrand::cli
