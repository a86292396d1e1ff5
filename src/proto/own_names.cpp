#include "proto/own_names.hpp"

#include <climits>

#include "platform/state_file.hpp"

namespace ostrand {

namespace {

constexpr std::size_t kMoveTagHex = 16;
constexpr std::string_view kMoveTempLead = ".ostrand-";
constexpr std::string_view kTempEnd = ".tmp";

bool all_hex(std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_move_temp(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kTempEnd)) return false;
    name.remove_suffix(kTempEnd.size());
    if (name.size() < kMoveTagHex || !all_hex(name.substr(name.size() - kMoveTagHex))) return false;
    name.remove_suffix(kMoveTagHex);
    // "." NAME "." with NAME not empty, or the short form.
    return name == kMoveTempLead || (name.size() > 2 && name.ends_with('.'));
}

// `stem` and kHashedPartHex hex digits.
bool is_stem_and_hex(std::string_view name, std::string_view stem) {
    if (!name.starts_with(stem)) return false;
    name.remove_prefix(stem.size());
    return name.size() == kHashedPartHex && all_hex(name);
}

bool is_hashed_part(std::string_view name) {
    if (name.starts_with('.')) name.remove_prefix(1);
    return is_stem_and_hex(name, kHashedPartStem);
}

}  // namespace

std::string move_temp_name(std::string_view name, std::string_view tag16) {
    std::string tmp = "." + std::string(name) + "." + std::string(tag16) + std::string(kTempEnd);
    if (tmp.size() > NAME_MAX) tmp = std::string(kMoveTempLead) + std::string(tag16) + std::string(kTempEnd);
    return tmp;
}

bool is_own_name(std::string_view name) {
    if (is_move_temp(name)) return true;
    if (auto temp = read_state_temp_name(name)) name = temp->base;
    for (const std::string_view record : {kResumeSuffix, kSeedSuffix, kDoneSuffix}) {
        if (!name.ends_with(record)) continue;
        name.remove_suffix(record.size());
        break;
    }
    return name.ends_with(kPartSuffix) || is_hashed_part(name) || is_stem_and_hex(name, kSetPartStem) ||
           name == kTreeIndexFileName || name == kHoldFolderName || is_stem_and_hex(name, kHoldStem);
}

}  // namespace ostrand
