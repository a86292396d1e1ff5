/*
 * Hands each flush and rename to one process-wide recorder. The note functions read an atomic flag
 * first, so with no recorder installed they skip both the lock and the path lookup; with one, the
 * recorder runs under the mutex that set_sync_recorder also takes, so it must not call back into
 * these functions.
 */
#include "platform/sync_steps.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>

namespace ostrand {

namespace {

struct Slot {
    std::mutex mutex;
    SyncRecorder recorder;
    std::atomic<bool> installed{false};
};

Slot& slot() {
    static Slot s;
    return s;
}

void report(SyncStep step, const std::filesystem::path& path) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    // Checked again under the lock, since the recorder may have been removed after the caller read
    // the flag.
    if (s.recorder) s.recorder(step, path);
}

std::filesystem::path path_of(int fd) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::filesystem::path() : path;
}

}  // namespace

void set_sync_recorder(SyncRecorder recorder) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    s.recorder = std::move(recorder);
    s.installed.store(static_cast<bool>(s.recorder));
}

void note_flush(int fd) {
    if (slot().installed.load()) report(SyncStep::flush, path_of(fd));
}

void note_rename_at(int dir_fd, const std::filesystem::path& name) {
    if (slot().installed.load()) report(SyncStep::rename, path_of(dir_fd) / name);
}

}  // namespace ostrand
