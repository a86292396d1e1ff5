// How many files one download may list: past the sane count, or past half of the machine's memory
// for their bookkeeping, a listing is refused, final, in words that say nothing was written.

#include <gtest/gtest.h>

#include "pieces/listing_limit.hpp"
#include "platform/retry_class.hpp"

namespace ostrand {
namespace {

TEST(ListingLimit, AListingPastTheCountOrTheMachinesMemoryIsRefusedFinal) {
    constexpr std::uint64_t kGiB = 1ull << 30;
    const struct {
        const char* name;
        std::size_t files;
        std::uint64_t name_bytes;
        std::uint64_t memory;
        const char* said;  // none: taken
    } cases[] = {
        {"a million files on a large machine", 1'000'000, 40'000'000, 64 * kGiB, nullptr},
        {"the most files", kMostListedFiles, 0, 64 * kGiB, nullptr},
        {"one file more", kMostListedFiles + 1, 0, 64 * kGiB,
         "the server lists 1048577 files, more than one download takes (at most 1048576); nothing was written"},
        {"long names on a small machine", 1000, 200'000'000, kGiB,
         "the server lists 1000 files, more than this machine can keep track of; nothing was written"},
        {"many files on a small machine", 1'000'000, 0, 512ull << 20,
         "the server lists 1000000 files, more than this machine can keep track of; nothing was written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_listing_size(c.files, c.name_bytes, c.memory);
        ASSERT_EQ(r.has_value(), c.said == nullptr);
        if (r) continue;
        EXPECT_EQ(r.error().chain_text(), c.said);
        EXPECT_TRUE(is_final(retry_class(r.error())));
    }
    // This machine's own memory takes a listing of a few files.
    EXPECT_TRUE(check_listing_size(10, 1000));
}

}  // namespace
}  // namespace ostrand
