#pragma once
// Positioned reads and writes on raw descriptors.

#include <cstdint>
#include <span>
#include <utility>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace ostrand {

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
// Whether the file lives on a file system whose reads go to another machine or process (NFS, SMB,
// Ceph, 9P, AFS, FUSE); false when the kind cannot be told.
bool on_remote_file_system(int fd);

}  // namespace ostrand
