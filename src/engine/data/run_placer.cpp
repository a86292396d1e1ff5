#include "engine/data/run_placer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "platform/file_io.hpp"

namespace ostrand {

RunPlacer::RunPlacer(int fd, bool direct) : fd_(fd) {
    if (!direct) return;
    direct_ = open_direct_file(fd);
    if (!direct_) return;
    bounce_ = AlignedBytes(std::max(kDirectPiece, direct_->align), direct_->align);
    if (bounce_.empty()) direct_.reset();
}

Result<void> RunPlacer::write(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (!direct_) return pwrite_all(fd_, bytes, offset);
    const std::uint64_t align = direct_->align;
    const std::uint64_t end = offset + bytes.size();
    const std::uint64_t inner_start = (offset + align - 1) / align * align;
    const std::uint64_t inner_end = end / align * align;
    if (inner_end <= inner_start || inner_end - inner_start < kDirectRunFloor) return pwrite_all(fd_, bytes, offset);
    OST_TRY(pwrite_all(fd_, bytes.first(inner_start - offset), offset));
    OST_TRY(write_direct(bytes.subspan(inner_start - offset, inner_end - inner_start), inner_start));
    return pwrite_all(fd_, bytes.subspan(inner_end - offset), inner_end);
}

Result<void> RunPlacer::write_direct(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    const std::span<std::uint8_t> piece = bounce_.span();
    for (std::uint64_t done = 0; done < bytes.size();) {
        const std::uint64_t n = std::min<std::uint64_t>(piece.size(), bytes.size() - done);
        std::memcpy(piece.data(), bytes.data() + done, n);
        const ssize_t put = ::pwrite(direct_->file.fd(), piece.data(), n, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EINVAL) {
            // The file system turned direct writes down after all: the rest goes through the cache.
            direct_.reset();
            return pwrite_all(fd_, bytes.subspan(done), offset + done);
        }
        if (put < 0) return std::unexpected(Error::os(errno));
        if (put == 0) return fail("short write");
        // A short direct write ends on an aligned byte only where the device stopped early; the rest
        // goes through the cache, which takes any length.
        done += static_cast<std::uint64_t>(put);
        if (static_cast<std::uint64_t>(put) < n) return pwrite_all(fd_, bytes.subspan(done), offset + done);
    }
    return {};
}

}  // namespace ostrand
