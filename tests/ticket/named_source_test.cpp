// Server-side paths mapped to the local files the user named, and the chunk size of an upload.

#include <gtest/gtest.h>

#include "ticket/delta_calls.hpp"
#include "ticket/ticket_calls.hpp"

namespace ostrand {
namespace {

using P = std::filesystem::path;

TEST(ResolveNamedSource, MapsTheFirstComponentToANamedSource) {
    const std::vector<P> sources{"/home/u/photos/", "/tmp/report.pdf", "/other/photos"};
    struct Case {
        const char* path;
        std::optional<P> want;
    } cases[] = {
        {"photos", P("/home/u/photos/")},                      // the folder itself
        {"photos/2024/a.jpg", P("/home/u/photos/2024/a.jpg")}, // the first of two same names wins
        {"report.pdf", P("/tmp/report.pdf")},
        {"Report.pdf", std::nullopt},                          // case matters
        {"music/a.mp3", std::nullopt},
        {"photos/../../.ssh/id", std::nullopt},                // would leave what was named
        {"photos/./a", std::nullopt},
        {"photos//a", std::nullopt},
        {"photos/a/..", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_named_source(sources, c.path), c.want) << c.path;
}

TEST(UploadChunkSize, IsAPowerOfTwoWithinItsBounds) {
    EXPECT_EQ(upload_chunk_size(8u << 20), 65536u);
    EXPECT_EQ(upload_chunk_size(6553699999ull), 65536u);
    EXPECT_EQ(upload_chunk_size(6553700000ull), 131072u);
    EXPECT_EQ(upload_chunk_size(10'000'000'000ull), 131072u);
    EXPECT_EQ(upload_chunk_size(209715300000ull), 4194304u);
    EXPECT_EQ(upload_chunk_size(1'000'000'000'000ull), 4194304u);
}

}  // namespace
}  // namespace ostrand
