#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/data/delta_plan.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/part_record.hpp"
#include "engine/data/place.hpp"
#include "platform/dirfs.hpp"
#include "platform/retry_class.hpp"
#include "platform/state_file.hpp"
#include "proto/peer_name.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using ostrand::testing::slurp;

class PartFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ostrand-part-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path put(const std::string& name, const std::string& content) {
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // take_part of the part file at `at` for a copy to `at` itself, as the sinks open theirs: what
    // is there taken over when `take_over` (none: never) says so.
    static Result<PartOpen> take_file(const fs::path& at, const std::function<bool(const File&)>& take_over = {}) {
        return take_part(OST_TRY(place_of_path(at)), at, PartKind::file, take_over);
    }

    fs::path dir;
};

TEST(PartFileName, Table) {
    struct Case {
        const char* dest;
        const char* part;  // nullptr: refused
    } cases[] = {
        {"/data/big.iso", "/data/.big.iso.ostrand-part"},
        {"big.iso", "./.big.iso.ostrand-part"},
        {"a/b/c", "a/b/.c.ostrand-part"},
        {"bad\xff.bin", "./.bad\xEF\xBF\xBD.bin.ostrand-part"},
        {"/", nullptr},
        {"", nullptr},
        {"dir/", nullptr},
        {"..", nullptr},
    };
    for (const auto& c : cases) {
        auto p = part_file_name(c.dest);
        if (!c.part) {
            ASSERT_FALSE(p) << c.dest;
            EXPECT_EQ(p.error().chain_text(), std::string("bad file name ") + c.dest);
            continue;
        }
        ASSERT_TRUE(p) << c.dest;
        EXPECT_EQ(p->string(), c.part);
    }
    EXPECT_EQ(resume_path_of("/data/.big.iso.ostrand-part").string(), "/data/.big.iso.ostrand-part.resume");
    EXPECT_EQ(seed_path_of("/data/.big.iso.ostrand-part").string(), "/data/.big.iso.ostrand-part.seed");
    EXPECT_EQ(part_leaf("big.iso", PartForm::visible), "big.iso.ostrand-part");
}

// The short form of a long name's part is no other name's part: not that of the file literally
// named for the hash ("ostrand-" and the digits, as the short form once was), nor of any name,
// for every ordinary part ends in ".ostrand-part"; nor the record of one.
TEST_F(PartFileTest, TheShortFormIsNoOrdinaryNamesPart) {
    for (const std::size_t n : {241u, 250u, 255u}) {
        SCOPED_TRACE(n);
        const std::string name(n, 'q');
        for (const PartForm form : {PartForm::hidden, PartForm::visible}) {
            const std::string leaf = part_leaf(name, form);
            EXPECT_FALSE(leaf.ends_with(kPartSuffix)) << leaf;
            const std::string lead = form == PartForm::hidden ? "." : "";
            const std::string hex = leaf.substr(lead.size() + kHashedPartStem.size());
            for (const std::string& other : {"ostrand-" + hex, "ostrand-part." + hex, hex, leaf, "." + leaf}) {
                EXPECT_NE(part_leaf(other, form), leaf) << other;
                for (const auto suffix : {kResumeSuffix, kSeedSuffix, kDoneSuffix})
                    EXPECT_NE(part_leaf(other, form) + std::string(suffix), leaf) << other;
            }
            EXPECT_TRUE(is_own_name(leaf));
            EXPECT_TRUE(is_own_name(leaf + std::string(kResumeSuffix)));
            // Nor a name another copy stands aside to, whatever bytes a long name holds.
            for (unsigned round = 1; round < kPartRounds; ++round) {
                const std::string seeded = std::to_string(::geteuid()) + "\n" + std::to_string(round) + "\n" + name;
                EXPECT_NE(part_leaf(seeded, form), part_leaf(name, form, round));
                EXPECT_NE(part_leaf(name, form, round), leaf);
            }
        }
    }
}

// A name the system takes must leave room for its part name, and for the names made from that
// while a record is replaced; past the room, a short form the next run finds again.
TEST_F(PartFileTest, NamesNearTheSystemsLimitTakeAShortFormThatFits) {
    EXPECT_EQ(part_leaf(std::string(200, 'x')), "." + std::string(200, 'x') + ".ostrand-part");
    std::set<std::string> seen;
    for (std::size_t n : {207u, 208u, 241u, 250u, 255u}) {
        SCOPED_TRACE(n);
        const std::string name(n, 'a' + static_cast<char>(n % 26));
        const std::string leaf = part_leaf(name);
        EXPECT_EQ(leaf, part_leaf(name));
        EXPECT_TRUE(leaf.starts_with(".ostrand-part.") && leaf.size() == 46) << leaf;
        EXPECT_TRUE(seen.insert(leaf).second);
        const std::string visible = part_leaf(name, PartForm::visible);
        EXPECT_EQ("." + visible, leaf);
        // The part file, its record and the record's temporary are made for real.
        const fs::path part = *part_file_name(dir / name);
        EXPECT_EQ(part.filename().native(), leaf);
        ASSERT_TRUE(take_file(part));
        ASSERT_TRUE(write_state_file(resume_path_of(part), "{}")) << n;
        ASSERT_TRUE(write_state_file(seed_path_of(part), "{}")) << n;
        ASSERT_TRUE(write_state_file(with_suffix(dir / visible, ".done"), "{}")) << n;
    }
}

// Runs `step` in a child process and gives its exit code (or 128 + the signal that ended it).
int in_child(const std::function<int()>& step) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(step());
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// What a copy may want of what is at its part name: taken over, set aside, or never asked about.
const std::function<bool(const File&)> kReuse = [](const File&) { return true; };
const std::function<bool(const File&)> kReplace = [](const File&) { return false; };
const std::pair<const char*, std::function<bool(const File&)>> kWishes[] = {
    {"reuse", kReuse},
    {"replace", kReplace},
    {"fresh", {}},
};

// A child of this process that holds `part` (opened afresh, so its own hold) until it is let go.
class Holder {
public:
    explicit Holder(const fs::path& part) {
        int ready[2], go[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(go), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            auto f = open_rw_nofollow(part);
            const char ok = f && hold_part(*f) ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(go[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char ok = 'n';
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, 'y');
        ::close(ready[0]);
    }
    ~Holder() { let_go(); }
    pid_t pid() const { return pid_; }
    void let_go() {
        if (pid_ <= 0) return;
        ::close(go_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

// A part held by another copy of this user is neither taken over nor removed, whatever the caller
// wants of it, and the refusal names the process that holds it; once it is let go, it is taken.
TEST_F(PartFileTest, AnotherCopysPartIsLeftAloneUntilItLetsGo) {
    const fs::path part = put(".f.ostrand-part", "theirs");
    const auto ino = path_meta_nofollow(part)->ino;
    Holder theirs(part);
    const std::string named = fmt::format("another copy is writing {} (process {})", part.string(), theirs.pid());
    for (const auto& [wish, take_over] : kWishes) {
        SCOPED_TRACE(wish);
        auto o = take_file(part, take_over);
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().chain_text(), named);
        EXPECT_FALSE(is_final(retry_class(o.error())));
    }
    EXPECT_EQ(slurp(part), "theirs");
    EXPECT_EQ(path_meta_nofollow(part)->ino, ino);

    theirs.let_go();
    auto o = take_file(part, kReuse);
    ASSERT_TRUE(o) << o.error().chain_text();
    EXPECT_FALSE(o->fresh);
    File other = *open_rw_nofollow(part);
    EXPECT_FALSE(hold_part(other));  // now this run holds it
}

// What an earlier run of this user left is taken over only when it fits: the wrong kind, or a file
// with another name besides, is set aside (our name for it alone) and a fresh, owner-only one made.
TEST_F(PartFileTest, OurOwnPartThatDoesNotFitIsSetAside) {
    struct Case {
        const char* what;
        PartKind kind;     // what the copy wants
        bool folder_there;  // what an earlier run left
        bool second_name;
    };
    const Case cases[] = {
        {"own file", PartKind::file, false, false},
        {"own folder", PartKind::folder, true, false},
        {"own folder where a file goes", PartKind::file, true, false},
        {"own file where a folder goes", PartKind::folder, false, false},
        {"own file with a second name", PartKind::file, false, true},
    };
    auto folder = std::make_shared<const File>(*open_dir(dir));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string(".") + c.what + ".ostrand-part";
        const fs::path at = dir / name;
        if (c.folder_there) {
            fs::create_directory(at);
            ASSERT_EQ(::chmod(at.c_str(), 0700), 0);
            put(name + "/inside", "earlier");
        } else {
            put(name, "earlier");
            ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
        }
        const fs::path second = dir / (std::string(c.what) + " elsewhere");
        if (c.second_name) fs::create_hard_link(at, second);
        const bool fits = c.folder_there == (c.kind == PartKind::folder) && !c.second_name;
        bool asked = false;
        auto o = take_part(Place{folder, name, at, true}, dir / "dest", c.kind, [&](const File&) { return asked = true; });
        ASSERT_TRUE(o) << o.error().chain_text();
        EXPECT_EQ(asked, fits);
        EXPECT_EQ(o->fresh, !fits);
        auto m = *file_meta(o->file);
        EXPECT_EQ(m.mode & 0777, c.kind == PartKind::file ? 0600u : 0700u);
        if (c.kind == PartKind::folder) EXPECT_EQ(fs::exists(at / "inside"), fits);
        else EXPECT_EQ(slurp(at), fits ? "earlier" : "");
        if (c.second_name) EXPECT_EQ(slurp(second), "earlier");
    }
}

// Makes, at `at`, a part file or a part folder holding "keep.txt" and "deep/keep2", with `mode`.
void plant(const fs::path& at, PartKind kind, unsigned mode) {
    if (kind == PartKind::file) {
        std::ofstream(at, std::ios::binary) << "theirs";
    } else {
        fs::create_directories(at / "deep");
        std::ofstream(at / "keep.txt") << "keep";
        std::ofstream(at / "deep" / "keep2") << "keep2";
    }
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
}

// Everything `plant` made is still there, as it was.
void expect_intact(const fs::path& at, PartKind kind) {
    if (kind == PartKind::file) {
        EXPECT_EQ(slurp(at), "theirs");
        return;
    }
    EXPECT_EQ(slurp(at / "keep.txt"), "keep");
    EXPECT_EQ(slurp(at / "deep" / "keep2"), "keep2");
}

struct Planted {
    const char* what;
    PartKind kind;
    unsigned mode;
    bool other_user;
};

const Planted kPlanted[] = {
    {"file of another user", PartKind::file, 0600, true},
    {"folder of another user", PartKind::folder, 0700, true},
    {"folder of another user all may write", PartKind::folder, 0777, true},
    {"own file others can write", PartKind::file, 0666, false},
    {"own folder others can write", PartKind::folder, 0777, false},
    {"own folder its group can write", PartKind::folder, 0770, false},
};

// A part another user made, or one others can write, is neither taken over, emptied, written nor
// removed, by root either: the copy is refused at once, naming the part and its owner.
TEST_F(PartFileTest, APartAnotherUserMadeOrOthersCanWriteIsNeverTouchedEvenByRoot) {
    auto folder = std::make_shared<const File>(*open_dir(dir));
    for (const Planted& c : kPlanted) {
        SCOPED_TRACE(c.what);
        if (c.other_user && ::geteuid() != 0) continue;  // needs root to make a file of another user
        const std::string name = std::string(".") + c.what + ".ostrand-part";
        const fs::path at = dir / name;
        plant(at, c.kind, c.mode);
        if (c.other_user) ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        for (PartKind wanted : {PartKind::file, PartKind::folder}) {
            bool asked = false;
            auto o = take_part(Place{folder, name, at, true}, dir / "dest", wanted, [&](const File&) { return asked = true; });
            ASSERT_FALSE(o);
            EXPECT_EQ(o.error().chain_text(), c.other_user ? "cannot use " + at.string() + ": it was made by another user (nobody)"
                                                           : "cannot use " + at.string() + ": others can write it");
            EXPECT_TRUE(is_final(retry_class(o.error())));
            EXPECT_FALSE(asked);
            expect_intact(at, c.kind);
            EXPECT_EQ(path_meta_nofollow(at)->mode & 0777, c.mode);
        }
        // Not held either: another copy may still take its own hold of it.
        File f = *open_read_nofollow(at);
        EXPECT_TRUE(hold_part(f));
    }
}

// The same for a normal user in a shared folder whose sticky bit keeps each user's entries: root's
// part folder there, which all may write, is not emptied on the way to failing to remove it.
TEST_F(PartFileTest, APartAnotherUserMadeIsNotEmptiedByANormalUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path folder_part = shared / ".sub.ostrand-part";
    const fs::path file_part = shared / ".m.bin.ostrand-part";
    plant(folder_part, PartKind::folder, 0777);
    ASSERT_EQ(::chmod((folder_part / "deep").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((folder_part / "keep.txt").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((folder_part / "deep" / "keep2").c_str(), 0666), 0);
    plant(file_part, PartKind::file, 0600);
    const int code = in_child([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 90;
        auto in = open_dir(shared);
        if (!in) return 91;
        auto folder = std::make_shared<const File>(std::move(*in));
        auto sub = take_part(Place{folder, ".sub.ostrand-part", folder_part, false}, shared / "sub", PartKind::folder);
        auto m = take_part(Place{folder, ".m.bin.ostrand-part", file_part, false}, shared / "m.bin", PartKind::file);
        if (sub || m) return 92;
        if (sub.error().chain_text() != "cannot use " + folder_part.string() + ": it was made by another user (root)")
            return 93;
        if (!is_final(retry_class(sub.error())) || !is_final(retry_class(m.error()))) return 94;
        return 0;
    });
    EXPECT_EQ(code, 0);
    expect_intact(folder_part, PartKind::folder);
    expect_intact(file_part, PartKind::file);
}

// The one choice of a part's name, for single names of every length and for sets: what another
// user made at the first name or at a record's name, or what others can write, sends the copy to
// the next name of its own, and past a few of those to one no one can foresee; our own part at the
// first name (as every release kept it) is the one chosen, and every choice is found again.
TEST_F(PartFileTest, APartsNameStandsAsideFromWhatAnotherUserHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    const std::string long_name(250, 'n');
    struct Target {
        const char* what;
        std::function<std::string(unsigned)> leaf;
    } targets[] = {
        {"a name", [](unsigned r) { return part_leaf("f.txt", PartForm::hidden, r); }},
        {"a long name", [&](unsigned r) { return part_leaf(long_name, PartForm::hidden, r); }},
        {"a package's name", [](unsigned r) { return part_leaf("f.txt", PartForm::visible, r); }},
        {"a set", [](unsigned r) { return set_part_leaf("1 2 3", r); }},
    };
    struct Case {
        const char* what;
        std::vector<std::string> held;  // entries made at round N's name: "N", "N.resume", ...
        bool theirs;                    // another user's, else ours others can write
        std::optional<unsigned> chosen;  // none: a name of none of the rounds before kPartRounds
    } cases[] = {
        {"nothing there", {}, true, 0},
        {"their file at the part's name", {"0"}, true, 1},
        {"their folder at the part's name", {"0/"}, true, 1},
        {"their link at the part's name", {"0@"}, true, 1},
        {"our file others can write", {"0"}, false, 1},
        {"our folder others can write", {"0/"}, false, 1},
        {"their file at the record's name", {"0.resume"}, true, 1},
        {"their file at the seed plan's name", {"0.seed"}, true, 1},
        {"their file at the marker's name", {"0.done"}, true, 1},
        {"theirs at the first two", {"0", "1.resume"}, true, 2},
        {"theirs at every name of ours", {"0", "1", "2/", "3.seed"}, true, std::nullopt},
    };
    auto folder = std::make_shared<const File>(*open_dir(dir));
    const Place beside{folder, ".", dir, false};
    for (const Target& t : targets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(t.what) + ": " + c.what);
            std::set<std::string> planted;
            for (const std::string& h : c.held) {
                const std::string round = h.substr(0, 1);
                std::string name = t.leaf(static_cast<unsigned>(std::stoul(round))) + h.substr(1);
                const bool folder_made = name.ends_with('/'), link = name.ends_with('@');
                if (folder_made || link) name.pop_back();
                const fs::path at = dir / name;
                if (folder_made) fs::create_directory(at);
                else if (link) fs::create_symlink("/etc", at);
                else std::ofstream(at) << "theirs";
                if (!link) ASSERT_EQ(::chmod(at.c_str(), c.theirs ? 0600 : 0666), 0);
                if (c.theirs) ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
                planted.insert(name);
            }
            auto chosen = own_part_place(beside, t.leaf);
            ASSERT_TRUE(chosen) << chosen.error().chain_text();
            EXPECT_EQ(chosen->dir, folder);
            EXPECT_EQ(chosen->shown, dir / chosen->name);
            EXPECT_TRUE(is_own_name(chosen->name)) << chosen->name;
            EXPECT_EQ(planted.count(chosen->name), 0u);
            if (c.chosen) {
                EXPECT_EQ(chosen->name, t.leaf(*c.chosen));
                EXPECT_EQ(own_part_place(beside, t.leaf)->name, chosen->name) << "found again";
            } else {
                for (unsigned r = 0; r < kPartRounds; ++r) EXPECT_NE(chosen->name, t.leaf(r));
                EXPECT_NE(own_part_place(beside, t.leaf)->name, chosen->name) << "no one can foresee it";
            }
            for (const std::string& name : planted) {
                struct stat st {};
                EXPECT_EQ(::lstat((dir / name).c_str(), &st), 0) << name << " left where it was";
                fs::remove_all(dir / name);
            }
        }
    }
    // Our own part at the first name is the one an older release left: it is chosen, to be resumed.
    put(".f.txt.ostrand-part", "ours");
    ASSERT_EQ(::chmod((dir / ".f.txt.ostrand-part").c_str(), 0600), 0);
    EXPECT_EQ(part_place_of(Place{folder, "f.txt", dir / "f.txt", false})->name, ".f.txt.ostrand-part");
    EXPECT_EQ(*part_file_name(*folder, dir / "f.txt"), dir / ".f.txt.ostrand-part");
    // The names of a user's own are theirs: another user's are other names.
    std::set<std::string> rounds;
    for (unsigned r = 0; r < kPartRounds; ++r) rounds.insert(part_leaf("f.txt", PartForm::hidden, r));
    EXPECT_EQ(rounds.size(), kPartRounds);
    const int code = in_child([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 90;
        for (unsigned r = 1; r < kPartRounds; ++r)
            if (rounds.count(part_leaf("f.txt", PartForm::hidden, r)) != 0) return 91;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// Every name a part stands aside to, and its records', is one the name gate keeps for the
// system's own files: a peer can offer none of them.
TEST(PartFileName, EveryNameAPartStandsAsideToIsRefusedAsAnOfferedName) {
    for (unsigned round = 0; round <= kPartRounds; ++round) {
        for (const std::string& leaf : {part_leaf("f.txt", PartForm::hidden, round),
                                        part_leaf("f.txt", PartForm::visible, round),
                                        part_leaf(std::string(250, 'n'), PartForm::hidden, round),
                                        set_part_leaf("1 2 3", round), hold_folder_leaf(round)}) {
            for (const std::string_view record : {std::string_view(), kResumeSuffix, kSeedSuffix, kDoneSuffix}) {
                const std::string name = leaf + std::string(record);
                SCOPED_TRACE(name);
                EXPECT_TRUE(is_own_name(name));
                EXPECT_FALSE(check_peer_name(name));
            }
        }
    }
}

// A normal user in a shared folder, where root's entry stands at the part's name, stands aside to
// a name of its own and makes its part there; where root's file stands at the destination itself,
// which the system does not let this user replace, the part's name is refused, naming whose it is.
TEST_F(PartFileTest, ANormalUserStandsAsideFromRootsEntryInASharedFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    for (const char* name : {".f.txt.ostrand-part", ".t.ostrand-part.resume", "g.txt"}) std::ofstream(shared / name) << "root's";
    const int code = in_child([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 90;
        auto in = open_dir(shared);
        if (!in) return 91;
        auto folder = std::make_shared<const File>(std::move(*in));
        for (const char* name : {"f.txt", "t"}) {
            auto part = part_place_of(Place{folder, name, shared / name, false});
            if (!part || part->name != part_leaf(name, PartForm::hidden, 1)) return 92;
            auto made = take_part(*part, shared / name, PartKind::file);
            if (!made || !made->fresh) return 93;
        }
        auto refused = part_file_name(*folder, shared / "g.txt");
        if (refused) return 94;
        if (refused.error().chain_text() != "cannot replace " + (shared / "g.txt").string() +
                                                ": it was made by another user (root)")
            return 95;
        if (!is_final(retry_class(refused.error()))) return 96;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(slurp(shared / ".f.txt.ostrand-part"), "root's");
    EXPECT_EQ(slurp(shared / ".t.ostrand-part.resume"), "root's");
}

// A link another user planted at our part name is refused at once, the link and what it names
// left alone; a locked file of theirs the same, without waiting for their lock.
TEST_F(PartFileTest, ALinkOrALockedFileAnotherUserPlantedIsRefusedAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    const fs::path victim = put("victim", "precious");
    const fs::path link = dir / ".l.ostrand-part";
    fs::create_symlink(victim, link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    const fs::path locked = put(".k.ostrand-part", "theirs");
    ASSERT_EQ(::chown(locked.c_str(), 65534, 65534), 0);
    Holder theirs(locked);
    for (const fs::path& at : {link, locked}) {
        SCOPED_TRACE(at.string());
        for (const auto& [wish, take_over] : kWishes) {
            SCOPED_TRACE(wish);
            auto o = take_file(at, take_over);
            ASSERT_FALSE(o);
            EXPECT_EQ(o.error().chain_text(), "cannot use " + at.string() + ": it was made by another user (nobody)");
            EXPECT_TRUE(is_final(retry_class(o.error())));
        }
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(slurp(locked), "theirs");
}

TEST_F(PartFileTest, FreshPartIsOwnerOnlyAndReuseKeepsContent) {
    fs::path part = dir / ".f.ostrand-part";
    {
        auto o = take_file(part, kReuse);  // nothing there yet: fresh
        ASSERT_TRUE(o) << o.error().chain_text();
        EXPECT_TRUE(o->fresh);
        struct stat st {};
        ASSERT_EQ(::fstat(o->file.fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_TRUE(write_all(o->file, std::span<const std::uint8_t>(
                                           reinterpret_cast<const std::uint8_t*>("abc"), 3)));
    }
    {
        auto o = take_file(part, kReuse);
        ASSERT_TRUE(o);
        EXPECT_FALSE(o->fresh);
        EXPECT_EQ(slurp(part), "abc");
    }
    auto o = take_file(part, kReplace);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->fresh);
    EXPECT_EQ(fs::file_size(part), 0u);
}

TEST_F(PartFileTest, LinksAreNeverWrittenThrough) {
    fs::path victim = put("victim", "precious");
    fs::path part = dir / ".f.ostrand-part";
    fs::create_symlink(victim, part);

    const File folder = *open_dir(dir);
    auto r = refuse_reparse_part_at(folder, part.filename().string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "refusing a reparse point as a part file");
    auto s = refuse_foreign_part(part);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().chain_text(), "refusing a reparse point as a part file");

    auto o = take_file(part, kReuse);
    ASSERT_TRUE(o) << o.error().chain_text();
    EXPECT_TRUE(o->fresh);
    EXPECT_FALSE(fs::is_symlink(part));
    EXPECT_EQ(slurp(victim), "precious");
}

TEST_F(PartFileTest, ForeignAndOddStateFilesAreRefused) {
    fs::create_directory(dir / "adir");
    auto d = refuse_foreign_part(dir / "adir");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().chain_text(), "refusing to read a linked or foreign part file");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(refuse_foreign_part(dir / "fifo"));  // refused without blocking

    fs::path mine = put("mine", "{}");
    auto ok = refuse_foreign_part(mine);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "{}");

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    fs::path other = put("other", "{}");
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    auto f = refuse_foreign_part(other);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().chain_text(), "refusing to read a linked or foreign part file");
    auto p = refuse_reparse_part_at(*open_dir(dir), "other");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().chain_text(), "refusing a part file owned by another user");
    // A part file of another user is neither reused nor replaced.
    auto o = take_file(other, kReuse);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().chain_text(), "cannot use " + other.string() + ": it was made by another user (nobody)");
    EXPECT_EQ(slurp(other), "{}");
}

// Sets or clears the immutable flag of a folder: no entry of it can then be removed, by root
// either. False when this file system has no such flag.
bool set_immutable(const fs::path& p, bool on) {
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Our own part folder that cannot be removed (here an immutable folder holds it) is refused,
// naming it, and on every try alike.
TEST_F(PartFileTest, OurPartThatCannotBeSetAsideIsRefusedNamingIt) {
    const fs::path shared = dir / "shared";
    const fs::path at = shared / ".x.ostrand-part";
    fs::create_directories(at);
    ASSERT_EQ(::chmod(at.c_str(), 0700), 0);
    if (!set_immutable(shared, true)) GTEST_SKIP() << "this file system has no immutable flag";
    auto folder = std::make_shared<const File>(*open_dir(shared));
    auto o = take_part(Place{folder, ".x.ostrand-part", at, true}, shared / "x", PartKind::file,
                       [](const File&) { return true; });
    set_immutable(shared, false);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().chain_text(), "cannot set aside " + at.string() + ": Operation not permitted (os error 1)");
    EXPECT_TRUE(is_final(retry_class(o.error())));
    EXPECT_TRUE(fs::is_directory(at));
}

TEST_F(PartFileTest, StateFilesGrownHugeAreNotReadIntoMemory) {
    // A record and a plan that parse at their start, then run on as a sparse terabyte of zeros.
    fs::path part = put(".f.ostrand-part", std::string(3000, 'x'));
    fs::path record = put(".f.ostrand-part.resume", R"({"v":1,"size":3000,"mtime":0,"ranges":[[0,1024]]})");
    fs::path plan = put(".f.ostrand-part.seed", R"({"v":1,"size":3000,"mtime":0,"basis":"f","basis_size":1,)"
                                                R"("basis_changed":0,"runs":[]})");
    ASSERT_TRUE(read_resume_record(part, record, 3000, 0));
    ASSERT_TRUE(read_seed_plan(part, 3000, 0));
    for (const auto& p : {record, plan}) {
        std::error_code ec;
        fs::resize_file(p, 1ull << 40, ec);
        if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
    }
    auto r = refuse_foreign_part(record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "file larger than 67108864 bytes");
    EXPECT_FALSE(read_resume_record(part, record, 3000, 0));
    EXPECT_FALSE(read_seed_plan(part, 3000, 0));
    // A caller that knows the length reads exactly that much and no more.
    fs::path small = put("small", "12345");
    EXPECT_EQ(refuse_foreign_part(small, 5).value(), "12345");
    EXPECT_FALSE(refuse_foreign_part(small, 4));
}

}  // namespace
}  // namespace ostrand
