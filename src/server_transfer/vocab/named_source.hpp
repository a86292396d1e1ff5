#pragma once
// The local file that a path of a ticket transfer names: the path's first component is the final
// name of one of the items the user named, the rest lies below it.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrand {

// The local path a ticket-relative path names: the first source whose final name is the path's
// first component, with the rest appended. Nothing when none matches, or when the path holds an
// empty, "." or ".." component (it would name a file outside what the user named).
std::optional<std::filesystem::path> resolve_named_source(const std::vector<std::filesystem::path>& sources,
                                                          std::string_view path);

}  // namespace ostrand
