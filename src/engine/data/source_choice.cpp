#include "engine/data/source_choice.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "engine/copy/receive_copy.hpp"
#include "engine/data/file_source.hpp"
#include "engine/data/sink_choice.hpp"
#include "engine/data/tree_list.hpp"
#include "engine/data/tree_source.hpp"

namespace ostrand {

Result<std::unique_ptr<Source>> open_send_source(const std::vector<std::filesystem::path>& paths, bool verify) {
    if (paths.empty()) return fail("no paths to send");
    if (paths.size() == 1) {
        struct stat st {};
        if (::stat(paths[0].c_str(), &st) != 0) return fail_os(fmt::format("cannot read {}", paths[0].string()), errno);
        if (!S_ISDIR(st.st_mode)) {
            auto f = OST_TRY(open_file_source(paths[0], verify));
            return std::unique_ptr<Source>(std::move(f));
        }
    }
    auto t = OST_TRY(open_tree_source(paths, verify, false));
    return std::unique_ptr<Source>(std::move(t));
}

Result<std::filesystem::path> local_copy_folder(const std::filesystem::path& folder) {
    if (final_component(folder)) return folder;
    std::error_code ec;
    auto c = std::filesystem::canonical(folder, ec);
    if (ec) return fail_os(fmt::format("cannot use {}", folder.string()), ec.value());
    return c;
}

Result<void> copy_local_path(const RemoteSpec& remote, std::string remote_path, const std::filesystem::path& local,
                             const std::optional<std::string>& hold, const XferOpts& opts, RunReport& report) {
    auto folder = OST_TRY(local_copy_folder(local));
    FolderTarget target{std::move(folder), std::nullopt};
    if (hold) target.hold = std::filesystem::path(*hold);
    std::vector<std::string> paths{std::move(remote_path)};
    return run_copy_from_remote(remote, paths, ClientTarget(std::move(target)), opts, report);
}

}  // namespace ostrand
