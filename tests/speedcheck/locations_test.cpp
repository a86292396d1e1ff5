#include <memory>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "speedcheck/locations.hpp"

namespace ostrand::speedcheck {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

CheckLocation place(const std::string& id, const fs::path& p, const std::string& role = "root") {
    return CheckLocation{id, id + "-name", p, role, std::nullopt, std::nullopt};
}

std::vector<LocationResult> check(const std::vector<CheckLocation>& places, std::uint64_t size,
                                  std::vector<std::pair<int, std::string>>* progress = nullptr,
                                  std::shared_ptr<BucketTester> tester = nullptr) {
    TempDir root;
    Machine m = testing::fixture_machine(root.path(), {});
    return check_locations(places, size, tester, m, [&](std::uint8_t p, const std::string& label) {
        if (progress) progress->emplace_back(p, label);
    });
}

TEST(SpeedCheckLocations, MissingFileFolderAndUnopenable) {
    TempDir dir;
    testing::write_file(dir.path() / "file", "x");
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink("loop", dir.path() / "loop");
    std::vector<std::pair<int, std::string>> progress;
    auto r = check({place("a", dir.path() / "missing"), place("b", dir.path() / "file"),
                    place("c", dir.path() / "folder"), place("d", dir.path() / "file" / "below"),
                    place("e", dir.path() / "loop")},
                   512ull << 20, &progress);
    ASSERT_EQ(r.size(), 5u);
    std::string d = dir.path().string();
    EXPECT_EQ(r[0].status, LocationStatus::FolderMissing);
    EXPECT_EQ(r[0].skip_note, d + "/missing does not exist on this server. Check that its disk is connected and "
                                  "mounted, then run the check again.");
    EXPECT_EQ(r[1].status, LocationStatus::FolderMissing);
    EXPECT_EQ(r[1].skip_note, d + "/file is a file, not a folder. Point this location at a folder.");
    EXPECT_EQ(r[2].status, LocationStatus::FolderNoRoom);
    EXPECT_EQ(r[2].skip_note, "This check does not measure disks, so nothing was written to " + d +
                                  "/folder (a disk test would need 1.6 GB free there).");
    // Failures other than "not found" name the system's words, without its error number.
    EXPECT_EQ(r[3].status, LocationStatus::FolderNoWrite);
    EXPECT_EQ(r[3].skip_note, "This server cannot open " + d +
                                  "/file/below (Not a directory). Check that Ostrand's user may read and write there.");
    EXPECT_EQ(r[4].status, LocationStatus::FolderNoWrite);
    EXPECT_NE(r[4].skip_note->find("(Too many levels of symbolic links)"), std::string::npos);
    for (const auto& l : r) {
        EXPECT_FALSE(l.write_rate || l.read_rate || l.small_files_rate || l.free_space || l.disk_kind);
        EXPECT_EQ(l.same_disk_as_staging, Answer::NotMeasured);
        // A folder there and untested is no fault of this machine; the others are worth acting on.
        EXPECT_EQ(status_severity(l.status), l.status == LocationStatus::FolderNoRoom ? "note" : "warning");
    }
    EXPECT_EQ(status_id(r[2].status), "folder-no-room");
    EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{
                            {43, "a-name"}, {56, "b-name"}, {69, "c-name"}, {82, "d-name"}, {95, "e-name"}}));
}

TEST(SpeedCheckLocations, RepeatsBucketsAndTestSizes) {
    TempDir dir;
    fs::create_directory(dir.path() / "data");
    auto data = dir.path() / "data";
    std::vector<std::pair<int, std::string>> progress;
    auto r = check({place("a", data), place("b", dir.path() / "./data//"), place("c", data, "bucket")}, 300, &progress);
    ASSERT_EQ(r.size(), 3u);
    // The second is the first folder again: its note and status, its own id and name.
    EXPECT_EQ(r[1].id, "b");
    EXPECT_EQ(r[1].name, "b-name");
    EXPECT_EQ(r[1].skip_note, r[0].skip_note);
    EXPECT_EQ(r[1].shown_path, r[0].shown_path);
    EXPECT_TRUE(r[0].skip_note->ends_with("(a disk test would need 900 bytes free there)."));
    // A bucket with the same path is no repeat, and is never looked at on disk.
    EXPECT_EQ(r[2].status, LocationStatus::BucketNotChosen);
    EXPECT_EQ(status_severity(r[2].status), "note");
    EXPECT_TRUE(r[2].skip_note->starts_with("Not tested: the cloud test was not chosen."));
    EXPECT_EQ(progress.back(), (std::pair<int, std::string>{95, "c-name"}));
    EXPECT_EQ(progress.front().first, 51);

    auto huge = check({place("a", data)}, UINT64_MAX / 3 + 1);
    EXPECT_TRUE(huge[0].skip_note->ends_with("(a disk test would need 18446744.1 TB free there)."));

    struct Tester : BucketTester {
        LocationResult test(const CheckLocation& p) override {
            LocationResult r;
            r.id = p.id;
            r.read_rate = 7;
            r.status = LocationStatus::BucketDenied;
            return r;
        }
    };
    auto tested = check({place("z", "/nowhere", "bucket")}, 1, nullptr, std::make_shared<Tester>());
    EXPECT_EQ(tested[0].read_rate, 7u);
    EXPECT_EQ(tested[0].status, LocationStatus::BucketDenied);
}

TEST(SpeedCheckLocations, ContainerWordingForAMissingFolder) {
    TempDir root, dir;
    Machine m = testing::fixture_machine(root.path(), {{"/.dockerenv", ""}});
    auto r = check_locations({place("a", dir.path() / "gone")}, 1, nullptr, m, {});
    EXPECT_EQ(r[0].skip_note, dir.path().string() +
                                  "/gone does not exist inside the Ostrand container. If it is a folder on the host, "
                                  "mount it into the container (a volume in your Compose file), restart Ostrand and "
                                  "run the check again.");
}

TEST(SpeedCheckLocations, PathsCompareByComponents) {
    EXPECT_TRUE(same_path("/data", "/data/"));
    EXPECT_TRUE(same_path("/data", "//data/./"));
    EXPECT_FALSE(same_path("/data", "/data/.."));
    EXPECT_FALSE(same_path("/data", "data"));
    EXPECT_FALSE(same_path("/a/b", "/a"));
    EXPECT_EQ(shown_path(std::string("/d\xff", 3)), "/d\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ostrand::speedcheck
