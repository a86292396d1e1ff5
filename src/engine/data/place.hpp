#pragma once
// Where a receive puts what arrives: a name in a folder held open. Everything a sink does beside
// its destination (part files, records, the commit) goes through the folder's descriptor, so a
// folder on the way that is renamed, or replaced by a link, while the transfer runs cannot send a
// write anywhere else. The folders below a destination that a server names are made and opened
// one at a time, never through a link.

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
    // Entry `entry` of folder `dir`, which the caller keeps open while the place is used; a link
    // there is never followed.
    static Place borrowed(const File& dir, std::string entry, std::filesystem::path shown);
};

// The name `p` has in its folder: its last component, for the calls on that folder held open.
inline std::string entry_name(const std::filesystem::path& p) { return p.filename().string(); }

// The place of `p`: its folder opened with links followed (a path the user named) and its last
// component. A path without one ("/", "data/", "..") names the folder itself.
Result<Place> place_of_path(const std::filesystem::path& p);

// "{link} is a link; files cannot be stored here through a link": a link where received files
// would go, at the destination or below it, which no new try of the copy changes.
Error link_in_destination(const std::filesystem::path& link);
// With `refuse_link`, a link at the place is refused with link_in_destination.
Result<void> refuse_link_at(const Place& place);

// The folder that holds `target`, a file joined under `root`, opened to work in: `root` is the
// user's (links followed), every folder between it and `target` the server's to name, never passed
// through a link (link_in_destination). With `create`, missing folders are made.
Result<File> open_folder_below(const std::filesystem::path& root, const std::filesystem::path& target, bool create);
// Makes folder `folder`, joined under `root`, the same way.
Result<void> make_folder_below(const std::filesystem::path& root, const std::filesystem::path& folder);

// How a road words a folder it could not make or open ("{make} {folder}").
struct FolderWords {
    std::string_view make;
    std::string_view open;
};

// The folder of a download's destination `dest`, where its part file and record are kept beside
// it, made first with `make`: below a non-empty `root` by open_folder_below (the server named the
// folders between); without one made with its parents and opened as it is. Its failure is local.
Result<File> open_dest_folder(const std::filesystem::path& root, const std::filesystem::path& dest, bool make,
                              const FolderWords& words);

}  // namespace ostrand
