#include "platform/file_stamp.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace ostrand {

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{.dev = static_cast<std::uint64_t>(st.st_dev),
                     .ino = static_cast<std::uint64_t>(st.st_ino),
                     .size = static_cast<std::uint64_t>(st.st_size),
                     .mtime_sec = st.st_mtim.tv_sec,
                     .mtime_nsec = st.st_mtim.tv_nsec};
}

Result<FileStamp> file_stamp(const File& f) {
    struct stat st {};
    if (::fstat(f.fd(), &st) != 0) return std::unexpected(Error::os(errno));
    return stamp_of(st);
}

Result<FileStamp> path_stamp(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(Error::os(errno));
    return stamp_of(st);
}

Error changed_while_sent(const std::filesystem::path& shown) {
    return Error::msg(fmt::format("{} changed while it was being sent", shown.string())).retry(Retry::Local);
}

Result<void> check_unchanged(const File& f, const FileStamp& at_open, const std::filesystem::path& shown) {
    auto now = file_stamp(f);
    if (!now) return std::unexpected(std::move(now).error().context(fmt::format("cannot read {}", shown.string())));
    if (*now != at_open) return std::unexpected(changed_while_sent(shown));
    return {};
}

}  // namespace ostrand
