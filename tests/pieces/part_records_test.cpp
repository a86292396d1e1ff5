// The records kept beside a part file: the done marker's reading, and the lines the marker is
// written in, which stored files of interrupted downloads rely on.

#include <fstream>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "pieces/part_records.hpp"
#include "platform/dirfs.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

using Parts = std::vector<std::uint64_t>;

TEST(DoneMarker, LinesThatCount) {
    EXPECT_EQ(parts_done_from_marker("2\n0\n+2\nx\n7\n", 3), (Parts{0, 2}));
    EXPECT_EQ(parts_done_from_marker(" 1 \r\n", 3), (Parts{1}));
    EXPECT_EQ(parts_done_from_marker("99999999999999999999999\n-1\n1.0\n", 3), Parts{});
    // What is kept follows the marker's lines, not the part count of the size the server claims.
    EXPECT_EQ(parts_done_from_marker("5\n", 1ull << 60), (Parts{5}));
}

TEST(DoneMarker, NamesTheFileAndVersionAndOldMarkersStillRead) {
    auto m = read_done_marker("file ab12\nvalidator \"9-1.5\"\n0\n2\r\n", 3);
    EXPECT_EQ(m.file, "ab12");
    EXPECT_EQ(m.validator, "\"9-1.5\"");
    EXPECT_FALSE(m.stream);
    EXPECT_EQ(m.done, (Parts{0, 2}));
    auto old = read_done_marker("0\n1\n", 3);
    EXPECT_FALSE(old.file.has_value());
    EXPECT_FALSE(old.validator.has_value());
    EXPECT_EQ(old.done, (Parts{0, 1}));
    EXPECT_TRUE(read_done_marker("file x\nstream\n", 0).stream);
}

class PartRecords : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ostrand-records-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auto d = open_dir(dir_);
        ASSERT_TRUE(d.has_value());
        folder_ = std::move(*d);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string marker() const {
        std::ifstream in(dir_ / "f.done", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir_;
    File folder_;
};

// A marker of parallel parts: its head, the parts an earlier run left, then the version once the
// first answer named it and each part as it is whole (a part only once its every byte is on disk);
// and the one a single stream writes before its first byte.
TEST_F(PartRecords, DoneMarkersAreWrittenInTheirLines) {
    const std::uint64_t size = 3 * kPartBytes + 10;
    PartsVersion version(std::nullopt);
    const std::uint64_t length = start_done_marker(folder_, dir_ / "f.done", "ab12", std::nullopt, {1}).value();
    EXPECT_EQ(marker(), "file ab12\n1\n");
    EXPECT_TRUE(version.agrees("\"v1\""));
    DoneMarkerRecord record(dir_ / "f.done", length, size, version);
    ASSERT_TRUE(record.note(folder_, {}, 0, kPartBytes - 1).has_value());
    ASSERT_TRUE(record.note(folder_, {}, 2 * kPartBytes, size).has_value());
    EXPECT_EQ(marker(), "file ab12\n1\nvalidator \"v1\"\n2\n3\n");
    const DoneMarker read = read_done_marker(marker(), 4);
    EXPECT_EQ(read.done, (Parts{1, 2, 3}));
    EXPECT_EQ(parts_held(read.done, size), (ByteRanges{{kPartBytes, size}}));

    const PartsVersion pinned(std::string("\"v2\""));
    StreamMarkerRecord stream(dir_ / "f.part", dir_ / "f.done", "cd34", pinned);
    const auto held = hold_part_file(folder_, dir_ / "f.part", dir_ / "f");  // as the road holds it first
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(stream.begin(folder_, 5).has_value());
    EXPECT_EQ(marker(), "file cd34\nvalidator \"v2\"\nstream\n");
    EXPECT_EQ(fs::file_size(dir_ / "f.part"), 5u);
    const auto earlier = read_marked_part(folder_, dir_ / "f.part", dir_ / "f.done", 0);
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(earlier->length, 5u);
    EXPECT_TRUE(earlier->marker.stream);
    EXPECT_EQ(earlier->marker.file, "cd34");
}

}  // namespace
}  // namespace ostrand
