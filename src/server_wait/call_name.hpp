#pragma once
// What a server call is called in messages ("the list of spaces", "the package call"), from its
// address: a failure or a wait names the call it is about, so that a user can tell which of a
// command's calls the server failed.

#include <string>
#include <string_view>

namespace ostrand {

// The name of the call to `url` (an https:// address, or a path alone; its query left out):
// the name of a known call, else "the call to {path}".
std::string call_name(std::string_view url);

}  // namespace ostrand
