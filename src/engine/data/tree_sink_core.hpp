#pragma once
// Internals of the tree sink shared by its threads (not for other users).

#include <mutex>

#include "engine/data/tree_sink.hpp"

namespace ostrand::tree_sink_detail {

using Buffer = std::vector<std::uint8_t>;

struct HashBox {
    std::mutex mutex;
    std::optional<SubtreeHashes> record;
};

}  // namespace ostrand::tree_sink_detail
