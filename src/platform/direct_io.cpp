#include "platform/direct_io.hpp"

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrand {

std::optional<DirectFile> open_direct_file(int fd) {
#if defined(__linux__) && defined(STATX_DIOALIGN)
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &st) != 0) return std::nullopt;
    if (!(st.stx_mask & STATX_DIOALIGN) || st.stx_dio_offset_align == 0 || st.stx_dio_mem_align == 0)
        return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    std::uint64_t align = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
    const std::uint64_t mem_align = st.stx_dio_mem_align;
    for (std::uint64_t a : {std::uint64_t{st.stx_dio_offset_align}, mem_align})
        if (a > align) align = a;
    // The same open file, not whatever its name reaches now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int direct = ::open(self.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (direct < 0) return std::nullopt;
    return DirectFile{File(direct), align, mem_align};
#else
    (void)fd;
    return std::nullopt;
#endif
}

AlignedBytes::AlignedBytes(std::uint64_t size, std::uint64_t align) {
    void* p = nullptr;
    if (size == 0 || ::posix_memalign(&p, align, size) != 0) return;
    data_.reset(static_cast<std::uint8_t*>(p));
    size_ = size;
}

void AlignedBytes::Free::operator()(std::uint8_t* p) const { std::free(p); }

}  // namespace ostrand
