#pragma once
// Test helpers for the file data tests: temporary folders, file contents, the b3sum oracle, and
// the in-process driver that pushes a source's runs into a sink on several writer threads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/sink.hpp"
#include "engine/transport/source.hpp"
#include "platform/sync_steps.hpp"

namespace ostrand::testing_support {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1);
void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& p);
// b3sum's digest of the file: the oracle.
std::string b3sum(const std::filesystem::path& p);

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path dir_;
};

enum class Order { in_order, reversed, shuffled, duplicates, held_back };

struct DriveOptions {
    std::uint64_t block = 1000;
    int writers = 3;
    Order order = Order::in_order;
    std::uint32_t seed = 1;
    // Stop after this many blocks (a transfer broken off midway); none: all blocks.
    std::optional<std::uint64_t> stop_after;
    // Blocks [first, last] the sink already holds are not sent again.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> skip_blocks;
};

// Starts `src` with opt.block, collects its runs through one reader, and writes their blocks
// into `sink` through opt.writers SinkWriters on their own threads in the chosen order. Returns
// the first error of any writer (writers are flushed and dropped in every case).
Result<void> drive(Source& src, Sink& sink, const DriveOptions& opt);

// A block a driver read from its source, to be written in an order of its choosing.
struct DrivenBlock {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

// Writes `blocks` into `sink` through `writers` SinkWriters on their own threads, writer t taking
// every writers-th block, so each sees its own out-of-order stream. Returns the first error of any
// writer (writers are flushed and dropped in every case).
Result<void> write_blocks(Sink& sink, const std::vector<DrivenBlock>& blocks, int writers);

// Calls poll_finish until an outcome comes.
FinishOutcome wait_finish(Sink& sink);

// Every flush and rename of the process, in order, while it lives.
class SyncLog {
public:
    SyncLog();
    ~SyncLog();
    SyncLog(const SyncLog&) = delete;
    SyncLog& operator=(const SyncLog&) = delete;
    // Position of the first `step` on `path` (paths compared as canonical paths), or -1.
    int first(SyncStep step, const std::filesystem::path& path) const;
    std::string text() const;  // for failure messages

private:
    mutable std::mutex mu_;
    std::vector<std::pair<SyncStep, std::filesystem::path>> steps_;
};

}  // namespace ostrand::testing_support
