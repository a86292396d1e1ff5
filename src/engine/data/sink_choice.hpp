#pragma once
// Choosing the sink for one offer: a file sink for a file, a tree sink for a folder, and where
// each of them puts what arrives.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/transport/sink.hpp"

namespace ostrand {

Result<std::unique_ptr<Sink>> open_receive_sink(const std::filesystem::path& destination, const std::string& name,
                                                std::optional<std::uint64_t> size, std::optional<std::int64_t> mtime,
                                                bool resume, bool tree, std::uint64_t index_len, bool verify);

// The client's targets: what arrives is received under a given name, or merged into a folder.
struct NamedTarget {
    std::filesystem::path destination;
    std::string name;
};
struct FolderTarget {
    std::filesystem::path destination;
    std::optional<std::filesystem::path> hold;
};
using ClientTarget = std::variant<NamedTarget, FolderTarget>;

// The local folder a download of a set of files is received into: `folder` itself when it has a
// final component, else its canonical form ("cannot use {}" when that cannot be resolved).
Result<std::filesystem::path> local_copy_folder(const std::filesystem::path& folder);

// Drops the part folder and record a receive into the folder `folder` keeps beside its files, for
// when the same files arrived another way (over HTTPS) and they are no longer wanted.
void discard_folder_staging(const std::filesystem::path& folder);

Result<std::unique_ptr<Sink>> open_client_receive_sink(const ClientTarget& target, std::optional<std::uint64_t> size,
                                                       std::optional<std::int64_t> mtime, bool resume, bool tree,
                                                       std::uint64_t index_len, bool verify);

// The client's sink factory: one target for every offer of a copy, with its resume and verify
// options. The offered name is used only by a named target without a name (a fetched path that
// has no last component of its own).
class ClientSinkFactory {
public:
    ClientSinkFactory(ClientTarget target, bool resume, bool verify)
        : target_(std::move(target)), resume_(resume), verify_(verify) {}
    Result<std::unique_ptr<Sink>> open(const std::string& offered_name, std::optional<std::uint64_t> size,
                                       std::optional<std::int64_t> mtime, bool offer_resume, bool tree,
                                       std::uint64_t index_len);

private:
    ClientTarget target_;
    bool resume_;
    bool verify_;
};

}  // namespace ostrand
