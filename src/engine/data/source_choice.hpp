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

// A folder's skipped entries are told to `notices`; names of one folder that become one once made
// UTF-8 are dealt with as `clashes` says (list_tree).
Result<std::unique_ptr<Source>> open_send_source(const std::vector<std::filesystem::path>& paths, bool verify,
                                                 const NoticeSink& notices,
                                                 SetPlacement placement = SetPlacement::NamedFolder,
                                                 NameClashes clashes = NameClashes::Refuse);

// A copy that went well, as its end is told: a failure naming what was left out for its names
// (`left_out`, one sentence for each group, or what the listing of `source` left out) when
// anything was (final: the names stay as they are), else `copied`.
Result<void> with_names_left_out(Result<void> copied, const std::vector<std::string>& left_out);
Result<void> with_names_left_out(Result<void> copied, const Source& source);

// The same over files and folders the caller opened and checked: they are read through those
// handles only, never looked up by path again.
Result<std::unique_ptr<Source>> open_opened_source(const std::vector<OpenedPath>& entries, bool verify,
                                                   const NoticeSink& notices,
                                                   NameClashes clashes = NameClashes::Refuse);

}  // namespace ostrand
