#pragma once
// The folder of a download's destination, as both HTTPS roads open it to keep a part file and its
// record beside the destination: below a listed file's root every folder is made and opened one
// at a time without following a link (the server names them, and a link the user keeps there must
// not lead the server's bytes elsewhere); a destination without a root has its folder made with
// its parents and opened as it is.

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace ostrand {

// How a road words a folder it could not make or open ("{make} {folder}").
struct FolderWords {
    std::string_view make;
    std::string_view open;
};

// The folder of `dest` (`dest` under `root` when `root` is not empty), made first with `make`. Its
// failure is local.
Result<File> open_dest_folder(const std::filesystem::path& root, const std::filesystem::path& dest, bool make,
                              const FolderWords& words);

}  // namespace ostrand
