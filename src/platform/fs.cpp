#include "platform/fs.hpp"

#include <cerrno>
#include <climits>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.hpp"
#include "platform/sync_steps.hpp"

namespace ostrand {


namespace {

FileMeta meta_of(const struct stat& st) {
    FileMeta m;
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.regular = S_ISREG(st.st_mode);
    m.directory = S_ISDIR(st.st_mode);
    m.link = S_ISLNK(st.st_mode);
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    m.links = st.st_nlink;
    m.uid = st.st_uid;
    m.mode = st.st_mode;
    m.mtime_sec = st.st_mtim.tv_sec;
    m.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return m;
}

Result<File> open_with(const std::filesystem::path& p, int flags, unsigned mode = 0) {
    int fd;
    do {
        fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(Error::os(errno));
    return File(fd);
}

}  // namespace

Result<FileMeta> file_meta(const File& f) {
    struct stat st {};
    if (::fstat(f.fd(), &st) != 0) return std::unexpected(Error::os(errno));
    return meta_of(st);
}

Result<FileMeta> path_meta_nofollow(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(Error::os(errno));
    return meta_of(st);
}

Result<FileMeta> path_meta(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(Error::os(errno));
    return meta_of(st);
}

namespace {

std::size_t name_max_or_default(long limit) {
    return limit > 0 ? static_cast<std::size_t>(limit) : static_cast<std::size_t>(NAME_MAX);
}

}  // namespace

std::size_t name_max_of(const File& dir) { return name_max_or_default(::fpathconf(dir.fd(), _PC_NAME_MAX)); }

std::size_t name_max_at(const std::filesystem::path& p) {
    std::filesystem::path at = p.empty() ? std::filesystem::path(".") : p;
    for (;;) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) return name_max_or_default(::pathconf(at.c_str(), _PC_NAME_MAX));
        std::filesystem::path up = at.parent_path();
        if (up.empty()) up = ".";
        if (up == at) return NAME_MAX;
        at = std::move(up);
    }
}

bool owned_by_current_user(const FileMeta& m) { return m.uid == ::geteuid(); }

namespace {

// Opened non-blocking so that a FIFO at the path cannot hang the open; reads then block as usual.
Result<File> open_read_flags(const std::filesystem::path& p, int extra) {
    auto f = open_with(p, O_RDONLY | O_NOCTTY | O_NONBLOCK | extra);
    if (f) {
        int fl = ::fcntl(f->fd(), F_GETFL);
        if (fl >= 0) ::fcntl(f->fd(), F_SETFL, fl & ~O_NONBLOCK);
    }
    return f;
}

}  // namespace

Result<File> open_read(const std::filesystem::path& p) { return open_read_flags(p, 0); }

Result<File> open_rw_nofollow(const std::filesystem::path& p) {
    return open_with(p, O_RDWR | O_NOFOLLOW | O_NOCTTY);
}

Result<File> open_read_nofollow(const std::filesystem::path& p) { return open_read_flags(p, O_NOFOLLOW); }

Result<std::size_t> read_full(const File& f, std::span<std::uint8_t> buf) {
    return move_whole(buf.size(), [&](std::size_t at) { return ::read(f.fd(), buf.data() + at, buf.size() - at); });
}

Result<std::size_t> pread_full(const File& f, std::span<std::uint8_t> buf, std::uint64_t offset) {
    return move_whole(buf.size(), [&](std::size_t at) {
        return ::pread(f.fd(), buf.data() + at, buf.size() - at, static_cast<off_t>(offset + at));
    });
}

Result<void> write_all(const File& f, std::span<const std::uint8_t> bytes) {
    std::size_t done = OST_TRY(move_whole(
        bytes.size(), [&](std::size_t at) { return ::write(f.fd(), bytes.data() + at, bytes.size() - at); }));
    if (done < bytes.size()) return fail("short write");
    return {};
}

Result<void> pwrite_all(const File& f, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    return pwrite_all(f.fd(), bytes, offset);
}

Result<std::string> read_whole(const File& f, std::uint64_t limit) {
    auto m = OST_TRY(file_meta(f));
    auto too_large = [&] { return failf("file larger than {} bytes", limit); };
    if (m.size > limit) return too_large();
    std::string out;
    out.resize(static_cast<std::size_t>(m.size));
    std::size_t got = OST_TRY(pread_full(
        f, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), 0));
    out.resize(got);
    if (got == m.size) {
        // The file may have grown since fstat.
        std::uint8_t buf[4096];
        for (;;) {
            std::size_t n = OST_TRY(pread_full(f, buf, out.size()));
            if (n == 0) break;
            if (n > limit - out.size()) return too_large();
            out.append(reinterpret_cast<const char*>(buf), n);
        }
    }
    return out;
}

Result<void> sync_file(const File& f) {
    if (::fsync(f.fd()) != 0) return std::unexpected(Error::os(errno));
    note_flush(f.fd());
    return {};
}

Result<void> datasync_file(const File& f) {
    if (::fdatasync(f.fd()) != 0) return std::unexpected(Error::os(errno));
    return {};
}

std::uint32_t process_umask() {
    static const std::uint32_t mask = [] {
        std::ifstream f("/proc/self/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("Umask:", 0) == 0) return static_cast<std::uint32_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        return std::uint32_t{022};  // without /proc: the usual default
    }();
    return mask;
}

std::uint32_t under_umask(std::uint32_t bits) { return bits & 0777 & ~process_umask(); }

std::uint32_t new_file_mode() { return under_umask(0666); }

Result<void> set_file_mode(const File& f, std::uint32_t bits) {
    if (::fchmod(f.fd(), static_cast<mode_t>(bits & 0777)) != 0) return std::unexpected(Error::os(errno));
    return {};
}

Result<void> set_file_length(const File& f, std::uint64_t length) {
    if (::ftruncate(f.fd(), static_cast<off_t>(length)) != 0) return std::unexpected(Error::os(errno));
    // A part sized here is filled next: its writers then never set blocks aside one at a time.
    reserve_file_blocks(f.fd(), length);
    return {};
}

void remove_quietly(const std::filesystem::path& p) { (void)::unlink(p.c_str()); }

}  // namespace ostrand
