#pragma once
// A file about to be sent (its path at the target and its size) as the server's calls name it:
// the ticket request of a receive link and the clash check of a ticket upload.

#include <cstdint>
#include <string>
#include <vector>

namespace ostrand {

struct FileEntry {
    std::string path;  // relative, '/' between segments
    std::uint64_t bytes = 0;
    bool operator==(const FileEntry&) const = default;
};

// The JSON array of the entries, in the order given: [{"bytes":N,"path":"..."},...] ("bytes"
// first: the keys in byte order).
std::string write_file_entries(const std::vector<FileEntry>& files);

}  // namespace ostrand
