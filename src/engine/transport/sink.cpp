/*
 * Refuses offers too large for a file and turns held byte ranges into the blocks they fully cover.
 */
#include "engine/transport/sink.hpp"

#include <fmt/format.h>

#include "proto/peer_name.hpp"

namespace ostrand {

Error offer_past_file_size(std::string_view name, std::uint64_t size) {
    return Error::final_refusal(fmt::format("cannot receive {}: the offered size {} bytes is more than a file here can hold",
                                            shown_peer_name(name), size));
}

Result<void> check_offer_size(std::string_view name, std::optional<std::uint64_t> size) {
    // An offer without a size passes.
    if (size && *size > kLargestFileSize) return std::unexpected(offer_past_file_size(name, *size));
    return {};
}

// The start rounds up and the end down, so partly held blocks are left out; block_size must not be
// zero. With blocks of 1000 and a file of 2500, [500, 2500) gives (1, 2), while [500, 1500) covers
// no whole block and gives nothing.
std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks_within_ranges(const HeldList& ranges,
                                                                          std::uint64_t block_size,
                                                                          std::uint64_t file_size) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    const std::uint64_t b = block_size;
    const std::uint64_t n = (file_size + b - 1) / b;
    for (auto [s, e] : ranges) {
        std::uint64_t first = (s + b - 1) / b;
        std::uint64_t past = e < file_size ? e / b : n;
        if (first < past) out.emplace_back(first, past - 1);
    }
    return out;
}

}  // namespace ostrand
