#include "engine/data/part_file.hpp"

#include "engine/data/delta_plan.hpp"
#include "engine/data/resume.hpp"
#include "platform/dirfs.hpp"
#include "platform/retry_class.hpp"
#include "platform/state_file.hpp"
#include "support/test_bytes.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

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
        ASSERT_TRUE(create_fresh_file(part));
        ASSERT_TRUE(write_state_file(resume_path_of(part), "{}")) << n;
        ASSERT_TRUE(write_state_file(seed_path_of(part), "{}")) << n;
        ASSERT_TRUE(write_state_file(with_suffix(dir / visible, ".done"), "{}")) << n;
    }
}

// A part held by another copy (its lock taken through another open of the file) is neither taken
// over nor removed, whatever the caller wants of it; once it is let go, it is.
TEST_F(PartFileTest, AnotherCopysPartIsLeftAloneUntilItLetsGo) {
    const fs::path part = put(".f.ostrand-part", "theirs");
    const auto ino = path_meta_nofollow(part)->ino;
    File theirs = *open_rw_nofollow(part);
    ASSERT_TRUE(hold_part(theirs));
    for (bool reuse : {true, false}) {
        auto o = open_existing_part(part, reuse);
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().chain_text(), "another copy is writing " + part.string());
        EXPECT_FALSE(is_final(retry_class(o.error())));
    }
    auto fresh = create_fresh_file(part);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(slurp(part), "theirs");
    EXPECT_EQ(path_meta_nofollow(part)->ino, ino);

    let_part_go(theirs);
    auto o = open_existing_part(part, true);
    ASSERT_TRUE(o) << o.error().chain_text();
    EXPECT_FALSE(o->fresh);
    EXPECT_FALSE(hold_part(theirs));  // now this run holds it
}

// What an earlier run left is taken over only when it is this user's and no one else may write it:
// anything else is set aside and a fresh, owner-only one made in its place.
TEST_F(PartFileTest, APartOthersCanWriteOrAnotherUserMadeIsSetAside) {
    struct Case {
        const char* what;
        PartKind kind;
        unsigned mode;
        bool other_user;
    };
    const Case cases[] = {
        {"file others can write", PartKind::file, 0666, false},
        {"folder others can write", PartKind::folder, 0777, false},
        {"file of another user", PartKind::file, 0600, true},
        {"folder of another user", PartKind::folder, 0700, true},
        {"own file", PartKind::file, 0600, false},
        {"own folder", PartKind::folder, 0700, false},
    };
    auto folder = std::make_shared<const File>(*open_dir(dir));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_user && ::geteuid() != 0) continue;  // needs root to make a file of another user
        const std::string name = std::string(".") + c.what + ".ostrand-part";
        const fs::path at = dir / name;
        if (c.kind == PartKind::file) {
            put(name, "earlier");
        } else {
            fs::create_directory(at);
            put(name + "/inside", "earlier");
        }
        ASSERT_EQ(::chmod(at.c_str(), c.mode), 0);
        if (c.other_user) ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        const bool own = !c.other_user && (c.mode & 022) == 0;
        bool asked = false;
        auto o = take_part(Place{folder, name, at, true}, dir / "dest", c.kind, [&](const File&) { return asked = true; });
        ASSERT_TRUE(o) << o.error().chain_text();
        EXPECT_EQ(asked, own);
        EXPECT_EQ(o->fresh, !own);
        auto m = *file_meta(o->file);
        EXPECT_EQ(m.uid, ::geteuid());
        EXPECT_EQ(m.mode & 0777, own ? c.mode : (c.kind == PartKind::file ? 0600u : 0700u));
        if (c.kind == PartKind::folder) EXPECT_EQ(fs::exists(at / "inside"), own);
        else EXPECT_EQ(slurp(at), own ? "earlier" : "");
    }
}

TEST_F(PartFileTest, FreshPartIsOwnerOnlyAndReuseKeepsContent) {
    fs::path part = dir / ".f.ostrand-part";
    {
        auto o = open_existing_part(part, true);  // nothing there yet: fresh
        ASSERT_TRUE(o) << o.error().chain_text();
        EXPECT_TRUE(o->fresh);
        struct stat st {};
        ASSERT_EQ(::fstat(o->file.fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_TRUE(write_all(o->file, std::span<const std::uint8_t>(
                                           reinterpret_cast<const std::uint8_t*>("abc"), 3)));
    }
    {
        auto o = open_existing_part(part, true);
        ASSERT_TRUE(o);
        EXPECT_FALSE(o->fresh);
        EXPECT_EQ(slurp(part), "abc");
    }
    auto o = open_existing_part(part, false);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->fresh);
    EXPECT_EQ(fs::file_size(part), 0u);
}

TEST_F(PartFileTest, LinksAreNeverWrittenThrough) {
    fs::path victim = put("victim", "precious");
    fs::path part = dir / ".f.ostrand-part";
    fs::create_symlink(victim, part);

    auto r = refuse_reparse_part(part);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "refusing a reparse point as a part file");
    auto s = refuse_foreign_part(part);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().chain_text(), "refusing a reparse point as a part file");

    auto o = open_existing_part(part, true);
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
    auto p = refuse_reparse_part(other);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().chain_text(), "refusing a part file owned by another user");
    // A reused part file of another user is replaced by a fresh one of ours.
    auto o = open_existing_part(other, true);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->fresh);
    EXPECT_EQ(file_meta(o->file)->uid, ::geteuid());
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

// Another user's part folder that cannot be removed (as in a shared folder whose sticky bit
// keeps others' entries) is refused, naming it, and on every try alike.
TEST_F(PartFileTest, APartOfAnotherUserThatCannotBeSetAsideIsRefusedNamingIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    const fs::path shared = dir / "shared";
    const fs::path at = shared / ".x.ostrand-part";
    fs::create_directories(at);
    ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
    if (!set_immutable(shared, true)) GTEST_SKIP() << "this file system has no immutable flag";
    auto folder = std::make_shared<const File>(*open_dir(shared));
    auto o = take_part(Place{folder, ".x.ostrand-part", at, true}, shared / "x", PartKind::folder,
                       [](const File&) { return true; });
    set_immutable(shared, false);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().chain_text(),
              "cannot set aside " + at.string() + ", which another user made: Operation not permitted (os error 1)");
    EXPECT_TRUE(is_final(retry_class(o.error())));
    EXPECT_EQ(path_meta_nofollow(at)->uid, 65534u);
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
