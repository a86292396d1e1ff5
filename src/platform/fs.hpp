#pragma once
// File handles and the few file operations the data code needs beside a destination: opening
// without following a link at the last component, owner checks, positional reads and writes, and
// replacing a small file through a temporary name.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace ostrand {

struct FileMeta {
    std::uint64_t size = 0;
    bool regular = false;
    bool directory = false;
    bool link = false;  // only ever true for metadata read without following links
    std::uint64_t dev = 0;  // with ino: the file's identity
    std::uint64_t ino = 0;
    std::uint64_t links = 1;  // names the file has; more than one: another name reaches its bytes
    std::uint32_t uid = 0;
    std::uint32_t mode = 0;  // the permission bits and file type as the system gives them
    std::int64_t mtime_sec = 0;
    std::uint32_t mtime_nsec = 0;
};

// fstat of an open file.
Result<FileMeta> file_meta(const File& f);
// lstat: metadata of the path itself, a link not followed.
Result<FileMeta> path_meta_nofollow(const std::filesystem::path& p);
// stat: metadata of what the path names, links followed.
Result<FileMeta> path_meta(const std::filesystem::path& p);

// The longest name folder `dir` takes, in bytes (_PC_NAME_MAX); NAME_MAX when the system cannot say.
std::size_t name_max_of(const File& dir);
// The same for the folder at `p`, or for the nearest folder above it that exists.
std::size_t name_max_at(const std::filesystem::path& p);

// True when the effective user owns the file.
bool owned_by_current_user(const FileMeta& m);

// Opens for reading, following links.
Result<File> open_read(const std::filesystem::path& p);
// Opens an existing file for reading and writing; a link at the path fails with ELOOP.
Result<File> open_rw_nofollow(const std::filesystem::path& p);
// Opens an existing file for reading only; a link at the path fails with ELOOP.
Result<File> open_read_nofollow(const std::filesystem::path& p);

// Reads until `buf` is full or the file ends; returns the bytes read. Retries interrupted reads.
Result<std::size_t> read_full(const File& f, std::span<std::uint8_t> buf);
// Positional read until `buf` is full or the file ends; returns the bytes read.
Result<std::size_t> pread_full(const File& f, std::span<std::uint8_t> buf, std::uint64_t offset);
Result<void> write_all(const File& f, std::span<const std::uint8_t> bytes);
// Positional write of all bytes; a write that writes nothing fails with "short write".
Result<void> pwrite_all(const File& f, std::span<const std::uint8_t> bytes, std::uint64_t offset);
// The whole content from the start, sized by the file's length (and reading on if it grew). A file
// longer than `limit` is not read: "file larger than {limit} bytes".
Result<std::string> read_whole(const File& f, std::uint64_t limit = UINT64_MAX);
// Flushes the file's data and metadata to disk.
Result<void> sync_file(const File& f);
// Flushes the file's data (and the metadata needed to read it back) to disk.
Result<void> datasync_file(const File& f);
// This process's umask, read once (the program never changes it; setting it to read it would race
// with threads creating files).
std::uint32_t process_umask();
// The permission bits of `bits` that a new file or folder keeps under the umask, as the system
// would give them to one it creates.
std::uint32_t under_umask(std::uint32_t bits);
// The permission bits a new file gets under this process's umask (0666 less the umask).
std::uint32_t new_file_mode();
// Sets the file's permission bits.
Result<void> set_file_mode(const File& f, std::uint32_t bits);
// Sets the file's length, cutting it or extending it, and sets its blocks aside where the file
// system keeps them apart from memory and they fit (reserve_file_blocks).
Result<void> set_file_length(const File& f, std::uint64_t length);
// Deletes whatever non-directory is at the path; failures (a missing file among them) ignored.
void remove_quietly(const std::filesystem::path& p);

}  // namespace ostrand
