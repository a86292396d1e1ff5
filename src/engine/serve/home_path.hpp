#pragma once
// A far path's leading "~" or "~user", read on the far side as scp reads it.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace ostrand {

// "~" (alone or before a "/") is the home folder of this side's user, "~user" that of the user
// named; the rest of the path follows as written. "{path}: no user {name} on this host" when the
// system knows no such user. Any other path is given back as it is.
Result<std::string> expand_home(std::string_view path);

}  // namespace ostrand
