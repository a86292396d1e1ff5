#include "engine/data/place.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/dirfs.hpp"

namespace ostrand {

std::filesystem::path Place::path_of(std::string_view entry) const {
    // The kernel takes /proc/self/fd/N to the open folder itself, never to whatever its path names now.
    return fmt::format("/proc/self/fd/{}/{}", dir->fd(), entry);
}

Place Place::sibling(std::string entry) const {
    auto shown_dir = name == "." ? shown : shown.parent_path();
    if (shown_dir.empty()) shown_dir = ".";
    return Place{dir, entry, shown_dir / entry, true};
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

}  // namespace ostrand
