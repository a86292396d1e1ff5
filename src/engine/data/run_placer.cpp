#include "engine/data/run_placer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include "platform/file_io.hpp"

namespace ostrand {

void RunPlacer::use(int fd, bool direct) {
    fd_ = fd;
    direct_.reset();
    if (direct) direct_ = open_direct_file(fd);
}

void RunPlacer::release() {
    fd_ = -1;
    direct_.reset();
}

std::span<std::uint8_t> RunPlacer::bounce() {
    if (bounce_.empty() || bounce_align_ < direct_->align) {
        bounce_ = AlignedBytes(std::max(kDirectPiece, direct_->align), direct_->align);
        bounce_align_ = bounce_.empty() ? 0 : direct_->align;
    }
    return bounce_.span();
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
    const bool in_place = reinterpret_cast<std::uintptr_t>(bytes.data()) % direct_->mem_align == 0;
    const std::span<std::uint8_t> piece = in_place ? std::span<std::uint8_t>() : bounce();
    if (!in_place && piece.empty()) return pwrite_all(fd_, bytes, offset);
    for (std::uint64_t done = 0; done < bytes.size();) {
        const std::uint8_t* from = bytes.data() + done;
        const std::uint64_t n = in_place ? bytes.size() - done : std::min<std::uint64_t>(piece.size(), bytes.size() - done);
        if (!in_place) {
            std::memcpy(piece.data(), from, n);
            from = piece.data();
        }
        const ssize_t put = ::pwrite(direct_->file.fd(), from, n, static_cast<off_t>(offset + done));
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
