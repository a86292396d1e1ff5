// The link's limits as the sender reads them, and the size wording they use.

#include <limits>

#include <gtest/gtest.h>

#include "receive_link/limits.hpp"

namespace {

using namespace ostrand::receive_link;
using ostrand::FileEntry;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(FormatLinkSize, WorkedValues) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1040, "1 KB"},
        {1060, "1.1 KB"},
        {1250, "1.2 KB"},  // a tie between two tenths goes to the even one
        {1750, "1.8 KB"},
        {1500, "1.5 KB"},
        {9940, "9.9 KB"},
        {9960, "10 KB"},
        {10500, "11 KB"},  // a half goes away from zero
        {12345, "12 KB"},
        {999499, "999 KB"},
        {999999, "1000 KB"},  // stays in its unit
        {1000000, "1 MB"},
        {1100000, "1.1 MB"},
        {5000000000, "5 GB"},
        {999999999999999, "1000 TB"},
        {1000000000000000, "1 PB"},
        {2500000000000000000, "2500 PB"},
        {kMax, "18447 PB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_link_size(c.bytes), c.text) << c.bytes;
}

std::vector<FileEntry> files(std::initializer_list<std::pair<const char*, std::uint64_t>> list) {
    std::vector<FileEntry> out;
    for (auto [p, b] : list) out.push_back({p, b});
    return out;
}

SendInfo types(std::vector<std::string> t) {
    SendInfo i;
    i.allowed_types = std::move(t);
    return i;
}

TEST(CheckLinkLimits, FileTypes) {
    auto four = files({{"a/Scan.PDF", 1}, {"b/photo.jpg", 1}, {"c/notes.txt", 1}, {"d/x.gif", 1}});
    struct Case {
        std::vector<std::string> types;
        std::vector<FileEntry> chosen;
        std::string problem;  // empty: none
    } cases[] = {
        {{".pdf", ".png"}, four, "This link takes only .pdf and .png files. Remove \"photo.jpg\" and 2 other files."},
        {{".pdf", ".png", ".jpg"}, four,
         "This link takes only .pdf, .png and .jpg files. Remove \"notes.txt\" and 1 other file."},
        {{".pdf"}, files({{"a.pdf", 1}, {"b.doc", 1}}), "This link takes only .pdf files. Remove \"b.doc\"."},
        {{".pdf"}, files({{"a.pdf", 1}, {"dir/B.Pdf", 1}}), ""},
        // Entries are compared as they stand.
        {{"PDF"}, files({{"a.pdf", 1}}), "This link takes only PDF files. Remove \"a.pdf\"."},
        {{"pdf"}, files({{"a.pdf", 1}}), "This link takes only pdf files. Remove \"a.pdf\"."},
        // The empty entry admits names without an extension; the extension is the last segment's.
        {{""}, files({{".profile", 1}, {"README", 1}, {"v1.2/readme", 1}}), ""},
        {{""}, files({{"a.txt", 1}}), "This link takes only  files. Remove \"a.txt\"."},
        {{"."}, files({{"odd.", 1}}), ""},
        {{".gz"}, files({{"archive.tar.gz", 1}}), ""},
    };
    for (const auto& c : cases) {
        auto problems = check_link_limits(types(c.types), c.chosen);
        if (c.problem.empty()) {
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            ASSERT_EQ(problems.size(), 1u) << c.problem;
            EXPECT_EQ(problems[0], c.problem);
        }
    }
}

TEST(CheckLinkLimits, NextDisallowedFileWalksTheList) {
    auto chosen = files({{"a.pdf", 1}, {"b.jpg", 1}, {"c.pdf", 1}, {"d/e.txt", 1}});
    SendInfo info = types({".pdf"});
    std::size_t cursor = 0;
    EXPECT_EQ(next_disallowed_file(chosen, cursor, info), "b.jpg");
    EXPECT_EQ(cursor, 2u);
    EXPECT_EQ(next_disallowed_file(chosen, cursor, info), "e.txt");
    EXPECT_EQ(cursor, 4u);
    EXPECT_EQ(next_disallowed_file(chosen, cursor, info), std::nullopt);
    EXPECT_EQ(cursor, 4u);
}

TEST(CheckLinkLimits, NumbersAreStrictAndEachSpeaksForItself) {
    SendInfo none;
    EXPECT_TRUE(check_link_limits(none, files({{"a", 5}})).empty());

    SendInfo all = types({".pdf"});
    all.max_files = 1;
    all.max_bytes_per_submission = 1000;
    all.room_left = 500;
    // No files: nothing applies.
    EXPECT_TRUE(check_link_limits(all, {}).empty());
    auto problems = check_link_limits(all, files({{"a.txt", 600}, {"b.pdf", 1400}}));
    ASSERT_EQ(problems.size(), 4u);
    EXPECT_EQ(problems[0], "This link takes only .pdf files. Remove \"a.txt\".");
    EXPECT_EQ(problems[1], "This link takes up to 1 file at a time, and 2 are chosen.");
    EXPECT_EQ(problems[2], "This link takes up to 1 KB at a time, and what is chosen comes to 2 KB.");
    EXPECT_EQ(problems[3], "This link has room for 500 bytes more, and what is chosen comes to 2 KB.");

    struct Case {
        std::optional<std::uint64_t> max_files, max_bytes, room;
        std::vector<FileEntry> chosen;
        std::size_t count;
    } cases[] = {
        {3, {}, {}, files({{"a", 1}, {"b", 1}, {"c", 1}}), 0},
        {0, {}, {}, files({{"a", 1}}), 1},
        {{}, 2, {}, files({{"a", 1}, {"b", 1}}), 0},  // equal to the limit passes
        {{}, 1, {}, files({{"a", 1}, {"b", 1}}), 1},
        {{}, {}, 2, files({{"a", 2}}), 0},
        {{}, {}, 1, files({{"a", 2}}), 1},
    };
    for (const auto& c : cases) {
        SendInfo i;
        i.max_files = c.max_files;
        i.max_bytes_per_submission = c.max_bytes;
        i.room_left = c.room;
        EXPECT_EQ(check_link_limits(i, c.chosen).size(), c.count);
    }
}

TEST(CheckLinkLimits, TheTotalSaturatesInsteadOfWrapping) {
    // Wrapped, these two would add up to 1 byte and pass every limit.
    auto chosen = files({{"a", kMax}, {"b", 2}});
    SendInfo i;
    i.max_bytes_per_submission = 10;
    i.room_left = kMax - 1;
    auto problems = check_link_limits(i, chosen);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0], "This link takes up to 10 bytes at a time, and what is chosen comes to 18447 PB.");
    EXPECT_EQ(problems[1], "This link has room for 18447 PB more, and what is chosen comes to 18447 PB.");
    // The largest total itself never passes a limit below it, nor fails one equal to it.
    i.max_bytes_per_submission = kMax;
    i.room_left.reset();
    EXPECT_TRUE(check_link_limits(i, chosen).empty());
}

TEST(ScanStateSettled, OnlyTheRunningStatesAreNot) {
    struct Case {
        const char* state;
        bool settled;
    } cases[] = {
        {"", false},       {"pending", false},  {"scanning", false}, {"clean", true},     {"blocked", true},
        {"notScanned", true}, {"Pending", true}, {"Scanning", true},  {"pending ", true},  {"scanning ", true},
        {"weird", true},
    };
    for (const auto& c : cases) EXPECT_EQ(scan_state_settled(c.state), c.settled) << '"' << c.state << '"';
}

}  // namespace
