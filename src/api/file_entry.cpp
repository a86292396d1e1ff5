#include "api/file_entry.hpp"

namespace ostrand {

std::string write_file_entries(const std::vector<FileEntry>& files) { return json::to_json(files); }

}  // namespace ostrand
