#include "server_transfer/race/ticket_session.hpp"

#include "engine/copy/receive_copy.hpp"
#include "engine/copy/send_copy.hpp"
#include "engine/copy/summary.hpp"
#include "engine/data/file_source.hpp"
#include "engine/data/source_choice.hpp"
#include "engine/data/tree_list.hpp"
#include "engine/data/tree_source.hpp"

namespace ostrand {

TicketRoad ticket_road(const Ticket& t) {
    if (t.version >= 2) return t.download() ? TicketRoad::FolderDownload : TicketRoad::FolderUpload;
    return t.download() ? TicketRoad::FileDownload : TicketRoad::FileUpload;
}

bool is_download(TicketRoad road) { return road == TicketRoad::FolderDownload || road == TicketRoad::FileDownload; }

std::string_view ticket_direction(TicketRoad road) { return is_download(road) ? "download" : "upload"; }

namespace {

Result<std::unique_ptr<Source>> single_upload_source(const TicketTransfer& t) {
    if (!t.compare || t.items.size() != 1) return open_send_source(t.items, t.opts.verify, t.opts.notices);
    auto src = OST_TRY(open_file_source(t.items.front(), t.opts.verify));
    // A file changed since the comparison is sent whole: the digest would no longer be its own.
    if (src->size() == t.compare->size && src->mtime() == t.compare->mtime) src->set_known_digest(t.compare->digest);
    return std::unique_ptr<Source>(std::move(src));
}

// One try. `routed` turns true once what is named here is ready and the route is tried: a failure
// before that (a file that cannot be read) says nothing about the ticket.
// `opts`: the transfer options of this try (an upload's later tries may offer no resume).
Result<void> session_try(const TicketTransfer& t, const XferOpts& opts, const std::set<std::string>& skip,
                         RunReport& report, bool& routed) {
    const RemoteSpec remote(t.endpoint);
    const std::optional<std::string> name = t.ticket.path;
    routed = false;
    switch (t.road) {
    case TicketRoad::FolderDownload:
        routed = true;
        return copy_local_path(remote, t.ticket.path, t.items.front(),
                               t.hold ? std::optional<std::string>(t.hold->string()) : std::nullopt, t.opts, report);
    case TicketRoad::FileDownload:
        routed = true;
        return copy_from_remote(remote, {t.ticket.path}, t.items.front().string(), t.opts, report);
    case TicketRoad::FolderUpload: {
        if (t.items.empty()) return fail("no paths to send");
        auto listing = OST_TRY(list_tree(t.items, tree_root_name(t.items), true, t.opts.notices, skip));
        auto source = new_tree_source(std::move(listing), t.opts.verify);
        routed = true;
        return copy_to_remote(remote, *source, name, opts, std::nullopt, report);
    }
    case TicketRoad::FileUpload: {
        auto source = OST_TRY(single_upload_source(t));
        routed = true;
        return copy_to_remote(remote, *source, name, opts, std::nullopt, report);
    }
    }
    return fail("no road for this ticket");
}

}  // namespace

Result<void> ticket_session(const TicketTransfer& t, const std::set<std::string>& skip, RunReport& report) {
    bool routed = false;
    return session_try(t, t.opts, skip, report, routed);
}

RetryOutcome upload_with_ticket(const TicketTransfer& t, const std::set<std::string>& skip, const RetryWorld& world) {
    bool moved = false;
    // A server that states no digest of the bytes it kept must start afresh once they were not proven.
    UploadTries tries;
    return retry_with_backoff(
        t.retry, t.mode, ticket_direction(t.road),
        [&](RunReport& report) -> Result<void> {
            bool routed = false;
            Result<void> r = tries.ended(session_try(t, tries.next(t.opts), skip, report, routed));
            if (r) return r;
            if (!routed || t.issued_now) return r;
            Error e = add_ticket_expiry_hint(std::move(r).error(), report.bytes, moved);
            if (report.bytes > 0) moved = true;
            return std::unexpected(std::move(e));
        },
        world);
}

Result<void> run_ticket_transfer(const TicketTransfer& t, const std::set<std::string>& skip) {
    RetryOutcome out = upload_with_ticket(t, skip, system_retry_world(t.opts.notices));
    return print_copy_summary(out.report, t.json, t.opts.notices.quieted(t.quiet), std::move(out.error));
}

}  // namespace ostrand
