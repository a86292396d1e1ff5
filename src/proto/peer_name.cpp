#include "proto/peer_name.hpp"

#include <fmt/format.h>

#include "proto/own_names.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace {

// Enough of a name to know it by; a peer's 4000-byte name would fill the screen.
constexpr std::size_t kShownNameBytes = 40;

}  // namespace

bool is_plain_peer_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

PeerNameFault peer_name_fault(std::string_view name, std::size_t name_max) {
    if (!is_plain_peer_name(name)) return PeerNameFault::not_plain;
    if (is_own_name(name)) return PeerNameFault::own;
    if (name.size() > name_max) return PeerNameFault::too_long;
    return PeerNameFault::none;
}

std::string shown_peer_name(std::string_view name) {
    if (name.size() <= kShownNameBytes) return clean_peer_text(name);
    std::size_t cut = kShownNameBytes;
    // Never inside a UTF-8 sequence: back off its continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return clean_peer_text(name.substr(0, cut)) + "\u2026";
}

Result<void> check_peer_name(std::string_view name, std::size_t name_max) {
    const PeerNameFault fault = peer_name_fault(name, name_max);
    if (fault == PeerNameFault::none) return {};
    std::string text = fmt::format("bad file name '{}'", shown_peer_name(name));
    if (fault == PeerNameFault::own) text += ": the name is one ostrand keeps for its own files";
    if (fault == PeerNameFault::too_long)
        text += fmt::format(": {} bytes, longer than the {} this file system allows", name.size(), name_max);
    return std::unexpected(Error::final_refusal(std::move(text)));
}

}  // namespace ostrand
