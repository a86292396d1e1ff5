// A folder named with or without a trailing slash, over SSH both ways: "src/" means the same as
// "src", the folder itself (never only what it holds). Into a folder that is there it lands under
// its own name; to a name that is not there it lands as that name; a destination written as a
// folder ("dest/") that is not there is refused.

#include <set>

#include <gtest/gtest.h>

#include "sshd_fixture.hpp"

namespace ostrand {
namespace {

using testing::write_text;
namespace fs = std::filesystem;

std::set<std::string> tree_of(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        names.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    return names;
}

class FolderSlash : public testing::SshdSuite<FolderSlash> {};

TEST_F(FolderSlash, ATrailingSlashOnTheSourceStillCopiesTheFolderItself) {
    fs::create_directories(work_ / "src/inner");
    write_text(work_ / "src/a.txt", "a\n");
    write_text(work_ / "src/inner/b.txt", "b\n");
    const std::set<std::string> whole{"a.txt", "inner/", "inner/b.txt"};
    std::set<std::string> under_its_name{"src/"};
    for (const auto& n : whole) under_its_name.insert("src/" + n);
    struct Case {
        bool dest_there;
        const char* dest_slash;
        std::optional<std::set<std::string>> landed;  // none: refused
    };
    const Case cases[] = {
        {true, "", under_its_name},
        {true, "/", under_its_name},
        {false, "", whole},
        {false, "/", std::nullopt},
    };
    int n = 0;
    for (const char* transport : {"udp", "tcp"})
        for (bool up : {true, false})
            for (const char* slash : {"", "/"})
                for (const auto& c : cases) {
                    SCOPED_TRACE(fmt::format("{} over {}: src{} into {} dest{}", up ? "up" : "down", transport, slash,
                                             c.dest_there ? "a folder that is there:" : "a name that is not there:",
                                             c.dest_slash));
                    const fs::path dest = work_ / fmt::format("dest-{}", n++);
                    if (c.dest_there) fs::create_directories(dest);
                    const std::string s = (work_ / "src").string() + slash, d = dest.string() + c.dest_slash;
                    std::vector<std::string> args =
                        up ? std::vector<std::string>{s, remote(d)} : std::vector<std::string>{remote(s), d};
                    for (const char* a : {"--no-retry", "--transport", transport}) args.push_back(a);
                    auto r = run_ostrand(cp_argv(args));
                    if (!c.landed) {
                        EXPECT_EQ(r.status.code, 1) << r.err;
                        EXPECT_NE(r.err.find(dest.string() + " does not exist"), std::string::npos) << r.err;
                        EXPECT_FALSE(fs::exists(dest));
                        continue;
                    }
                    ASSERT_EQ(r.status.code, 0) << r.err;
                    EXPECT_EQ(tree_of(dest), *c.landed);
                }
}

}  // namespace
}  // namespace ostrand
