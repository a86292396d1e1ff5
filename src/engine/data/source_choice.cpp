#include "engine/data/source_choice.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "engine/data/file_source.hpp"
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

}  // namespace ostrand
