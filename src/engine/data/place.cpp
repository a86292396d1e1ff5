#include "engine/data/place.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/dirfs.hpp"

namespace ostrand {

namespace {

// Which folder walk_below opens: the one a path names, or the one that holds what it names.
enum class Reach : std::uint8_t { itself, holder };

// The folder `path` (a path joined under `root`), or the folder that holds it.
Result<File> walk_below(const std::filesystem::path& root, const std::filesystem::path& path, Reach reach,
                        bool create) {
    // The names `path` adds to `root`.
    std::filesystem::path rel;
    auto at = path.begin();
    for (const auto& piece : root) {
        if (piece.empty()) continue;  // a trailing separator
        if (at == path.end() || *at != piece) return std::unexpected(Error::os(EINVAL));
        ++at;
    }
    for (; at != path.end(); ++at) rel /= *at;
    if (rel.empty()) return std::unexpected(Error::os(EINVAL));
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        if (ec) return std::unexpected(Error::os(ec.value()));
    }
    const std::filesystem::path walked = reach == Reach::holder ? rel.parent_path() : rel;
    File base = OST_TRY(open_dir(root));
    auto dir = open_dirs_beneath(base, walked, create);
    if (!dir) {
        // link_on_the_way looks at the folders that hold the file it is given.
        if (auto link = link_on_the_way(root, walked / "file")) return std::unexpected(link_in_destination(*link));
        return std::unexpected(std::move(dir).error());
    }
    return dir;
}

}  // namespace

std::filesystem::path Place::path_of(std::string_view entry) const {
    // The kernel takes /proc/self/fd/N to the open folder itself, never to whatever its path names now.
    return fmt::format("/proc/self/fd/{}/{}", dir->fd(), entry);
}

Place Place::sibling(std::string entry) const {
    auto shown_dir = name == "." ? shown : shown.parent_path();
    if (shown_dir.empty()) shown_dir = ".";
    return Place{dir, entry, shown_dir / entry, true};
}

Place Place::borrowed(const File& dir, std::string entry, std::filesystem::path shown) {
    return Place{std::shared_ptr<const File>(&dir, [](const File*) {}), std::move(entry), std::move(shown), true};
}

Result<Place> place_of_path(const std::filesystem::path& p) {
    std::filesystem::path last = p.filename();
    if (last.empty() || last == "." || last == "..") {
        File d = OST_TRY(open_dir(p));
        return Place{std::make_shared<const File>(std::move(d)), ".", p, false};
    }
    File d = OST_TRY(open_dir(p.parent_path()));
    return Place{std::make_shared<const File>(std::move(d)), last.string(), p, false};
}

Error link_in_destination(const std::filesystem::path& link) {
    return Error::final_refusal(fmt::format("{} is a link; files cannot be stored here through a link", link.string()));
}

Result<void> refuse_link_at(const Place& place) {
    if (!place.refuse_link || place.name == ".") return {};
    struct stat st {};
    if (::fstatat(place.dir->fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(link_in_destination(place.shown));
    return {};
}

Result<File> open_folder_below(const std::filesystem::path& root, const std::filesystem::path& target, bool create) {
    return walk_below(root, target, Reach::holder, create);
}

Result<void> make_folder_below(const std::filesystem::path& root, const std::filesystem::path& folder) {
    OST_TRY(walk_below(root, folder, Reach::itself, true));
    return {};
}

Result<File> open_dest_folder(const std::filesystem::path& root, const std::filesystem::path& dest, bool make,
                              const FolderWords& words) {
    const std::filesystem::path folder = dest.parent_path().empty() ? std::filesystem::path(".") : dest.parent_path();
    const std::string where = fmt::format("{} {}", make ? words.make : words.open, folder.string());
    if (!root.empty()) return with_context(open_folder_below(root, dest, make), where, Retry::Local);
    if (make) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail_os(where, ec.value(), Retry::Local);
    }
    return with_context(open_dir(folder), where, Retry::Local);
}

}  // namespace ostrand
