#pragma once
// The order in which data reaches the disk: every flush of a file or folder and every rename made
// through the file helpers can be reported, in order, to one recorder that a test installs.

#include <filesystem>
#include <functional>

namespace ostrand {

enum class SyncStep { flush, rename };

// `path` (absolute) is what was flushed, or where a rename put its file.
using SyncRecorder = std::function<void(SyncStep step, const std::filesystem::path& path)>;

// Installs `recorder` for the whole process (an empty one removes it). Steps of every thread are
// reported one at a time.
void set_sync_recorder(SyncRecorder recorder);

// For the helpers that flush and rename. The path of an open descriptor is looked up only while
// a recorder is installed.
void note_flush(int fd);
void note_rename_at(int dir_fd, const std::filesystem::path& name);

}  // namespace ostrand
