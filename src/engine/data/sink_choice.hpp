#pragma once
// Choosing the sink for one offer: a file sink for a file, a tree sink for a folder, and where
// each of them puts what arrives.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/data/place.hpp"
#include "engine/transport/sink.hpp"

namespace ostrand {

Result<std::unique_ptr<Sink>> open_receive_sink(const std::filesystem::path& destination, const std::string& name,
                                                std::optional<std::uint64_t> size, std::optional<std::int64_t> mtime,
                                                bool resume, bool tree, std::uint64_t index_len, bool verify);

// "{dest} is not a folder: several sources go into a folder" for a destination that is not an
// existing folder (missing: "{dest} does not exist: ..."), final: several named sources are
// placed in the folder under their own names, never in a folder made for them.
Result<void> check_set_destination(const std::filesystem::path& dest);

// The sink of a set of several named sources (an offer marked `into`): the set arrives in a part
// folder of this user's own inside `folder` (set_part_leaf, of the offer's size, time and index
// length, so that the same set offered again resumes there) and its top names are placed in
// `folder` itself, each as a copy of that name alone would be.
Result<std::unique_ptr<Sink>> open_set_receive_sink(const std::filesystem::path& folder,
                                                    std::optional<std::uint64_t> size,
                                                    std::optional<std::int64_t> mtime, bool resume, bool tree,
                                                    std::uint64_t index_len, bool verify);

// A folder that bounds what a peer may write (a listener's), held open for one session, and the
// place a client named below it: plain components, a trailing separator when it must be a folder,
// empty for the folder itself.
struct ConfinedTarget {
    std::shared_ptr<const File> folder;
    std::filesystem::path shown;  // the folder as messages name it; empty: they name paths below it
    std::filesystem::path below;
};

// open_receive_sink below a bounding folder: every folder on the way is opened from the one before
// without following a link, and a link on the way or at the destination itself is the final
// refusal link_in_destination, as links below the destination are. With `into` (a set of several
// named sources) the place the client named is the folder the set's top names go into.
Result<std::unique_ptr<Sink>> open_confined_receive_sink(const ConfinedTarget& target, const std::string& name,
                                                         std::optional<std::uint64_t> size,
                                                         std::optional<std::int64_t> mtime, bool resume, bool tree,
                                                         std::uint64_t index_len, bool verify, bool into = false);

// The client's targets: what arrives is received under a given name, or merged into a folder.
struct NamedTarget {
    std::filesystem::path destination;
    std::string name;
};
struct FolderTarget {
    std::filesystem::path destination;
    std::optional<std::filesystem::path> hold;
};
// Several named paths fetched into an existing folder, each under its own name.
struct SetTarget {
    std::filesystem::path destination;
};
// A confined target receives as a named one does, below a folder whose path the user gave and
// whose inner folders someone else named (a package's server): nothing below is followed.
using ClientTarget = std::variant<NamedTarget, FolderTarget, ConfinedTarget, SetTarget>;

// The local folder a download of a set of files is received into: `folder` itself when it has a
// final component, else its canonical form ("cannot use {}" when that cannot be resolved).
Result<std::filesystem::path> local_copy_folder(const std::filesystem::path& folder);

// Drops the part folder and record a receive into the folder `folder` keeps beside its files, for
// when the same files arrived another way (over HTTPS) and they are no longer wanted.
void discard_folder_staging(const std::filesystem::path& folder);

// A set of files merged into a folder target.
Result<std::unique_ptr<Sink>> open_folder_receive_sink(const FolderTarget& target, std::optional<std::uint64_t> size,
                                                       std::optional<std::int64_t> mtime, bool resume, bool tree,
                                                       std::uint64_t index_len, bool verify);

// The client's sink factory: one target for every offer of a copy, with its resume and verify
// options. The offered name is used only where the target names a folder to receive into (a
// fetched path that has no last component of its own, or a confined target that is a folder).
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
