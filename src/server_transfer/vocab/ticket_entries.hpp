#pragma once
// The files of a ticket transfer over HTTPS: one to fetch (its server name, size, time and local
// destination) or one to send (its name on the server and the local file).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ostrand {

struct DownloadEntry {
    std::optional<std::int64_t> modified;  // seconds since 1970, as the server lists it
    std::string name;                      // the server's path, '/'-separated; empty for a one-file ticket
    std::filesystem::path dest;            // where the bytes go
    std::uint64_t bytes = 0;
    // The folder `name` was placed under (the destination or the hold folder): the folders
    // between it and `dest` are the server's to name and are never passed through a link. Empty
    // when the user named `dest`'s folder.
    std::filesystem::path root;
};

struct UploadEntry {
    std::string name;             // the path the server is to store it under; empty for one file
    std::filesystem::path local;  // the file to read
};

// Told the transfer's running byte total after each piece; called from several threads at once.
using HttpsProgress = std::function<void(std::uint64_t)>;

}  // namespace ostrand
