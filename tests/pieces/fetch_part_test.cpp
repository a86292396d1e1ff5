// A finished part file takes its name only while it is still the file that was checked.

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pieces/fetch_part.hpp"
#include "platform/dirfs.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

class FetchPartPlacing : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ostrand-fetch-part-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    FetchPart part(std::uint64_t size) {
        PartPlace place;
        place.folder = [d = dir_](bool) { return open_dir(d); };
        place.part = dir_ / ".f.ostrand-part";
        place.record = dir_ / ".f.ostrand-part.resume";
        place.dest = dir_ / "f";
        return FetchPart(std::move(place), size, {{0, size}}, nullptr, nullptr, File{});
    }
    fs::path dir_;
};

TEST_F(FetchPartPlacing, TheCheckedFileTakesItsNameAndItsRecordGoes) {
    write(dir_ / ".f.ostrand-part", "checked");
    write(dir_ / ".f.ostrand-part.resume", "r");
    FetchPart p = part(7);
    ASSERT_EQ(p.check_whole(nullptr).value(), WholeCheck::Same);
    ASSERT_TRUE(p.place_whole()) << p.place_whole().error().chain_text();
    EXPECT_EQ(read(dir_ / "f"), "checked");
    EXPECT_FALSE(fs::exists(dir_ / ".f.ostrand-part.resume"));
}

TEST_F(FetchPartPlacing, APartFileSwappedAfterItsCheckIsNeverPutInPlace) {
    write(dir_ / ".f.ostrand-part", "checked");
    write(dir_ / "f", "older copy");
    FetchPart p = part(7);
    ASSERT_EQ(p.check_whole(nullptr).value(), WholeCheck::Same);
    write(dir_ / "other", "planted");
    fs::rename(dir_ / "other", dir_ / ".f.ostrand-part");
    auto placed = p.place_whole();
    ASSERT_FALSE(placed);
    EXPECT_NE(placed.error().chain_text().find("was replaced while the file arrived, so it was not kept"),
              std::string::npos)
        << placed.error().chain_text();
    EXPECT_EQ(read(dir_ / "f"), "older copy");
}

TEST_F(FetchPartPlacing, APartNeverCheckedIsNotPlaced) {
    write(dir_ / ".f.ostrand-part", "unchecked");
    FetchPart p = part(9);
    EXPECT_FALSE(p.place_whole());
    EXPECT_FALSE(fs::exists(dir_ / "f"));
}

// A normal user's finished part in a shared folder, where another user's file has come to stand at
// the destination, which the system does not let this user replace: the placing is refused,
// naming whose the file is, and the part and its record go, the other file left as it was.
TEST_F(FetchPartPlacing, AnotherUsersFileAtTheDestinationIsNamedAndThePartGoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    write(dir_ / "f", "root's own");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto step = [&]() -> int {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 90;
            write(dir_ / ".f.ostrand-part", "checked");
            write(dir_ / ".f.ostrand-part.resume", "r");
            FetchPart p = part(7);
            if (p.check_whole(nullptr).value_or(WholeCheck::Differs) != WholeCheck::Same) return 91;
            auto placed = p.place_whole();
            if (placed) return 92;
            if (placed.error().chain_text() != "cannot replace " + (dir_ / "f").string() +
                                                   ": it was made by another user (root)")
                return 93;
            return 0;
        };
        ::_exit(step());
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(read(dir_ / "f"), "root's own");
    EXPECT_FALSE(fs::exists(dir_ / ".f.ostrand-part"));
    EXPECT_FALSE(fs::exists(dir_ / ".f.ostrand-part.resume"));
}

}  // namespace
}  // namespace ostrand
