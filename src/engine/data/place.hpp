#pragma once
// Where a receive puts what arrives: a name in a folder held open. Everything a sink does beside
// its destination (part files, records, the commit) goes through the folder's descriptor, so a
// folder on the way that is renamed, or replaced by a link, while the transfer runs cannot send a
// write anywhere else.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace ostrand {

struct Place {
    std::shared_ptr<const File> dir;
    std::string name;             // "." names the folder itself
    std::filesystem::path shown;  // how messages name the entry
    // A link at `name` itself is refused instead of followed: set where the folder is a boundary
    // (a listener's), left off where the user named the destination.
    bool refuse_link = false;

    // A path the system resolves to entry `entry` of the folder through its descriptor, whatever
    // became of the folder's own path.
    std::filesystem::path path_of(std::string_view entry) const;
    std::filesystem::path path() const { return path_of(name); }
    // Entry `entry` of the same folder; a link there is never followed.
    Place sibling(std::string entry) const;
};

// The place of `p`: its folder opened with links followed (a path the user named) and its last
// component. A path without one ("/", "data/", "..") names the folder itself.
Result<Place> place_of_path(const std::filesystem::path& p);

// "{link} is a link; files cannot be stored here through a link": a link where received files
// would go, at the destination or below it, which no new try of the copy changes.
Error link_in_destination(const std::filesystem::path& link);
// With `refuse_link`, a link at the place is refused with link_in_destination.
Result<void> refuse_link_at(const Place& place);

}  // namespace ostrand
