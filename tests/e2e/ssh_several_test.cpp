// Several sources over SSH, both ways, over UDP lanes and TCP streams, and a remote wildcard:
// each lands in the folder named under its own name, beside what the folder already holds; a
// destination that is a file or is not there is refused before anything moves.

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "proto/own_names.hpp"
#include "sshd_fixture.hpp"

namespace ostrand {
namespace {

using testing::slurp;
using testing::write_text;
namespace fs = std::filesystem;

// The names in `folder` that are a copy's own (`own`) or not: a set refused only once it had
// arrived keeps its part folder and record for the next try.
std::set<std::string> names_in(const fs::path& folder, bool own = false) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        auto name = e.path().filename().string();
        if (is_own_name(name) == own) names.insert(name);
    }
    return names;
}

class SshSeveral : public testing::SshdSuite<SshSeveral> {
protected:
    void SetUp() override {
        SshdSuite::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(work_ / "src/dir/inner");
        write_text(work_ / "src/a.txt", "first\n");
        write_text(work_ / "src/b.txt", testing::random_bytes(300'000, 7));
        write_text(work_ / "src/dir/c.txt", "third\n");
        write_text(work_ / "src/dir/inner/d.txt", "fourth\n");
        fs::create_directories(work_ / "logs");
        write_text(work_ / "logs/x.log", "x\n");
        write_text(work_ / "logs/y.log", "y\n");
    }
    Captured cp(std::vector<std::string> args) const { return run_ostrand(cp_argv(args)); }
    std::string src(const char* name) const { return (work_ / "src" / name).string(); }
};

TEST_F(SshSeveral, SeveralSourcesLandInTheFolderNamedOnEveryRoad) {
    struct Case {
        std::string name;
        // The sources and the destination, given the destination folder.
        std::function<std::vector<std::string>(const fs::path&)> args;
        std::vector<std::string> landed;
    };
    const std::vector<std::string> set{"a.txt", "b.txt", "dir/c.txt", "dir/inner/d.txt"};
    std::vector<Case> cases{
        {"files and a folder go up", [&](const fs::path& d) {
             return std::vector<std::string>{src("a.txt"), src("b.txt"), src("dir"), remote(d) + "/"};
         }, set},
        {"files and a folder go up to a folder named without a slash", [&](const fs::path& d) {
             return std::vector<std::string>{src("a.txt"), src("b.txt"), src("dir"), remote(d)};
         }, set},
        {"files and a folder come down", [&](const fs::path& d) {
             return std::vector<std::string>{remote(src("a.txt")), remote(src("b.txt")), remote(src("dir")),
                                             d.string()};
         }, set},
        {"a remote wildcard comes down", [&](const fs::path& d) {
             return std::vector<std::string>{remote(work_ / "logs/*.log"), d.string() + "/"};
         }, {"x.log", "y.log"}},
    };
    for (const char* transport : {"udp", "tcp"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " over " + transport);
            const fs::path dest = work_ / fmt::format("{}-{}", transport, &c - cases.data());
            fs::create_directories(dest / "dir");
            write_text(dest / "keep.txt", "mine\n");
            write_text(dest / "dir/old.txt", "old\n");
            auto args = c.args(dest);
            for (const char* a : {"--no-retry", "--transport", transport}) args.push_back(a);
            auto r = cp(args);
            ASSERT_EQ(r.status.code, 0) << r.err;
            for (const auto& rel : c.landed) {
                const fs::path from = rel.ends_with(".log") ? work_ / "logs" / rel : work_ / "src" / rel;
                EXPECT_EQ(slurp(dest / rel), slurp(from)) << rel;
            }
            EXPECT_FALSE(fs::exists(dest / "files")) << "no folder made for the set";
            EXPECT_EQ(names_in(dest, true), std::set<std::string>{}) << "the part folder goes once all is placed";
            EXPECT_EQ(slurp(dest / "keep.txt"), "mine\n");
            EXPECT_EQ(slurp(dest / "dir/old.txt"), "old\n");
        }
    }
}

// A destination that is a file, or that is not there, takes no several sources: the side that holds
// it refuses before anything moves, and the client stops at once (no new try).
TEST_F(SshSeveral, SeveralSourcesOntoAFileOrNowhereAreRefusedWithNothingMoved) {
    const fs::path far = work_ / "far";
    fs::create_directories(far);
    write_text(far / "file.bin", "keep me\n");
    fs::create_directories(far / "dir");
    write_text(far / "clash", "a file where the folder would go\n");
    fs::create_directories(work_ / "src/clash");
    write_text(work_ / "src/clash/e.txt", "e\n");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string refused;  // the far side names only the last component of its paths
    };
    std::vector<Case> cases{
        {"up onto a file", {src("a.txt"), src("b.txt"), remote(far / "file.bin")},
         "file.bin is not a folder: several sources go into a folder"},
        {"up onto nothing", {src("a.txt"), src("dir"), remote(far / "missing")},
         "missing does not exist: several sources go into a folder"},
        {"down onto a file", {remote(src("a.txt")), remote(src("b.txt")), (far / "file.bin").string()},
         (far / "file.bin").string() + " is not a folder: several sources go into a folder"},
        {"down onto nothing", {remote(src("a.txt")), remote(src("dir")), (far / "missing/").string()},
         (far / "missing").string() + " does not exist: several sources go into a folder"},
        {"a wildcard down onto a file", {remote(work_ / "logs/*.log"), (far / "file.bin").string()},
         (far / "file.bin").string() + " is not a folder: several sources go into a folder"},
        {"a folder up onto a file of its name", {src("a.txt"), src("clash"), remote(far)},
         "clash is not a directory; a folder cannot be copied onto a file"},
    };
    const auto before = names_in(far);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = cp(c.args);
        EXPECT_EQ(r.status.code, 1) << r.err;
        EXPECT_NE(r.err.find("ostrand: error: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.refused), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("try 1 stopped"), std::string::npos) << r.err;
        EXPECT_EQ(names_in(far), before);
        EXPECT_EQ(slurp(far / "file.bin"), "keep me\n");
        EXPECT_TRUE(names_in(far / "dir").empty());
    }
}

}  // namespace
}  // namespace ostrand
