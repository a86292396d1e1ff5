#include "engine/data/tree_index.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "proto/peer_name.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

std::uint32_t received_mode(std::optional<std::uint32_t> sent, std::uint32_t fallback) {
    return under_umask(sent && *sent != 0 ? *sent : fallback);
}

std::string wire_path_string(const std::filesystem::path& p) {
    std::string out;
    for (const auto& c : p) {
        std::string s = c.string();
        if (s.empty()) continue;
        if (!out.empty()) out += '/';
        out += lossy_utf8(s);
    }
    return out;
}

bool path_less(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        // std::string compares as unsigned bytes.
        int c = ia->native().compare(ib->native());
        if (c != 0) return c < 0;
    }
    return ia == a.end() && ib != b.end();
}

Result<std::filesystem::path> check_index_path(std::string_view p, std::size_t name_max) {
    // The same index is refused the same way on every try.
    auto bad = [&] { return fail(fmt::format("bad path in tree index: {}", clean_peer_text(p)), Retry::Final); };
    if (p.empty() || p.front() == '/') return bad();
    std::filesystem::path out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t slash = p.find('/', pos);
        std::string_view part = p.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        // A path that could leave the folder is shown whole; a name the gate refuses for what it
        // is (ostrand's own, too long here) by the gate's words.
        switch (peer_name_fault(part, name_max)) {
            case PeerNameFault::none: break;
            case PeerNameFault::not_plain: return bad();
            case PeerNameFault::own:
            case PeerNameFault::too_long:
                return std::unexpected(check_peer_name(part, name_max).error().context("bad tree index"));
        }
        out /= std::string(part);
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

namespace {

std::atomic<TreeIndexEditor> index_editor{nullptr};

}  // namespace

void set_tree_index_editor(TreeIndexEditor edit) { index_editor.store(edit); }

std::string write_tree_index(const TreeIndex& index) {
    std::string out;
    if (const TreeIndexEditor edit = index_editor.load(std::memory_order_relaxed)) {
        TreeIndex told = index;
        edit(told);
        out = json::to_json(told);
    } else {
        out = json::to_json(index);
    }
    out += '\n';
    return out;
}

namespace {

// The index as it is read: every entry goes straight into the listing's slots and folders, so
// nothing holds the entries twice.
struct IndexReading {
    std::uint32_t v = 1;
    std::string name;
    json::Each<IndexEnt> entries;

    static auto json_members() {
        using namespace json;
        return record<IndexReading>("TreeIndex", field("v", &IndexReading::v), field("name", &IndexReading::name),
                                    field("entries", &IndexReading::entries));
    }
};

// The peer's text of an entry, as the listing holds it.
const std::string& text_of(const std::filesystem::path& p) { return p.native(); }

// The entries of an index as read, laid out as a listing's slots and folders; `folder_at` says, in
// entry order, which entries were folders, so that they are checked and made in the order the peer
// listed them.
struct ReadEntries {
    TreeListing listing;
    std::vector<bool> folder_at;
    std::uint64_t total = 0;
    bool overflow = false;
};

Result<ReadEntries> read_entries(std::string_view bytes) {
    ReadEntries out;
    TreeListing& l = out.listing;
    json::Reader reader(bytes);
    IndexReading idx;
    // A first reading counts the files and folders, so that the listing takes no more than it holds.
    std::size_t files = 0, folders = 0;
    idx.entries.take = [&](IndexEnt&& e) { ++(e.d ? folders : files); };
    // The reader's message may quote a string of the index.
    if (!json::read_value(reader, idx) || !reader.finish()) return fail(clean_peer_text(reader.error().value_or("")));
    l.slots.reserve(files);
    l.folders.reserve(folders);
    out.folder_at.reserve(files + folders);
    reader = json::Reader(bytes);
    idx = IndexReading{};
    idx.entries.take = [&](IndexEnt&& e) {
        out.folder_at.push_back(e.d);
        if (e.d) {
            l.folders.push_back(FolderRec{std::filesystem::path(std::move(e.p)), 0, e.m, e.t});
            return;
        }
        out.overflow = out.overflow || e.s > UINT64_MAX - out.total;
        if (!out.overflow) out.total += e.s;
        l.slots.push_back(FileSlot{std::filesystem::path(std::move(e.p)), 0, e.s, e.t, 0, e.m, std::nullopt});
    };
    if (!json::read_value(reader, idx) || !reader.finish()) return fail(clean_peer_text(reader.error().value_or("")));
    if (idx.v != 1) return fail(fmt::format("unsupported tree index version {}", idx.v), Retry::Final);
    l.name = std::move(idx.name);
    return out;
}

// Everything from the peer is checked before anything is created: each path in the order listed,
// then that none is listed twice, then the sizes against the payload's.
Result<void> check_entries(const ReadEntries& read, std::size_t index_bytes, std::size_t name_max,
                           std::optional<std::uint64_t> payload_size) {
    const TreeListing& l = read.listing;
    for (std::size_t i = 0, file = 0, folder = 0; i < read.folder_at.size(); ++i) {
        const std::string& p = text_of(read.folder_at[i] ? l.folders[folder++].path : l.slots[file++].path);
        OST_TRY(check_index_path(p, name_max));
    }
    std::vector<std::string_view> names;
    names.reserve(read.folder_at.size());
    for (const auto& f : l.slots) names.push_back(text_of(f.path));
    for (const auto& f : l.folders) names.push_back(text_of(f.path));
    std::sort(names.begin(), names.end());
    if (auto twice = std::adjacent_find(names.begin(), names.end()); twice != names.end())
        return fail(fmt::format("bad tree index: the path {} is listed twice", clean_peer_text(*twice)), Retry::Final);
    if (read.overflow) return fail("bad tree index: the file sizes overflow", Retry::Final);
    if (payload_size && (read.total > UINT64_MAX - index_bytes || index_bytes + read.total != *payload_size))
        return fail(fmt::format("bad tree index: {} bytes of index and {} bytes of files do not make the payload "
                                "of {} bytes",
                                index_bytes, read.total, *payload_size),
                    Retry::Final);
    return {};
}

// The destination folder, made when missing and opened without following a link.
Result<File> open_tree_root(const std::filesystem::path& dest) {
    std::error_code ec;
    std::filesystem::create_directories(dest, ec);
    if (ec) return std::unexpected(Error::os(ec.value()));
    auto meta = path_meta_nofollow(dest);
    if (!meta) return std::unexpected(std::move(meta).error());
    if (!meta->directory || meta->link) return std::unexpected(Error::os(ENOTDIR));
    return open_dir_nofollow(dest);
}

// Makes the listing's folders and empty files below `root` in the order listed, and places each
// file's slot in the payload.
Result<void> make_listed(TreeListing& l, const std::vector<bool>& folder_at, const File& root) {
    for (std::size_t i = 0, file = 0, folder = 0; i < folder_at.size(); ++i) {
        if (folder_at[i]) {
            OST_TRY(open_dirs_beneath(root, l.folders[folder++].path, true));
            continue;
        }
        FileSlot& slot = l.slots[file++];
        slot.start = l.total;
        l.total += slot.size;
        File parent = OST_TRY(open_dirs_beneath(root, slot.path.parent_path(), true));
        if (slot.size == 0) {
            int fd = ::openat(parent.fd(), slot.path.filename().c_str(),
                              O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
            if (fd >= 0) ::close(fd);
        }
    }
    return {};
}

}  // namespace

Result<TreeListing> read_tree_index(std::string_view bytes, const std::filesystem::path& dest,
                                    std::optional<std::uint64_t> payload_size) {
    ReadEntries read = OST_TRY(read_entries(bytes));
    OST_TRY(check_entries(read, bytes.size(), name_max_at(dest), payload_size));
    File root = OST_TRY(open_tree_root(dest));
    TreeListing out = std::move(read.listing);
    out.index = std::string(bytes);
    out.roots.push_back(dest);
    OST_TRY(make_listed(out, read.folder_at, root));
    return out;
}

}  // namespace ostrand
