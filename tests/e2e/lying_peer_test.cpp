// A peer that lies in its offer, built from this tree (tests/tools/lying_peer): as the far side of
// a copy over SSH and as a key holder uploading to `listen --dir`, over UDP lanes and TCP streams.
// A name the system calls would cut at its NUL ("..\0" is "..", "a\0b" is "a") is refused before
// anything is written, and an offer whose size is not what the data holds fails at once, never
// waiting on blocks that do not come.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "e2e/lab_proc.hpp"
#include "sshd_fixture.hpp"
#include "support/test_bytes.hpp"

namespace {

using namespace lab;
using namespace std::chrono_literals;
using ostrand::testing::slurp;

// A lie's copy ends by itself well within this; past it the copy counts as hanging.
constexpr auto kLieLimit = 30s;
constexpr std::size_t kFileSize = 3'000'000;

// Every entry below `dir` with its kind and content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto rel = fs::relative(e.path(), dir).string();
        if (e.is_directory()) out[rel] = "folder";
        else out[rel] = slurp(e.path());
    }
    return out;
}

// The names of every entry below `dir`.
std::vector<std::string> names_below(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string liar() { return e2e::tool("lying_peer"); }

struct Lie {
    std::string what, lie, says;
};

// Names that the system calls would read as ".." and "a".
const Lie kNameLies[] = {
    {"a folder offered as ..\\0", "name=2e2e00", "bad file name '..?'"},
    {"a folder offered as a\\0b", "name=610062", "bad file name 'a?b'"},
};

class LyingClient : public LabDir {
protected:
    void SetUp() override {
        LabDir::SetUp();
        // The listener's folder sits alone in `jail`, so whatever lands beside it shows.
        fs::create_directories(root / "jail" / "in");
        fs::create_directories(root / "src" / "tree" / "sub");
        std::ofstream(root / "src" / "tree" / "victim.txt") << "planted";
        std::ofstream(root / "src" / "tree" / "sub" / "authorized_keys") << "ssh-ed25519 AAAA attacker";
        write_random(root / "src" / "f.bin", kFileSize, 7);
    }

    Ran upload(const std::string& lie, const fs::path& source, const std::string& url, const std::string& transport) {
        return run_argv({liar(), lie, "cp", "--key-file", key.string(), "--transport", transport, "--no-retry",
                         source.string(), url},
                        state_env(), kLieLimit);
    }
};

TEST_F(LyingClient, ANameCutAtItsNulIsRefusedByTheListenerOnBothRoads) {
    Listener l(key, {"--dir", (root / "jail" / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    for (const auto& lie : kNameLies) {
        for (const std::string transport : {"udp", "tcp"}) {
            SCOPED_TRACE(lie.what + " over " + transport);
            Ran r = upload(lie.lie, root / "src" / "tree", l.url(), transport);
            EXPECT_EQ(r.rc, 1) << r.err;
            EXPECT_NE(r.err.find(lie.says), std::string::npos) << r.err;
            // Nothing beside the folder, and no part folder or index inside it.
            EXPECT_EQ(snapshot(root / "jail"), (std::map<std::string, std::string>{{"in", "folder"}}));
        }
    }
    EXPECT_FALSE(l.wait(0ms).has_value()) << l.err();
}

TEST_F(LyingClient, AnOfferOfAnotherSizeThanTheDataFailsAtOnceOnBothRoads) {
    Listener l(key, {"--dir", (root / "jail" / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const Lie lies[] = {
        {"udp", "size=1000", "the sender's data is 3000000 bytes, not the 1000 bytes it offered"},
        {"udp", "size=3000001", "the sender's data is 3000000 bytes, not the 3000001 bytes it offered"},
        {"tcp", "size=1000", "data past the end of the file"},
        {"tcp", "size=3000001", "the sender's data is 3000000 bytes, not the 3000001 bytes it offered"},
    };
    std::map<std::string, std::size_t> ended;  // sessions the listener has ended, by the words it opens their line with
    for (const auto& lie : lies) {
        SCOPED_TRACE(lie.lie + " over " + lie.what);
        Ran r = upload(lie.lie, root / "src" / "f.bin", l.url(), lie.what);
        EXPECT_EQ(r.rc, 1) << "a lie of size must end the copy, not hang it: " << r.err;
        EXPECT_NE(r.err.find(lie.says), std::string::npos) << r.err;
        // A refusal no retry can change leaves no part file or record behind, once the listener
        // has ended the session.
        const std::string line = lie.what == "udp" ? "from 127.0.0.1:" : "over TCP:";
        ASSERT_TRUE(l.wait_lines(line, ++ended[line])) << l.err();
        EXPECT_EQ(names_below(root / "jail"), std::vector<std::string>{"in"});
        for (const auto& e : fs::directory_iterator(root / "jail" / "in")) fs::remove_all(e.path());
    }
    EXPECT_EQ(snapshot(root / "jail"), (std::map<std::string, std::string>{{"in", "folder"}}));
    EXPECT_FALSE(l.wait(0ms).has_value()) << l.err();
}

class LyingFarSide : public ostrand::testing::SshdSuite<LyingFarSide> {
protected:
    void SetUp() override {
        SshdSuite::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(work_ / "far" / "t" / "sub");
        std::ofstream(work_ / "far" / "t" / "victim.txt") << "planted";
        std::ofstream(work_ / "far" / "t" / "sub" / "authorized_keys") << "ssh-ed25519 AAAA attacker";
        write_random(work_ / "far" / "f.bin", kFileSize, 8);
        fs::create_directories(work_ / "got" / "home" / "dl");
    }

    // `cp` with the far side played by the lying peer.
    Ran cp(const std::string& lie, std::vector<std::string> args) {
        const fs::path far = work_ / ("far-" + lie.substr(lie.find('=') + 1));
        ostrand::testing::write_text(far, "#!/bin/sh\nexec " + liar() + " " + lie + " \"$@\"\n", fs::perms::owner_all);
        auto argv = cp_argv(args, far.string());
        argv.insert(argv.begin(), OSTRAND_BIN);
        return run_argv(argv, {}, kLieLimit, "/dev/null");
    }
};

// `cp host:DIR/. got/home/dl/` receives under the name the far side offers.
TEST_F(LyingFarSide, ANameCutAtItsNulIsRefusedBeforeAnythingIsWritten) {
    for (const auto& lie : kNameLies) {
        SCOPED_TRACE(lie.what);
        Ran r = cp(lie.lie, {remote(work_ / "far" / "t") + "/.", (work_ / "got" / "home" / "dl").string() + "/",
                             "--no-retry"});
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_NE(r.err.find(lie.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("verified"), std::string::npos) << r.err;
        EXPECT_EQ(names_below(work_ / "got"), (std::vector<std::string>{"home", "home/dl"}));
    }
}

TEST_F(LyingFarSide, AnOfferOfAnotherSizeThanTheDataFailsAtOnce) {
    for (const std::string size : {"1000", "3000001"}) {
        SCOPED_TRACE(size);
        Ran r = cp("size=" + size, {remote(work_ / "far" / "f.bin"), (work_ / "got" / "f.bin").string(), "--no-retry"});
        EXPECT_EQ(r.rc, 1) << "a lie of size must end the copy, not hang it: " << r.err;
        EXPECT_NE(r.err.find("the sender's data is 3000000 bytes, not the " + size + " bytes it offered"),
                  std::string::npos)
            << r.err;
        // A refusal no retry can change leaves no part file or record behind.
        EXPECT_EQ(names_below(work_ / "got"), (std::vector<std::string>{"home", "home/dl"}));
    }
}

}  // namespace
