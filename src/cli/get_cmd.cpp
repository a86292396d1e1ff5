#include "cli/get_cmd.hpp"

#include <chrono>
#include <cmath>
#include <system_error>

#include "api/api_client.hpp"
#include "api/package_link.hpp"
#include "ticket/if_exists.hpp"
#include "cli/dispatch.hpp"
#include "cli/package_download.hpp"
#include "cli/space_transfer.hpp"
#include "cli/xfer_opts.hpp"
#include "engine/data/tree_sink.hpp"
#include "platform/dirfs.hpp"
#include "proto/peer_text.hpp"
#include "platform/term.hpp"
#include "platform/text.hpp"
#include "version/check.hpp"
#include "version/version.hpp"

namespace ostrand::cli {

namespace fs = std::filesystem;

namespace {

// The get client: 20 s to connect and no limit on a call, but an answer that sends nothing for
// 120 s counts as broken off, so a get never hangs for ever.
HttpSettings get_client_settings(bool insecure) {
    HttpSettings s;
    s.user_agent = user_agent();
    s.connect_timeout = std::chrono::seconds(20);
    s.idle_timeout = std::chrono::seconds(120);
    return apply_tls_config(std::move(s), insecure);
}

std::string info_lines(const Package& p, const std::string& dest) {
    std::string subject(trim_unicode(p.subject));
    std::string title = subject.empty() ? std::string("Package") : "\"" + clean_peer_text(subject) + "\"";
    std::string out = fmt::format("{} from {}: {} file{}, {}\n", title, clean_peer_text(p.sender), p.file_count,
                                  p.file_count == 1 ? "" : "s", format_size_decimal(p.total_bytes));
    if (p.expires_at) out += "The link stops working at " + clean_peer_text(*p.expires_at) + ".\n";
    out += "Saving into " + dest + "\n";
    return out;
}

}  // namespace

Result<void> get_package_link(GetArgs args) {
    ParsedLink parsed = OST_TRY(parse_package_link(args.link));
    ::ostrand::XferOpts options = OST_TRY(validate_xfer_args(args.xfer_args, true, false, true));
    std::string dest = args.dest.value_or(".");
    bool quiet = args.xfer_args.quiet;

    auto client = HttpClient::create(get_client_settings(args.insecure));
    if (!client) return std::unexpected(std::move(client).error().context("could not set up HTTPS"));

    PackageLink link;
    link.origin = parsed.origin;
    link.host_label = parsed.host_label;
    link.token = parsed.token;
    if (args.passcode && !trim_unicode(*args.passcode).empty()) link.passcode = *args.passcode;
    link.client = *client;
    link.insecure = args.insecure;

    VersionCheck check = start_web_version_check(link.client, link.origin, link.host_label);
    // A failure before the notice abandons the check unheard.
    Package package = OST_TRY(fetch_package(link));
    OST_TRY(show_update_notice(std::move(check), quiet || args.xfer_args.json.has_value()));

    if (package.needs_passcode && !package.unlocked) {
        if (link.passcode) return fail("the passcode is not right. Check it with the sender and try again.");
        return fail("this package needs a passcode. The sender tells you it separately; add --passcode CODE.");
    }
    link.download_key = package.download_key;
    if (!quiet) write_stderr(info_lines(package, dest));

    // A link of the user's on a named path would lead the server's bytes out of the folder.
    auto refuse_links = [&](const std::string& name) -> Result<void> {
        if (auto link = link_on_the_way(dest, name)) return std::unexpected(link_in_destination(*link));
        return {};
    };
    std::vector<PlannedFile> planned;
    for (const auto& f : package.files) {
        planned.push_back({f.path, f.size, OST_TRY(safe_join_server_path(dest, f.path)), f.checksum});
        OST_TRY(refuse_links(f.path));
    }
    std::vector<fs::path> folders;
    for (const auto& name : package.folders) {
        folders.push_back(OST_TRY(safe_join_server_path(dest, name)));
        OST_TRY(refuse_links(name));
    }
    for (const auto& folder : folders) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(Error::os("could not make " + folder.string(), ec.value()));
    }

    auto started = std::chrono::steady_clock::now();
    GetTally tally;
    IfExists mode = OST_TRY(resolve_if_exists_mode(args.xfer_args.if_exists));
    std::vector<PlannedFile> fetch, present;
    for (auto& f : planned) {
        std::error_code ec;
        bool there = mode != IfExists::replace && fs::is_regular_file(f.target, ec);
        (there ? present : fetch).push_back(f);
    }
    // The data port only when the server offers it and the user did not ask for HTTPS alone.
    const bool fast_path = package.fast_path && !args.https_only;
    OST_TRY(download_ticket_files(link, std::move(fetch), dest, options, fast_path, quiet, tally));
    if (!present.empty()) {
        auto again = resolve_existing_for_get(link, std::move(present), mode, fast_path, quiet, tally.kept);
        OST_TRY(download_ticket_files(link, std::move(again), dest, options, fast_path, quiet, tally));
    }

    double secs = std::max(0.001, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (!quiet)
        write_stderr(fmt::format("Done: {} downloaded ({}, {:.1f} Mbit/s), {} already here, {} failed, in {}s\n",
                                 tally.files, format_size_decimal(tally.bytes),
                                 static_cast<double>(tally.bytes) * 8.0 / secs / 1e6, tally.kept,
                                 tally.failures.size(), static_cast<long long>(std::nearbyint(secs))));
    if (!tally.failures.empty())
        return failf(
            "{} of {} files did not arrive. Run the same command again with --if-exists compare: files already here "
            "are skipped.",
            tally.failures.size(), planned.size());
    return {};
}

Result<void> get_command(GetArgs args) {
    if (is_link(args.link)) return get_package_link(std::move(args));
    ServerArgs server{args.server, args.token, args.insecure};
    return space_download(args.link, args.dest, server, args);
}

}  // namespace ostrand::cli
