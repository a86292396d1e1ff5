#pragma once
// Listing the folders and files a send would carry as one packed payload.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/tree_index.hpp"
#include "platform/error.hpp"
#include "platform/notices.hpp"

namespace ostrand {

// The final component of `p` (trailing separators and "." ignored), or nothing for ".", "..",
// "/" and the like, or a name the peer-name gate refuses (a NUL in it).
std::optional<std::string> final_component(const std::filesystem::path& p);

// "tree" for one path without a final component, that component for one path, else "files": the
// name a set of several paths is offered under, which only a receiver that predates placing a
// set's top names in its destination folder (or a server's ticket road) makes a folder of.
std::string tree_root_name(const std::vector<std::filesystem::path>& paths);

// A name that is not UTF-8 travels with U+FFFD for each byte that is not: said once where it is
// listed, with the bytes it had (escaped) and the name it is sent under. Nothing for any other.
void say_if_renamed(const NoticeSink& notices, const std::filesystem::path& path);

// Lists the named paths. Folders are walked depth first in byte order; links, devices, FIFOs and
// sockets below them are skipped with a line to `notices`, quiet or not, and so is each name that
// is not UTF-8 said once with the name it is sent under. Names of one folder that become one so
// (`clashes`) end the listing naming them, or are left out, each with a line, and named in the
// listing's `left_out` for the copy's end to fail with.
Result<TreeListing> list_tree(const std::vector<std::filesystem::path>& paths, std::string name, bool keep_top_names,
                              const NoticeSink& notices, const std::set<std::string>& skip_paths = {},
                              NameClashes clashes = NameClashes::Refuse);

// A file or folder the caller opened (and checked) itself; `path` names it.
struct OpenedPath {
    std::shared_ptr<const File> handle;
    std::filesystem::path path;
};

// The same listing made through handles only: nothing is looked up by path again, so what the
// caller checked is what is listed and read.
Result<TreeListing> list_opened_tree(const std::vector<OpenedPath>& entries, std::string name, bool keep_top_names,
                                     const NoticeSink& notices, NameClashes clashes = NameClashes::Refuse);

struct SendFileList {
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::uint64_t folders = 0;
    std::uint64_t bytes = 0;  // the payload a send would carry
};

Result<SendFileList> list_send_files_into(const std::vector<std::filesystem::path>& paths,
                                          const std::set<std::string>& skip_paths, const NoticeSink& notices);
Result<SendFileList> list_send_files(const std::vector<std::filesystem::path>& paths, const NoticeSink& notices);

// Arguments naming a folder's contents ("data/.") become the folder's sorted entries.
Result<std::vector<std::filesystem::path>> scan_tree(const std::vector<std::filesystem::path>& paths);

// Every regular file below `folder` as relative texts, in the system's order; never fails.
void scan_dir_recursive(const std::filesystem::path& folder, const std::optional<std::string>& prefix,
                        std::vector<std::string>& out);

}  // namespace ostrand
