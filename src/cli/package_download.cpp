#include "cli/package_download.hpp"

#include <algorithm>
#include <system_error>

#include "api/ranged_download.hpp"
#include "ticket/package_tickets.hpp"
#include "cli/ask_line.hpp"
#include "ticket/if_exists.hpp"
#include "proto/peer_text.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"

namespace ostrand::cli {

namespace fs = std::filesystem;

namespace {

// At least 8 MiB: an existing file this large is worth resuming and comes last.
constexpr std::uint64_t kBigExisting = 8 * 1024 * 1024;

std::string shown(const std::string& server_path) { return clean_peer_text(server_path); }

// A row label padded to 14 characters, and never touching the text after it.
std::string padded(std::string_view label) {
    std::string s(label);
    s.resize(std::max<std::size_t>(14, s.size() + 1), ' ');
    return s;
}

}  // namespace

Result<void> download_ticket_files(const PackageLink& link, std::vector<PlannedFile> files, const fs::path& dest,
                                   const ::ostrand::XferOpts& options, bool fast_path, bool quiet, GetTally& tally) {
    std::vector<PlannedFile> first, big;
    for (auto& f : files) {
        std::error_code ec;
        bool is_big = options.resume && fs::is_regular_file(f.target, ec) && fs::file_size(f.target, ec) >= kBigExisting && !ec;
        (is_big ? big : first).push_back(std::move(f));
    }

    if (fast_path && first.size() >= 2 && options.transport != TransportChoice::Https) {
        auto together = get_files_together(link, first, dest, options, quiet);
        if (together && *together) {
            std::vector<PlannedFile> left = std::move(**together);
            for (const auto& f : first) {
                bool missing = std::any_of(left.begin(), left.end(), [&](const PlannedFile& m) { return m.target == f.target; });
                if (missing) continue;
                ++tally.files;
                tally.bytes += f.size;
            }
            first = std::move(left);
        } else if (!together) {
            if (!quiet)
                write_stderr("  getting them together did not work (" + clean_peer_text(together.error().chain_text()) +
                             "); carrying on file by file\n");
        }
    }
    first.insert(first.end(), std::make_move_iterator(big.begin()), std::make_move_iterator(big.end()));

    for (const auto& f : first) {
        fs::path folder = f.target.parent_path();
        if (!folder.empty()) {
            std::error_code ec;
            fs::create_directories(folder, ec);
            if (ec) return std::unexpected(Error::os("could not make " + folder.string(), ec.value()));
        }
        if (!quiet) write_stderr("  getting  " + shown(f.server_path) + " (" + format_size_decimal(f.size) + ")\n");
        Result<void> r;
        bool arrived = false;
        if (fast_path) {
            auto own = get_file_over_ticket(link, f, options, quiet);
            if (own && *own) arrived = true;
            else if (!own && !quiet)
                write_stderr("  the data port did not work (" + clean_peer_text(own.error().chain_text()) +
                             "); carrying on over HTTPS\n");
        }
        if (!arrived) r = download_file_parts(link, f, options.lanes, quiet);
        if (r) {
            ++tally.files;
            tally.bytes += f.size;
        } else {
            std::string why = r.error().chain_text();
            write_stderr("  failed  " + shown(f.server_path) + ": " + why + "\n");
            tally.failures.emplace_back(f.server_path, std::move(why));
        }
    }
    return {};
}

std::vector<PlannedFile> resolve_existing_for_get(const PackageLink& link, std::vector<PlannedFile> existing,
                                                  IfExists mode, bool fast_path, bool quiet, std::uint64_t& kept) {
    ReplaceAnswer decision = mode == IfExists::replace ? ReplaceAnswer::Replace : ReplaceAnswer::Compare;
    if (mode == IfExists::ask) {
        std::size_t n = existing.size();
        std::string text = fmt::format("{} of these file{} already in that folder:\n", n, n == 1 ? " is" : "s are");
        for (std::size_t i = 0; i < n && i < 10; ++i) {
            const auto& f = existing[i];
            text += "  " + shown(f.server_path) + "\n";
            text += "    " + padded("here") + describe_local_file(f.target) + "\n";
            text += "    " + padded("in the package") + format_size_decimal(f.size) + "\n";
        }
        if (n > 10) text += fmt::format("  and {} more\n", n - 10);
        write_stderr(text);
        decision = ask_replace(n == 1 ? "Replace it?" : "Replace them?");
    }

    std::vector<PlannedFile> fetch;
    for (auto& f : existing) {
        switch (decision) {
        case ReplaceAnswer::Replace: fetch.push_back(std::move(f)); break;
        case ReplaceAnswer::Keep:
            ++kept;
            if (!quiet) write_stderr("  kept  " + shown(f.server_path) + "\n");
            break;
        case ReplaceAnswer::Compare: {
            std::error_code ec;
            auto size = fs::file_size(f.target, ec);
            if (ec || size != f.size) {
                fetch.push_back(std::move(f));
                break;
            }
            // Without the server's checksum of its copy, equal sizes count as the same file.
            ServerCopy same = fast_path ? compare_with_package_copy(link, f, quiet) : ServerCopy::Unknown;
            if (same == ServerCopy::Different) {
                if (!quiet) write_stderr("  different here, replacing  " + shown(f.server_path) + "\n");
                fetch.push_back(std::move(f));
                break;
            }
            ++kept;
            if (!quiet)
                write_stderr((same == ServerCopy::Same ? "  already here, identical  " : "  already here  ") +
                             shown(f.server_path) + "\n");
            break;
        }
        }
    }
    return fetch;
}

}  // namespace ostrand::cli
