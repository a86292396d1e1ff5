/*
 * Settles files whose names are already taken, in both directions. After a download, the new
 * copies wait in a hold folder inside the destination, and are then moved over the old ones or
 * dropped, as the mode or the user's answer decides. For an upload, the clashes the server listed
 * go through up to four stages: waiting for other uploads to arrive, asking the user, comparing
 * checksums, and requesting replacement. What comes out is the set of paths to send whole, while
 * files that can go as deltas are handed back separately. Both directions share the rule that a
 * file not known to be identical counts as different.
 */
#include "ticket/clash_many.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "ticket/clash_one.hpp"
#include "ticket/if_exists.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/tree_list.hpp"
#include "engine/data/tree_sink.hpp"
#include "engine/session/progress.hpp"
#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "proto/peer_text.hpp"
#include "ticket/delta_calls.hpp"

namespace ostrand {

namespace {

constexpr std::size_t kShownClashes = 10;
constexpr auto kArrivingStill = std::chrono::seconds(120);

// Ends the text with a newline. The percentage row of the upload wait calls `notice` directly
// instead, because it has to stay on its line to be overwritten.
void line(const NoticeSink& notice, std::string_view text) { notice(std::string(text) + "\n"); }

// Moves `rel` from the hold folder over the destination's copy, through folders opened without
// following a link, so that neither end can lead outside its folder.
Result<void> move_held(const std::filesystem::path& hold, const std::filesystem::path& dest, const std::string& rel) {
    std::filesystem::path r(rel);
    // Checked before anything is opened, so that the error can name the link that stands in the
    // way.
    if (auto link = link_on_the_way(dest, r)) return std::unexpected(link_in_destination(*link));
    File hold_root = OST_TRY(open_dir_nofollow(hold));
    File dest_root = OST_TRY(open_dir(dest));
    File from = OST_TRY(open_dirs_beneath(hold_root, r.parent_path(), false));
    File to = OST_TRY(open_dirs_beneath(dest_root, r.parent_path(), true));
    const std::string name = r.filename().string();
    // The destination's folder may be another file system than the hold folder (a disk mounted
    // inside it): the file is then copied over.
    return move_into_place(from, name, to, name, hold / r, dest / r);
}

// A part file of a download that did not finish, or one of its records: no copy to settle.
bool working_file(const std::string& rel) {
    std::string_view name(rel);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // Only the last path component counts, and the suffix may stand anywhere in it, so a record
    // with more text after the suffix matches too. A dot at the start of a parent folder's name
    // does not.
    return name.starts_with('.') && name.find(kPartSuffix) != std::string_view::npos;
}

// True only for two regular files of equal size and equal hash. The size test comes first because
// it spares reading both files. A missing file, a link or a failed read gives false, so under
// Compare the held copy is moved in.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto ma = path_meta_nofollow(a), mb = path_meta_nofollow(b);
    if (!ma || !mb || !ma->regular || !mb->regular || ma->size != mb->size) return false;
    auto ha = hash_file_blake3(a, {}), hb = hash_file_blake3(b, {});
    return ha && hb && *ha == *hb;
}

// Picks a word ending together with its verb, so that "file" becomes "file is" for 1 and "files
// are" for 0 or 2.
std::string plural(std::size_t n, std::string_view one, std::string_view many) { return std::string(n == 1 ? one : many); }

bool any_arriving(const std::vector<Clash>& clashes) {
    return std::any_of(clashes.begin(), clashes.end(), [](const Clash& c) { return c.arriving.has_value(); });
}

// Serves as a sign of movement, not as an amount: callers only test whether it changed. With
// uploads at 40 and 60 the sum is 100; when the second ends it falls to 40, which counts as
// progress too.
std::uint64_t arriving_done(const std::vector<Clash>& clashes) {
    std::uint64_t sum = 0;
    for (const auto& c : clashes)
        if (c.arriving) sum += c.arriving->done;
    return sum;
}

}  // namespace

// Fails when `dest` does not exist, since its links are resolved first. The hold folder is only
// named here, not created.
Result<std::filesystem::path> prepare_hold_folder(const std::filesystem::path& dest) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(dest, ec);
    if (ec) return fail_os(fmt::format("cannot use {}", dest.string()), ec.value());
    auto hold = canonical / std::string(kHoldFolderName);
    // Copies that an earlier run held and never settled (stopped at the question, say) may be the
    // only ones there are: they stay, to be settled with this run's. Anything else there goes.
    auto meta = path_meta_nofollow(hold);
    if (meta && !meta->directory) remove_tree_nofollow(hold);
    return hold;
}

// Runs once the new copies are in `hold`. On success the whole hold folder is gone; on an error it
// stays with the copies not yet moved, which a later run can settle. Files moved before the error
// stay moved.
Result<void> settle_held_files(const std::filesystem::path& dest, const std::filesystem::path& hold, bool quiet,
                               std::optional<IfExists> option, const ReplaceAsker& ask, const NoticeSink& notice) {
    std::vector<std::string> held;
    scan_dir_recursive(hold, std::nullopt, held);
    // Part files are neither listed nor counted, but they go with the hold folder when it is
    // removed.
    std::erase_if(held, working_file);
    std::sort(held.begin(), held.end());
    if (held.empty()) {
        remove_tree_nofollow(hold);
        return {};
    }
    const IfExists mode = OST_TRY(resolve_if_exists_mode(option));
    // Stands for a mode that neither asks nor replaces outright.
    ReplaceAnswer choice = ReplaceAnswer::Compare;
    if (mode == IfExists::ask) {
        line(notice, fmt::format("ostrand: {} of these file{} already in that folder:", held.size(),
                         plural(held.size(), " was", "s were")));
        for (std::size_t i = 0; i < held.size() && i < kShownClashes; ++i) {
            line(notice, "  " + held[i]);
            line(notice, clash_row("here", describe_local_file(dest / held[i]), true));
            line(notice, clash_row("new", describe_local_file(hold / held[i]), true));
        }
        if (held.size() > kShownClashes) line(notice, fmt::format("  and {} more", held.size() - kShownClashes));
        choice = ask(held.size() == 1 ? "Replace it?" : "Replace them?");
    } else if (mode == IfExists::replace) {
        choice = ReplaceAnswer::Replace;
    }
    std::size_t replaced = 0, identical = 0, kept = 0;
    for (const auto& rel : held) {
        if (choice == ReplaceAnswer::Keep) {
            ++kept;
            continue;
        }
        // A file that differs falls through to the move. Of 3 held files with one the same,
        // Compare reports 2 replaced, 1 identical, 0 kept.
        if (choice == ReplaceAnswer::Compare && same_file(dest / rel, hold / rel)) {
            ++identical;
            continue;
        }
        if (auto r = move_held(hold, dest, rel); !r)
            return std::unexpected(std::move(r).error().context(fmt::format("could not replace {}", (dest / rel).string())));
        ++replaced;
    }
    // The new copies of kept and identical files are still in here and are deleted with it:
    // keeping means the destination's copy wins.
    remove_tree_nofollow(hold);
    if (!quiet) line(notice, fmt::format("ostrand: {} replaced, {} identical, {} kept as they were", replaced, identical, kept));
    return {};
}

// Holds the server's answer to the question: paths not asked about are dropped, and of repeated
// paths the first row stays. Asked for a and b, an answer of a, a, c becomes a. `seen` is captured
// by reference so that copies of the predicate share it.
std::vector<Clash> asked_clashes(std::vector<Clash> clashes, const std::set<std::string>& asked) {
    std::set<std::string> seen;
    std::erase_if(clashes, [&](const Clash& c) { return !asked.contains(c.path) || !seen.insert(c.path).second; });
    return clashes;
}

// Pairs each clash with the size of the local file. A clash without a source, or whose source
// cannot be examined, is left out, so the result can be shorter than `clashes`.
std::vector<FileEntry> clash_local_sizes(const std::vector<Clash>& clashes, const std::vector<std::filesystem::path>& sources) {
    std::vector<FileEntry> out;
    for (const auto& c : clashes) {
        auto local = resolve_named_source(sources, c.path);
        if (!local) continue;
        auto meta = path_meta(*local);
        if (!meta) continue;
        out.push_back({c.path, meta->size});
    }
    return out;
}

// Returns the paths the server refused, which the caller must not send.
std::set<std::string> request_replacements(const ApiClient& api, const Ticket& t, const std::vector<std::string>& paths,
                                           bool quiet, const NoticeSink& notice) {
    std::set<std::string> refused;
    if (paths.empty()) return refused;
    auto accepted = [&](const std::string& p) {
        if (!quiet) line(notice, fmt::format("ostrand: {} is already on the server and will be replaced", clean_peer_text(p)));
    };
    // One call covers all paths when none is refused. If it fails, each path is asked alone to
    // find the culprits: for a, b, c with b refused that makes four calls and returns b. Refusals
    // are printed even when `quiet` is set.
    if (request_replace(api, t, paths)) {
        for (const auto& p : paths) accepted(p);
        return refused;
    }
    for (const auto& p : paths) {
        auto r = request_replace(api, t, {p});
        if (r) {
            accepted(p);
            continue;
        }
        line(notice, fmt::format("ostrand: {} is kept as it is on the server: {}", clean_peer_text(p),
                         clean_peer_text(r.error().chain_text())));
        refused.insert(p);
    }
    return refused;
}

Error collect_unsent_replacements(Error e, const std::set<std::string>& replacing) {
    std::string joined;
    for (const auto& p : replacing) joined += (joined.empty() ? "" : ", ") + clean_peer_text(p);
    return std::move(e).context("the files to replace were not sent: " + joined);
}

// Returns the paths to send whole: those that became free and those the server agreed to replace.
// Kept, identical and refused files are in neither the result nor `deltas`.
Result<std::set<std::string>> ask_server_existing(const Ticket& t, const std::vector<std::filesystem::path>& sources,
                                                  bool quiet, std::optional<IfExists> option, const ReplaceAsker& ask,
                                                  std::vector<Clash> clashes, std::vector<DeltaTicket>* deltas,
                                                  const NoticeSink& notice) {
    const IfExists mode = OST_TRY(resolve_if_exists_mode(option));
    ApiClient api = OST_TRY(ticket_api_client(t));
    std::set<std::string> freed;

    if (any_arriving(clashes)) {
        std::vector<FileEntry> probes;
        std::set<std::string> asked;
        // Every clash is probed, not just the arriving ones, because each new answer replaces
        // `clashes` entirely and a path left out would be lost. For the same reason an unreadable
        // source stays in, with size 0.
        for (const auto& c : clashes) {
            auto local = resolve_named_source(sources, c.path);
            auto meta = local ? path_meta(*local) : Result<FileMeta>(fail(""));
            probes.push_back({c.path, meta ? meta->size : 0});
            asked.insert(c.path);
        }
        report_lane_outcome(api, t, "waiting", 0);
        const std::size_t a = std::count_if(clashes.begin(), clashes.end(), [](const Clash& c) { return c.arriving.has_value(); });
        if (!quiet)
            line(notice, fmt::format("ostrand: {} of these file{} on {} way to the server from another upload; waiting for {} "
                             "to arrive",
                             a, plural(a, " is", "s are"), plural(a, "its", "their"), plural(a, "it", "them")));
        // Holds the percentage last drawn. It prevents needless redraws, and once set it means the
        // row is still open and needs a newline before other text.
        std::optional<std::uint64_t> shown;
        std::uint64_t last_done = arriving_done(clashes);
        auto since = api.clock->steady();
        const bool live = !quiet && stderr_is_terminal();
        while (any_arriving(clashes)) {
            if (live) {
                auto first = std::find_if(clashes.begin(), clashes.end(), [](const Clash& c) { return c.arriving.has_value(); });
                const Arriving& ar = *first->arriving;
                if (ar.total && *ar.total != 0) {
                    // The product is capped where it would overflow. In the usual case 50 of 200
                    // bytes gives 5000 / 200 = 25.
                    std::uint64_t pct = ar.done > UINT64_MAX / 100 ? UINT64_MAX / *ar.total : ar.done * 100 / *ar.total;
                    if (shown != pct) {
                        notice(fmt::format("\rostrand: the other upload is {}% done   ", pct));
                        shown = pct;
                    }
                }
            }
            // An upload that stands still for two minutes is not waited for: the mode decides.
            if (api.clock->steady() - since >= kArrivingStill) break;
            api.clock->sleep(std::chrono::seconds(1));
            // Checksums are off because only the presence and progress of the files matter here.
            auto again = check_ticket_clashes(api, t, probes, false);
            if (!again) {
                if (shown) notice("\n");
                return std::unexpected(std::move(again).error().context("could not ask the server about the files on their way"));
            }
            clashes = asked_clashes(std::move(*again), asked);
            // Each change restarts the two minutes, so a slow upload that keeps moving is waited
            // for without a total limit.
            if (arriving_done(clashes) != last_done) {
                last_done = arriving_done(clashes);
                since = api.clock->steady();
            }
        }
        if (shown) notice("\n");
        // A probed path the last answer no longer lists has nothing in its way, so it needs no
        // replace request. With a and b probed and only b listed, a is freed.
        for (const auto& p : probes)
            if (std::none_of(clashes.begin(), clashes.end(), [&](const Clash& c) { return c.path == p.path; }))
                freed.insert(p.path);
    }
    if (clashes.empty()) return freed;

    bool compare = mode == IfExists::compare;
    if (mode == IfExists::ask) {
        report_lane_outcome(api, t, "waiting", 0);
        line(notice, fmt::format("ostrand: {} of these file{} already on the server:", clashes.size(),
                         plural(clashes.size(), " is", "s are")));
        for (std::size_t i = 0; i < clashes.size() && i < kShownClashes; ++i) {
            const Clash& c = clashes[i];
            line(notice, "  " + clean_peer_text(c.path));
            if (auto local = resolve_named_source(sources, c.path)) line(notice, clash_row("yours", describe_local_file(*local), true));
            std::optional<std::string> changed;
            if (c.modified_at) changed = clean_peer_text(*c.modified_at);
            line(notice, clash_row("on the server", describe_file(c.bytes, changed), true));
        }
        if (clashes.size() > kShownClashes) line(notice, fmt::format("  and {} more", clashes.size() - kShownClashes));
        switch (ask(clashes.size() == 1 ? "Replace it?" : "Replace them?")) {
        // Leaves `compare` false, so every clash goes on the replace list unread.
        case ReplaceAnswer::Replace: break;
        // Only the clashing files are given up; paths freed during the wait are still sent.
        case ReplaceAnswer::Keep: return freed;
        case ReplaceAnswer::Compare: compare = true; break;
        }
    }

    std::vector<std::string> replace;
    if (compare) {
        std::vector<FileEntry> probes = clash_local_sizes(clashes, sources);
        report_lane_outcome(api, t, "checking", 0);
        ProgressTicker ticker = spawn_ticker(quiet);
        constexpr std::string_view kText = "the server is reading its copies to compare";
        // Shown before the first call, which may itself take many seconds.
        show_status(ticker, kText, 0, 0);
        std::set<std::string> asked;
        for (const auto& p : probes) asked.insert(p.path);
        std::optional<std::uint64_t> last;
        auto since = api.clock->steady();
        for (;;) {
            auto got = check_ticket_clashes(api, t, probes, true);
            // A failed call does not end the upload, unlike in the wait above: the rows already in
            // hand are compared as they are.
            if (!got) break;
            std::vector<Clash> answer = asked_clashes(std::move(*got), asked);
            std::uint64_t done = 0, total = 0;
            bool checking = false;
            for (const auto& c : answer)
                if (c.checking) {
                    checking = true;
                    done += c.checking->done;
                    total += c.checking->total;
                }
            if (!checking) {
                clashes = std::move(answer);
                break;
            }
            show_status(ticker, kText, done, total);
            // `last` starts empty, so the first answer always restarts the clock and the 30 s run
            // from there, not from before the call.
            if (last != done) {
                last = done;
                since = api.clock->steady();
            }
            if (api.clock->steady() - since >= std::chrono::seconds(30)) {
                clashes = std::move(answer);
                break;
            }
            api.clock->sleep(std::chrono::seconds(1));
        }
        join_ticker(ticker);
        for (const auto& c : clashes) {
            auto local = resolve_named_source(sources, c.path);
            // Repacks the row, in RemoteFile's field order, for the comparison that takes a single
            // file's description.
            RemoteFile server{c.bytes, c.modified_at, c.checksum, c.checking, c.checksum_unavailable};
            if (local && same_as_server_copy(*local, server, quiet)) {
                if (!quiet) line(notice, fmt::format("ostrand: {} is already there, identical", clean_peer_text(c.path)));
                continue;
            }
            replace.push_back(c.path);
        }
    } else {
        for (const auto& c : clashes) replace.push_back(c.path);
    }

    std::set<std::string> refused = request_replacements(api, t, replace, quiet, notice);
    // Refused paths must go before the delta step, or tickets would be requested for files the
    // server keeps.
    std::erase_if(replace, [&](const std::string& p) { return refused.contains(p); });
    if (deltas) {
        auto tickets = request_delta_file_tickets(api, t, sources, replace);
        for (auto& d : tickets) {
            // A file with a delta ticket leaves the list so that it is not also sent whole. The
            // path is read before `d` is moved from.
            std::erase(replace, d.remote_path);
            deltas->push_back(std::move(d));
        }
    }
    // With a freed, b identical, c refused, d sent as a delta and e accepted, the result is a and
    // e.
    std::set<std::string> out(replace.begin(), replace.end());
    out.insert(freed.begin(), freed.end());
    return out;
}

}  // namespace ostrand
