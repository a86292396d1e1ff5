// The one record kept beside a part file, as every road writes it and the one reader reads it back,
// and what a record of an older layout comes to.

#include <functional>

#include <gtest/gtest.h>

#include "engine/data/file_sink.hpp"
#include "engine/data/part_record.hpp"
#include "engine/data/sink_driver.hpp"
#include "engine/data/tree_driver.hpp"
#include "engine/data/tree_sink.hpp"
#include "engine/data/tree_source.hpp"
#include "pieces/part_records.hpp"
#include "pieces/piece_size.hpp"
#include "platform/dirfs.hpp"
#include "platform/notices.hpp"
#include "platform/state_file.hpp"
#include "platform/time_units.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class PartRecords : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        auto d = open_dir(dir_);
        ASSERT_TRUE(d.has_value());
        folder_ = std::move(*d);
    }

    std::string text_of(const fs::path& p) const {
        const auto bytes = read_file(p);
        return std::string(bytes.begin(), bytes.end());
    }

    File folder_;
};

// Each road writes its record where it always did; the one reader reads every one back, with the
// members its road needs, and the road's own reading takes it.
TEST_F(PartRecords, EveryRoadsRecordIsReadBackByTheOneReader) {
    const std::uint64_t big = 2 * kPartBytes + 10;
    struct Case {
        std::string name;
        // Writes the road's record, then gives its path and what the road's own reading found.
        std::function<std::pair<fs::path, bool>()> write;
        std::function<void(const ResumeState&)> check;
    } cases[] = {
        {"a file copied over SSH, to a listener or over streams",
         [&]() -> std::pair<fs::path, bool> {
             {
                 auto sink = open_receive_writer(dir_ / "copy.bin", 4096, true, 1700000000, true);
                 EXPECT_TRUE(sink.has_value());
                 EXPECT_TRUE((*sink)->write(0, std::vector<std::uint8_t>(1024, 7)).has_value());
             }  // dropped: the part file and its record stay
             const fs::path record = dir_ / ".copy.bin.ostrand-part.resume";
             const std::string kept = text_of(record);
             auto again = open_receive_writer(dir_ / "copy.bin", 4096, true, 1700000000, true);
             const bool taken = again && (*again)->held_ranges() == HeldList{{0, 1024}};
             if (again) again->reset();
             write_file(record, std::vector<std::uint8_t>(kept.begin(), kept.end()));
             return {record, taken};
         },
         [](const ResumeState& r) {
             EXPECT_EQ(r.size, 4096u);
             EXPECT_EQ(r.mtime, 1700000000);
             EXPECT_EQ(r.ranges, (ByteRanges{{0, 1024}}));
             EXPECT_FALSE(r.index_len || r.file || r.validator || r.stream);
         }},
        {"a folder copied over SSH, to a listener or over streams",
         [&]() -> std::pair<fs::path, bool> {
             fs::create_directories(dir_ / "photos" / "a");
             write_file(dir_ / "photos" / "big", pattern(400000, 1));
             write_file(dir_ / "photos" / "a" / "one", pattern(3000, 2));
             auto src = open_tree_source({dir_ / "photos"}, true, false, stderr_notices());
             EXPECT_TRUE(src.has_value());
             const fs::path part = dir_ / "out" / ".photos.ostrand-part";
             fs::create_directories(dir_ / "out");
             {
                 auto sink = open_tree_sink(dir_ / "out" / "photos", part, *(*src)->size(), (*src)->index_len(), true,
                                            5, true);
                 EXPECT_TRUE(sink.has_value());
                 EXPECT_TRUE(drive_tree(**src, **sink,
                                        TreeDrive{.block = 1000, .shuffle = false, .index_last = false, .stop_after = 300})
                                 .has_value());
                 (*sink)->checkpoint(MonoTime{} + 3 * kSec);
             }  // dropped: the part folder and its record stay
             const fs::path record = resume_path_of(part);
             const std::string kept = text_of(record);
             auto again = open_tree_sink(dir_ / "out" / "photos", part, *(*src)->size(), (*src)->index_len(), true, 5, true);
             const bool taken = again && (*again)->held_ranges() == HeldList{{0, 300000}};
             if (again) again->reset();
             write_file(record, std::vector<std::uint8_t>(kept.begin(), kept.end()));
             return {record, taken};
         },
         [](const ResumeState& r) {
             EXPECT_EQ(r.mtime, 5);
             EXPECT_EQ(r.ranges, (ByteRanges{{0, 300000}}));
             EXPECT_TRUE(r.index_len.has_value());
             EXPECT_FALSE(r.file || r.validator || r.stream);
         }},
        {"a ticket's file over HTTPS",
         [&]() -> std::pair<fs::path, bool> {
             const fs::path record = dir_ / ".t.ostrand-part.resume";
             ResumeRecordFile file(3000, std::nullopt, record);
             EXPECT_TRUE(file.claim(folder_).has_value());
             EXPECT_TRUE(file.note(folder_, {{0, 1000}, {2000, 2500}}, 2000, 2500).has_value());
             const auto taken = accept_resume_record(text_of(record), 3000, std::nullopt, 3000, true);
             return {record, taken && taken->ranges == ByteRanges{{0, 1000}, {2000, 2500}}};
         },
         [](const ResumeState& r) {
             EXPECT_EQ(r.size, 3000u);
             EXPECT_FALSE(r.mtime.has_value());
             EXPECT_FALSE(r.index_len || r.file || r.validator || r.stream);
         }},
        {"a package file's parallel parts, each listed once it is whole",
         [&]() -> std::pair<fs::path, bool> {
             const fs::path record = dir_ / "p.ostrand-part.done";
             write_file(dir_ / "p.ostrand-part", {});
             PartsVersion version(std::nullopt);
             ResumeRecordFile parts(big, "ab12", version, record);
             EXPECT_TRUE(parts.notes_whole());
             EXPECT_TRUE(parts.write(folder_, {}).has_value());  // before the first answer: no version yet
             EXPECT_FALSE(read_part_record(text_of(record))->validator.has_value());
             EXPECT_TRUE(version.agrees("\"v1\""));
             // The first part whole, the last from the middle of the second on: the second is not.
             EXPECT_TRUE(parts.note(folder_, {{0, kPartBytes}, {kPartBytes + 5, big}}, kPartBytes + 5, big).has_value());
             const auto earlier = read_marked_part(folder_, dir_ / "p.ostrand-part", record);
             return {record, earlier && earlier->record.ranges == ByteRanges{{0, kPartBytes}, {2 * kPartBytes, big}}};
         },
         [&](const ResumeState& r) {
             EXPECT_EQ(r.size, big);
             EXPECT_EQ(r.file, "ab12");
             EXPECT_EQ(r.validator, "\"v1\"");
             EXPECT_FALSE(r.mtime || r.index_len || r.stream);
         }},
        {"a package file over one stream, whose length is what it holds",
         [&]() -> std::pair<fs::path, bool> {
             const fs::path record = dir_ / "s.ostrand-part.done";
             const auto held = hold_part_file(folder_, dir_ / "s.ostrand-part", dir_ / "s");  // as the road does first
             EXPECT_TRUE(held.has_value());
             const PartsVersion pinned(std::string("\"v2\""));
             StreamRecordFile stream(dir_ / "s.ostrand-part", record, big, "cd34", pinned);
             EXPECT_TRUE(stream.begin(folder_, 5).has_value());
             const auto earlier = read_marked_part(folder_, dir_ / "s.ostrand-part", record);
             return {record, earlier && earlier->length == 5 && earlier->record.by_stream()};
         },
         [&](const ResumeState& r) {
             EXPECT_EQ(r.size, big);
             EXPECT_EQ(r.file, "cd34");
             EXPECT_EQ(r.validator, "\"v2\"");
             EXPECT_TRUE(r.ranges.empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [record, taken] = c.write();
        EXPECT_TRUE(taken) << "the road's own reading did not take its record";
        const std::string text = text_of(record);
        const auto read = read_part_record(text);
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_EQ(read->v, 1u);
        c.check(*read);
        EXPECT_EQ(write_resume_record(*read), text);
    }
}

// A package file's done marker of the older layout (lines: the file, the version, part numbers)
// is no record: nothing of the part file beside it is built on, and the road starts afresh; the
// other roads' records kept their layout, so a record an older version wrote still resumes.
TEST_F(PartRecords, RecordsOfTheOlderLayoutsReadAsTheyDo) {
    write_file(dir_ / "p.ostrand-part", pattern(100, 1));
    write_file(dir_ / "p.ostrand-part.done", {});
    const struct Case {
        std::string name;
        std::string text;
        bool read;
    } cases[] = {
        {"a done marker naming the file, its version and parts", "file ab12\nvalidator \"v1\"\n0\n1\n", false},
        {"a done marker of one stream", "file ab12\nvalidator \"v1\"\nstream\n", false},
        {"a done marker of part numbers only", "0\n1\n", false},
        {"a file's resume record", R"({"v":1,"size":3000,"mtime":0,"ranges":[[0,1024],[2048,3000]]})", true},
        {"a folder's resume record", R"({"v":1,"size":900,"mtime":17,"index_len":120,"ranges":[[0,120],[256,900]]})",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_part_record(c.text).has_value(), c.read);
        ASSERT_TRUE(write_state_file(dir_ / "p.ostrand-part.done", c.text).has_value());
        EXPECT_EQ(read_marked_part(folder_, dir_ / "p.ostrand-part", dir_ / "p.ostrand-part.done").has_value(), c.read);
    }
    EXPECT_EQ(read_part_record(R"({"v":1,"size":900,"mtime":17,"index_len":120,"ranges":[[0,120],[256,900]]})")->index_len,
              120u);
}

}  // namespace
}  // namespace ostrand
