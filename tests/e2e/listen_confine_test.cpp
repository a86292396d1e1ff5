// What a listener writes stays inside its --dir: links at or below the destination are refused on
// both roads, a missing or vanished folder is never taken for a file, speed-test data never lands
// in the folder, and what is saved gets the listener's umask.

#include <map>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "support/test_bytes.hpp"

namespace {

using namespace lab;
using namespace std::chrono_literals;
using ostrand::testing::slurp;

// Every entry below `dir` with its kind and content, to show that nothing there changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto rel = fs::relative(e.path(), dir).string();
        if (e.is_symlink()) out[rel] = "link " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) out[rel] = "folder";
        else out[rel] = slurp(e.path());
    }
    return out;
}

std::uint32_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class ListenConfine : public LabDir {
protected:
    void SetUp() override {
        LabDir::SetUp();
        fs::create_directories(root / "outside");
        std::ofstream(root / "outside" / "secret.txt") << "the listener's machine keeps this";
    }

    Ran upload(const fs::path& source, const std::string& url, const std::string& transport) {
        return run({"cp", "--key-file", key.string(), "--transport", transport, source.string(), url}, state_env(),
                   60s);
    }
};

// A folder whose name meets a link in the listener's folder, at the top or below a named folder, a
// file whose name meets one, and a folder whose subfolder in the destination is one: each is a
// refusal that no new try changes, on UDP lanes and on TCP streams, and nothing outside changes.
TEST_F(ListenConfine, LinksAtOrBelowTheDestinationAreRefused) {
    fs::create_directories(root / "in" / "sub");
    fs::create_directory_symlink("../outside", root / "in" / "linkout");
    fs::create_directory_symlink("../../outside", root / "in" / "sub" / "dl");
    fs::create_symlink("../outside/secret.txt", root / "in" / "secret.txt");
    fs::create_symlink("../../outside/secret.txt", root / "in" / "sub" / "secret.txt");
    fs::create_directories(root / "in" / "tree");
    fs::create_directory_symlink("../../outside", root / "in" / "tree" / "deep");
    fs::create_directory_symlink("sub", root / "in" / "via");
    // The client's folders, named like the links they meet.
    for (const char* top : {"linkout", "dl", "tree/deep"}) {
        fs::create_directories(root / "src" / top);
        std::ofstream(root / "src" / top / "secret.txt") << "overwritten";
        std::ofstream(root / "src" / top / "planted.txt") << "planted";
    }
    std::ofstream(root / "src" / "secret.txt") << "overwritten";
    const auto outside_before = snapshot(root / "outside");
    const auto in_before = snapshot(root / "in");

    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    struct Case {
        std::string what;
        fs::path source;
        std::string path, transport, refusal;
    } cases[] = {
        {"folder at the top over UDP", root / "src" / "linkout", "", "udp", "linkout is a link"},
        {"folder at the top over TCP", root / "src" / "linkout", "", "tcp", "linkout is a link"},
        {"folder below a named folder", root / "src" / "dl", "sub/", "udp", "dl is a link"},
        {"file at the top over UDP", root / "src" / "secret.txt", "", "udp", "secret.txt is a link"},
        {"file at the top over TCP", root / "src" / "secret.txt", "", "tcp", "secret.txt is a link"},
        {"file below a named folder", root / "src" / "secret.txt", "sub/", "udp", "secret.txt is a link"},
        {"file under a name through a link", root / "src" / "secret.txt", "via/x.txt", "udp",
         "via/x.txt leads through a link on the listener"},
        {"folder meeting a link inside over UDP", root / "src" / "tree", "", "udp", "deep is a link"},
        {"folder meeting a link inside over TCP", root / "src" / "tree", "", "tcp", "deep is a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ran r = upload(c.source, l.url(c.path), c.transport);
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("files cannot be stored here through a link"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("try 1 stopped"), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(root / "outside"), outside_before);
    }
    // Nothing was left behind in the listener's folder either, and it still serves.
    EXPECT_EQ(snapshot(root / "in"), in_before);
    EXPECT_FALSE(l.wait(0ms).has_value()) << l.err();
}

TEST_F(ListenConfine, ListenNeedsAnExistingFolder) {
    std::ofstream(root / "file") << "x";
    for (const auto& dir : {root / "nope", root / "file"}) {
        Ran r = run({"listen", "--key-file", key.string(), "--bind", "127.0.0.1:0", "--dir", dir.string()}, {}, 20s);
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.err.find("ostrand: error: --dir " + dir.string() + " is not a folder"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("listening on"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(root / "nope"));
    EXPECT_EQ(slurp(root / "file"), "x");
}

// The folder goes away while the listener runs: uploads fail on both roads, and none of them
// becomes a file in its place.
TEST_F(ListenConfine, AVanishedFolderIsNeverTakenForAFile) {
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    fs::remove(root / "in");
    write_random(root / "a.bin", 100'000, 21);
    fs::create_directories(root / "tree");
    write_random(root / "tree" / "b.bin", 1000, 22);
    for (const auto& [source, transport] : {std::pair{root / "a.bin", "udp"}, std::pair{root / "a.bin", "tcp"},
                                            std::pair{root / "tree", "udp"}, std::pair{root / "tree", "tcp"}}) {
        SCOPED_TRACE(source.string() + " over " + transport);
        Ran r = run({"cp", "--key-file", key.string(), "--transport", transport, "--no-retry", source.string(),
                     l.url()},
                    state_env(), 60s);
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / "in"))) << "the upload became " << root / "in";
    }
    EXPECT_TRUE(l.wait_lines_like("from 127\\.0\\.0\\.1:[0-9]+: ", 2)) << l.err();
    EXPECT_TRUE(l.wait_lines_like("from 127\\.0\\.0\\.1:[0-9]+ over TCP: failed: ", 2)) << l.err();
    EXPECT_EQ(snapshot(root).count(".in.ostrand-part"), 0u);
}

// bench against a listener that saves what it receives: the data is dropped, and a file of the
// user's named like the speed test's data is left as it was, on both roads.
TEST_F(ListenConfine, BenchDataIsNeverSaved) {
    std::ofstream(root / "in" / "bench") << "a file of the user's";
    const auto before = snapshot(root / "in");
    Listener l(key, {"--dir", (root / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const std::string url = "ostrand://127.0.0.1:" + std::to_string(l.port());
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        Ran r = run({"bench", "--key-file", key.string(), url, "--size", "4M", "--transport", transport}, state_env());
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_NE(r.err.find("upload 4.0 MiB in "), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(root / "in"), before);
    }
}

// A saved file and a saved folder get the offered permission bits less the listener's umask, as
// the files inside the folder do, on both roads.
TEST_F(ListenConfine, SavedModesFollowTheUmask) {
    write_random(root / "f.bin", 1000, 23);
    fs::create_directories(root / "d");
    write_random(root / "d" / "inner.bin", 1000, 24);
    ASSERT_EQ(::chmod((root / "f.bin").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((root / "d").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root / "d" / "inner.bin").c_str(), 0644), 0);
    for (mode_t mask : {mode_t{077}, mode_t{022}}) {
        for (const char* transport : {"udp", "tcp"}) {
            SCOPED_TRACE(fmt::format("umask {:03o} over {}", mask, transport));
            const fs::path in = root / fmt::format("in-{:03o}-{}", mask, transport);
            fs::create_directories(in);
            // The listener starts with this umask; this test's own files are made already.
            const mode_t old = ::umask(mask);
            Listener l(key, {"--dir", in.string()});
            ::umask(old);
            ASSERT_NE(l.port(), 0) << l.err();
            for (const auto& source : {root / "f.bin", root / "d"}) {
                Ran r = run({"cp", "--key-file", key.string(), "--transport", transport, source.string(), l.url()},
                            state_env());
                ASSERT_EQ(r.rc, 0) << r.err;
            }
            EXPECT_EQ(mode_of(in / "f.bin"), 0644u & ~mask);
            EXPECT_EQ(mode_of(in / "d"), 0755u & ~mask);
            EXPECT_EQ(mode_of(in / "d" / "inner.bin"), 0666u & ~mask);
        }
    }
}

}  // namespace
