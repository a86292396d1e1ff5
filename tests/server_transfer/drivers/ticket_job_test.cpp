// The small pieces of cp --ticket that need no server: the names shown and the ticket read from a
// file.

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "server_transfer/drivers/ticket_job.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ostrand-tc-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "folder");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(Scratch, NamesShown) {
    EXPECT_EQ(describe_local_paths({"/data/photos/"}), "photos");
    EXPECT_EQ(describe_local_paths({"."}), ".");
    EXPECT_EQ(describe_local_paths({"a", "b", "c"}), "3 items");
}

TEST_F(Scratch, TicketFromAFile) {
    std::ofstream(dir_ / "t.txt") << "  TICKET\n";
    EXPECT_EQ(*ticket_argument("plain"), "plain");
    EXPECT_EQ(*ticket_argument("@" + (dir_ / "t.txt").string()), "  TICKET\n");
    auto missing = ticket_argument("@" + (dir_ / "none").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain_text().rfind("cannot read " + (dir_ / "none").string(), 0), 0u);
}

}  // namespace
}  // namespace ostrand
