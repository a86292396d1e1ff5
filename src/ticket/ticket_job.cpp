/*
 * Carries one ticket from its text to a finished transfer, then runs each delta ticket that
 * transfer left behind. A pass parses the ticket, checks the named paths against the ticket's
 * road, settles what happens to files that already exist, and only then moves bytes through
 * run_ticket_on_routes. The settling step hands on a Settled, whose skip set and deferred clashes
 * decide what the main transfer leaves out and whether a second one follows. Driver holds what
 * both transfers share. Delta tickets gathered on the way go back to run_ticket_job, which feeds
 * them through the same pass from a stack.
 */
#include "ticket/ticket_job.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "ticket/file_clash.hpp"
#include "ticket/if_exists.hpp"
#include "ticket/route_choice.hpp"
#include "ticket/ticket_clashes.hpp"
#include "engine/copy/ticket_endpoint.hpp"
#include "engine/copy/ticket_session.hpp"
#include "engine/data/tree_list.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "platform/text.hpp"
#include "proto/peer_text.hpp"
#include "ticket/clashes.hpp"
#include "version/check.hpp"

namespace ostrand {

namespace {

void line(const NoticeSink& notice, std::string_view text) { notice(std::string(text) + "\n"); }

std::string plural_s(std::uint64_t n) { return n == 1 ? "" : "s"; }

// Identical and Kept end the pass with nothing transferred. Proceed and Deferred both go on to the
// main transfer; the pass recognises a deferral by a filled Settled::deferred, not by this value.
enum class Outcome : std::uint8_t { Proceed, Identical, Kept, Deferred };

// What the if-exists handling of one call settled before the transfer.
struct Settled {
    Outcome outcome = Outcome::Proceed;
    std::uint64_t identical_size = 0;
    // Remote paths the main transfer leaves out, whether they are kept, put off or carried by a
    // delta ticket.
    std::set<std::string> skip;
    std::vector<Clash> deferred;
    // Set only for a folder download whose mode is not replace.
    std::optional<std::filesystem::path> hold;
    // Filled, like `reused`, only for one-file tickets while resume is on.
    std::optional<UploadCompare> compare;
    std::uint64_t reused = 0;
};

std::set<std::string> listed_paths(const SendFileList& l) {
    std::set<std::string> out;
    for (const auto& [p, size] : l.files) out.insert(p);
    return out;
}

Result<SendFileList> read_named(const std::vector<std::filesystem::path>& items) {
    return with_context(list_send_files(items), "could not read what was named");
}

// Tries the cases in order: no clash sends everything, replace mode settles the clashes at once,
// some clashes are put off until the other files are sent, and when every file clashes the
// question comes now because nothing could go first. A null `deltas` means no delta tickets are
// wanted; otherwise new ones are appended.
Result<Settled> settle_folder_upload(const Ticket& t, const TicketJob& job, const TicketWorld& world,
                                     const std::vector<std::filesystem::path>& items,
                                     std::vector<DeltaTicket>* deltas) {
    const bool quiet = job.quiet;
    Settled s;
    SendFileList listing = OST_TRY(read_named(items));
    const IfExists mode = OST_TRY(resolve_if_exists_mode(job.if_exists));
    auto api = ticket_api_client(t);
    std::vector<FileEntry> entries;
    for (const auto& [p, size] : listing.files) entries.push_back({p, size});
    const std::set<std::string> asked = listed_paths(listing);
    // A client that could not be made is turned into a failed clash call, so both leave through
    // the block below. After that block `*api` always holds a client.
    auto got = api ? check_ticket_clashes(*api, t, entries, false)
                   : Result<std::vector<Clash>>(std::unexpected(api.error()));
    if (!got) {
        note_clashes_unknown(got.error(), world.notice);
        // Any file may be one the server already holds, and the user wants to be asked first: none
        // is sent.
        if (mode == IfExists::ask) {
            if (api) report_lane_outcome(*api, t, "cancelled", 0);
            s.outcome = Outcome::Kept;
        }
        // In the other modes an unknown answer lets the whole upload proceed with nothing skipped.
        return s;
    }
    std::vector<Clash> clashes = asked_clashes(std::move(*got), asked);
    // Checked before any mode is looked at, so a folder in a file's place stops the upload in
    // replace mode too.
    for (const auto& c : clashes)
        if (c.folder)
            return failf("the server has a folder named {} where one of your files would go; rename yours, then try again",
                         clean_peer_text(c.path));
    if (clashes.empty()) return s;
    std::vector<std::string> paths;
    for (const auto& c : clashes) paths.push_back(c.path);

    if (mode == IfExists::replace) {
        if (!quiet)
            for (const auto& c : clashes)
                if (c.arriving)
                    line(world.notice, fmt::format("ostrand: {} is on its way to the server from another upload; whichever finishes "
                                     "last is kept",
                                     clean_peer_text(c.path)));
        // The returned set is what must stay out of the transfer. If a, b and c clash, c comes
        // back here and a then gets a delta ticket, `skip` ends as {a, c} and the main transfer
        // replaces only b.
        s.skip = request_replacements(*api, t, paths, quiet, world.notice);
        if (deltas) {
            std::vector<std::string> wanted;
            for (const auto& p : paths)
                if (!s.skip.contains(p)) wanted.push_back(p);
            auto tickets = request_delta_file_tickets(*api, t, items, wanted);
            for (auto& d : tickets) {
                // Without this the file would travel twice, once in the main transfer and once by
                // its delta ticket.
                s.skip.insert(d.remote_path);
                deltas->push_back(std::move(d));
            }
        }
        return s;
    }
    // With 3 clashes among 10 files, 7 go now and 3 wait for deferred_pass. With 3 among 3 this is
    // passed over and the question is asked below.
    if (clashes.size() < listing.files.size()) {
        report_lane_outcome(*api, t, "deferred", 0);
        // Asking with checksums on lets a server that must first read its copies begin while the
        // other files travel. The answer is dropped because the clashes are settled later.
        if (mode == IfExists::compare) {
            std::vector<FileEntry> held;
            for (const auto& e : entries)
                if (std::find(paths.begin(), paths.end(), e.path) != paths.end()) held.push_back(e);
            (void)check_ticket_clashes(*api, t, held, true);
        }
        if (!quiet)
            line(world.notice, fmt::format("ostrand: {} file{} already on the server; sending the others first", clashes.size(),
                             clashes.size() == 1 ? " is" : "s are"));
        s.outcome = Outcome::Deferred;
        s.skip = std::set<std::string>(paths.begin(), paths.end());
        s.deferred = std::move(clashes);
        return s;
    }
    // The caller's list may already hold tickets, so only growth past this size shows that the
    // question below produced new ones.
    const std::size_t before = deltas ? deltas->size() : 0;
    std::set<std::string> send = OST_TRY(
        ask_server_existing(t, items, quiet, job.if_exists, world.ask, std::move(clashes), deltas, world.notice));
    // Either a file to send or a new delta ticket means there is work left. With `send` empty and
    // only delta tickets gained, every listed path lands in `skip`, which is what lets
    // run_ticket_pass drop the main transfer.
    if (!send.empty() || (deltas && deltas->size() > before)) {
        for (const auto& p : asked)
            if (!send.contains(p)) s.skip.insert(p);
        return s;
    }
    // Nothing is left to send. Compare mode takes that to mean every file matched and reports
    // their summed size as skipped; the other modes report a cancelled lane with 0 bytes.
    std::uint64_t total = 0;
    for (const auto& [p, size] : listing.files) total += size;
    if (mode == IfExists::compare) {
        report_lane_outcome(*api, t, "skipped", total);
        s.outcome = Outcome::Identical;
    } else {
        report_lane_outcome(*api, t, "cancelled", 0);
        s.outcome = Outcome::Kept;
    }
    return s;
}

struct Driver {
    // Both references must outlive the Driver, which lives only as long as one pass.
    const TicketJob& job;
    const TicketWorld& world;
    Ticket t;
    TicketRoad road;
    std::vector<std::filesystem::path> items;
    DirectEndpoint endpoint;
    std::vector<DeltaTicket> deltas;
    std::optional<ApiClient> https;

    bool quiet() const { return job.quiet; }
    const std::optional<std::filesystem::path>& json() const { return job.json; }

    TicketTransfer transfer(const Settled& s) const {
        return TicketTransfer{t, road, endpoint, items, s.hold, s.compare, job.opts, job.retry, json(), quiet(), "cp", s.reused};
    }

    // Returns the delta tickets still to send.
    Result<std::vector<DeltaTicket>> deferred_pass(const Settled& s, bool use_deltas) {
        // Runs after the main transfer, so the question about clashing files does not hold up the
        // others. New delta tickets join `deltas`; with a null pointer none are asked for.
        std::set<std::string> send = OST_TRY(ask_server_existing(t, items, quiet(), job.if_exists, world.ask, s.deferred,
                                                                 use_deltas ? &deltas : nullptr, world.notice));
        // An empty `send` ends this step without a transfer, yet delta tickets gathered by the
        // question are still handed back.
        if (send.empty()) {
            if (auto api = ticket_api_client(t)) report_lane_outcome(*api, t, "kept", 0);
            return std::move(deltas);
        }
        // The skip set is built from a fresh listing, so files sent by the first transfer and
        // files that appeared since are both left out. With a, b, c and d listed and `send` {b},
        // it is {a, c, d}.
        SendFileList listing = OST_TRY(read_named(items));
        std::set<std::string> skip;
        for (const auto& p : listed_paths(listing))
            if (!send.contains(p)) skip.insert(p);
        if (!quiet()) line(world.notice, fmt::format("ostrand: replacing {} file{} on the server", send.size(), plural_s(send.size())));
        if (auto r = run_ticket_on_routes(transfer(s), skip, https, world.notice); !r)
            return std::unexpected(collect_unsent_replacements(std::move(r).error(), send));
        report_ticket_placed(t, *world.clock, world.notice);
        return std::move(deltas);
    }
};

}  // namespace

// One path is shown by its last component, or whole when it has none. Any other number becomes a
// count, so an empty list reads "0 items".
std::string describe_local_paths(const std::vector<std::filesystem::path>& paths) {
    if (paths.size() != 1) return fmt::format("{} items", paths.size());
    auto fc = final_component(paths.front());
    if (fc) return lossy_utf8(*fc);
    return lossy_utf8(paths.front().native());
}

// A leading @ names a file that holds the ticket; any other value is the ticket itself. Nothing is
// trimmed here.
Result<std::string> ticket_argument(const std::string& value) {
    if (!value.starts_with('@')) return value;
    std::filesystem::path p(value.substr(1));
    auto f = open_read(p);
    if (!f)
        return std::unexpected(std::move(f).error().context(fmt::format("cannot read {}", p.string()), Retry::Local));
    return with_context(read_whole(*f, 1u << 20), fmt::format("cannot read {}", p.string()), Retry::Local);
}

void report_ticket_placed(const Ticket& t, const WaitClock& clock, const NoticeSink& notice) {
    // Without a client the report is silently left out; the transfer it would describe has already
    // ended.
    if (auto api = ticket_api_client(t)) {
        api->clock = &clock;
        report_ticket_placed(*api, t, notice);
    }
}

void report_ticket_placed(const ApiClient& api, const Ticket& t, const NoticeSink& notice) {
    constexpr int kAsks = 10;
    // Asks at most 10 times with a one-second sleep between asks, so it sleeps 9 seconds at most.
    // A failed call, or a server still placing files at the tenth answer, ends the report with no
    // notice and no error.
    for (int ask = 1; ask <= kAsks; ++ask) {
        auto placed = fetch_placed(api, t);
        if (!placed) return;
        if (placed->placing) {
            // The last answer ends the report: no wait after it.
            if (ask < kAsks) api.clock->sleep(std::chrono::seconds(1));
            continue;
        }
        for (const auto& r : placed->renamed)
            line(notice, fmt::format("ostrand: a different {} reached the server first, so yours was saved as {}",
                             clean_peer_text(r.path), clean_peer_text(r.saved_as)));
        return;
    }
}

namespace {

// One transfer of one ticket; returns the delta tickets it leaves to send (none when it ended early).
Result<std::vector<DeltaTicket>> run_ticket_pass(const TicketJob& job, const TicketWorld& world) {
    const bool quiet = job.quiet;
    const bool json_given = job.json.has_value();
    const XferOpts& opts = job.opts;
    Ticket t = OST_TRY(parse_ticket(OST_TRY(ticket_argument(job.ticket))));
    // May be empty. That is refused only after the switch below, so a mistake in the named paths
    // is reported first.
    const std::string host = OST_TRY(ticket_host_choice(t, job.ticket_host, ""));

    // Started before the paths are checked and shown only once they pass. It stays empty when a
    // ticket host was given or no client could be made.
    std::optional<VersionCheck> check;
    if (!job.ticket_host)
        if (auto api = ticket_api_client(t)) check = start_api_version_check(*api);

    // The Driver gets its own copy of the ticket, so a later change to `t` has to be made to `d.t`
    // as well. The empty members are filled further down.
    Driver d{job, world, t, ticket_road(t), {}, {}, {}, {}};
    const auto& paths = job.paths;
    switch (d.road) {
    case TicketRoad::FolderDownload:
    case TicketRoad::FileDownload:
        if (paths.empty()) return fail("name the folder to receive into, for example: ostrand cp --ticket TICKET .");
        if (paths.size() > 1) return fail("a download goes into one folder; name only that folder");
        d.items = {paths.front()};
        break;
    case TicketRoad::FolderUpload: {
        if (paths.empty()) return fail("name the files and folders to upload, or . for everything in the current folder");
        std::vector<std::filesystem::path> named;
        for (const auto& p : paths) {
            if (!path_meta_nofollow(p)) return failf("{} is not here", p);
            named.emplace_back(p);
        }
        d.items = OST_TRY(scan_tree(named));
        if (d.items.empty()) return fail("there is nothing to upload: the folder is empty");
        break;
    }
    case TicketRoad::FileUpload:
        if (paths.empty()) return fail("name the file to send");
        if (paths.size() > 1) return fail("this ticket is for one file; name only that file");
        if (!path_meta_nofollow(paths.front())) return failf("{} is not here", paths.front());
        d.items = {paths.front()};
        break;
    }

    if (host.empty())
        return fail(
            "this ticket does not say where to connect, because the server has no hostname set. Add --ticket-host HOST, "
            "or set the hostname in the server's settings.");
    // A server without a host name takes its ticket calls where the data goes, like the transfer.
    if (t.h.empty()) d.t.h = t.h = host;
    // By now both copies of the ticket carry a host: the calls below use `t`, while transfer()
    // uses the Driver's.
    d.endpoint = OST_TRY(ticket_direct_endpoint(t, host));
    if (check) OST_TRY(show_update_notice(std::move(*check), quiet || json_given));
    const std::string direction(ticket_direction(d.road));
    const std::string shown_host = clean_peer_text(host);

    if (d.road == TicketRoad::FolderDownload) {
        // A folder that already exists is no error here.
        std::error_code ec;
        std::filesystem::create_directories(d.items.front(), ec);
        if (ec) return fail_os(fmt::format("could not make {}", d.items.front().string()), ec.value());
        if (!quiet)
            line(world.notice, fmt::format("ostrand: downloading {} file{} from {} into {}", t.c, plural_s(t.c), shown_host,
                             d.items.front().string()));
    }
    if (d.road == TicketRoad::FolderUpload && !quiet)
        line(world.notice, fmt::format("ostrand: uploading {} to {} on {}", describe_local_paths(d.items),
                         t.n.empty() ? std::string("the top folder") : clean_peer_text(t.n), shown_host));

    // A given ticket host leaves this empty unless HTTPS was chosen outright, and
    // run_ticket_on_routes then gets no HTTPS client.
    if (!job.ticket_host || opts.transport == TransportChoice::Https)
        d.https = OST_TRY(https_route_for_ticket(t, transport_name(opts.transport), false));
    // Each delta ticket runs as a pass with a copy of the job, JSON path included, so a job that
    // asks for JSON keeps to the transfers of its first pass.
    const bool use_deltas = !job.ticket_host && !json_given;
    Settled s;
    switch (d.road) {
    case TicketRoad::FileDownload:
    case TicketRoad::FileUpload: {
        std::filesystem::path local = d.items.front();
        // Only `local` gains the ticket's file name, for the comparison with an existing file.
        // `d.items` keeps the folder as named, and that is what the transfer receives.
        if (d.road == TicketRoad::FileDownload && names_a_folder(local)) {
            local = OST_TRY(dest_file_path(local, t.n));
            std::error_code ec;
            std::filesystem::create_directories(d.items.front(), ec);
        }
        ClashDecision decision = OST_TRY(resolve_existing_file(t, local, quiet, job.if_exists, world.ask, world.notice));
        if (decision.kind == ClashDecision::Kind::Identical) {
            OST_TRY(report_already_identical(quiet, d.json(), "cp", direction, describe_local_paths({local}), decision.size,
                                            world.notice));
            return std::vector<DeltaTicket>{};
        }
        if (decision.kind == ClashDecision::Kind::Kept) {
            note_kept_as_is(quiet, describe_local_paths({local}), world.notice);
            return std::vector<DeltaTicket>{};
        }
        if (opts.resume) {
            CompareResult compared = compare_with_server_copy(t, local, quiet, false, world.notice);
            s.compare = std::move(compared.upload);
            s.reused = compared.reused;
        }
        break;
    }
    case TicketRoad::FolderDownload: {
        const IfExists mode = OST_TRY(resolve_if_exists_mode(job.if_exists));
        // The hold folder has to exist before the transfer starts; its files are settled against
        // the existing ones afterwards by settle_held_files.
        if (mode != IfExists::replace) s.hold = OST_TRY(prepare_hold_folder(d.items.front()));
        break;
    }
    case TicketRoad::FolderUpload:
        s = OST_TRY(settle_folder_upload(t, job, world, d.items, use_deltas ? &d.deltas : nullptr));
        if (s.outcome == Outcome::Identical) {
            OST_TRY(report_already_identical(quiet, d.json(), "cp", direction, describe_local_paths(d.items), 0, world.notice));
            return std::vector<DeltaTicket>{};
        }
        if (s.outcome == Outcome::Kept) {
            note_kept_as_is(quiet, describe_local_paths(d.items), world.notice);
            return std::vector<DeltaTicket>{};
        }
        break;
    }

    // With delta tickets carrying every file, the main transfer has nothing left to send.
    bool leave_out = false;
    // The folder is listed again, so a file added meanwhile is not in `skip` and keeps the main
    // transfer going. A failed listing does the same, since `leave_out` stays false.
    if (!d.deltas.empty()) {
        auto listing = list_send_files(d.items);
        leave_out = listing && std::all_of(listing->files.begin(), listing->files.end(),
                                           [&](const auto& f) { return s.skip.contains(f.first); });
    }
    if (!leave_out) {
        OST_TRY(run_ticket_on_routes(d.transfer(s), s.skip, d.https, world.notice));
        if (d.road == TicketRoad::FolderUpload) report_ticket_placed(t, *world.clock, world.notice);
    }
    // Only a folder download sets `hold` and only a folder upload fills `deferred`, so this return
    // never cuts off a deferred pass.
    if (s.hold) {
        OST_TRY(settle_held_files(d.items.front(), *s.hold, quiet, job.if_exists, world.ask, world.notice));
        return std::vector<DeltaTicket>{};
    }
    if (!s.deferred.empty()) return d.deferred_pass(s, use_deltas);
    // A member is not moved on return by itself; without std::move the tickets would be copied.
    return std::move(d.deltas);
}

}  // namespace

// The first failure ends the job. Deltas still on the stack are then not sent, while files already
// replaced stay replaced.
Result<void> run_ticket_job(const TicketJob& job, const TicketWorld& world) {
    // Each delta ticket is a pass of its own, run after the pass that asked for it and before the
    // next delta of that pass; a failure names every replaced file it happened within.
    struct Pending {
        DeltaTicket delta;
        std::vector<std::string> within;  // the remote paths of the deltas this one came from, outermost first
    };
    std::vector<Pending> stack;
    auto push = [&stack](std::vector<DeltaTicket> deltas, const std::vector<std::string>& within) {
        // Pushed in reverse so the first ticket is popped first. For [a, b], a runs first, and
        // anything a's pass returns runs before b.
        for (auto it = deltas.rbegin(); it != deltas.rend(); ++it) stack.push_back({std::move(*it), within});
    };
    push(OST_TRY(run_ticket_pass(job, world)), {});
    while (!stack.empty()) {
        // Moved out before the pop because `d` refers into it for the whole iteration, and a push
        // may reallocate the stack.
        Pending p = std::move(stack.back());
        stack.pop_back();
        const DeltaTicket& d = p.delta;
        if (!job.quiet)
            line(world.notice, fmt::format("ostrand: replacing {} on the server, reusing what is already there", clean_peer_text(d.remote_path)));
        TicketJob one = job;
        one.ticket = d.ticket;
        one.paths = {d.local_path.string()};
        // The pass that asked for this ticket already settled the replacement, so the user must
        // not be asked again.
        one.if_exists = IfExists::replace;
        auto more = run_ticket_pass(one, world);
        if (!more) {
            Error e = std::move(more).error().context(fmt::format("{} was not sent", clean_peer_text(d.remote_path)));
            // Walks from the nearest enclosing delta to the outermost. With `within` [x, y] and a
            // failure on z, the contexts are added in the order z, y, x.
            for (auto it = p.within.rbegin(); it != p.within.rend(); ++it)
                e = std::move(e).context(fmt::format("{} was not sent", clean_peer_text(*it)));
            return std::unexpected(std::move(e));
        }
        std::vector<std::string> within = p.within;
        within.push_back(d.remote_path);
        // A file upload pass gathers no delta tickets, so after one this pushes nothing and the
        // stack shrinks.
        push(std::move(*more), within);
    }
    return {};
}

}  // namespace ostrand
