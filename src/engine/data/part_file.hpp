#pragma once
// Part files beside a destination and the small state files that go with them: naming, and opening
// without following links (refusing links and files of other users). They are replaced whole with
// write_state_file.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/state_file.hpp"

namespace ostrand {

// Sorted, non-overlapping [start, end) byte ranges.
using ByteRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

inline constexpr std::string_view kPartSuffix = ".ostrand-part";
inline constexpr std::string_view kResumeSuffix = ".resume";
inline constexpr std::string_view kSeedSuffix = ".seed";

// "/data/big.iso" -> "/data/.big.iso.ostrand-part"; a bare name gets the parent ".".
// Fails with "bad file name {dest}" when the destination has no last component.
Result<std::filesystem::path> part_file_name(const std::filesystem::path& dest);

// The destination whose part file is `part` (the inverse of part_file_name), or an empty path
// when `part` is not named like a part file.
std::filesystem::path destination_of_part(const std::filesystem::path& part);

// `p` with `suffix` appended to its full name ("x.ostrand-part" -> "x.ostrand-part.resume").
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix);
inline std::filesystem::path resume_path_of(const std::filesystem::path& part) {
    return with_suffix(part, kResumeSuffix);
}
inline std::filesystem::path seed_path_of(const std::filesystem::path& part) {
    return with_suffix(part, kSeedSuffix);
}

struct PartOpen {
    File file;
    bool fresh = true;  // false: an existing part file whose content stays
};

// Deletes whatever is at `path` and creates a new empty file there for reading and writing,
// readable and writable by the owner only; never follows a link.
Result<File> create_fresh_file(const std::filesystem::path& path);
// The same for `name` in folder `dir`.
Result<File> create_fresh_file_at(const File& dir, const std::string& name);

// Opens an existing regular file for reading and writing without following a link. A link fails
// with "refusing a reparse point as a part file"; a file of another user with
// "refusing a part file owned by another user"; a file with another name besides this one (a hard
// link) with "refusing a part file with more than one link".
Result<File> refuse_reparse_part(const std::filesystem::path& path);
// The same for `name` in folder `dir`.
Result<File> refuse_reparse_part_at(const File& dir, const std::string& name);

// With `reuse`, an existing part file that is a regular file of this user with no other name is
// reopened as it is; otherwise (or when that fails) our name for it is removed, never the file's
// content, and a fresh file takes its place.
Result<PartOpen> open_existing_part(const std::filesystem::path& part, bool reuse);

// The whole content of a small state file beside a destination. A link fails with "refusing a
// reparse point as a part file"; a directory, anything not a regular file, a file of another
// user or one with more than one name with "refusing to read a linked or foreign part file"; a
// file longer than `limit` with "file larger than {limit} bytes".
Result<std::string> refuse_foreign_part(const std::filesystem::path& path, std::uint64_t limit = kMaxStateFileLen);
// The same for `name` in folder `dir`.
Result<std::string> refuse_foreign_part_at(const File& dir, const std::string& name,
                                           std::uint64_t limit = kMaxStateFileLen);

// True while `path` (a link there not followed) names the file `held` describes. A copy that gave
// up late may find its part file taken over or already put in place by a newer try of the same
// copy; the names beside it are then that copy's, not its own.
bool still_names(const std::filesystem::path& path, const FileMeta& held);

// Cuts ranges at every multiple of 16 MiB; the jobs come out reversed, so taking from the end of
// the list gives them in ascending order.
ByteRanges split_rehash_jobs(const ByteRanges& ranges);

}  // namespace ostrand
