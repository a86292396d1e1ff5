#pragma once
// A small file system of a test's own (needs root): a tmpfs (1 MiB unless told) mounted at a folder
// of the test, for a disk that fills up, a second device, or (read-only) a folder even root cannot
// write in; or a file of the system bound over a file of the test, for one that even root cannot read.

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/mount.h>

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

}  // namespace ostrand::testing
