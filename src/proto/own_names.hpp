#pragma once
// The names ostrand gives its own files beside a destination, and the one test of whether a name
// is one of them. Such a name found there is taken for a copy's own part or record, so a peer
// never offers one (the peer-name gate refuses it) and a sender never sends one.
//
// Where each is made:
//   a part file or folder: "." NAME ".ostrand-part", or NAME ".ostrand-part" where a package is
//     fetched (engine/data/part_file); a NAME too long for that gives way to kHashedPartStem and
//     32 hex digits, a form that no NAME's part has; a set of files keeps kSetPartStem and 32 hex
//     digits (engine/data/part_file; an older version kept ".ostrand-part" alone)
//   records of a part: the part's name and ".resume", ".seed" or ".done"
//   a record being replaced: the record's name and ".PID.TAG.tmp" (platform/state_file)
//   the index inside a part folder, ".ostrand-index"; the hold folder, ".ostrand-held", or
//     kHoldStem and 32 hex digits where another user holds that (engine/data/part_file)
//   a file moved across file systems: move_temp_name (engine/data/tree_commit)

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrand {

inline constexpr std::string_view kPartSuffix = ".ostrand-part";
inline constexpr std::string_view kHashedPartStem = "ostrand-part.";
inline constexpr std::size_t kHashedPartHex = 32;
inline constexpr std::string_view kSetPartStem = ".ostrand-set.";
inline constexpr std::string_view kResumeSuffix = ".resume";
inline constexpr std::string_view kSeedSuffix = ".seed";
inline constexpr std::string_view kDoneSuffix = ".done";
inline constexpr std::string_view kTreeIndexFileName = ".ostrand-index";
inline constexpr std::string_view kHoldFolderName = ".ostrand-held";
inline constexpr std::string_view kHoldStem = ".ostrand-held.";

// The temporary a file is copied to beside `name` before it is renamed over it: "." NAME "."
// and the 16 hex digits `tag16`, ".tmp"; ".ostrand-" and the digits where that is too long.
std::string move_temp_name(std::string_view name, std::string_view tag16);

// True for every name above, whatever NAME is.
bool is_own_name(std::string_view name);

}  // namespace ostrand
