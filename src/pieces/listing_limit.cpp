/*
 * Judges a listing by its file count first, then by its estimated bookkeeping against half the
 * memory, which is asked of the system only when the caller gives 0.
 */
#include "pieces/listing_limit.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace ostrand {

namespace {

std::uint64_t machine_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it cannot tell; the 0 returned then makes check_listing_size
    // skip its memory test.
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

}  // namespace

Result<void> check_listing_size(std::size_t files, std::uint64_t name_bytes, std::uint64_t memory) {
    // Exactly 2^20 files pass; this cap also keeps the per-file product below to 512 MiB at most.
    if (files > kMostListedFiles)
        return fail(fmt::format("the server lists {} files, more than one download takes (at most {}); nothing was written",
                                files, kMostListedFiles),
                    Retry::Final);
    if (memory == 0) memory = machine_memory();
    // Each name is kept about three times over: as listed, as the local path, and in messages.
    const std::uint64_t needs = static_cast<std::uint64_t>(files) * kBytesPerListedFile + 3 * name_bytes;
    // For 1,000,000 files with 100,000,000 name bytes, needs is 812,000,000, so memory under
    // 1,624,000,000 refuses them.
    if (memory > 0 && needs > memory / 2)
        return fail(fmt::format("the server lists {} files, more than this machine can keep track of; nothing was written",
                                files),
                    Retry::Final);
    return {};
}

}  // namespace ostrand
