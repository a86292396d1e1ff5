#include "platform/file_io.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include "platform/sync_steps.hpp"

namespace ostrand {


Result<std::size_t> pread_some(int fd, std::span<std::uint8_t> dst, std::uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(fd, dst.data(), dst.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(Error::os(errno));
    }
}

Result<void> pread_exact(int fd, std::span<std::uint8_t> dst, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < dst.size()) {
        std::size_t n = OST_TRY(pread_some(fd, dst.subspan(done), offset + done));
        if (n == 0) return fail("short read");
        done += n;
    }
    return {};
}

Result<void> pwrite_all(int fd, std::span<const std::uint8_t> src, std::uint64_t offset) {
    std::size_t done = OST_TRY(move_whole(src.size(), [&](std::size_t at) {
        return ::pwrite(fd, src.data() + at, src.size() - at, static_cast<off_t>(offset + at));
    }));
    if (done < src.size()) return fail("short write");
    return {};
}

void warm_page_cache(int fd, std::uint64_t offset, std::uint64_t len) {
#if defined(__linux__)
    // The kernel reads ahead at most its window per call.
    constexpr std::uint64_t kStep = 2ull << 20;
    for (std::uint64_t o = offset; o < offset + len; o += kStep)
        (void)::readahead(fd, static_cast<off64_t>(o), static_cast<std::size_t>(std::min(kStep, offset + len - o)));
#else
    (void)fd;
    (void)offset;
    (void)len;
#endif
}

void reserve_file_blocks(int fd, std::uint64_t len) {
#if defined(__linux__)
    struct statfs st {};
    struct stat f {};
    if (len == 0 || ::fstatfs(fd, &st) != 0 || ::fstat(fd, &f) != 0) return;
    constexpr std::uint32_t kExt = 0xEF53u;
    constexpr std::uint32_t kXfs = 0x58465342u;
    const auto kind = static_cast<std::uint32_t>(st.f_type);
    if (kind != kExt && kind != kXfs) return;
    // A file larger than the free space would have the disk filled at once, before a byte of it
    // came, and the file systems keep what they set aside when they run out: only what fits.
    const std::uint64_t has = static_cast<std::uint64_t>(f.st_blocks) * 512;
    const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_bsize);
    if (has >= len || len - has > free) return;
    (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(len));
#else
    (void)fd;
    (void)len;
#endif
}

bool on_remote_file_system(int fd) {
#if defined(__linux__)
    struct statfs st {};
    if (::fstatfs(fd, &st) != 0) return false;
    switch (static_cast<std::uint32_t>(st.f_type)) {
        case 0x6969u:      // NFS
        case 0x517Bu:      // SMB
        case 0xFF534D42u:  // CIFS
        case 0xFE534D42u:  // SMB2
        case 0x00C36400u:  // Ceph
        case 0x01021997u:  // 9P
        case 0x5346414Fu:  // AFS
        case 0x6B414653u:  // kAFS
        case 0x65735546u:  // FUSE
            return true;
        default:
            return false;
    }
#else
    (void)fd;
    return false;
#endif
}

Result<void> fsync_fd(int fd) {
    if (::fsync(fd) != 0) return std::unexpected(Error::os(errno));
    note_flush(fd);
    return {};
}

}  // namespace ostrand
