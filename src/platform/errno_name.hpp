#pragma once
// errno values by their portable names ("EACCES"), for a cause that crosses to another machine:
// the numbers differ between systems, the names do not.

#include <string_view>

namespace ostrand {

// The name of `err`; empty for an errno this table does not know.
std::string_view errno_name(int err);
// This system's errno for `name`; 0 for a name this table does not know.
int errno_from_name(std::string_view name);

}  // namespace ostrand
