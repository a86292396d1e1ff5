#pragma once
// In-process folder round trip: a source's packed payload is read through a lane reader, cut into
// blocks, reordered (index bytes last, shuffled) and written into a sink on several writer threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/data/tree_index.hpp"
#include "engine/transport/sink.hpp"
#include "engine/transport/source.hpp"
#include "sink_driver.hpp"

namespace ostrand::testing_support {

struct TreeDrive {
    std::uint64_t block = 700;
    int writers = 3;
    bool shuffle = true;
    bool index_last = true;
    std::uint32_t seed = 7;
    std::optional<std::uint64_t> stop_after{};  // blocks written before the "drop"
};

// Starts `src`, tells it what the sink holds, moves its blocks into `sink`; returns the source's
// digest (when it hashed and every block went out).
Result<std::optional<std::string>> drive_tree(Source& src, Sink& sink, const TreeDrive& opt);

// b3sum of the listing's index followed by its files' bytes, in index order.
std::string payload_b3sum(const TreeListing& listing, const std::filesystem::path& scratch);

// Empty when the two trees hold the same names, kinds and file bytes; else the first difference.
std::string tree_difference(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ostrand::testing_support
