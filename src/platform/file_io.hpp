#pragma once
// Reads and writes on raw descriptors: the one loop that moves a whole buffer, and the positioned
// reads and writes built on it.

#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include <sys/types.h>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace ostrand {

// Makes `call(done)`, one read or write system call for the bytes from `done` on that returns
// what the system call returned, until `total` bytes have moved or a call moves none; an
// interrupted call is made again. The bytes moved (short when a call moved none), or the error.
template <class Call>
Result<std::size_t> move_whole(std::size_t total, Call call) {
    std::size_t done = 0;
    while (done < total) {
        ssize_t n = call(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::os(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// One pread, repeated when interrupted; 0 at the end of the file. The error is the system's.
Result<std::size_t> pread_some(int fd, std::span<std::uint8_t> dst, std::uint64_t offset);
// Fills `dst` completely; a read of 0 bytes before that is "short read".
Result<void> pread_exact(int fd, std::span<std::uint8_t> dst, std::uint64_t offset);
// Writes all of `src`; a write of 0 bytes is "short write".
Result<void> pwrite_all(int fd, std::span<const std::uint8_t> src, std::uint64_t offset);
// fsync; the error is the system's.
Result<void> fsync_fd(int fd);
// Asks the kernel to bring [offset, offset + len) of the file into the page cache now, on the
// calling thread; a hint whose failure changes nothing.
void warm_page_cache(int fd, std::uint64_t offset, std::uint64_t len);
// Sets the blocks of [0, len) of the file aside now, its size and bytes left as they are; a hint
// whose failure changes nothing. Buffered writes into blocks set aside skip the file system's
// reservation of each block, and the blocks lie together. Only on ext2/3/4 and XFS: where blocks
// are memory (tmpfs) the whole file would be made and zeroed at once, on a remote one it is a call
// to the server, and btrfs would write a compressed file's bytes into the extents uncompressed.
// Nothing is set aside when what is missing would not fit in the free space.
void reserve_file_blocks(int fd, std::uint64_t len);
// Whether the file lives on a file system whose reads go to another machine or process (NFS, SMB,
// Ceph, 9P, AFS, FUSE); false when the kind cannot be told.
bool on_remote_file_system(int fd);

}  // namespace ostrand
