#pragma once
// The one check of a download's local names against the file system that is to hold them, made
// for every file before any byte is asked for, so that a name the destination cannot take fails at
// once and leaves nothing behind, where it would otherwise fail only at the rename, with a whole
// part file beside it and a rerun that cannot help.

#include <filesystem>

#include "platform/error.hpp"

namespace ostrand {

// Refuses `dest` when a name in it that is still to be made is longer than its folder takes
// (_PC_NAME_MAX of that folder, or of the nearest one above it that exists yet) or the whole path
// is past PATH_MAX, final, with check_peer_name's words, or "PATH: the path is N bytes, longer than
// the M this system allows", each with "; nothing was written". Nothing else of a name is judged.
Result<void> check_dest_name(const std::filesystem::path& dest);

}  // namespace ostrand
