#pragma once
// A file about to be sent (its path at the target and its size) as the server's calls name it:
// the ticket request of a receive link and the clash check of a ticket upload.

#include <cstdint>
#include <string>
#include <vector>

#include "proto/json.hpp"

namespace ostrand {

struct FileEntry {
    std::string path;  // relative, '/' between segments
    std::uint64_t bytes = 0;
    bool operator==(const FileEntry&) const = default;
    // "bytes" first: the server's calls give their keys in byte order.
    static auto json_members() {
        using namespace json;
        return record<FileEntry>("FileEntry", field("bytes", &FileEntry::bytes), field("path", &FileEntry::path));
    }
};

// The JSON array of the entries, in the order given: [{"bytes":N,"path":"..."},...] ("bytes"
// first: the keys in byte order).
std::string write_file_entries(const std::vector<FileEntry>& files);

}  // namespace ostrand
