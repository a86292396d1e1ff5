#include "engine/data/part_file.hpp"

#include "engine/data/delta_plan.hpp"
#include "engine/data/resume.hpp"
#include "support/test_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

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
    EXPECT_EQ(destination_of_part("/data/.big.iso.ostrand-part").string(), "/data/big.iso");
    EXPECT_EQ(destination_of_part("/data/big.iso").string(), "");
    EXPECT_EQ(destination_of_part("/data/.ostrand-part").string(), "");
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

TEST(SplitRehashJobs, CutsAtSixteenMiBAndReverses) {
    constexpr std::uint64_t M = 1 << 20;
    EXPECT_EQ(split_rehash_jobs({{0, 40 * M}}), (ByteRanges{{32 * M, 40 * M}, {16 * M, 32 * M}, {0, 16 * M}}));
    EXPECT_EQ(split_rehash_jobs({{5, 5}, {10, 20}, {16 * M - 1, 16 * M + 1}}),
              (ByteRanges{{16 * M, 16 * M + 1}, {16 * M - 1, 16 * M}, {10, 20}}));
    std::uint64_t top = ~0ull;
    EXPECT_EQ(split_rehash_jobs({{top - 3, top}}), (ByteRanges{{top - 3, top}}));
}

}  // namespace
}  // namespace ostrand
