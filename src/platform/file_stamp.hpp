#pragma once
// What shows that a file was changed while it was being read for sending: its identity, size and
// modification time, taken when it was opened and compared after its reads. The bytes read may be
// consistent with each other and still be half old, half new; a hash of them would only confirm
// the mixture. The change time is left out: a chmod or a new hard link (a snapshot tool makes
// them) moves it without touching a byte.

#include <cstdint>
#include <filesystem>

#include "platform/error.hpp"
#include "platform/fd.hpp"

struct stat;

namespace ostrand {

struct FileStamp {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st);
// fstat of an open file.
Result<FileStamp> file_stamp(const File& f);
// stat of a path, links followed.
Result<FileStamp> path_stamp(const std::filesystem::path& p);

// "{shown} changed while it was being sent": a failure that may pass, for a new try reads the file
// afresh (a folder is walked again), and a local one that the other route would meet as well.
Error changed_while_sent(const std::filesystem::path& shown);
// Fails as above when the open file no longer has the stamp it had at open.
Result<void> check_unchanged(const File& f, const FileStamp& at_open, const std::filesystem::path& shown);

}  // namespace ostrand
