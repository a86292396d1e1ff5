// A peer that lies in its offer, built from this tree (tests/tools/lying_peer): as the far side of
// a copy over SSH and as a key holder uploading to `listen --dir`, over UDP lanes and TCP streams.
// A name the system calls would cut at its NUL ("..\0" is "..", "a\0b" is "a") is refused before
// anything is written, a name longer than a folder takes is refused at once however long its offer,
// and an offer whose size is not what the data holds fails at once, never waiting on blocks that
// do not come.

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/lab_proc.hpp"
#include "engine/data/part_file.hpp"
#include "proto/hex.hpp"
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
        const std::string line =
            lie.what == "udp" ? "from 127\\.0\\.0\\.1:[0-9]+: " : "from 127\\.0\\.0\\.1:[0-9]+ over TCP: ";
        ASSERT_TRUE(l.wait_lines_like(line, ++ended[line])) << l.err();
        EXPECT_EQ(names_below(root / "jail"), std::vector<std::string>{"in"});
        for (const auto& e : fs::directory_iterator(root / "jail" / "in")) fs::remove_all(e.path());
    }
    EXPECT_EQ(snapshot(root / "jail"), (std::map<std::string, std::string>{{"in", "folder"}}));
    EXPECT_FALSE(l.wait(0ms).has_value()) << l.err();
}

std::string hex_of(const std::string& text) {
    return ostrand::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The longest name the folder at `p` takes.
std::size_t name_max(const fs::path& p) { return static_cast<std::size_t>(::pathconf(p.c_str(), _PC_NAME_MAX)); }

std::string too_long_says(std::size_t length, std::size_t limit) {
    return "bad file name '" + std::string(40, 'm') + "\u2026': " + std::to_string(length) +
           " bytes, longer than the " + std::to_string(limit) + " this file system allows";
}

constexpr std::string_view kOwnSays = "the name is one ostrand keeps for its own files";

// A key holder that offers a part and its record under the names ostrand gives them would have the
// next honest copy of f.bin take them over as its own: refused before anything is written.
TEST_F(LyingClient, AKeyHolderCannotPlantOstrandsOwnFilesInTheListenersFolder) {
    Listener l(key, {"--dir", (root / "jail" / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    for (const std::string name : {".f.bin.ostrand-part", ".f.bin.ostrand-part.resume", "f.bin.ostrand-part"}) {
        for (const std::string transport : {"udp", "tcp"}) {
            SCOPED_TRACE(name + " over " + transport);
            Ran r = upload("name=" + hex_of(name), root / "src" / "f.bin", l.url(), transport);
            EXPECT_EQ(r.rc, 1) << r.err;
            EXPECT_NE(r.err.find("bad file name '" + name + "': " + std::string(kOwnSays)), std::string::npos)
                << r.err;
            EXPECT_EQ(snapshot(root / "jail"), (std::map<std::string, std::string>{{"in", "folder"}}));
        }
    }
    EXPECT_FALSE(l.wait(0ms).has_value()) << l.err();
}

// A name longer than the listener's file system takes is refused before any byte moves, in a few
// words: never a whole file received into a part that can never be put in place.
TEST_F(LyingClient, ANameTooLongForTheListenersFolderIsRefusedBeforeAnyByteMoves) {
    Listener l(key, {"--dir", (root / "jail" / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const std::size_t limit = name_max(root / "jail" / "in");
    for (const std::size_t length : {limit + 1, std::size_t{4000}}) {
        for (const std::string transport : {"udp", "tcp"}) {
            SCOPED_TRACE(std::to_string(length) + " bytes over " + transport);
            Ran r = upload("name=" + hex_of(std::string(length, 'm')), root / "src" / "f.bin", l.url(), transport);
            EXPECT_EQ(r.rc, 1) << r.err;
            EXPECT_NE(r.err.find(too_long_says(length, limit)), std::string::npos) << r.err;
            EXPECT_LT(r.err.size(), 600u) << r.err;
            EXPECT_EQ(snapshot(root / "jail"), (std::map<std::string, std::string>{{"in", "folder"}}));
        }
    }
    EXPECT_FALSE(l.wait(0ms).has_value()) << l.err();
}

// A key holder's folder index that names a file as ostrand names its own is refused with the
// gate's words, on both roads, and leaves nothing in the listener's folder: no part folder either.
TEST_F(LyingClient, AnIndexNamingOstrandsOwnFilesIsRefusedLeavingNothing) {
    Listener l(key, {"--dir", (root / "jail" / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    const std::string planted = ".f.bin.ostrand-part";
    std::map<std::string, std::size_t> ended;  // sessions the listener has ended, by the words it opens their line with
    for (const std::string transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        Ran r = upload("rename=" + hex_of("victim.txt") + ":" + hex_of(planted), root / "src" / "tree", l.url(),
                       transport);
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_NE(r.err.find("bad file name '" + planted + "': " + std::string(kOwnSays)), std::string::npos)
            << r.err;
        const std::string line =
            transport == "udp" ? "from 127\\.0\\.0\\.1:[0-9]+: " : "from 127\\.0\\.0\\.1:[0-9]+ over TCP: ";
        ASSERT_TRUE(l.wait_lines_like(line, ++ended[line])) << l.err();
        EXPECT_EQ(snapshot(root / "jail"), (std::map<std::string, std::string>{{"in", "folder"}}));
    }
    EXPECT_FALSE(l.wait(0ms).has_value()) << l.err();
}

// An offer of more bytes than a file can hold is refused in the same words on both roads.
TEST_F(LyingClient, AnOfferPastWhatAFileCanHoldIsRefusedInTheSameWordsOnBothRoads) {
    Listener l(key, {"--dir", (root / "jail" / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    for (const std::string size : {"9223372036854775808", "18446744073709551615"}) {
        for (const std::string transport : {"udp", "tcp"}) {
            SCOPED_TRACE(size + " over " + transport);
            Ran r = upload("size=" + size, root / "src" / "f.bin", l.url(), transport);
            EXPECT_EQ(r.rc, 1) << r.err;
            EXPECT_NE(r.err.find("cannot receive f.bin: the offered size " + size +
                                 " bytes is more than a file here can hold"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(snapshot(root / "jail"), (std::map<std::string, std::string>{{"in", "folder"}}));
        }
    }
    EXPECT_FALSE(l.wait(0ms).has_value()) << l.err();
}

// A long name's part takes a short form; a file literally named as that form once was
// ("ostrand-" and the same hex digits) had the same part, so its copy met the long name's copy
// there. The long name's copy is held, by a stopped client, while its part is open; a listener
// takes one copy at a time, so a second listener on the same folder takes the other.
TEST_F(LyingClient, AFileNamedLikeALongNamesShortPartCopiesBesideIt) {
    Listener l(key, {"--dir", (root / "jail" / "in").string()});
    ASSERT_NE(l.port(), 0) << l.err();
    Listener beside(key, {"--dir", (root / "jail" / "in").string()});
    ASSERT_NE(beside.port(), 0) << beside.err();
    const std::string long_name(240, 'l');
    const std::string part = ostrand::part_leaf(long_name);
    const std::string literal = "ostrand-" + part.substr(part.size() - 32);
    write_random(root / "src" / long_name, 64'000'000, 11);
    write_random(root / "src" / literal, 100'000, 12);
    e2e::Proc first({OSTRAND_BIN, "cp", "--key-file", key.string(), "--max-rate", "2m",
                     (root / "src" / long_name).string(), l.url()},
                    state_env());
    ASSERT_TRUE(wait_for([&] { return fs::exists(root / "jail" / "in" / part); }, 60s)) << first.err();
    first.signal(SIGSTOP);
    ASSERT_TRUE(fs::exists(root / "jail" / "in" / part)) << "the long name's copy is still on its way";
    Ran second = run({"cp", "--key-file", key.string(), "--no-retry", (root / "src" / literal).string(), beside.url()},
                     state_env(), kLieLimit);
    first.signal(SIGKILL);
    EXPECT_EQ(second.rc, 0) << second.err;
    EXPECT_EQ(second.err.find("another copy is writing"), std::string::npos) << second.err;
    EXPECT_TRUE(slurp(root / "jail" / "in" / literal) == slurp(root / "src" / literal)) << "the literal name's bytes";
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
        // A lie may be longer than a file name: the script is named by a number of its own.
        const fs::path far = work_ / ("far-" + std::to_string(++scripts_));
        ostrand::testing::write_text(far, "#!/bin/sh\nexec " + liar() + " " + lie + " \"$@\"\n", fs::perms::owner_all);
        auto argv = cp_argv(args, far.string());
        argv.insert(argv.begin(), OSTRAND_BIN);
        return run_argv(argv, {}, kLieLimit, "/dev/null");
    }

    int scripts_ = 0;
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

// An offer far longer than a lane's datagrams is still read: its name, longer than any folder here
// takes, is refused at once and for good, never waited on in silence. Each copy may try twice, so
// a second try would show.
TEST_F(LyingFarSide, AnOfferedNameLongerThanAnyFolderTakesIsRefusedAtOnce) {
    const std::size_t limit = name_max(work_ / "got" / "home" / "dl");
    Ran r = cp("name=" + hex_of(std::string(4000, 'm')),
               {remote(work_ / "far" / "t") + "/.", (work_ / "got" / "home" / "dl").string() + "/", "--retry-max", "2"});
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_NE(r.err.find(too_long_says(4000, limit)), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("try 1 stopped"), std::string::npos) << "tried again\n" << r.err;
    EXPECT_EQ(names_below(work_ / "got"), (std::vector<std::string>{"home", "home/dl"}));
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

// A far side's index that names a file as ostrand names its own, or longer than this file system
// takes, is refused with the gate's words: nothing of the planted name is written.
TEST_F(LyingFarSide, AnIndexNamingOstrandsOwnFilesOrTooLongANameIsRefused) {
    const std::size_t limit = name_max(work_ / "got" / "home" / "dl");
    const struct {
        std::string planted, says;
    } cases[] = {
        {".f.bin.ostrand-part", "bad file name '.f.bin.ostrand-part': " + std::string(kOwnSays)},
        {".f.bin.ostrand-part.resume", "bad file name '.f.bin.ostrand-part.resume': " + std::string(kOwnSays)},
        {std::string(limit + 1, 'm'), too_long_says(limit + 1, limit)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted.substr(0, 40));
        Ran r = cp("rename=" + hex_of("victim.txt") + ":" + hex_of(c.planted),
                   {remote(work_ / "far" / "t"), (work_ / "got" / "home" / "dl").string() + "/", "--no-retry"});
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_NE(r.err.find("bad tree index: " + c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("write failed"), std::string::npos) << r.err;
        for (const auto& [path, what] : snapshot(work_ / "got")) {
            EXPECT_EQ(path.find(c.planted), std::string::npos) << path;
            EXPECT_NE(what, "planted") << path;
        }
        // A refusal no retry can change leaves nothing behind: no part folder of the tree.
        EXPECT_EQ(names_below(work_ / "got"), (std::vector<std::string>{"home", "home/dl"}));
    }
}

}  // namespace
