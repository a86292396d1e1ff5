#include "pieces/dest_names.hpp"

#include <climits>
#include <system_error>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "proto/peer_name.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

namespace fs = std::filesystem;

Result<void> check_dest_name(const fs::path& dest) {
    std::error_code ec;
    const fs::path whole = fs::absolute(dest, ec);
    const std::size_t length = (ec ? dest : whole).native().size();
    // PATH_MAX counts the terminating NUL.
    if (length >= static_cast<std::size_t>(PATH_MAX))
        return std::unexpected(Error::final_refusal(
            fmt::format("{}\u2026: the path is {} bytes, longer than the {} this system allows; nothing was written",
                        clean_peer_text(dest.native().substr(0, 60)), length, PATH_MAX - 1)));
    // From the leaf up to the first name that is there already: only names still to be made can be
    // too long for their folder.
    for (fs::path at = dest; !at.empty() && at.has_filename(); at = at.parent_path()) {
        if (fs::symlink_status(at, ec).type() != fs::file_type::not_found && !ec) break;
        // Only the length is asked here: which names may be made is for the roads to say.
        const std::string leaf = at.filename().native();
        const std::size_t name_max = name_max_at(at.parent_path());
        if (leaf.size() > name_max)
            return std::unexpected(Error::final_refusal(check_peer_name(leaf, name_max).error().chain_text() +
                                                        "; nothing was written"));
    }
    return {};
}

}  // namespace ostrand
