#pragma once
// How many files one download may list: a listing of more than a sane count, or one whose
// bookkeeping would take more than half of this machine's memory, is refused before anything is
// written for it, whichever road (a package link, a download ticket) listed it.

#include <cstddef>
#include <cstdint>

#include "platform/error.hpp"

namespace ostrand {

// 2^20 files: a million-file folder still arrives; past it, a listing is a server's fault or a
// folder no copy should take in one go.
inline constexpr std::size_t kMostListedFiles = std::size_t{1} << 20;

// What a download keeps per listed file besides its names (its listed record, its entry, its place
// in the fetch's tables, its checksum): an estimate above the sum of their sizes on this build.
inline constexpr std::uint64_t kBytesPerListedFile = 512;

// `files` listed with `name_bytes` of names in all: refused, final, when more than kMostListedFiles
// or more than half of `memory` (the machine's; 0: this machine's) would go on their bookkeeping,
// with "the server lists N files, more than one download takes (at most M); nothing was written"
// or "... more than this machine can keep track of; nothing was written".
Result<void> check_listing_size(std::size_t files, std::uint64_t name_bytes, std::uint64_t memory = 0);

}  // namespace ostrand
