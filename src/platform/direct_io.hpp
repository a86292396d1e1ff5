#pragma once
// Writes that move bytes from memory to the device without the page cache. A buffered write of a
// fresh page makes and clears a cache page first (on this kernel that costs several times the copy
// itself, under the file's lock); a direct write costs the device's time instead, and the CPU
// stays free. Only where the file system takes them and says how they must be aligned.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace ostrand {

// A second descriptor of one open file, for direct writes only.
struct DirectFile {
    File file;
    // What a direct write's offset and length keep to: the file system's own alignment and never
    // less than a page, so that no page is written both past the cache and through it.
    std::uint64_t align = 0;
    // What the address of the memory a direct write takes from keeps to.
    std::uint64_t mem_align = 0;
};

// The file open at `fd` opened once more for direct writes; nothing where the system cannot tell
// the alignment they need or its file system does not take them.
std::optional<DirectFile> open_direct_file(int fd);

// Memory aligned for direct writes, `size` bytes at `align`.
class AlignedBytes {
public:
    AlignedBytes() = default;
    AlignedBytes(std::uint64_t size, std::uint64_t align);
    std::span<std::uint8_t> span() const { return {data_.get(), size_}; }
    bool empty() const { return size_ == 0; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    std::uint64_t size_ = 0;
};

}  // namespace ostrand
