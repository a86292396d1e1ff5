/*
 * Builds the offer that opens a transfer and decides whether bytes kept from an earlier try may be
 * skipped. The offer is filled from the source, cut to a size limit, then passed through one hook
 * that the whole process shares. Failed proof has an error kind of its own, so callers recognise
 * it by kind, not by wording.
 */
#include "engine/transport/transfer.hpp"

#include <atomic>

namespace ostrand {

bool kept_bytes_proven(Source& source, const HeldList& ranges, const std::optional<std::string>& stated) {
    if (!stated) return false;
    // Reached only with a stated digest; a source that cannot give its own counts as unproven too.
    const std::optional<std::string> own = source.kept_digest(ranges);
    return own && *own == *stated;
}

Error kept_part_unproven() {
    return Error::unproven("the receiver's part file holds bytes that are not this source's; it is dropped and sent again");
}

bool kept_part_was_unproven(const Error& e) { return e.has(ErrorKind::Unproven); }

namespace {

constexpr std::size_t kOfferStreamRoom = 60'000;

std::atomic<OfferEditor> offer_editor{nullptr};

}  // namespace

void set_offer_editor(OfferEditor edit) { offer_editor.store(edit); }

msg::Offer source_offer(const Source& source, std::optional<std::uint64_t> size, std::uint64_t block, bool resume) {
    msg::Offer offer{.file_id = 0,
                     .name = source.name(),
                     .size = size,
                     .block = static_cast<std::uint32_t>(block),
                     .synthetic = source.synthetic(),
                     .mode = source.mode(),
                     .mtime = source.mtime(),
                     .resume = resume,
                     .tree = source.is_tree(),
                     .index_len = source.index_len(),
                     .into = source.into_folder() ? std::optional<bool>(true) : std::nullopt,
                     .left_out = source.left_out()};
    // Within what a stream frame carries; a lane's control packet cuts it further (fit_msg).
    offer = offer_within(std::move(offer), kOfferStreamRoom);
    // Runs after the cut to 60,000, so whatever the hook adds is not trimmed again here.
    if (const OfferEditor edit = offer_editor.load(std::memory_order_relaxed)) edit(offer);
    return offer;
}

SockAddr wake_address(const SockAddr& local) {
    // The port is kept: an unspecified address on port 9000 becomes loopback on 9000, and a
    // specific address comes back unchanged.
    if (local == SockAddr::any(local.family(), local.port())) return SockAddr::loopback(local.family(), local.port());
    return local;
}

}  // namespace ostrand
