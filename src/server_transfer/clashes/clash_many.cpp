#include "server_transfer/clashes/clash_many.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "api/lane_calls.hpp"
#include "api/reading_wait.hpp"
#include "engine/session/progress.hpp"
#include "platform/fs.hpp"
#include "proto/peer_text.hpp"
#include "server_transfer/clashes/clash_one.hpp"
#include "server_transfer/vocab/named_source.hpp"
#include "server_wait/work_wait.hpp"

namespace ostrand {

namespace {

// Another upload bringing some of the files is asked about again once a second, so that the share
// shown of it moves with each answer; one whose progress has stood still for two minutes is taken
// for stalled and not waited for, and the mode then decides about its files as about any other.
constexpr MovingPace kArrivingPace{.every = std::chrono::seconds(1), .still_limit = std::chrono::seconds(120)};

constexpr std::string_view kReadingMany = "the server is reading its copies to compare";

std::vector<std::string> paths_of(const std::vector<Clash>& clashes) {
    std::vector<std::string> out;
    for (const auto& c : clashes) out.push_back(c.path);
    return out;
}

std::size_t arriving_count(const std::vector<Clash>& clashes) {
    auto arriving = [](const Clash& c) { return c.arriving.has_value(); };
    return static_cast<std::size_t>(std::count_if(clashes.begin(), clashes.end(), arriving));
}

std::uint64_t arriving_done(const std::vector<Clash>& clashes) {
    std::uint64_t sum = 0;
    for (const auto& c : clashes)
        if (c.arriving) sum += c.arriving->done;
    return sum;
}

// The server's reading summed over the clashes it is still reading; nothing once it reads none.
std::optional<Checking> summed_reading(const std::vector<Clash>& clashes) {
    std::optional<Checking> sum;
    for (const auto& c : clashes)
        if (c.checking) {
            if (!sum) sum.emplace();
            sum->done += c.checking->done;
            sum->total += c.checking->total;
        }
    return sum;
}

// The share of the first file on its way that the other upload has brought, drawn in place on a
// terminal whenever it changes.
class ArrivingShare {
public:
    ArrivingShare(const TicketWorld& world, bool live) : world_(world), live_(live) {}

    void show(const std::vector<Clash>& clashes) {
        if (!live_) return;
        auto first = std::find_if(clashes.begin(), clashes.end(), [](const Clash& c) { return c.arriving.has_value(); });
        if (first == clashes.end()) return;
        const Arriving& a = *first->arriving;
        if (!a.total || *a.total == 0) return;
        // done × 100 stops at the largest 64-bit value.
        const std::uint64_t percent = a.done > UINT64_MAX / 100 ? UINT64_MAX / *a.total : a.done * 100 / *a.total;
        if (shown_ == percent) return;
        world_.notice.redraw(fmt::format("the other upload is {}% done   ", percent));
        shown_ = percent;
    }

    // Ends the line the share was drawn on, if any.
    void end() const {
        if (shown_) world_.notice("\n");
    }

private:
    const TicketWorld& world_;
    const bool live_;
    std::optional<std::uint64_t> shown_;
};

// The steps of one upload's settlement, which share its server, the upload and the world.
struct Settlement {
    const ClashUpload& upload;
    const TicketWorld& world;
    ApiClient api;  // waits on the world's clock

    void say(std::string_view text) const {
        if (!upload.quiet) world.notice.notice(text);
    }

    // Waits while another upload brings some of `clashes`, which it keeps up to date; the paths no
    // longer among them once the wait is over (freed: nothing stands at those paths any more).
    Result<std::set<std::string>> wait_for_arriving(std::vector<Clash>& clashes) const {
        const std::size_t arriving = arriving_count(clashes);
        if (arriving == 0) return std::set<std::string>{};
        std::vector<FileEntry> probes;
        std::set<std::string> asked;
        for (const auto& c : clashes) {
            auto local = resolve_named_source(upload.sources, c.path);
            std::uint64_t size = 0;
            if (local)
                if (auto meta = path_meta(*local)) size = meta->size;
            probes.push_back({c.path, size});
            asked.insert(c.path);
        }
        report_lane_outcome(api, upload.ticket, "waiting", 0);
        say(fmt::format("{} of these file{} on {} way to the server from another upload; waiting for {} to arrive",
                        arriving, one_or_many(arriving, " is", "s are"), one_or_many(arriving, "its", "their"),
                        one_or_many(arriving, "it", "them")));
        ArrivingShare share(world, !upload.quiet && world.notice.terminal());
        share.show(clashes);
        auto waited = wait_while_moving<std::uint64_t>(*api.clock, kArrivingPace, arriving_done(clashes),
                                        [&]() -> Result<std::optional<std::uint64_t>> {
                                            clashes = asked_clashes(
                                                OST_TRY(check_ticket_clashes(api, upload.ticket, probes, false)), asked);
                                            if (arriving_count(clashes) == 0) return std::nullopt;
                                            share.show(clashes);
                                            return arriving_done(clashes);
                                        });
        share.end();
        if (!waited)
            return std::unexpected(std::move(waited).error().context("could not ask the server about the files on their way"));
        std::set<std::string> freed;
        for (const auto& p : probes)
            if (std::none_of(clashes.begin(), clashes.end(), [&](const Clash& c) { return c.path == p.path; }))
                freed.insert(p.path);
        return freed;
    }

    // What the mode says to do with every clash: Replace, Compare, or in ask mode the user's answer
    // to the question put under the clashes' rows.
    ReplaceAnswer ask_or_compare(const std::vector<Clash>& clashes) const {
        switch (upload.mode) {
        case IfExists::replace: return ReplaceAnswer::Replace;
        case IfExists::compare: return ReplaceAnswer::Compare;
        case IfExists::ask: break;
        }
        report_lane_outcome(api, upload.ticket, "waiting", 0);
        world.notice.notice(fmt::format("{} of these file{} already on the server:", clashes.size(),
                                              one_or_many(clashes.size(), " is", "s are")));
        for (std::size_t i = 0; i < clashes.size() && i < kClashesShown; ++i) {
            const Clash& c = clashes[i];
            world.notice.row("  " + clean_peer_text(c.path));
            if (auto local = resolve_named_source(upload.sources, c.path))
                world.notice.row(clash_row("yours", describe_local_file(*local), true));
            std::optional<std::string> changed;
            if (c.modified_at) changed = clean_peer_text(*c.modified_at);
            world.notice.row(clash_row("on the server", describe_file(c.bytes, changed), true));
        }
        if (clashes.size() > kClashesShown)
            world.notice.row(fmt::format("  and {} more", clashes.size() - kClashesShown));
        return world.ask(clashes.size() == 1 ? "Replace it?" : "Replace them?");
    }

    // The clashes as the server describes them once it has read its copies (or stopped reading
    // them), with their checksums: those whose local file can be read, asked about with its size.
    // A server that stops answering leaves `clashes` as they were, whose copies then count as
    // different.
    std::vector<Clash> wait_for_server_compare(std::vector<Clash> clashes) const {
        const std::vector<FileEntry> probes = clash_local_sizes(clashes, upload.sources);
        std::set<std::string> asked;
        for (const auto& p : probes) asked.insert(p.path);
        report_lane_outcome(api, upload.ticket, "checking", 0);
        ProgressTicker ticker = spawn_ticker(upload.quiet, world.notice);
        show_status(ticker, kReadingMany, 0, 0);
        std::vector<Clash> latest;
        auto waited = wait_while_reading(*api.clock, reading_shown(shown_on(ticker), kReadingMany), [&]() -> Result<std::optional<Checking>> {
            latest = asked_clashes(OST_TRY(check_ticket_clashes(api, upload.ticket, probes, true)), asked);
            return summed_reading(latest);
        });
        join_ticker(ticker);
        return waited ? latest : clashes;
    }

    // The paths of the clashes whose local file is not the server's copy; each that is, is said so.
    std::vector<std::string> differing(const std::vector<Clash>& clashes) const {
        std::vector<std::string> out;
        for (const auto& c : clashes) {
            auto local = resolve_named_source(upload.sources, c.path);
            const RemoteFile server{c.bytes, c.modified_at, c.checksum, c.checking, c.checksum_unavailable};
            if (local && same_as_server_copy(*local, server, upload.quiet, world.notice)) {
                say(fmt::format("{} is already there, identical", clean_peer_text(c.path)));
                continue;
            }
            out.push_back(c.path);
        }
        return out;
    }

    // Asks the server to take `paths` as replacements and, with deltas, for the tickets of large
    // files; the plan gains what is to be sent and the delta tickets, and loses what was refused.
    void ask_for_replacements(std::vector<std::string> paths, ClashPlan& plan) const {
        const std::set<std::string> refused = refused_replacements(paths);
        std::erase_if(paths, [&](const std::string& p) { return refused.contains(p); });
        if (upload.deltas)
            for (auto& d : request_delta_file_tickets(api, upload.facts, upload.ticket, upload.sources, paths)) {
                std::erase(paths, d.remote_path);
                plan.deltas.push_back(std::move(d));
            }
        plan.send.insert(paths.begin(), paths.end());
    }

    // Asks the server to replace `paths`, all at once, else one by one; the paths it refused, each
    // named whatever --quiet says.
    std::set<std::string> refused_replacements(const std::vector<std::string>& paths) const {
        std::set<std::string> refused;
        if (paths.empty()) return refused;
        auto accepted = [&](const std::string& p) {
            say(fmt::format("{} is already on the server and will be replaced", clean_peer_text(p)));
        };
        if (request_replace(api, upload.ticket, paths)) {
            for (const auto& p : paths) accepted(p);
            return refused;
        }
        for (const auto& p : paths) {
            auto r = request_replace(api, upload.ticket, {p});
            if (r) {
                accepted(p);
                continue;
            }
            world.notice.notice(fmt::format("{} is kept as it is on the server: {}", clean_peer_text(p),
                                                  clean_peer_text(r.error().chain_text())));
            refused.insert(p);
        }
        return refused;
    }
};

Result<ClashPlan> settle(const Settlement& s, std::vector<Clash> clashes) {
    ClashPlan plan;
    plan.send = OST_TRY(s.wait_for_arriving(clashes));
    if (clashes.empty()) return plan;
    const ReplaceAnswer choice = s.ask_or_compare(clashes);
    if (choice == ReplaceAnswer::Keep) return plan;
    std::vector<std::string> replace =
        choice == ReplaceAnswer::Compare ? s.differing(s.wait_for_server_compare(std::move(clashes))) : paths_of(clashes);
    s.ask_for_replacements(std::move(replace), plan);
    return plan;
}

// Replace mode: every clash is replaced before anything is sent, one on its way from another
// upload too.
FolderClashes replace_at_once(const Settlement& s, const std::vector<Clash>& clashes) {
    for (const auto& c : clashes)
        if (c.arriving)
            s.say(fmt::format("{} is on its way to the server from another upload; whichever finishes last is kept",
                              clean_peer_text(c.path)));
    ClashPlan plan;
    s.ask_for_replacements(paths_of(clashes), plan);
    FolderClashes out;
    for (const auto& c : clashes)
        if (!plan.send.contains(c.path)) out.skip.insert(c.path);
    out.deltas = std::move(plan.deltas);
    return out;
}

// Some files clash: they wait until the others are sent.
FolderClashes hold_back(const Settlement& s, std::vector<Clash> clashes, const std::vector<FileEntry>& files) {
    report_lane_outcome(s.api, s.upload.ticket, "deferred", 0);
    if (s.upload.mode == IfExists::compare) {
        // The server starts reading its copies now, while the others travel; the answer is asked
        // for again once they have arrived.
        std::vector<FileEntry> held;
        for (const auto& f : files)
            if (std::any_of(clashes.begin(), clashes.end(), [&](const Clash& c) { return c.path == f.path; }))
                held.push_back(f);
        (void)check_ticket_clashes(s.api, s.upload.ticket, held, true);
    }
    s.say(fmt::format("{} file{} already on the server; sending the others first", clashes.size(),
                      one_or_many(clashes.size(), " is", "s are")));
    FolderClashes out;
    out.outcome = FolderClashes::Outcome::Deferred;
    for (const auto& c : clashes) out.skip.insert(c.path);
    out.deferred = std::move(clashes);
    return out;
}

// Every file clashes: they are settled now, and when none is to be sent the upload ends here.
Result<FolderClashes> settle_every_one(const Settlement& s, std::vector<Clash> clashes, const std::vector<FileEntry>& files) {
    ClashPlan plan = OST_TRY(settle(s, std::move(clashes)));
    FolderClashes out;
    if (!plan.send.empty() || !plan.deltas.empty()) {
        for (const auto& f : files)
            if (!plan.send.contains(f.path)) out.skip.insert(f.path);
        out.deltas = std::move(plan.deltas);
        return out;
    }
    if (s.upload.mode == IfExists::compare) {
        std::uint64_t total = 0;
        for (const auto& f : files) total += f.bytes;
        report_lane_outcome(s.api, s.upload.ticket, "skipped", total);
        out.outcome = FolderClashes::Outcome::Identical;
    } else {
        report_lane_outcome(s.api, s.upload.ticket, "cancelled", 0);
        out.outcome = FolderClashes::Outcome::Kept;
    }
    return out;
}

// The ticket's server with its waits on the world's clock, each call tried as the run's are.
Result<ApiClient> clash_client(const ClashUpload& upload, const TicketWorld& world) {
    ApiClient api = OST_TRY(ticket_api_client(upload.ticket));
    api.clock = world.clock;
    if (const Result<ApiClient>& run = upload.facts.api()) {
        api.tries = run->tries;
        api.notice = run->notice;
    }
    return api;
}

}  // namespace

Result<ClashPlan> settle_upload_clashes(const ClashUpload& upload, std::vector<Clash> clashes, const TicketWorld& world) {
    return settle(Settlement{upload, world, OST_TRY(clash_client(upload, world))}, std::move(clashes));
}

Result<FolderClashes> look_at_folder_clashes(const ClashUpload& upload, const std::vector<FileEntry>& files,
                                             const TicketWorld& world) {
    auto api = clash_client(upload, world);
    auto got = api ? check_ticket_clashes(*api, upload.ticket, files, false)
                   : Result<std::vector<Clash>>(std::unexpected(api.error()));
    if (!got) {
        note_clashes_unknown(got.error(), world.notice);
        FolderClashes out;
        // Any file may be one the server already holds, and the user wants to be asked first: none
        // is sent.
        if (upload.mode == IfExists::ask) {
            if (api) report_lane_outcome(*api, upload.ticket, "cancelled", 0);
            out.outcome = FolderClashes::Outcome::Kept;
        }
        return out;
    }
    std::set<std::string> asked;
    for (const auto& f : files) asked.insert(f.path);
    std::vector<Clash> clashes = asked_clashes(std::move(*got), asked);
    for (const auto& c : clashes)
        if (c.folder)
            return failf("the server has a folder named {} where one of your files would go; rename yours, then try again",
                         clean_peer_text(c.path));
    if (clashes.empty()) return FolderClashes{};
    const Settlement s{upload, world, std::move(*api)};
    if (upload.mode == IfExists::replace) return replace_at_once(s, clashes);
    if (clashes.size() < files.size()) return hold_back(s, std::move(clashes), files);
    return settle_every_one(s, std::move(clashes), files);
}

std::vector<Clash> asked_clashes(std::vector<Clash> clashes, const std::set<std::string>& asked) {
    std::set<std::string> seen;
    std::erase_if(clashes, [&](const Clash& c) { return !asked.contains(c.path) || !seen.insert(c.path).second; });
    return clashes;
}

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

Error collect_unsent_replacements(Error e, const std::set<std::string>& replacing) {
    std::string joined;
    for (const auto& p : replacing) joined += (joined.empty() ? "" : ", ") + clean_peer_text(p);
    return std::move(e).context("the files to replace were not sent: " + joined);
}

}  // namespace ostrand
