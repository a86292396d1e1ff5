#pragma once
// What a send reads from: the file source for one regular file, the tree source for a folder or
// several paths.

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/data/tree_list.hpp"
#include "engine/transport/source.hpp"

namespace ostrand {

// Where a set of several named paths lands: its top names in the receiver's destination folder
// (copies with a far side or a listener), or as one folder of the set's name (a server's tickets).
enum class SetPlacement { IntoDestination, NamedFolder };

// A folder's skipped entries are told to `notices`.
Result<std::unique_ptr<Source>> open_send_source(const std::vector<std::filesystem::path>& paths, bool verify,
                                                 const NoticeSink& notices,
                                                 SetPlacement placement = SetPlacement::NamedFolder);

// The same over files and folders the caller opened and checked: they are read through those
// handles only, never looked up by path again.
Result<std::unique_ptr<Source>> open_opened_source(const std::vector<OpenedPath>& entries, bool verify,
                                                   const NoticeSink& notices);

}  // namespace ostrand
