// Server-side paths mapped to the local files the user named.

#include <gtest/gtest.h>

#include "server_transfer/vocab/named_source.hpp"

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

}  // namespace
}  // namespace ostrand
