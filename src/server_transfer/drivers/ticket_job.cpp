#include "server_transfer/drivers/ticket_job.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "api/lane_calls.hpp"
#include "api/ticket_clashes.hpp"
#include "api/ticket_placed.hpp"
#include "engine/data/tree_list.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "proto/peer_text.hpp"
#include "server_transfer/clashes/clash_held.hpp"
#include "server_transfer/clashes/clash_many.hpp"
#include "server_transfer/clashes/clash_one.hpp"
#include "server_transfer/clashes/clash_reuse.hpp"
#include "server_transfer/race/route_choice.hpp"
#include "server_transfer/race/ticket_endpoint.hpp"
#include "server_transfer/race/ticket_session.hpp"
#include "server_transfer/roads/https_tries.hpp"
#include "server_transfer/vocab/if_exists.hpp"
#include "server_transfer/vocab/server_facts.hpp"
#include "server_transfer/vocab/ticket_listing.hpp"
#include "version/check.hpp"

namespace ostrand {

namespace {

// What the if-exists handling of one pass settled before the transfer.
struct Settled {
    std::set<std::string> skip;                  // files the transfer leaves out
    std::vector<Clash> deferred;                 // a folder upload's clashes, settled after the others are sent
    std::optional<std::filesystem::path> hold;   // a folder download's hold folder
    std::optional<UploadCompare> compare;        // one file's delta against the server's copy
    std::uint64_t reused = 0;
};

std::set<std::string> listed_paths(const SendFileList& l) {
    std::set<std::string> out;
    for (const auto& [p, size] : l.files) out.insert(p);
    return out;
}

Result<SendFileList> read_named(const std::vector<std::filesystem::path>& items, const NoticeSink& notices) {
    return with_context(list_send_files(items, notices), "could not read what was named");
}

struct Driver {
    const TicketJob& job;
    const TicketWorld& world;
    const ServerFactsOnce& facts;
    Ticket t;
    TicketRoad road;
    std::vector<std::filesystem::path> items;
    DirectEndpoint endpoint;
    std::vector<DeltaTicket> deltas;
    std::optional<ApiClient> https;
    bool use_deltas = false;  // large replaced files of a folder upload travel as deltas of their own

    bool quiet() const { return job.quiet; }
    const std::optional<std::filesystem::path>& json() const { return job.json; }

    TicketTransfer transfer(const Settled& s) const {
        return TicketTransfer{t, road, endpoint, items, s.hold, s.compare, job.opts, job.retry, json(), quiet(), "cp", s.reused};
    }

    Result<ClashUpload> clash_upload() const {
        return ClashUpload{t, items, OST_TRY(resolve_if_exists_mode(job.if_exists)), quiet(), use_deltas, facts};
    }

    // Settles what is already at the target before anything moves; nothing when that ends the pass
    // (the file, or every file, kept or identical: said and reported).
    Result<std::optional<Settled>> settle_clashes() {
        switch (road) {
        case TicketRoad::FileDownload:
        case TicketRoad::FileUpload: return settle_one_file();
        case TicketRoad::FolderDownload: {
            Settled s;
            if (OST_TRY(resolve_if_exists_mode(job.if_exists)) != IfExists::replace)
                s.hold = OST_TRY(prepare_hold_folder(items.front()));
            return s;
        }
        case TicketRoad::FolderUpload: return settle_folder_upload();
        }
        return Settled{};
    }

    Result<std::optional<Settled>> settle_one_file() {
        std::filesystem::path local = items.front();
        if (road == TicketRoad::FileDownload && names_a_folder(local)) {
            local = OST_TRY(dest_file_path(local, t.path));
            std::error_code ec;
            std::filesystem::create_directories(items.front(), ec);
        }
        const ClashDecision decision = OST_TRY(resolve_existing_file(t, local, quiet(), job.if_exists, world));
        switch (decision.kind) {
        case ClashDecision::Kind::Identical:
            OST_TRY(report_already_identical(quiet(), json(), "cp", ticket_direction(road), describe_local_paths({local}),
                                            decision.size, world.notice));
            return std::optional<Settled>();
        case ClashDecision::Kind::Kept:
            note_kept_as_is(quiet(), describe_local_paths({local}), world.notice);
            return std::optional<Settled>();
        case ClashDecision::Kind::Proceed: break;
        }
        Settled s;
        // Without the target's folder there is no older copy to start from.
        auto place = place_of_path(local);
        if (job.opts.resume && place) {
            CompareResult compared = compare_with_server_copy(t, *place, quiet(), false, facts, *world.clock, world.notice);
            s.compare = std::move(compared.upload);
            s.reused = compared.reused;
        }
        return s;
    }

    Result<std::optional<Settled>> settle_folder_upload() {
        const SendFileList listing = OST_TRY(read_named(items, world.notice));
        std::vector<FileEntry> files;
        for (const auto& [p, size] : listing.files) files.push_back({p, size});
        FolderClashes found = OST_TRY(look_at_folder_clashes(OST_TRY(clash_upload()), files, world));
        switch (found.outcome) {
        case FolderClashes::Outcome::Identical:
            OST_TRY(report_already_identical(quiet(), json(), "cp", ticket_direction(road), describe_local_paths(items), 0,
                                            world.notice));
            return std::optional<Settled>();
        case FolderClashes::Outcome::Kept:
            note_kept_as_is(quiet(), describe_local_paths(items), world.notice);
            return std::optional<Settled>();
        case FolderClashes::Outcome::Proceed:
        case FolderClashes::Outcome::Deferred: break;
        }
        std::move(found.deltas.begin(), found.deltas.end(), std::back_inserter(deltas));
        Settled s;
        s.skip = std::move(found.skip);
        s.deferred = std::move(found.deferred);
        return s;
    }

    // The clashes held back, settled once the others are sent, and those to replace sent in a
    // transfer of their own. Returns the delta tickets still to send.
    Result<std::vector<DeltaTicket>> deferred_pass(const Settled& s) {
        ClashPlan plan = OST_TRY(settle_upload_clashes(OST_TRY(clash_upload()), s.deferred, world));
        std::move(plan.deltas.begin(), plan.deltas.end(), std::back_inserter(deltas));
        const std::set<std::string>& send = plan.send;
        if (send.empty()) {
            if (auto api = ticket_api_client(t)) report_lane_outcome(*api, t, "kept", 0);
            return std::move(deltas);
        }
        SendFileList listing = OST_TRY(read_named(items, world.notice));
        std::set<std::string> skip;
        for (const auto& p : listed_paths(listing))
            if (!send.contains(p)) skip.insert(p);
        if (!quiet())
            world.notice.notice(fmt::format("replacing {} file{} on the server", send.size(),
                                                  one_or_many(send.size(), "", "s")));
        if (auto r = run_ticket_on_routes(transfer(s), skip, https, facts, world.notice); !r)
            return std::unexpected(collect_unsent_replacements(std::move(r).error(), send));
        report_ticket_placed(t, *world.clock, world.notice);
        return std::move(deltas);
    }
};

}  // namespace

std::string describe_local_paths(const std::vector<std::filesystem::path>& paths) {
    if (paths.size() != 1) return fmt::format("{} items", paths.size());
    auto fc = final_component(paths.front());
    if (fc) return lossy_utf8(*fc);
    return lossy_utf8(paths.front().native());
}

Result<std::string> ticket_argument(const std::string& value) {
    if (!value.starts_with('@')) return value;
    std::filesystem::path p(value.substr(1));
    auto f = open_read(p);
    if (!f)
        return std::unexpected(std::move(f).error().context(fmt::format("cannot read {}", p.string()), Retry::Local));
    return with_context(read_whole(*f, 1u << 20), fmt::format("cannot read {}", p.string()), Retry::Local);
}

namespace {

// What the command line named for the ticket's road: the one folder a download goes into, the
// one file a one-file upload sends, or every file below what a folder upload names.
Result<std::vector<std::filesystem::path>> named_items(TicketRoad road, const std::vector<std::string>& paths) {
    switch (road) {
    case TicketRoad::FolderDownload:
    case TicketRoad::FileDownload:
        if (paths.empty()) return fail("name the folder to receive into, for example: ostrand cp --ticket TICKET .");
        if (paths.size() > 1) return fail("a download goes into one folder; name only that folder");
        return std::vector<std::filesystem::path>{paths.front()};
    case TicketRoad::FolderUpload: {
        if (paths.empty()) return fail("name the files and folders to upload, or . for everything in the current folder");
        std::vector<std::filesystem::path> named;
        for (const auto& p : paths) {
            if (!path_meta_nofollow(p)) return failf("{} is not here", p);
            named.emplace_back(p);
        }
        std::vector<std::filesystem::path> items = OST_TRY(scan_tree(named));
        if (items.empty()) return fail("there is nothing to upload: the folder is empty");
        return items;
    }
    case TicketRoad::FileUpload:
        if (paths.empty()) return fail("name the file to send");
        if (paths.size() > 1) return fail("this ticket is for one file; name only that file");
        if (!path_meta_nofollow(paths.front())) return failf("{} is not here", paths.front());
        return std::vector<std::filesystem::path>{paths.front()};
    }
    return std::vector<std::filesystem::path>{};
}

// One transfer of one ticket; returns the delta tickets it leaves to send (none when it ended early).
// The first pass finds the server's facts, which every later pass of the run shares: the delta
// tickets are the same server's.
Result<std::vector<DeltaTicket>> run_ticket_pass(const TicketJob& job, const TicketWorld& world,
                                                 std::optional<ServerFactsOnce>& facts) {
    const bool quiet = job.quiet;
    const bool json_given = job.json.has_value();
    const XferOpts& opts = job.opts;
    Ticket t = OST_TRY(parse_ticket(OST_TRY(ticket_argument(job.ticket))));
    const std::string host = OST_TRY(ticket_host_choice(t, job.ticket_host, ""));
    // A server without a host name takes its ticket calls where the data goes, like the transfer.
    if (t.host.empty()) t.host = host;
    if (!facts) {
        // Every call of the run to its server is tried within the copy's own limits.
        Result<ApiClient> api = ticket_api_client(t);
        if (api) {
            api->tries = call_tries(job.retry, *api->clock);
            api->notice = world.notice.quieted(quiet);
        }
        facts.emplace(std::move(api));
    }

    std::optional<VersionCheck> check;
    if (!job.ticket_host) check = facts->start_version_check();

    Driver d{job, world, *facts, t, ticket_road(t), {}, {}, {}, {}};
    d.items = OST_TRY(named_items(d.road, job.paths));

    if (host.empty())
        return fail(
            "this ticket does not say where to connect, because the server has no hostname set. Add --ticket-host HOST, "
            "or set the hostname in the server's settings.");
    d.endpoint = OST_TRY(ticket_direct_endpoint(t, host));
    if (check)
        OST_TRY(show_update_notice(std::move(*check), quiet || json_given, system_notice_settings(world.notice)));
    const std::string shown_host = clean_peer_text(host);

    if (d.road == TicketRoad::FolderDownload) {
        std::error_code ec;
        std::filesystem::create_directories(d.items.front(), ec);
        if (ec) return fail_os(fmt::format("could not make {}", d.items.front().string()), ec.value());
        if (!quiet)
            world.notice.notice(fmt::format("downloading from {} into {}", shown_host, d.items.front().string()));
    }
    if (d.road == TicketRoad::FolderUpload && !quiet)
        world.notice.notice(fmt::format("uploading {} to {} on {}", describe_local_paths(d.items),
                                              t.path.empty() ? std::string("the top folder") : clean_peer_text(t.path), shown_host));

    if (!job.ticket_host || opts.transport == TransportChoice::Https)
        d.https = OST_TRY(https_route_for_ticket(t, transport_name(opts.transport), false, *facts));
    d.use_deltas = !job.ticket_host && !json_given;
    std::optional<Settled> settled = OST_TRY(d.settle_clashes());
    if (!settled) return std::vector<DeltaTicket>{};
    const Settled& s = *settled;

    // With delta tickets carrying every file, the main transfer has nothing left to send.
    bool leave_out = false;
    if (!d.deltas.empty()) {
        auto listing = list_send_files(d.items, world.notice);
        leave_out = listing && std::all_of(listing->files.begin(), listing->files.end(),
                                           [&](const auto& f) { return s.skip.contains(f.first); });
    }
    if (!leave_out) {
        OST_TRY(run_ticket_on_routes(d.transfer(s), s.skip, d.https, *facts, world.notice));
        if (d.road == TicketRoad::FolderUpload) report_ticket_placed(t, *world.clock, world.notice);
    }
    if (s.hold) {
        OST_TRY(settle_held_files(d.items.front(), *s.hold, quiet, job.if_exists, world.ask, world.notice));
        return std::vector<DeltaTicket>{};
    }
    if (!s.deferred.empty()) return d.deferred_pass(s);
    return std::move(d.deltas);
}

}  // namespace

Result<void> run_ticket_job(const TicketJob& job, const TicketWorld& world) {
    // Each delta ticket is a pass of its own, run after the pass that asked for it and before the
    // next delta of that pass; a failure names every replaced file it happened within.
    struct Pending {
        DeltaTicket delta;
        std::vector<std::string> within;  // the remote paths of the deltas this one came from, outermost first
    };
    std::vector<Pending> stack;
    auto push = [&stack](std::vector<DeltaTicket> deltas, const std::vector<std::string>& within) {
        for (auto it = deltas.rbegin(); it != deltas.rend(); ++it) stack.push_back({std::move(*it), within});
    };
    std::optional<ServerFactsOnce> facts;
    push(OST_TRY(run_ticket_pass(job, world, facts)), {});
    while (!stack.empty()) {
        Pending p = std::move(stack.back());
        stack.pop_back();
        const DeltaTicket& d = p.delta;
        if (!job.quiet)
            world.notice.notice(fmt::format("replacing {} on the server, reusing what is already there",
                                                  clean_peer_text(d.remote_path)));
        TicketJob one = job;
        one.ticket = d.ticket;
        one.paths = {d.local_path.string()};
        one.if_exists = IfExists::replace;
        auto more = run_ticket_pass(one, world, facts);
        if (!more) {
            Error e = std::move(more).error().context(fmt::format("{} was not sent", clean_peer_text(d.remote_path)));
            for (auto it = p.within.rbegin(); it != p.within.rend(); ++it)
                e = std::move(e).context(fmt::format("{} was not sent", clean_peer_text(*it)));
            return std::unexpected(std::move(e));
        }
        std::vector<std::string> within = p.within;
        within.push_back(d.remote_path);
        push(std::move(*more), within);
    }
    return {};
}

}  // namespace ostrand
