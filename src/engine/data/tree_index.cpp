#include "engine/data/tree_index.hpp"

#include <algorithm>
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

std::string write_tree_index(const TreeIndex& index) {
    std::string out = json::to_json(index);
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

}  // namespace

Result<TreeListing> read_tree_index(std::string_view bytes, const std::filesystem::path& dest,
                                    std::optional<std::uint64_t> payload_size) {
    // Slots and folders are laid out as the entries arrive; `folder_at` says, in entry order, which
    // entries were folders, so that they are checked and made in the order the peer listed them.
    TreeListing out;
    std::vector<bool> folder_at;
    std::uint64_t total = 0;
    bool overflow = false;
    json::Reader reader(bytes);
    IndexReading idx;
    // A first reading counts the files and folders, so that the listing takes no more than it holds.
    std::size_t files = 0, folders = 0;
    idx.entries.take = [&](IndexEnt&& e) { ++(e.d ? folders : files); };
    // The reader's message may quote a string of the index.
    if (!json::read_value(reader, idx) || !reader.finish()) return fail(clean_peer_text(reader.error().value_or("")));
    out.slots.reserve(files);
    out.folders.reserve(folders);
    folder_at.reserve(files + folders);
    reader = json::Reader(bytes);
    idx = IndexReading{};
    idx.entries.take = [&](IndexEnt&& e) {
        folder_at.push_back(e.d);
        if (e.d) {
            out.folders.push_back(FolderRec{std::filesystem::path(std::move(e.p)), 0, e.m, e.t});
            return;
        }
        overflow = overflow || e.s > UINT64_MAX - total;
        if (!overflow) total += e.s;
        out.slots.push_back(FileSlot{std::filesystem::path(std::move(e.p)), 0, e.s, e.t, 0, e.m, std::nullopt});
    };
    if (!json::read_value(reader, idx) || !reader.finish()) return fail(clean_peer_text(reader.error().value_or("")));
    if (idx.v != 1) return fail(fmt::format("unsupported tree index version {}", idx.v), Retry::Final);

    // Everything from the peer is checked before anything is created: each path in the order
    // listed, then that none is listed twice.
    const std::size_t name_max = name_max_at(dest);
    for (std::size_t i = 0, file = 0, folder = 0; i < folder_at.size(); ++i) {
        const std::string& p = text_of(folder_at[i] ? out.folders[folder++].path : out.slots[file++].path);
        OST_TRY(check_index_path(p, name_max));
    }
    {
        std::vector<std::string_view> names;
        names.reserve(folder_at.size());
        for (const auto& f : out.slots) names.push_back(text_of(f.path));
        for (const auto& f : out.folders) names.push_back(text_of(f.path));
        std::sort(names.begin(), names.end());
        if (auto twice = std::adjacent_find(names.begin(), names.end()); twice != names.end())
            return fail(fmt::format("bad tree index: the path {} is listed twice", clean_peer_text(*twice)), Retry::Final);
    }
    if (overflow) return fail("bad tree index: the file sizes overflow", Retry::Final);
    if (payload_size) {
        if (total > UINT64_MAX - bytes.size() || bytes.size() + total != *payload_size)
            return fail(fmt::format("bad tree index: {} bytes of index and {} bytes of files do not make the payload "
                                    "of {} bytes",
                                    bytes.size(), total, *payload_size),
                        Retry::Final);
    }

    std::error_code ec;
    std::filesystem::create_directories(dest, ec);
    if (ec) return std::unexpected(Error::os(ec.value()));
    auto meta = path_meta_nofollow(dest);
    if (!meta) return std::unexpected(std::move(meta).error());
    if (!meta->directory || meta->link) return std::unexpected(Error::os(ENOTDIR));
    File root = OST_TRY(open_dir_nofollow(dest));

    out.name = std::move(idx.name);
    out.index = std::string(bytes);
    out.roots.push_back(dest);
    for (std::size_t i = 0, file = 0, folder = 0; i < folder_at.size(); ++i) {
        if (folder_at[i]) {
            OST_TRY(open_dirs_beneath(root, out.folders[folder++].path, true));
            continue;
        }
        FileSlot& slot = out.slots[file++];
        slot.start = out.total;
        out.total += slot.size;
        File parent = OST_TRY(open_dirs_beneath(root, slot.path.parent_path(), true));
        if (slot.size == 0) {
            int fd = ::openat(parent.fd(), slot.path.filename().c_str(),
                              O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
            if (fd >= 0) ::close(fd);
        }
    }
    return out;
}

}  // namespace ostrand
