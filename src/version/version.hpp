#pragma once
// The long version text with the release series' support status.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/build_version.hpp"
#include "platform/version_number.hpp"

namespace ostrand {

// The version line, a line break and the support status of the release series.
std::string long_version_text_for(const BuildVersion& v);

// long_version_text_for(build_version()), built once per process.
const std::string& long_version_text();

}  // namespace ostrand
