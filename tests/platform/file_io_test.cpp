#include "platform/file_io.hpp"

#include <filesystem>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// A fresh sparse part: the asked range comes into the page cache, nothing past it.
TEST_F(FileIo, WarmingBringsInTheAskedPagesOfAFreshFile) {
    struct statfs st {};
    ASSERT_EQ(::statfs(dir.c_str(), &st), 0);
    // tmpfs has no read-ahead; its holes have no pages to bring in.
    if (st.f_type == TMPFS_MAGIC) GTEST_SKIP() << "temporary folder is on tmpfs";
    constexpr std::size_t kLen = 16u << 20;
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    int fd = ::open((dir / "part").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kLen), 0);
    warm_page_cache(fd, 4u << 20, 6u << 20);
    auto r = resident(fd, kLen);
    ::close(fd);
    ASSERT_EQ(r.size(), kLen / page);
    for (std::size_t i = 0; i < r.size(); ++i) {
        const std::size_t at = i * page;
        EXPECT_EQ(r[i], at >= (4u << 20) && at < (10u << 20)) << "page at byte " << at;
        if (HasFailure()) break;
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
