#pragma once
// The one gate for a name that a peer or a server gives a file or folder: the offered name, each
// component of a tree index path, the names a server lists over HTTPS, a fetched path's own name.
// Every such name passes here before any path is made of it. The system calls read a name up to
// its first NUL, so "..\0" would be taken as "..": a NUL anywhere, a separator, the empty name
// and "." and ".." are refused, whatever a caller then adds for its own format. So are a name
// ostrand gives its own files (own_names), which the next copy would take for its own part or
// record, and a name longer than the destination's file system takes, which could only fail once
// every byte is in. Every other byte is the name's own: a ':' or '\' is as plain here as any letter.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace ostrand {

// No limit on the length: where the name is not made yet, and the gate is passed again where it is.
inline constexpr std::size_t kAnyNameLength = SIZE_MAX;

// True for one plain name: not empty, not "." or "..", no NUL and no '/'.
bool is_plain_peer_name(std::string_view name);

// What the gate finds wrong with a name, checked in this order.
enum class PeerNameFault {
    none,
    not_plain,  // is_plain_peer_name says no
    own,        // a name ostrand gives its own files
    too_long,   // more bytes than `name_max`
};
PeerNameFault peer_name_fault(std::string_view name, std::size_t name_max = kAnyNameLength);

// The name as a message shows it: made safe for a terminal, and cut after 40 bytes with "…".
std::string shown_peer_name(std::string_view name);

// The gate as a final refusal, the same name refused the same way on every try:
//   "bad file name '{}'"  (not plain)
//   "bad file name '{}': the name is one ostrand keeps for its own files"
//   "bad file name '{}': {} bytes, longer than the {} this file system allows"
Result<void> check_peer_name(std::string_view name, std::size_t name_max = kAnyNameLength);

}  // namespace ostrand
