/*
 * Writes file entries as a JSON array through json::Writer, one object per entry; an empty list
 * gives an array without elements.
 */
#include "ticket/file_entry.hpp"

#include "proto/json.hpp"

namespace ostrand {

std::string write_file_entries(const std::vector<FileEntry>& files) {
    json::Writer w;
    w.begin_array();
    for (const auto& f : files) {
        w.begin_object();
        w.key("bytes");
        w.u64(f.bytes);
        w.key("path");
        w.string(f.path);
        w.end_object();
    }
    w.end_array();
    return std::move(w).text();
}

}  // namespace ostrand
