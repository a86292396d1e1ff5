#pragma once
// Small state files of this program (the path memory and the like): read only when they are this
// user's own regular files, and replaced whole so a reader never sees half of one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace ostrand {

// State files are small; a longer one is damaged (a sparse file, say) and is not read into memory.
inline constexpr std::uint64_t kMaxStateFileLen = 64ull << 20;

// The whole content. A link at the path fails with "refusing a linked state file {path}";
// a directory or other non-regular file, or a file of another user, with "refusing a foreign
// state file {path}"; a failed open or read, or a file over kMaxStateFileLen, with "cannot read
// {path}" over the cause.
Result<std::string> read_state_file(const std::filesystem::path& path);

// What a replaced state file must survive. A hint (the path memory) may be left empty by a crash
// and is then read as nothing; other state holds one complete version even then.
enum class StateDurability { survives_crash, hint };

// Writes `bytes` to a new file beside `path` whose name is unique to this writer, flushes it to
// disk (unless it is a hint) and renames it over `path`: concurrent writers never mix their bytes,
// and `path` always holds one complete version. The file is private to this user (mode 0600).
Result<void> write_state_file(const std::filesystem::path& path, std::string_view bytes,
                              StateDurability durability = StateDurability::survives_crash);
// The same for `name` in folder `dir`, never through a link; `shown` names it in messages.
Result<void> write_state_file_at(const File& dir, const std::string& name, std::string_view bytes,
                                 const std::filesystem::path& shown,
                                 StateDurability durability = StateDurability::survives_crash);

// Removes the temporaries of the state files being written now, for a process about to end at
// once (a stop signal): a writer in the middle leaves none behind. A writer that begins after it
// waits for the end.
void remove_state_temps_in_flight();

// A file the user named for the program's output (a run report, a rate log), handed back open for
// writing. A file there, or a link or pipe planted in a shared folder (a sticky folder, the entry
// owned by neither this user nor the folder's owner), is replaced by a new file made beside it and
// renamed over it before anything is written: never written through, and where the rename is not
// allowed (another user's entry in a sticky folder) nothing is written at all. What the user points
// the output at on purpose (any other link, such as /dev/stdout; a device such as /dev/null; a
// pipe) is opened as it stands, emptied, and so is a file of the user's own in a folder they may
// not add to. The folders leading there are the user's choice and followed. `mode` before the umask.
Result<File> create_output_file(const std::filesystem::path& path, unsigned mode);

// A writer's temp file beside state file `base`: "BASE.PID.TAG.tmp", TAG 16 hex digits.
struct StateTemp {
    std::string_view base;
    pid_t pid = 0;
};
// The state file and writer `name` is a temp of, if it is one.
std::optional<StateTemp> read_state_temp_name(std::string_view name);

// A writer killed between creating its temp file and the rename leaves the temp beside `path`.
// Removes those of writers that are no longer running; a live writer's temp is left alone.
// Lists the folder, so callers use it where an earlier run may have ended early (a resumed part).
void remove_dead_writers_temps(const std::filesystem::path& path);
// The same for `name` in folder `dir`.
void remove_dead_writers_temps_at(const File& dir, const std::string& name);

}  // namespace ostrand
