#include "platform/dirfs.hpp"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sync_steps.hpp"

namespace ostrand {

namespace {

int open_flags_dir() { return O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC; }

}  // namespace

Result<File> open_dir_nofollow(const std::filesystem::path& p) {
    int fd = ::open(p.empty() ? "." : p.c_str(), open_flags_dir());
    if (fd < 0) return std::unexpected(Error::os(errno));
    return File(fd);
}

Result<File> open_dir(const std::filesystem::path& p) {
    int fd = ::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::os(errno));
    return File(fd);
}

Result<File> open_dir_at(const File& dir, const std::string& name) {
    int fd = ::openat(dir.fd(), name.c_str(), open_flags_dir());
    if (fd < 0) return std::unexpected(Error::os(errno));
    return File(fd);
}

Result<std::vector<std::string>> plain_components(const std::filesystem::path& rel) {
    std::vector<std::string> out;
    if (rel.is_absolute()) return std::unexpected(Error::os(EINVAL));
    for (const auto& c : rel) {
        std::string s = c.string();
        if (s.empty()) continue;  // a trailing separator
        if (s == "." || s == ".." || s.find('/') != std::string::npos) return std::unexpected(Error::os(EINVAL));
        out.push_back(std::move(s));
    }
    return out;
}

Result<File> open_dirs_beneath(const File& base, const std::filesystem::path& rel, bool create) {
    auto parts = OST_TRY(plain_components(rel));
    int cur = ::fcntl(base.fd(), F_DUPFD_CLOEXEC, 0);
    if (cur < 0) return std::unexpected(Error::os(errno));
    File dir(cur);
    for (const auto& name : parts) {
        if (create && ::mkdirat(dir.fd(), name.c_str(), 0777) != 0 && errno != EEXIST)
            return std::unexpected(Error::os(errno));
        dir = OST_TRY(open_dir_at(dir, name));
    }
    return dir;
}

Result<File> open_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel, OpenFor how) {
    auto parts = OST_TRY(plain_components(rel));
    if (parts.empty()) return std::unexpected(Error::os(EINVAL));
    File root = OST_TRY(open_dir_nofollow(base));
    return open_file_below(root, rel, how);
}

Result<File> open_file_below(const File& root, const std::filesystem::path& rel, OpenFor how) {
    auto parts = OST_TRY(plain_components(rel));
    if (parts.empty()) return std::unexpected(Error::os(EINVAL));
    std::string leaf = parts.back();
    parts.pop_back();
    std::filesystem::path parent;
    for (const auto& p : parts) parent /= p;
    File dir = OST_TRY(open_dirs_beneath(root, parent, false));
    int flags = (how == OpenFor::reading ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (how == OpenFor::creating) flags |= O_CREAT;
    int fd = ::openat(dir.fd(), leaf.c_str(), flags, 0666);
    if (fd < 0) {
        int e = errno;
        if (e == ELOOP) return fail("refusing a reparse point as a part file");
        return std::unexpected(Error::os(e));
    }
    File f(fd);
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return f;
}

Result<File> create_new_at(const File& dir, const std::string& name, unsigned mode) {
    int fd;
    do {
        fd = ::openat(dir.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(Error::os(errno));
    return File(fd);
}

Result<File> open_rw_at(const File& dir, const std::string& name) {
    int fd;
    do {
        fd = ::openat(dir.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(Error::os(errno));
    return File(fd);
}

void remove_at(const File& dir, const std::string& name) { (void)::unlinkat(dir.fd(), name.c_str(), 0); }

std::optional<std::filesystem::path> link_on_the_way(const std::filesystem::path& base, const std::filesystem::path& rel) {
    std::filesystem::path at = base;
    for (const auto& piece : rel.parent_path()) {
        if (piece.empty()) continue;
        at /= piece;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) break;
        if (S_ISLNK(st.st_mode)) return at;
        if (!S_ISDIR(st.st_mode)) break;
    }
    return std::nullopt;
}

Result<void> make_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& rel) {
    File root = OST_TRY(open_dir_nofollow(base));
    OST_TRY(open_dirs_beneath(root, rel, true));
    return {};
}

Result<std::vector<std::string>> list_dir_fd(const File& dir) {
    int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error::os(errno));
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return std::unexpected(Error::os(e));
    }
    std::vector<std::string> out;
    for (;;) {
        errno = 0;
        dirent* ent = ::readdir(d);
        if (!ent) {
            int e = errno;
            ::closedir(d);
            if (e != 0) return std::unexpected(Error::os(e));
            return out;
        }
        std::string n = ent->d_name;
        if (n != "." && n != "..") out.push_back(std::move(n));
    }
}

std::uint64_t remove_tree_at(const File& dir, const std::string& name) {
    if (::unlinkat(dir.fd(), name.c_str(), 0) == 0) return 1;
    // Only a real folder is entered: O_NOFOLLOW refuses a link, which unlinkat above removed.
    std::uint64_t removed = 0;
    auto sub = open_dir_at(dir, name);
    if (sub) {
        if (auto names = list_dir_fd(*sub))
            for (const auto& n : *names) removed += remove_tree_at(*sub, n);
    }
    ::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR);
    return removed;
}

Result<void> remove_empty_dir_at(const File& dir, const std::string& name) {
    if (::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(Error::os(errno));
    return {};
}

void remove_tree_nofollow(const std::filesystem::path& p) {
    auto name = p.filename().string();
    if (name.empty() || name == "." || name == "..") return;
    auto parent = p.parent_path();
    int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    File dir(fd);
    remove_tree_at(dir, name);
}

}  // namespace ostrand

#include <cstdio>

namespace ostrand {

Result<void> rename_noreplace_at(const File& from_dir, const std::string& from, const File& to_dir,
                                 const std::string& to) {
    if (::renameat2(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(Error::os(errno));
    note_rename_at(to_dir.fd(), to);
    return {};
}

Result<void> rename_at(const File& from_dir, const std::string& from, const File& to_dir, const std::string& to) {
    if (::renameat(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str()) != 0) return std::unexpected(Error::os(errno));
    note_rename_at(to_dir.fd(), to);
    return {};
}

}  // namespace ostrand
