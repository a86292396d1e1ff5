#pragma once
// The chosen files held against a receive link's limits before anything moves (accepted types,
// number of files, bytes of one submission, room left), every problem worded as one sentence for
// the sender; and the size wording of those sentences and of the receipt ("1.5 MB", "999 bytes").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/desktop_calls.hpp"
#include "receive_link/desktop_upload.hpp"

namespace ostrand::receive_link {

// Every limit the files break, in the order types, number, size, room; empty when they fit (and
// always for no files). The total saturates at the largest 64-bit value.
std::vector<std::string> check_link_limits(const SendInfo& info, const std::vector<FileEntry>& files);

// The name (after the last '/') of the next file from `cursor` on whose extension is not one of
// the accepted types, with `cursor` left just after it; nothing at the end of the list.
std::optional<std::string> next_disallowed_file(const std::vector<FileEntry>& files, std::size_t& cursor,
                                                const SendInfo& info);

// Below 1000: "{n} bytes"; else in KB, MB, GB, TB or PB (powers of 1000), one decimal below 10
// when that is more than 0.05 from a whole number.
std::string format_link_size(std::uint64_t bytes);

}  // namespace ostrand::receive_link
