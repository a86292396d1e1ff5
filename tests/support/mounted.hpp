#pragma once
// A small file system of a test's own (needs root): a tmpfs (1 MiB unless told) mounted at a folder
// of the test, for a disk that fills up, a second device, or (read-only) a folder even root cannot
// write in; a small loop-mounted ext4; or a file of the system bound over a file of the test, for one
// that even root cannot read.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/mount.h>

#include <fmt/format.h>

namespace ostrand::testing {

// Mounted at `at` (made when missing) for the object's life, with mount `flags` (MS_RDONLY) and
// tmpfs's `size` ("8m"); ok_ false when mounting was refused.
struct Mounted {
    explicit Mounted(const std::filesystem::path& at, unsigned long flags = 0, const std::string& size = "1m")
        : at_(at) {
        std::filesystem::create_directories(at);
        ok_ = ::mount("tmpfs", at.c_str(), "tmpfs", flags, ("size=" + size).c_str()) == 0;
    }
    ~Mounted() {
        if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    std::filesystem::path at_;
    bool ok_ = false;
};

// `from` bound over the file `at` (made when missing) for the object's life; ok_ false when refused.
struct BoundFile {
    BoundFile(const std::filesystem::path& from, const std::filesystem::path& at) : at_(at) {
        if (!std::filesystem::exists(at)) std::ofstream(at).put('\n');
        ok_ = ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BoundFile() {
        if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    BoundFile(const BoundFile&) = delete;
    BoundFile& operator=(const BoundFile&) = delete;
    std::filesystem::path at_;
    bool ok_ = false;
};

// A small ext4 of the test's own, loop-mounted at `at` (needs root and a loop device), for a disk
// that fills up where writes may go past the page cache, which tmpfs never does; ok_ false when
// it cannot be made.
struct SmallExt4 {
    SmallExt4(const std::filesystem::path& image, const std::filesystem::path& at, std::uint64_t mib) : at_(at) {
        std::filesystem::create_directories(at);
        const std::string make = fmt::format("mkfs.ext4 -q -F {} {}M >/dev/null 2>&1", image.string(), mib);
        const std::string mount = fmt::format("mount -o loop {} {} >/dev/null 2>&1", image.string(), at.string());
        ok_ = std::system(make.c_str()) == 0 && std::system(mount.c_str()) == 0;
    }
    ~SmallExt4() {
        if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallExt4(const SmallExt4&) = delete;
    SmallExt4& operator=(const SmallExt4&) = delete;
    std::filesystem::path at_;
    bool ok_ = false;
};

}  // namespace ostrand::testing
