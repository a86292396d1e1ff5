#include "engine/data/tree_index.hpp"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <unistd.h>

#include "platform/dirfs.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "proto/peer_name.hpp"
#include "proto/peer_text.hpp"

namespace ostrand {

bool is_reserved_tree_name(std::string_view name) {
    return name == ".ostrand-part" || name == ".ostrand-held" || name == ".ostrand-index";
}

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

Result<std::filesystem::path> check_index_path(std::string_view p) {
    // The same index is refused the same way on every try.
    auto bad = [&] { return fail(fmt::format("bad path in tree index: {}", clean_peer_text(p)), Retry::Final); };
    if (p.empty() || p.front() == '/') return bad();
    std::filesystem::path out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t slash = p.find('/', pos);
        std::string_view part = p.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        // Beyond the gate, a name the index carries must be one name on every receiving system.
        if (!is_plain_peer_name(part) || part.find_first_of("\\:") != std::string_view::npos) return bad();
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

bool has_reserved_component(std::string_view p) {
    std::size_t pos = 0;
    for (;;) {
        std::size_t slash = p.find('/', pos);
        if (is_reserved_tree_name(p.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos)))
            return true;
        if (slash == std::string_view::npos) return false;
        pos = slash + 1;
    }
}

}  // namespace

Result<TreeListing> read_tree_index(std::string_view bytes, const std::filesystem::path& dest,
                                    std::optional<std::uint64_t> payload_size) {
    auto read = json::from_json<TreeIndex>(bytes);
    // The reader's message may quote a string of the index.
    if (!read) return fail(clean_peer_text(read.error().chain_text()));
    TreeIndex idx = std::move(*read);
    if (idx.v != 1) return fail(fmt::format("unsupported tree index version {}", idx.v), Retry::Final);

    // Everything from the peer is checked before anything is created.
    std::vector<std::filesystem::path> local;
    local.reserve(idx.entries.size());
    std::set<std::string_view> seen;
    std::uint64_t total = 0;
    for (const auto& e : idx.entries) {
        local.push_back(OST_TRY(check_index_path(e.p)));
        if (has_reserved_component(e.p))
            return fail(fmt::format("bad tree index: {} uses a name reserved for ostrand's own files", clean_peer_text(e.p)),
                        Retry::Final);
        if (!seen.insert(e.p).second)
            return fail(fmt::format("bad tree index: the path {} is listed twice", clean_peer_text(e.p)), Retry::Final);
        if (!e.d) {
            if (e.s > UINT64_MAX - total) return fail("bad tree index: the file sizes overflow", Retry::Final);
            total += e.s;
        }
    }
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

    TreeListing out;
    out.name = std::move(idx.name);
    out.index = std::string(bytes);
    out.roots.push_back(dest);
    for (std::size_t i = 0; i < idx.entries.size(); ++i) {
        const auto& e = idx.entries[i];
        const auto& rel = local[i];
        if (!e.d) {
            File parent = OST_TRY(open_dirs_beneath(root, rel.parent_path(), true));
            if (e.s == 0) {
                int fd = ::openat(parent.fd(), rel.filename().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
                if (fd >= 0) ::close(fd);
            }
            out.slots.push_back(FileSlot{rel, 0, e.s, e.t, out.total, e.m});
            out.total += e.s;
        } else {
            OST_TRY(open_dirs_beneath(root, rel, true));
            out.folders.push_back(FolderRec{rel, 0, e.m, e.t});
        }
    }
    return out;
}

}  // namespace ostrand
