#include "speedcheck/doctor_cleanup.hpp"

#include "platform/dirfs.hpp"
#include "platform/fs.hpp"

namespace ostrand::speedcheck {

std::vector<std::filesystem::path> new_work_folders(const std::vector<CheckLocation>& locations) {
    std::vector<std::filesystem::path> out;
    for (const auto& l : locations) {
        auto work = l.path / kWorkFolder;
        if (!path_meta_nofollow(work)) out.push_back(std::move(work));
    }
    return out;
}

std::uint64_t clear_test_folders(const std::vector<CheckLocation>& locations) {
    std::uint64_t removed = 0;
    for (const auto& l : locations) {
        if (l.role == "bucket") continue;
        auto tested = open_dir(l.path);
        if (!tested) continue;
        auto work = open_dir_at(*tested, kWorkFolder);
        if (!work) continue;
        // Only a real folder is emptied; a link or a file under that name is left alone.
        if (!open_dir_at(*work, kTestFolder)) continue;
        removed += remove_tree_at(*work, kTestFolder);
    }
    return removed;
}

std::uint64_t doctor_cleanup(const CleanupState& state) {
    std::uint64_t removed = clear_test_folders(state.locations);
    for (const auto& work : state.new_work_folders) {
        auto tested = open_dir(work.parent_path());
        if (tested) (void)remove_empty_dir_at(*tested, work.filename().string());
    }
    return removed;
}

}  // namespace ostrand::speedcheck
