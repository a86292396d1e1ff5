/*
 * Settles what happens to a single file that both ends of a ticket transfer may already have.
 * resolve_existing_file turns the if-exists mode, the user's answer and a BLAKE3 comparison into
 * one of three decisions: go ahead, keep the old file, or skip an identical one.
 * compare_with_server_copy works on a file that is to be transferred and finds how much of the old
 * copy can be reused. In both, a failed comparison costs only the saving, since the caller is then
 * told to transfer as if nothing could be compared.
 */
#include "ticket/clash_one.hpp"

#include <fmt/format.h>

#include "api/answers.hpp"
#include "api/package_link.hpp"
#include "ticket/if_exists.hpp"
#include "engine/data/delta.hpp"
#include "engine/data/tree_list.hpp"
#include "engine/session/progress.hpp"
#include "engine/session/run_report.hpp"
#include "platform/build_version.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "platform/text.hpp"
#include "proto/hex.hpp"
#include "proto/peer_text.hpp"
#include "ticket/delta_calls.hpp"
#include "version/check.hpp"

namespace ostrand {

namespace {

void line(const NoticeSink& notice, std::string_view text) { notice(std::string(text) + "\n"); }

// Readable, neither a folder nor a link: a file whose copy can be compared or replaced.
std::optional<FileMeta> plain_file(const std::filesystem::path& p) {
    // The link test needs the nofollow lookup; the second lookup then supplies the size and kind
    // that callers use.
    auto own = path_meta_nofollow(p);
    if (!own || own->link) return std::nullopt;
    auto m = path_meta(p);
    // Special files pass this test, so callers that need a regular file check `regular`
    // themselves.
    if (!m || m->directory) return std::nullopt;
    return *m;
}

// Falls back to the whole path when it has no final component; the conversion is lossy because the
// result is only for display.
std::string name_of(const std::filesystem::path& p) {
    auto fc = final_component(p);
    return fc ? lossy_utf8(*fc) : lossy_utf8(p.native());
}

// The server's text goes to the terminal, so it passes through clean_peer_text first; an absent
// value stays absent.
std::optional<std::string> cleaned(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return clean_peer_text(*s);
}

// Errors that carry no Refusal, such as a broken connection, give false, so
// compare_with_server_copy still warns about them.
bool refused_404_405(const Error& e) {
    const Refusal* r = find_refusal(e);
    return r && (r->status == 404 || r->status == 405);
}

}  // namespace

// The host check comes first, so a ticket whose address is refused never gets a client to send
// requests with.
Result<ApiClient> ticket_api_client(const Ticket& t, bool insecure) {
    OST_TRY(check_ticket_host(t.h, "the server address in this ticket"));
    return build_api_client(ticket_base_url(t), insecure, user_agent());
}

// A destination that does not name a folder is used unchanged, and the server's name is then not
// even examined.
Result<std::filesystem::path> dest_file_path(const std::filesystem::path& dest, std::string_view name) {
    if (!names_a_folder(dest)) return dest;
    return dest / OST_TRY(server_file_name(name));
}

// Keeps what follows the last '/', so "a/b/c.txt" gives "c.txt". "a/" leaves an empty name and
// "a/.." leaves "..", and both are refused: the result is joined to a local folder and must stay
// one plain component inside it.
Result<std::string> server_file_name(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos ||
        last.find('\\') != std::string_view::npos)
        return fail("the server names this file in a way that is not one plain file name");
    return std::string(last);
}

// Labels are padded to 14 columns, one more than "on the server" needs, so that the descriptions
// line up.
std::string clash_row(std::string_view label, std::string_view description, bool indented) {
    return fmt::format("{}{:<14}{}", indented ? "    " : "  ", label, description);
}

void note_kept_as_is(bool quiet, std::string_view name, const NoticeSink& notice) {
    if (!quiet) line(notice, fmt::format("ostrand: kept {} as it is; nothing copied", name));
}

// There is no quiet switch here: the user learns of this even in a quiet run, because files are
// left out on account of it.
void note_clashes_unknown(const Error& why, const NoticeSink& notice) {
    line(notice, fmt::format("ostrand: could not ask the server which files are already there, so none of them can be "
                     "replaced:\n  {}",
                     clean_peer_text(why.chain_text())));
}

// The full size is counted both as bytes and as resumed bytes, since the file is complete without
// anything having moved. `verified` is set without a check here, so call this only after the
// hashes have matched.
Result<void> report_already_identical(bool quiet, const std::optional<std::filesystem::path>& json,
                                      std::string_view mode, std::string_view direction, std::string_view name,
                                      std::uint64_t size, const NoticeSink& notice) {
    if (!quiet) line(notice, fmt::format("ostrand: {} is already there and identical (BLAKE3 verified); nothing to copy", name));
    RunReport report = new_run_report(mode, direction);
    report.bytes = size;
    report.resumed_bytes = size;
    report.verified = true;
    if (json) return write_run_summary(report, *json);
    return {};
}

// False means "not shown to be the same", which covers a missing size or checksum and a local file
// that cannot be hashed. The sizes are compared first, so a file of another length is never read.
bool same_as_server_copy(const std::filesystem::path& local, const RemoteFile& server, bool quiet) {
    auto meta = plain_file(local);
    if (!meta || !server.bytes || *server.bytes != meta->size || !server.checksum) return false;
    ProgressTicker ticker = spawn_ticker(quiet);
    auto digest = hash_file_blake3(local, [&](std::uint64_t done, std::uint64_t total) {
        return local_hash_status(ticker, done, total);
    });
    // The ticker is joined before the result is looked at, so it has ended whether hashing
    // succeeded or not.
    join_ticker(ticker);
    return digest && *digest == *server.checksum;
}

// Errors come only from resolving the mode. Any other trouble becomes a decision: Kept for an
// upload in ask mode whose clash could not be looked up, otherwise usually going ahead.
Result<ClashDecision> resolve_existing_file(const Ticket& t, const std::filesystem::path& local, bool quiet,
                                            std::optional<IfExists> option, const ReplaceAsker& ask,
                                            const NoticeSink& notice) {
    const IfExists mode = OST_TRY(resolve_if_exists_mode(option));
    const ClashDecision proceed{};
    // Replace mode needs no knowledge of either copy, so it leaves before any request is made.
    if (mode == IfExists::replace) return proceed;
    auto meta = plain_file(local);
    if (!meta) return proceed;
    // A client that could not be built is not returned as an error: a download in ask mode can
    // still put its question without the server's details.
    auto api = ticket_api_client(t);
    const std::string name = name_of(local);
    bool compare = mode == IfExists::compare;
    if (mode == IfExists::ask) {
        // Checksums are turned off because the question shows only size and date, and the user
        // should not wait for the server to hash its copy.
        auto server = api ? fetch_remote_file(*api, t, meta->size, false)
                          : Result<std::optional<RemoteFile>>(std::unexpected(api.error()));
        const ClashDecision kept{ClashDecision::Kind::Kept, 0};
        if (!t.download()) {
            // Sending would write over a copy the server may hold, and nobody was asked.
            if (!server) {
                note_clashes_unknown(server.error(), notice);
                if (api) report_lane_outcome(*api, t, "cancelled", 0);
                return kept;
            }
            // The server has no such file, so this upload clashes with nothing and no question is
            // asked.
            if (!*server) return proceed;
        }
        // A download never writes over the file here unasked: without the server's word its row
        // is "not shown".
        if (api) report_lane_outcome(*api, t, "waiting", 0);
        std::optional<std::uint64_t> bytes;
        std::optional<std::string> changed;
        if (server && *server) {
            bytes = (**server).bytes;
            changed = cleaned((**server).modified_at);
        }
        line(notice, fmt::format("ostrand: {} is already {}.", name, t.download() ? "in that folder" : "on the server"));
        line(notice, clash_row(t.download() ? "here" : "yours", describe_local_file(local)));
        line(notice, clash_row("on the server", describe_file(bytes, changed)));
        // Replace and Keep end here; Compare only sets the flag and goes on to the same comparison
        // that compare mode uses.
        switch (ask("Replace it?")) {
        case ReplaceAnswer::Replace: return proceed;
        case ReplaceAnswer::Keep:
            if (api) report_lane_outcome(*api, t, "cancelled", 0);
            return kept;
        case ReplaceAnswer::Compare: compare = true; break;
        }
    }
    // Without a client there is nothing to compare with, so the transfer goes ahead in full.
    if (!compare || !api) return proceed;
    if (!quiet) line(notice, "ostrand: checking whether it is the same file, so the copy can be skipped");
    report_lane_outcome(*api, t, "checking", 0);
    // Looked up again because the question may have stood open for a long time; the size sent to
    // the server must be the current one.
    meta = plain_file(local);
    if (!meta) return proceed;
    ProgressTicker ticker = spawn_ticker(quiet);
    show_status(ticker, "the server is reading its copy to compare", 0, 0);
    auto server = wait_remote_file(*api, t, meta->size, ticker);
    join_ticker(ticker);
    // A failed request and a file the server does not have both lead to a normal transfer. So does
    // a wait that ran out of patience, because same_as_server_copy refuses an answer without a
    // checksum.
    if (!server || !*server) return proceed;
    if (!same_as_server_copy(local, **server, quiet)) return proceed;
    report_lane_outcome(*api, t, "skipped", meta->size);
    return ClashDecision{ClashDecision::Kind::Identical, meta->size};
}

// An empty result means that nothing is reused and the whole file is to be sent; errors end up in
// a notice and are never returned.
CompareResult compare_with_server_copy(const Ticket& t, const std::filesystem::path& local, bool quiet, bool insecure,
                                       const NoticeSink& notice) {
    auto api = ticket_api_client(t, insecure);
    if (!api) return {};
    ProgressTicker ticker = spawn_ticker(quiet);
    // Filled inside the lambdas and printed only after the ticker is joined, so the notice does
    // not mix with the status line. The lambdas let each early return still reach that join.
    std::optional<Error> warning;
    CompareResult out;
    if (t.download()) {
        [&] {
            auto meta = plain_file(local);
            if (!meta || !meta->regular || meta->size < kDeltaMinSize) return;
            if (!has_capability(*api, "delta")) return;
            show_status(ticker, "the server is reading its copy", 0, 0);
            auto got = wait_for_manifest(*api, t, meta->size,
                                         [&](const Checking& c) { download_phase_status(ticker, 0, c.done, c.total); });
            if (!got) {
                // A server that answers 404 or 405 simply offers no reuse here, which is not worth
                // a warning.
                if (!refused_404_405(got.error())) warning = std::move(got).error();
                return;
            }
            auto* ready = std::get_if<ManifestReady>(&*got);
            if (!ready) return;
            auto reused = run_delta(local, local, ready->chunks, ready->mtime,
                                    [&](int phase, std::uint64_t done, std::uint64_t total) {
                                        return download_phase_status(ticker, phase, done, total);
                                    });
            if (!reused) warning = std::move(reused).error();
            else out.reused = *reused;
        }();
    } else {
        [&] {
            // An unreadable file is asked about with size 0; the warning about it waits until the
            // server says it has a copy, as there is nothing to reuse otherwise.
            auto first = path_meta(local);
            const std::uint64_t size = first ? first->size : 0;
            show_status(ticker, "asking the server about its copy", 0, 0);
            auto server = fetch_remote_file(*api, t, size, false);
            if (!server || !*server) return;
            // Looked up again after the round trip, so the chunk list is built from the size and
            // time the file has now.
            auto meta = path_meta(local);
            if (!meta) {
                warning = Error::msg(fmt::format("cannot read {}", local.string())).retry(Retry::Local);
                return;
            }
            if (!plain_file(local) || !meta->regular || meta->size < kDeltaMinSize || meta->mtime_sec < 0) return;
            if (!has_capability(*api, "delta")) return;
            auto file = open_read(local);
            if (!file) {
                warning = std::move(file).error().context(fmt::format("cannot read {}", local.string()), Retry::Local);
                return;
            }
            auto chunks = build_upload_chunk_list(*api, t, std::move(*file), upload_chunk_size(meta->size), meta->size,
                                                  [&](int phase, std::uint64_t done, std::uint64_t total) {
                                                      return upload_phase_status(ticker, phase, done, total);
                                                  });
            if (!chunks) {
                warning = std::move(chunks).error();
                return;
            }
            show_status(ticker, "the server is comparing with its copy", 0, 0);
            auto reused = seed_upload(*api, t, chunks->chunks, meta->mtime_sec, ticker);
            if (!reused) {
                if (!refused_404_405(reused.error())) warning = std::move(reused).error();
                return;
            }
            out.reused = *reused;
            // The size, time and digest that were compared go back with the result, tying the
            // reuse to this state of the file.
            out.upload = UploadCompare{chunks->chunks.size, meta->mtime_sec, hex_encode(chunks->digest)};
        }();
    }
    join_ticker(ticker);
    if (warning) {
        if (!quiet)
            line(notice, fmt::format("ostrand: could not reuse the copy already there ({}); sending it all",
                             clean_peer_text(warning->chain_text())));
        // Returns a fresh empty result rather than `out`, so nothing half filled is used after a
        // warning.
        return {};
    }
    if (out.reused > 0 && !quiet)
        line(notice, fmt::format("ostrand: {} of the file is already {}; sending only what changed",
                         format_size_decimal(out.reused), t.download() ? "here" : "on the server"));
    return out;
}

}  // namespace ostrand
