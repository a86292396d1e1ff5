// Where the files a server names land on this side.

#include <filesystem>

#include <gtest/gtest.h>

#include "server_transfer/vocab/ticket_listing.hpp"
#include "tools/testserver/harness.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

TEST(TicketListing, WhereADownloadedFileLands) {
    testserver::TempDir tmp;
    const fs::path dir = tmp.path();
    fs::create_directories(dir / "folder");
    EXPECT_EQ(*dest_file_path(dir / "folder", "reports/q3.pdf"), dir / "folder" / "q3.pdf");
    EXPECT_EQ(*dest_file_path(fs::path((dir / "new").string() + "/"), "reports/q3.pdf"),
              fs::path((dir / "new").string() + "/") / "q3.pdf");
    EXPECT_EQ(*dest_file_path(dir / "file.pdf", "reports/q3.pdf"), dir / "file.pdf");
    // A server path whose last part is no plain name never lands beside or above the folder.
    for (const char* bad : {"reports/..", "..", "a/.", "reports/"})
        EXPECT_FALSE(dest_file_path(dir / "folder", bad)) << bad;
    EXPECT_EQ(*server_file_name("reports/q3.pdf"), "q3.pdf");
    for (const char* bad : {"", "reports/", "a/..", "a/."})
        EXPECT_FALSE(server_file_name(bad)) << bad;
    EXPECT_FALSE(server_file_name(std::string_view("a/b\0c", 5)));
}

}  // namespace
}  // namespace ostrand
