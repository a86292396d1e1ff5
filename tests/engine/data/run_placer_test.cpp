#include <algorithm>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/data/run_placer.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "sink_driver.hpp"

namespace ostrand {
namespace {

using namespace testing_support;

class RunPlacerTest : public TempDirTest {
protected:
    File open_sized(std::uint64_t size) {
        File f(::open((dir_ / "part").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_TRUE(f.valid());
        EXPECT_EQ(::ftruncate(f.fd(), static_cast<off_t>(size)), 0);
        return f;
    }
};

// Runs of every shape a receiver hands its disk writer: starting and ending off a page, too short
// for a direct write, longer than one aligned piece, ending at a file end inside a page, with
// neighbours sharing their edge pages and written out of order; from a run buffer, whose whole
// pages go out from where they are, and from memory aligned to nothing, which goes through a copy.
// One placer serves file after file, and every way of writing leaves the same file.
TEST_F(RunPlacerTest, EveryRunArrivesExactlyWhereverItStartsAndEnds) {
    const std::uint64_t size = (7ull << 20) + 1234;
    const std::vector<std::uint8_t> data = pattern(size, 7);
    RunBytes aligned(data.size() + 1);
    std::copy(data.begin(), data.end(), aligned.begin());
    std::vector<std::uint8_t> unaligned(data.size() + 1);
    std::copy(data.begin(), data.end(), unaligned.begin() + 1);
    const std::vector<std::uint64_t> lengths = {
        1ull << 20,              // aligned at both ends
        (1ull << 20) + 1000,     // ends off a page, so the next one starts off one
        20000,                   // too few whole pages to go past the cache
        4095,                    // inside two pages
        (3ull << 20) + 77,       // more than one aligned piece
        kDirectRunFloor + 4096,  // just past the floor
    };
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // [offset, length), covering the file
    for (std::uint64_t at = 0, i = 0; at < size; ++i) {
        const std::uint64_t len = std::min(lengths[i % lengths.size()], size - at);
        runs.emplace_back(at, len);
        at += len;
    }
    std::mt19937 rng(5);
    std::shuffle(runs.begin(), runs.end(), rng);
    const struct {
        const char* name;
        bool direct;
        std::span<const std::uint8_t> from;
    } ways[] = {
        {"direct from a run buffer", true, std::span(aligned).first(size)},
        {"direct from unaligned memory", true, std::span(unaligned).subspan(1)},
        {"through the page cache", false, std::span(data)},
    };
    RunPlacer placer;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        File f = open_sized(size);
        placer.use(f.fd(), way.direct);
        if (!way.direct) EXPECT_FALSE(placer.direct());
        for (auto [at, len] : runs) ASSERT_TRUE(placer.write(way.from.subspan(at, len), at));
        placer.release();
        EXPECT_EQ(read_file(dir_ / "part"), data);
    }
}

// The finish reads back what it checks through the file's own descriptor: a page that was in the
// cache before a direct write over it reads as written, not as it was.
TEST_F(RunPlacerTest, APageCachedBeforeADirectWriteReadsBackAsWritten) {
    const std::uint64_t size = 2ull << 20;
    const std::vector<std::uint8_t> data = pattern(size, 9);
    File f = open_sized(size);
    std::vector<std::uint8_t> seen(size);
    ASSERT_TRUE(pread_exact(f.fd(), seen, 0));
    RunPlacer placer;
    placer.use(f.fd(), true);
    ASSERT_TRUE(placer.write(data, 0));
    ASSERT_TRUE(pread_exact(f.fd(), seen, 0));
    EXPECT_EQ(seen, data);
}

}  // namespace
}  // namespace ostrand
