#include "receive_link/limits.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "engine/transport/units.hpp"
#include "platform/text.hpp"

namespace ostrand::receive_link {

namespace {

std::string_view file_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "." and what follows the last dot, ASCII letters lowered; empty without a dot past the first
// character.
std::string extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return lower_ascii(name.substr(dot));
}

std::string joined_types(const std::vector<std::string>& types) {
    std::string out;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i > 0) out += i + 1 == types.size() ? " and " : ", ";
        out += types[i];
    }
    return out;
}

}  // namespace

std::optional<std::string> next_disallowed_file(const std::vector<FileEntry>& files, std::size_t& cursor,
                                                const SendInfo& info) {
    while (cursor < files.size()) {
        std::string_view name = file_name(files[cursor++].path);
        std::string ext = extension_of(name);
        if (std::find(info.allowed_types.begin(), info.allowed_types.end(), ext) == info.allowed_types.end())
            return std::string(name);
    }
    return std::nullopt;
}

std::vector<std::string> check_link_limits(const SendInfo& info, const std::vector<FileEntry>& files) {
    std::vector<std::string> problems;
    if (files.empty()) return problems;

    if (!info.allowed_types.empty()) {
        std::vector<std::string> refused;
        std::size_t cursor = 0;
        while (auto name = next_disallowed_file(files, cursor, info)) refused.push_back(std::move(*name));
        if (!refused.empty()) {
            std::size_t others = refused.size() - 1;
            std::string rest = others == 0   ? std::string()
                               : others == 1 ? std::string(" and 1 other file")
                                             : fmt::format(" and {} other files", others);
            problems.push_back(fmt::format("This link takes only {} files. Remove \"{}\"{}.",
                                           joined_types(info.allowed_types), refused.front(), rest));
        }
    }
    if (info.max_files && files.size() > *info.max_files)
        problems.push_back(fmt::format("This link takes up to {} file{} at a time, and {} are chosen.", *info.max_files,
                                       *info.max_files == 1 ? "" : "s", files.size()));

    // A wrapped sum would let an oversized choice pass.
    std::uint64_t total = 0;
    for (const auto& f : files)
        total = f.bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                            : total + f.bytes;
    if (info.max_bytes_per_submission && total > *info.max_bytes_per_submission)
        problems.push_back(fmt::format("This link takes up to {} at a time, and what is chosen comes to {}.",
                                       format_link_size(*info.max_bytes_per_submission), format_link_size(total)));
    if (info.room_left && total > *info.room_left)
        problems.push_back(fmt::format("This link has room for {} more, and what is chosen comes to {}.",
                                       format_link_size(*info.room_left), format_link_size(total)));
    return problems;
}

std::string format_link_size(std::uint64_t bytes) {
    static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
    return format_decimal_size(bytes, kUnits, SizeDecimals::BelowTen);
}

}  // namespace ostrand::receive_link
