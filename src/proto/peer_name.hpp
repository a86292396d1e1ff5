#pragma once
// The one gate for a name that a peer or a server gives a file or folder: the offered name, each
// component of a tree index path, the names a server lists over HTTPS, a fetched path's own name.
// Every such name passes here before any path is made of it. The system calls read a name up to
// its first NUL, so "..\0" would be taken as "..": a NUL anywhere, a separator, the empty name
// and "." and ".." are refused, whatever a caller then adds for its own format.

#include <string_view>

#include "platform/error.hpp"

namespace ostrand {

// True for one plain name: not empty, not "." or "..", no NUL and no '/'.
bool is_plain_peer_name(std::string_view name);

// The same check as a final refusal, "bad file name '{}'" with the name made safe to show.
Result<void> check_peer_name(std::string_view name);

}  // namespace ostrand
