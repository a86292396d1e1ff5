#pragma once
// Expansion of send arguments with wildcards (*, ?, [...]), matched one path component at a time;
// the one expansion for both sides, the copy command's local sources and the far side's paths.
// An argument that names an existing entry as given is taken literally even when it holds
// wildcard characters. On Linux a backslash is an ordinary character and there are no drive letters.

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/notices.hpp"

namespace ostrand {

inline constexpr std::size_t kMaxExpandedPaths = 100000;

bool is_glob_pattern(std::string_view s);
// Matches one name against one pattern component; characters are Unicode scalar values.
bool glob_match(std::string_view pattern, std::string_view name);
Result<std::vector<std::filesystem::path>> check_literal_arg(const std::filesystem::path& arg);
// A pattern's match that is neither a file nor a folder is skipped with a line to `notices`.
Result<std::vector<std::filesystem::path>> expand_send_args(const std::vector<std::filesystem::path>& args,
                                                           const NoticeSink& notices);

}  // namespace ostrand
