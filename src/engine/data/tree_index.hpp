#pragma once
// The tree index that opens a folder's packed payload: root name and one entry per folder and
// file. Written compactly by the sending side, read back strictly by the receiving side, which
// refuses any path that could leave the destination.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/file_stamp.hpp"
#include "proto/json.hpp"
#include "proto/peer_name.hpp"

namespace ostrand {

struct IndexEnt {
    std::string p;
    std::uint64_t s = 0;
    std::uint32_t m = 0;
    std::int64_t t = 0;
    bool d = false;

    static auto json_members() {
        using namespace json;
        return record<IndexEnt>("IndexEnt", field("p", &IndexEnt::p), field("s", &IndexEnt::s, 0u),
                                field("m", &IndexEnt::m, 0u), field("t", &IndexEnt::t, 0),
                                field("d", &IndexEnt::d, false));
    }
};

struct TreeIndex {
    std::uint32_t v = 1;
    std::string name;
    std::vector<IndexEnt> entries;

    static auto json_members() {
        using namespace json;
        return record<TreeIndex>("TreeIndex", field("v", &TreeIndex::v), field("name", &TreeIndex::name),
                                 field("entries", &TreeIndex::entries));
    }
};

inline constexpr std::uint32_t kNamedFolderMode = 493;  // 0o755
inline constexpr std::uint32_t kEntryMode = 420;        // 0o644

// The permission bits a copy carries of a file or folder (`st_mode` as the system gives it): never
// the setuid, setgid or sticky bit.
inline std::uint32_t carried_mode(std::uint32_t st_mode) { return st_mode & 0777; }

// The bits a received file or folder gets: those it was sent with (`fallback` when it came
// without any, as 0 says in an index entry) less this process's umask, never wider.
std::uint32_t received_mode(std::optional<std::uint32_t> sent, std::uint32_t fallback);

// A regular file of a tree: on disk at roots[root] / path; its bytes sit at [start, start + size)
// of the payload's file area.
struct FileSlot {
    std::filesystem::path path;
    std::size_t root = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t start = 0;
    std::uint32_t mode = kEntryMode;
    // The file as listed for sending: once its reads find it otherwise, it changed under the copy.
    std::optional<FileStamp> stamp;
};

struct FolderRec {
    std::filesystem::path path;
    std::size_t root = 0;
    std::uint32_t mode = kEntryMode;
    std::int64_t mtime = 0;
};

// What a listing does with the names of one folder that become one once made UTF-8: it ends,
// naming them (a side that cannot end its copy with a failure after the rest), or leaves them out,
// for the sending side's end to fail with them, or for the receiver's (the offer names them).
enum class NameClashes : std::uint8_t { Refuse, LeaveOut, LeaveOutNamedInOffer };

struct TreeListing {
    std::string name;
    std::string index;  // the index JSON and its newline; its length is the payload's index_len
    std::vector<FileSlot> slots;
    std::vector<FolderRec> folders;
    // The bits of the one folder whose contents the listing holds; none for a set of named paths.
    std::optional<std::uint32_t> root_mode;
    std::vector<std::filesystem::path> roots;
    // When not empty, one per root: the folder the root's slots are read below (or, for a slot with
    // an empty path, the file itself), opened and checked before the listing was made; `roots`
    // then only name them in messages.
    std::vector<std::shared_ptr<const File>> root_handles;
    std::uint64_t total = 0;
    // What was left out of a folder for its names, one sentence for each group of names, and
    // whether the offer names it for the receiver.
    std::vector<std::string> left_out;
    bool offers_left_out = false;

    std::uint64_t index_len() const { return index.size(); }
    std::uint64_t payload_size() const { return index.size() + total; }
};

// Components of `p` as text (lossy), joined with '/'.
std::string wire_path_string(const std::filesystem::path& p);

// Path order: component by component, each by its bytes (never the locale's collation).
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// The local relative path of an index path from the peer, each component through the peer-name
// gate with `name_max` its limit on a name: "bad path in tree index: {p}" for a path that could
// leave the folder, "bad tree index" over the gate's words for a name ostrand keeps for its own
// files or one too long.
Result<std::filesystem::path> check_index_path(std::string_view p, std::size_t name_max = kAnyNameLength);

// The index JSON with its newline.
std::string write_tree_index(const TreeIndex& index);
// Changes every index write_tree_index writes from then on (its copy; the listing keeps what it
// read): the seam a test's peer that lies about its folders goes through. The program sets none;
// set it before any transfer starts.
using TreeIndexEditor = void (*)(TreeIndex&);
void set_tree_index_editor(TreeIndexEditor edit);

// Reads an index from the peer into a listing rooted at `dest`, creating the tree's folders and
// empty files below it without following links. With `payload_size`, the entries' sizes must add
// up to it exactly.
Result<TreeListing> read_tree_index(std::string_view bytes, const std::filesystem::path& dest,
                                    std::optional<std::uint64_t> payload_size = std::nullopt);

}  // namespace ostrand
