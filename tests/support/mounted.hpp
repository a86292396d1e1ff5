#pragma once
// A small file system of a test's own (needs root): a 1 MiB tmpfs mounted at a folder of the
// test, for a disk that fills up, a second device, or (read-only) a folder even root cannot write in.

#include <filesystem>

#include <sys/mount.h>

namespace ostrand::testing {

// Mounted at `at` (made when missing) for the object's life, with mount `flags` (MS_RDONLY); ok_
// false when mounting was refused.
struct Mounted {
    explicit Mounted(const std::filesystem::path& at, unsigned long flags = 0) : at_(at) {
        std::filesystem::create_directories(at);
        ok_ = ::mount("tmpfs", at.c_str(), "tmpfs", flags, "size=1m") == 0;
    }
    ~Mounted() {
        if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    std::filesystem::path at_;
    bool ok_ = false;
};

}  // namespace ostrand::testing
