#pragma once
// What to do when a file of the same name is already at the destination: the mode (--if-exists,
// else OSTRAND_IF_EXISTS, else replace), the one-line description of a copy and the row that shows
// it beside the other, and the question with its three answers, put by whoever runs the transfer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace ostrand {

enum class IfExists { ask, replace, compare };

// The option's value when given; else OSTRAND_IF_EXISTS trimmed ("ask", "replace", "compare";
// unset, not UTF-8 or empty: replace). Fails with "OSTRAND_IF_EXISTS={value} is not ask, replace
// or compare".
Result<IfExists> resolve_if_exists_mode(std::optional<IfExists> option);

// "1.5 MB, changed 2026-05-04 10:22 UTC"; "not shown" with neither part.
std::string describe_file(std::optional<std::uint64_t> size, std::optional<std::string> changed);

// describe_file of the file's length and last change (links followed); "not shown" when it cannot
// be read.
std::string describe_local_file(const std::filesystem::path& path);

// The clashes a question lists by name before it is put; the rest are counted ("and 2 more").
inline constexpr std::size_t kClashesShown = 10;

// Two spaces (four under a name line), the label padded to 14 characters, the description.
std::string clash_row(std::string_view label, std::string_view description, bool indented = false);

enum class ReplaceAnswer : std::uint8_t { Replace, Keep, Compare };

// Puts a clash question ("Replace it?") to the user once the clash rows are shown; Keep when
// nobody can answer.
using ReplaceAsker = std::function<ReplaceAnswer(std::string_view question)>;

// The answer a line of input gives.
ReplaceAnswer replace_answer_of(std::string_view line);

}  // namespace ostrand
