#include "api/dest_folder.hpp"

#include <fmt/format.h>

#include "api/package_link.hpp"
#include "platform/dirfs.hpp"

namespace ostrand {

Result<File> open_dest_folder(const std::filesystem::path& root, const std::filesystem::path& dest, bool make,
                              const FolderWords& words) {
    const std::filesystem::path folder = dest.parent_path().empty() ? std::filesystem::path(".") : dest.parent_path();
    const std::string where = fmt::format("{} {}", make ? words.make : words.open, folder.string());
    if (!root.empty()) return with_context(open_folder_below(root, dest, make), where, Retry::Local);
    if (make) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail_os(where, ec.value(), Retry::Local);
    }
    return with_context(open_dir(folder), where, Retry::Local);
}

}  // namespace ostrand
