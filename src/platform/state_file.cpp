#include "platform/state_file.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace ostrand {

namespace fs = std::filesystem;

Result<std::string> read_state_file(const fs::path& path) {
    auto opened = open_read_nofollow(path);
    if (!opened) {
        if (opened.error().os_errno() == ELOOP)
            return failf("refusing a linked state file {}", path.string());
        return fail(std::move(opened).error().context(fmt::format("cannot read {}", path.string()), Retry::Local));
    }
    auto meta = OST_TRY_CTX(file_meta(*opened), fmt::format("cannot read {}", path.string()), Retry::Local);
    if (!meta.regular || !owned_by_current_user(meta))
        return failf("refusing a foreign state file {}", path.string());
    return with_context(read_whole(*opened, kMaxStateFileLen), fmt::format("cannot read {}", path.string()),
                        Retry::Local);
}

namespace {

constexpr std::size_t kTempTagHex = 16;

std::string temp_tag() {
    std::array<std::uint8_t, kTempTagHex / 2> tag{};
    random_bytes(tag);
    std::string unique;
    for (auto b : tag) unique += fmt::format("{:02x}", b);
    return unique;
}

}  // namespace

std::optional<StateTemp> read_state_temp_name(std::string_view name) {
    if (!name.ends_with(".tmp")) return std::nullopt;
    name.remove_suffix(4);
    if (name.size() < kTempTagHex + 1) return std::nullopt;
    const std::string_view tag = name.substr(name.size() - kTempTagHex);
    if (tag.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    name.remove_suffix(kTempTagHex);
    if (!name.ends_with('.')) return std::nullopt;
    name.remove_suffix(1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = name.substr(dot + 1);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    return StateTemp{name.substr(0, dot), pid};
}

namespace {

// The writer's pid when `name` is `base`.PID.TAG.tmp.
std::optional<pid_t> temp_writer(std::string_view name, std::string_view base) {
    auto temp = read_state_temp_name(name);
    if (!temp || temp->base != base) return std::nullopt;
    return temp->pid;
}

}  // namespace

void remove_dead_writers_temps(const fs::path& path) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (auto dir = open_dir(folder)) remove_dead_writers_temps_at(*dir, path.filename().string());
}

void remove_dead_writers_temps_at(const File& dir, const std::string& name) {
    if (name.empty()) return;
    auto names = list_dir_fd(dir);
    if (!names) return;
    for (const auto& n : *names) {
        auto pid = temp_writer(n, name);
        if (!pid || *pid == ::getpid()) continue;
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        remove_at(dir, n);
    }
}

namespace {

// The name a writer gives its temp beside state file `name`.
std::string temp_name(const std::string& name) { return name + fmt::format(".{}.{}.tmp", ::getpid(), temp_tag()); }

// Whether entry `entry` in `folder` is one somebody else put in a shared folder: a sticky folder,
// and neither this user nor the folder's owner owns it (the kernel's own rule for such links). A
// pipe planted so would read what is written and could hold the open until somebody reads it.
bool planted(const fs::path& folder, const FileMeta& entry) {
    if (owned_by_current_user(entry)) return false;
    auto dir = path_meta(folder);
    return !dir || ((dir->mode & S_ISVTX) != 0 && dir->uid != entry.uid);
}

Result<File> open_as_it_stands(const fs::path& path, int flags, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | flags, mode);
    if (fd < 0) return fail(Error::os(errno));
    return File(fd);
}

}  // namespace

Result<File> create_output_file(const fs::path& path, unsigned mode) {
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") return fail(Error::os(EISDIR));
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const auto meta = path_meta_nofollow(path);
    if (meta && !meta->regular && !meta->directory && !planted(folder, *meta))
        return open_as_it_stands(path, O_CREAT, mode);
    File dir = OST_TRY(open_dir(folder));
    const std::string tmp = temp_name(name);
    auto made = create_new_at(dir, tmp, mode);
    if (!made) {
        // A file of the user's own in a folder they may not add to is emptied where it stands.
        const int e = made.error().os_errno();
        if (meta && meta->regular && owned_by_current_user(*meta) && (e == EACCES || e == EPERM || e == EROFS))
            return open_as_it_stands(path, O_NOFOLLOW, mode);
        return fail(std::move(made).error());
    }
    if (auto r = rename_at(dir, tmp, dir, name); !r) {
        remove_at(dir, tmp);
        return fail(std::move(r).error());
    }
    return std::move(*made);
}

Result<void> write_state_file(const fs::path& path, std::string_view bytes, StateDurability durability) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    auto dir = open_dir(folder);
    if (!dir)
        return fail(std::move(dir).error().context(
            fmt::format("cannot write {}", (folder / temp_name(path.filename().string())).string()), Retry::Local));
    return write_state_file_at(*dir, path.filename().string(), bytes, path, durability);
}

namespace {

// The temporaries being written now, each with the folder it is in (open for as long as it is
// listed). Never destroyed: a stop may end the process while a writer is in the middle.
struct TempsInFlight {
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::pair<int, std::string>> temps;
};

TempsInFlight& temps_in_flight() {
    static auto* temps = new TempsInFlight;
    return *temps;
}

// A temporary made and listed at once, so that no stop can fall between the two; it leaves the
// list when dropped, once it was renamed or removed.
class ListedTemp {
public:
    ListedTemp(const File& dir, const std::string& name) {
        auto& t = temps_in_flight();
        std::lock_guard l(t.mutex);
        made_ = create_new_at(dir, name, 0600);
        if (!made_) return;
        id_ = t.next_id++;
        t.temps.emplace(*id_, std::pair(dir.fd(), name));
    }
    ~ListedTemp() {
        if (!id_) return;
        auto& t = temps_in_flight();
        std::lock_guard l(t.mutex);
        t.temps.erase(*id_);
    }
    ListedTemp(const ListedTemp&) = delete;
    ListedTemp& operator=(const ListedTemp&) = delete;

    Result<File>& made() { return made_; }

private:
    Result<File> made_;
    std::optional<std::uint64_t> id_;
};

}  // namespace

void remove_state_temps_in_flight() {
    auto& t = temps_in_flight();
    t.mutex.lock();  // for good: the process is ending, and no writer makes another
    for (const auto& [id, at] : t.temps) (void)::unlinkat(at.first, at.second.c_str(), 0);
}

Result<void> write_state_file_at(const File& dir, const std::string& name, std::string_view bytes, const fs::path& shown,
                                 StateDurability durability) {
    const std::string tmp = temp_name(name);
    auto context = [&] { return fmt::format("cannot write {}", (shown.parent_path() / tmp).string()); };
    ListedTemp listed(dir, tmp);
    File f = OST_TRY_CTX(std::move(listed.made()), context(), Retry::Local);
    auto done = write_all(f, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (done && durability == StateDurability::survives_crash) done = sync_file(f);
    f.reset();
    if (!done) {
        remove_at(dir, tmp);
        return fail(std::move(done).error().context(context(), Retry::Local));
    }
    if (auto r = rename_at(dir, tmp, dir, name); !r) {
        remove_at(dir, tmp);
        return fail(std::move(r).error().context(
            fmt::format("cannot rename {} to {}", (shown.parent_path() / tmp).string(), shown.string())));
    }
    return {};
}

}  // namespace ostrand
