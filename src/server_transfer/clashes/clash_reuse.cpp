#include "server_transfer/clashes/clash_reuse.hpp"

#include <variant>

#include <fmt/format.h>

#include "api/answers.hpp"
#include "api/delta_calls.hpp"
#include "api/package_link.hpp"
#include "api/ticket_clashes.hpp"
#include "engine/data/delta.hpp"
#include "engine/session/progress.hpp"
#include "platform/fs.hpp"
#include "proto/hex.hpp"
#include "proto/peer_text.hpp"
#include "server_transfer/clashes/clash_one.hpp"
#include "server_transfer/clashes/local_digests.hpp"

namespace ostrand {

namespace {

// A server without the delta calls answers 404 or 405: the whole file goes, and nothing is said.
bool refused_404_405(const Error& e) {
    const Refusal* r = find_refusal(e);
    return r && (r->status == 404 || r->status == 405);
}

// The plan of the blocks of the file here that the server's copy shares; nothing reused when there
// is no delta to try, a failure when one was tried and failed.
Result<CompareResult> reuse_for_download(const ApiClient& api, const ServerFactsOnce& facts, const Ticket& t,
                                         const Place& local, const StatusShown& shown) {
    auto meta = plain_file(local.path());
    if (!meta || !meta->regular || meta->size < kDeltaMinSize) return CompareResult{};
    if (!facts.offers("delta")) return CompareResult{};
    shown("the server is reading its copy", 0, 0);
    auto got = wait_for_manifest(api, t, meta->size,
                                 [&](const Checking& c) { download_phase_status(shown, 0, c.done, c.total); });
    if (!got) {
        if (refused_404_405(got.error())) return CompareResult{};
        return std::unexpected(std::move(got).error());
    }
    auto* ready = std::get_if<ManifestReady>(&*got);
    if (!ready) return CompareResult{};
    // The plan names the file by its path, which the receive checks is still this same file.
    const std::uint64_t reused = OST_TRY(run_delta(local.shown, local, ready->chunks, ready->mtime,
                                                   [&](int phase, std::uint64_t done, std::uint64_t total) {
                                                       return download_phase_status(shown, phase, done, total);
                                                   }));
    return CompareResult{reused, std::nullopt};
}

// The server's seed of its copy with the blocks the local file shares; as reuse_for_download.
Result<CompareResult> reuse_for_upload(const ApiClient& api, const ServerFactsOnce& facts, const Ticket& t,
                                       const std::filesystem::path& local, const StatusShown& shown) {
    auto first = path_meta(local);
    const std::uint64_t size = first ? first->size : 0;
    shown("asking the server about its copy", 0, 0);
    auto server = fetch_remote_file(api, t, size, false);
    if (!server || !*server) return CompareResult{};
    auto meta = path_meta(local);
    if (!meta) return std::unexpected(Error::msg(fmt::format("cannot read {}", local.string())).retry(Retry::Local));
    if (!plain_file(local) || !meta->regular || meta->size < kDeltaMinSize || meta->mtime_sec < 0) return CompareResult{};
    if (!facts.offers("delta")) return CompareResult{};
    auto file = open_read(local);
    if (!file) return std::unexpected(std::move(file).error().context(fmt::format("cannot read {}", local.string()), Retry::Local));
    auto chunks = OST_TRY(build_upload_chunk_list(api, t, std::move(*file), upload_chunk_size(meta->size), meta->size,
                                                  [&](int phase, std::uint64_t done, std::uint64_t total) {
                                                      return upload_phase_status(shown, phase, done, total);
                                                  }));
    shown("the server is comparing with its copy", 0, 0);
    auto reused = seed_upload(api, t, chunks.chunks, meta->mtime_sec, [&](const SeedPending& pending) {
        shown(pending.step == "copy" ? "the server is reusing what it already has" : "the server is comparing with its copy",
              pending.checking.done, pending.checking.total);
    });
    if (!reused) {
        if (refused_404_405(reused.error())) return CompareResult{};
        return std::unexpected(std::move(reused).error());
    }
    return CompareResult{*reused, UploadCompare{chunks.chunks.size, meta->mtime_sec, hex_encode(chunks.digest)}};
}

}  // namespace

CompareResult compare_with_server_copy(const Ticket& t, const Place& local, bool quiet, bool insecure,
                                       const ServerFactsOnce& facts, const WaitClock& clock,
                                       const NoticeSink& notice) {
    auto api = ticket_api_client(t, insecure);
    if (!api) return {};
    api->clock = &clock;
    ProgressTicker ticker = spawn_ticker(quiet, notice);
    const StatusShown shown = shown_on(ticker);
    auto out = t.download() ? reuse_for_download(*api, facts, t, local, shown)
                            : reuse_for_upload(*api, facts, t, local.shown, shown);
    join_ticker(ticker);
    if (!out) {
        if (!quiet)
            notice.notice(fmt::format("could not reuse the copy already there ({}); sending it all",
                                            clean_peer_text(out.error().chain_text())));
        return {};
    }
    if (out->reused > 0 && !quiet)
        notice.notice(fmt::format("{} of the file is already {}; sending only what changed",
                                        format_server_size(out->reused), t.download() ? "here" : "on the server"));
    return *std::move(out);
}

}  // namespace ostrand
