#include "server_transfer/clashes/clash_one.hpp"

#include <fmt/format.h>

#include "api/lane_calls.hpp"
#include "engine/data/tree_list.hpp"
#include "engine/session/progress.hpp"
#include "engine/session/run_report.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "proto/peer_text.hpp"
#include "server_transfer/clashes/local_digests.hpp"

namespace ostrand {

namespace {

std::string name_of(const std::filesystem::path& p) {
    auto fc = final_component(p);
    return fc ? lossy_utf8(*fc) : lossy_utf8(p.native());
}

std::optional<std::string> cleaned(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return clean_peer_text(*s);
}

constexpr ClashDecision kProceed{};

// The question about one file under the rows of both copies: the user's answer. Replace without
// asking when the server holds no copy to write over; Keep without asking when an upload's server
// cannot say whether it holds one.
ReplaceAnswer ask_about_one(const Ticket& t, const Result<ApiClient>& api, const std::filesystem::path& local,
                            std::uint64_t size, const TicketWorld& world) {
    auto server = api ? fetch_remote_file(*api, t, size, false)
                      : Result<std::optional<RemoteFile>>(std::unexpected(api.error()));
    if (!t.download()) {
        // Sending would write over a copy the server may hold, and nobody was asked.
        if (!server) {
            note_clashes_unknown(server.error(), world.notice);
            return ReplaceAnswer::Keep;
        }
        if (!*server) return ReplaceAnswer::Replace;
    }
    // A download never writes over the file here unasked: without the server's word its row is
    // "not shown".
    if (api) report_lane_outcome(*api, t, "waiting", 0);
    std::optional<std::uint64_t> bytes;
    std::optional<std::string> changed;
    if (server && *server) {
        bytes = (**server).bytes;
        changed = cleaned((**server).modified_at);
    }
    world.notice.notice(
                fmt::format("{} is already {}.", name_of(local), t.download() ? "in that folder" : "on the server"));
    world.notice.row(clash_row(t.download() ? "here" : "yours", describe_local_file(local)));
    world.notice.row(clash_row("on the server", describe_file(bytes, changed)));
    return world.ask("Replace it?");
}

// Identical when the server's copy, once it has read it, is the local file.
ClashDecision compare_one(const ApiClient& api, const Ticket& t, const std::filesystem::path& local, bool quiet,
                          const TicketWorld& world) {
    if (!quiet) world.notice.notice("checking whether it is the same file, so the copy can be skipped");
    report_lane_outcome(api, t, "checking", 0);
    auto meta = plain_file(local);
    if (!meta) return kProceed;
    ProgressTicker ticker = spawn_ticker(quiet, world.notice);
    show_status(ticker, kReadingCopyText, 0, 0);
    auto server = wait_remote_file(api, t, meta->size, reading_shown(shown_on(ticker), kReadingCopyText));
    join_ticker(ticker);
    if (!server || !*server) return kProceed;
    if (!same_as_server_copy(local, **server, quiet, world.notice)) return kProceed;
    report_lane_outcome(api, t, "skipped", meta->size);
    return ClashDecision{ClashDecision::Kind::Identical, meta->size};
}

}  // namespace

std::optional<FileMeta> plain_file(const std::filesystem::path& p) {
    auto own = path_meta_nofollow(p);
    if (!own || own->link) return std::nullopt;
    auto m = path_meta(p);
    if (!m || m->directory) return std::nullopt;
    return *m;
}

void note_kept_as_is(bool quiet, std::string_view name, const NoticeSink& notice) {
    if (!quiet) notice.notice(fmt::format("kept {} as it is; nothing copied", name));
}

void note_clashes_unknown(const Error& why, const NoticeSink& notice) {
    notice.notice(fmt::format("could not ask the server which files are already there, so none of them "
                                    "can be replaced:\n  {}",
                                    clean_peer_text(why.chain_text())));
}

Result<void> report_already_identical(bool quiet, const std::optional<std::filesystem::path>& json,
                                      std::string_view mode, std::string_view direction, std::string_view name,
                                      std::uint64_t size, const NoticeSink& notice) {
    if (!quiet)
        notice.notice(fmt::format("{} is already there and identical (BLAKE3 verified); nothing to copy", name));
    RunReport report = new_run_report(mode, direction);
    fill_report_identical(report, size);
    if (json) return write_run_summary(report, *json);
    return {};
}

CheckingShown reading_shown(StatusShown shown, std::string_view text) {
    return [shown = std::move(shown), text](const Checking& c) { shown(text, c.done, c.total); };
}

bool same_as_server_copy(const std::filesystem::path& local, const RemoteFile& server, bool quiet,
                         const NoticeSink& notices) {
    auto meta = plain_file(local);
    if (!meta || !server.bytes || *server.bytes != meta->size || !server.checksum) return false;
    ProgressTicker ticker = spawn_ticker(quiet, notices);
    auto digest = hash_file_blake3(local, [&](std::uint64_t done, std::uint64_t total) {
        return local_hash_status(shown_on(ticker), done, total);
    });
    join_ticker(ticker);
    return digest && *digest == *server.checksum;
}

Result<ClashDecision> resolve_existing_file(const Ticket& t, const std::filesystem::path& local, bool quiet,
                                            std::optional<IfExists> option, const TicketWorld& world) {
    const IfExists mode = OST_TRY(resolve_if_exists_mode(option));
    if (mode == IfExists::replace) return kProceed;
    auto meta = plain_file(local);
    if (!meta) return kProceed;
    auto api = ticket_api_client(t);
    if (api) api->clock = world.clock;
    if (mode == IfExists::ask) {
        switch (ask_about_one(t, api, local, meta->size, world)) {
        case ReplaceAnswer::Replace: return kProceed;
        case ReplaceAnswer::Keep:
            if (api) report_lane_outcome(*api, t, "cancelled", 0);
            return ClashDecision{ClashDecision::Kind::Kept, 0};
        case ReplaceAnswer::Compare: break;
        }
    }
    if (!api) return kProceed;
    return compare_one(*api, t, local, quiet, world);
}

}  // namespace ostrand
