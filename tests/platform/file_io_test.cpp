#include <filesystem>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file_io.hpp"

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
