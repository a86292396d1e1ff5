#pragma once
// Internals of the file sink shared by its threads (not for other users).

#include "engine/data/file_sink.hpp"
#include "engine/data/read_back.hpp"

namespace ostrand::file_sink_detail {

using Buffer = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kJobSpan = 16ull << 20;
inline constexpr std::uint64_t kCopyPiece = 4ull << 20;

// A run the basis fills: copied from there, then hashed.
struct BasisJob {
    std::uint64_t basis_offset = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct Core {
    std::optional<std::uint64_t> size;
    std::filesystem::path part_path;
    File part;
    std::optional<File> basis;
    bool verify = false;
    bool warm_copies = false;  // bring a copy job's pages in before its writes
    std::shared_ptr<WriterShared> ws;
    ProgressCounter progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    HeldRanges held;
    std::mutex pending_mutex;
    ByteRanges pending;  // delta runs counted as held but not yet copied
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> hashed{0};
    std::mutex hashes_mutex;
    SubtreeHashes hashes;
    std::mutex jobs_mutex;
    std::vector<BasisJob> jobs;  // highest start first
    // What the part held at opening and the disk writer has not written over since: read back at
    // the finish of a verified file (the disk writer's alone).
    KeptRanges kept;
};

}  // namespace ostrand::file_sink_detail
