#include "proto/peer_name.hpp"

#include <fmt/format.h>

#include "proto/peer_text.hpp"

namespace ostrand {

bool is_plain_peer_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<void> check_peer_name(std::string_view name) {
    if (is_plain_peer_name(name)) return {};
    return std::unexpected(Error::final_refusal(fmt::format("bad file name '{}'", clean_peer_text(name))));
}

}  // namespace ostrand
