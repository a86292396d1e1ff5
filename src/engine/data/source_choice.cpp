/*
 * Picks what a send reads: a single path that is not a folder becomes a file source, while a
 * folder or several paths are listed into a tree source. One entry point decides by path, the
 * other by descriptors its caller already holds. Once the copy ends, the source can be passed back
 * here, so that names its listing left out turn a success into a failure.
 */
#include "engine/data/source_choice.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine/data/file_source.hpp"
#include "engine/data/tree_list.hpp"
#include "engine/data/tree_source.hpp"

namespace ostrand {

Result<std::unique_ptr<Source>> open_send_source(const std::vector<std::filesystem::path>& paths, bool verify,
                                                 const NoticeSink& notices, SetPlacement placement,
                                                 NameClashes clashes) {
    if (paths.empty()) return fail("no paths to send");
    if (paths.size() == 1) {
        struct stat st {};
        // stat follows links, so a lone link is judged by what it points to.
        if (::stat(paths[0].c_str(), &st) != 0)
            return fail_os(fmt::format("cannot read {}", paths[0].string()), errno, Retry::Local);
        if (!S_ISDIR(st.st_mode)) {
            auto f = OST_TRY(open_file_source(paths[0], verify));
            say_if_renamed(notices, paths[0]);
            return std::unique_ptr<Source>(std::move(f));
        }
    }
    auto t = OST_TRY(open_tree_source(paths, verify, false, notices, clashes));
    // A lone file has returned above, so the placement reaches trees only, a lone folder's
    // included.
    t->set_into_folder(placement == SetPlacement::IntoDestination);
    return std::unique_ptr<Source>(std::move(t));
}

Result<void> with_names_left_out(Result<void> copied, const std::vector<std::string>& left_out) {
    // A copy that failed keeps its own error, which the left-out names never replace.
    if (!copied || left_out.empty()) return copied;
    std::string said;
    // Entries "a" and "b" are told as "a; b".
    for (const auto& l : left_out) said += (said.empty() ? "" : "; ") + l;
    return fail(fmt::format("the rest was copied, but not these: {}", said), Retry::LocalFinal);
}

Result<void> with_names_left_out(Result<void> copied, const Source& source) {
    const auto* tree = dynamic_cast<const TreeSource*>(&source);
    if (!tree) return copied;
    return with_names_left_out(std::move(copied), tree->listed_left_out());
}

Result<std::unique_ptr<Source>> open_opened_source(const std::vector<OpenedPath>& entries, bool verify,
                                                   const NoticeSink& notices, NameClashes clashes) {
    if (entries.empty()) return fail("no paths to send");
    if (entries.size() == 1) {
        const OpenedPath& e = entries.front();
        struct stat st {};
        if (::fstat(e.handle->fd(), &st) != 0)
            return fail_os(fmt::format("cannot read {}", e.path.string()), errno, Retry::Local);
        if (!S_ISDIR(st.st_mode)) {
            // The source owns a duplicate, so the caller's handle stays open when the source goes;
            // both share one file offset.
            int fd = ::fcntl(e.handle->fd(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return fail_os(fmt::format("cannot read {}", e.path.string()), errno, Retry::Local);
            auto f = OST_TRY(file_source_from(File(fd), e.path, verify));
            say_if_renamed(notices, e.path);
            return std::unique_ptr<Source>(std::move(f));
        }
    }
    // The paths serve only to name the root; the listing takes the entries with their handles.
    std::vector<std::filesystem::path> paths;
    for (const auto& e : entries) paths.push_back(e.path);
    auto listing = OST_TRY(list_opened_tree(entries, tree_root_name(paths), false, notices, clashes));
    return std::unique_ptr<Source>(new_tree_source(std::move(listing), verify));
}

}  // namespace ostrand
