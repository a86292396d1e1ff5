#pragma once
// HTTP status codes with their registered reason phrases, as server refusals are worded.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrand {

// The registered reason phrase; "<unknown status code>" for a code without one.
std::string_view reason_phrase(std::uint16_t status);

// "{code} {phrase}": "500 Internal Server Error", "499 <unknown status code>".
std::string status_text(std::uint16_t status);

}  // namespace ostrand
