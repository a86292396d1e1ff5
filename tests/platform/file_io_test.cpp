#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "platform/fs.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ostrand-file-io-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// Which pages of [0, len) of the file are in the page cache.
std::vector<bool> resident(int fd, std::size_t len) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* m = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return {};
    std::vector<unsigned char> vec(len / page);
    std::vector<bool> out;
    if (::mincore(m, len, vec.data()) == 0)
        for (unsigned char v : vec) out.push_back((v & 1) != 0);
    ::munmap(m, len);
    return out;
}

// Warming is advice the kernel may take or leave, so what it brings in is not this code's to
// promise; what it asks for is. On a fresh sparse file only pages asked for can come in: none
// outside the asked range, whatever the range's alignment and however many steps it takes.
TEST_F(FileIo, WarmingAsksForNoPageOutsideTheRange) {
    constexpr std::size_t kLen = 16u << 20;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    struct Range {
        std::uint64_t offset, len;
    } ranges[] = {
        {4u << 20, 6u << 20},             // three steps, the last one whole
        {(1u << 20) + 100, 3u << 20},     // starts and ends inside a page
        {kLen - (1u << 20), 4u << 20},    // runs past the end of the file
        {kLen + (1u << 20), 1u << 20},    // lies past it
    };
    for (const auto& [offset, len] : ranges) {
        SCOPED_TRACE(::testing::Message() << "offset " << offset << ", length " << len);
        const fs::path part = dir / "part";
        fs::remove(part);
        int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, kLen), 0);
        warm_page_cache(fd, offset, len);
        auto r = resident(fd, kLen);
        ::close(fd);
        ASSERT_EQ(r.size(), kLen / page);
        const std::uint64_t first = offset / page * page, end = offset + len;
        for (std::size_t i = 0; i < r.size(); ++i) {
            const std::uint64_t at = i * page;
            if (at >= first && at < end) continue;
            EXPECT_FALSE(r[i]) << "page at byte " << at;
            if (HasFailure()) break;
        }
    }
}

// Whether blocks are set aside in `folder`: the file systems that keep them apart from memory.
bool reserves_in(const fs::path& folder) {
    struct statfs st {};
    if (::statfs(folder.c_str(), &st) != 0) return false;
    const auto kind = static_cast<std::uint32_t>(st.f_type);
    return kind == 0xEF53u || kind == 0x58465342u;
}

// Setting blocks aside never changes what the file reads or how long it is, over bytes already
// written and over holes alike; where the blocks are memory it makes none of them.
TEST_F(FileIo, ReservingBlocksKeepsTheBytesAndTheSize) {
    constexpr std::size_t kLen = 8u << 20;
    std::vector<fs::path> folders{dir};
    if (fs::is_directory("/dev/shm")) folders.push_back("/dev/shm");
    struct Case {
        std::uint64_t reserve;
        std::uint64_t data_at;  // 1 MiB of bytes written here before, the rest a hole
    } cases[] = {{kLen, 0}, {kLen, kLen - (1u << 20)}, {kLen / 2, 3u << 20}, {0, 0}};
    for (const fs::path& folder : folders) {
        for (const auto& [reserve, data_at] : cases) {
            SCOPED_TRACE(::testing::Message() << folder << ", reserve " << reserve << ", data at " << data_at);
            const fs::path f = folder / fmt::format("ostrand-reserve-{}", ::getpid());
            int fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, kLen), 0);
            std::vector<std::uint8_t> data(1u << 20);
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
            ASSERT_TRUE(pwrite_all(fd, data, data_at));
            struct stat before {};
            ASSERT_EQ(::fstat(fd, &before), 0);
            reserve_file_blocks(fd, reserve);
            struct stat after {};
            ASSERT_EQ(::fstat(fd, &after), 0);
            std::vector<std::uint8_t> got(kLen);
            ASSERT_TRUE(pread_exact(fd, got, 0));
            ::close(fd);
            fs::remove(f);
            EXPECT_EQ(after.st_size, static_cast<off_t>(kLen));
            std::vector<std::uint8_t> want(kLen, 0);
            std::copy(data.begin(), data.end(), want.begin() + static_cast<std::ptrdiff_t>(data_at));
            EXPECT_TRUE(got == want);
            const std::uint64_t blocks = static_cast<std::uint64_t>(after.st_blocks) * 512;
            if (reserves_in(folder))
                EXPECT_GE(blocks, std::max<std::uint64_t>(reserve, static_cast<std::uint64_t>(before.st_blocks) * 512));
            else
                EXPECT_EQ(after.st_blocks, before.st_blocks);
        }
    }
}

// A part sized by its length has its blocks from then on, wherever they are kept apart from
// memory: the HTTPS roads' parts are sized so.
TEST_F(FileIo, AFileSizedByItsLengthHasItsBlocks) {
    constexpr std::uint64_t kLen = (6u << 20) + 11;
    const fs::path f = dir / "sized";
    { std::ofstream(f.string()); }
    auto file = open_rw_nofollow(f);
    ASSERT_TRUE(file) << file.error().chain_text();
    ASSERT_TRUE(set_file_length(*file, kLen));
    struct stat st {};
    ASSERT_EQ(::fstat(file->fd(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kLen));
    if (reserves_in(dir)) EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, kLen);
    // Cut shorter, it keeps no block past its end.
    ASSERT_TRUE(set_file_length(*file, 4096));
    ASSERT_EQ(::fstat(file->fd(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, 8192u);
}

// A small ext4 of the test's own, loop-mounted at `at` (needs root and a loop device); ok_ false
// when it cannot be made.
struct SmallExt4 {
    SmallExt4(const fs::path& image, const fs::path& at, std::uint64_t mib) : at_(at) {
        fs::create_directories(at);
        const std::string make = fmt::format("mkfs.ext4 -q -F {} {}M >/dev/null 2>&1", image.string(), mib);
        const std::string mount = fmt::format("mount -o loop {} {} >/dev/null 2>&1", image.string(), at.string());
        ok_ = std::system(make.c_str()) == 0 && std::system(mount.c_str()) == 0;
    }
    ~SmallExt4() {
        if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    fs::path at_;
    bool ok_ = false;
};

// A file that would not fit has nothing set aside: the disk is not filled before its bytes come.
TEST_F(FileIo, ReservingNeverTakesMoreThanTheFreeSpace) {
    SmallExt4 disk(dir / "img", dir / "disk", 32);
    if (!disk.ok_) GTEST_SKIP() << "cannot mount a small ext4 here";
    struct Case {
        std::uint64_t len;
        bool fits;
    } cases[] = {{64u << 20, false}, {8u << 20, true}};
    for (const auto& [len, fits] : cases) {
        SCOPED_TRACE(::testing::Message() << "length " << len);
        const fs::path f = dir / "disk" / "f";
        int fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(len)), 0);
        struct statfs before {};
        ASSERT_EQ(::fstatfs(fd, &before), 0);
        reserve_file_blocks(fd, len);
        struct statfs after {};
        ASSERT_EQ(::fstatfs(fd, &after), 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        ::close(fd);
        fs::remove(f);
        if (fits) {
            EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, len);
        } else {
            EXPECT_EQ(st.st_blocks, 0);
            EXPECT_EQ(after.f_bfree, before.f_bfree);
        }
    }
}

TEST_F(FileIo, LocalFilesAreNotRemote) {
    int fd = ::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(on_remote_file_system(fd));
    ::close(fd);
    for (const char* p : {"/dev/shm", "/proc/self/stat"}) {
        int f = ::open(p, O_RDONLY | O_CLOEXEC);
        if (f < 0) continue;
        EXPECT_FALSE(on_remote_file_system(f)) << p;
        ::close(f);
    }
}

}  // namespace
}  // namespace ostrand
