#include "engine/transport/sink.hpp"

namespace ostrand {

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
