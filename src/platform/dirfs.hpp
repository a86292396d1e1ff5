#pragma once
// Folder operations that never follow a link: paths below a trusted base folder are walked one
// component at a time with O_NOFOLLOW, so a link placed inside a tree (by a peer or by anyone else)
// can never redirect a create, an open, a rename or a removal outside it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace ostrand {

// Opens folder `p` itself (the last component must not be a link; earlier ones are the caller's).
Result<File> open_dir_nofollow(const std::filesystem::path& p);
// Opens folder `p`, links followed: for a folder the user named, whatever it is reached through.
Result<File> open_dir(const std::filesystem::path& p);
// Opens folder `name` inside `dir` without following a link; ENOTDIR/ELOOP when it is not a folder.
Result<File> open_dir_at(const File& dir, const std::string& name);
// `rel`'s components, in order; an absolute path or one with "." or ".." fails with EINVAL.
Result<std::vector<std::string>> plain_components(const std::filesystem::path& rel);
// Opens (creating with `create`) every folder of `rel` below `base`, never following a link.
Result<File> open_dirs_beneath(const File& base, const std::filesystem::path& rel, bool create);
// How a file below a folder is opened: for reading, for reading and writing, or for reading and
// writing made when missing (never truncated).
enum class OpenFor : std::uint8_t { reading, writing, creating };
// Opens file `rel` below `base` without following any link.
Result<File> open_file_beneath(const std::filesystem::path& base, const std::filesystem::path& rel, OpenFor how);
// The same below a folder already open.
Result<File> open_file_below(const File& base, const std::filesystem::path& rel, OpenFor how);
// Creates file `name` in `dir` for reading and writing, failing when anything is there; never
// follows a link. `mode` before the umask.
Result<File> create_new_at(const File& dir, const std::string& name, unsigned mode);
// Opens the existing file `name` in `dir` for reading and writing; a link there fails with ELOOP.
Result<File> open_rw_at(const File& dir, const std::string& name);
// Deletes entry `name` of `dir` unless it is a folder (a link itself, never what it names); errors
// ignored.
void remove_at(const File& dir, const std::string& name);
// The first of the folders leading from `base` to file `rel` that is a link (`base` joined with
// the components up to it), or nothing. It decides what the user is told; what is written still
// goes through folders opened without following links.
std::optional<std::filesystem::path> link_on_the_way(const std::filesystem::path& base, const std::filesystem::path& rel);
// Creates every folder of `rel` below `base` without following a link.
Result<void> make_dirs_beneath(const std::filesystem::path& base, const std::filesystem::path& rel);
// Removes `p` and, when it is a real folder, everything in it; links are removed, never followed.
// Errors are ignored.
void remove_tree_nofollow(const std::filesystem::path& p);
// Removes entry `name` of `dir` (recursively for a real folder); errors ignored. Gives the number
// of entries other than folders (files, links) that were deleted.
std::uint64_t remove_tree_at(const File& dir, const std::string& name);
// Removes folder `name` of `dir` when it is empty; a link there is not followed (and not removed).
Result<void> remove_empty_dir_at(const File& dir, const std::string& name);
// Names in folder `dir` ("." and ".." left out), in the system's order.
Result<std::vector<std::string>> list_dir_fd(const File& dir);

}  // namespace ostrand

namespace ostrand {
// Renames entry `from` of `from_dir` to entry `to` of `to_dir`, failing with EEXIST instead of
// replacing anything there.
Result<void> rename_noreplace_at(const File& from_dir, const std::string& from, const File& to_dir,
                                 const std::string& to);
// renameat that replaces `to` (a link there is replaced, never followed).
Result<void> rename_at(const File& from_dir, const std::string& from, const File& to_dir, const std::string& to);
}  // namespace ostrand
