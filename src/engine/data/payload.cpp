#include "engine/data/payload.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "engine/data/part_file.hpp"
#include "platform/dirfs.hpp"
#include "platform/file_io.hpp"
#include "platform/file_stamp.hpp"
#include "platform/state_file.hpp"

namespace ostrand {

namespace {

constexpr std::uint64_t kReserveFrom = 1u << 20;

// The slot holding file-area offset x, if any.
std::optional<std::size_t> find_slot(const TreeListing& l, std::uint64_t x) {
    auto it = std::upper_bound(l.slots.begin(), l.slots.end(), x,
                               [](std::uint64_t v, const FileSlot& s) { return v < s.start + s.size; });
    if (it == l.slots.end() || x < it->start) return std::nullopt;
    return static_cast<std::size_t>(it - l.slots.begin());
}

Result<void> keep_tree_file(File f, const std::filesystem::path& shown, SlotCache& cache) {
    auto meta = OST_TRY(file_meta(f));
    if (meta.link) return fail("refusing a reparse point as a part file");
    if (!meta.regular) return fail(fmt::format("{} is not a regular file", shown.string()), Retry::Final);
    cache.file = std::move(f);
    return {};
}

// A slot's file for reading: below its root's handle when the listing has them, else below its root.
Result<void> open_slot_to_read(const TreeListing& l, const FileSlot& s, SlotCache& cache) {
    if (l.root_handles.empty()) return open_tree_file(l.roots[s.root], s.path, false, cache);
    const File& root = *l.root_handles[s.root];
    File f;
    if (s.path.empty()) {
        int fd = ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(Error::os(errno));
        f = File(fd);
    } else {
        f = OST_TRY(open_file_below(root, s.path, OpenFor::reading));
    }
    return keep_tree_file(std::move(f), l.roots[s.root] / s.path, cache);
}

// The slot's file as the user named it: below the named folder, or the named file itself.
std::filesystem::path shown_slot_path(const TreeListing& l, const FileSlot& s) {
    const std::filesystem::path& root = l.roots[s.root];
    if (s.path.empty()) return root;
    return root == "." ? s.path : root / s.path;
}

}  // namespace

Result<void> open_tree_file(const std::filesystem::path& root, const std::filesystem::path& rel, bool write,
                            SlotCache& cache) {
    File f = OST_TRY(open_file_beneath(root, rel, write ? OpenFor::creating : OpenFor::reading));
    // A staged file another name reaches too would change that other file; one found so at a
    // resume is set aside before this, so this is one linked while the copy ran.
    if (write && OST_TRY(file_meta(f)).links > 1) return fail("refusing a part file with more than one link");
    return keep_tree_file(std::move(f), root / rel, cache);
}

Result<void> read_packed(const TreeListing& l, SlotCache& cache, std::span<std::uint8_t> dst, std::uint64_t pos) {
    const std::uint64_t n = dst.size();
    const std::uint64_t il = l.index_len();
    std::uint64_t done = 0;
    while (done < n) {
        std::uint64_t q = pos + done;
        if (q < il) {
            std::uint64_t m = std::min(n - done, il - q);
            std::memcpy(dst.data() + done, l.index.data() + q, m);
            done += m;
            continue;
        }
        std::uint64_t x = q - il;
        auto si = x < l.total ? find_slot(l, x) : std::nullopt;
        if (!si) return fail("past packed end");
        const FileSlot& s = l.slots[*si];
        if (s.size == 0) return fail("empty file in payload");
        std::uint64_t piece = std::min(n - done, s.start + s.size - x);
        const auto cannot_read = [&] { return fmt::format("cannot read {}", shown_slot_path(l, s).string()); };
        if (cache.slot != si) {
            OST_TRY_CTX(open_slot_to_read(l, s, cache), cannot_read());
            cache.slot = si;
        }
        if (!cache.file.valid()) return fail("no file in slot");
        auto r = pread_exact(cache.file.fd(), dst.subspan(done, piece), x - s.start);
        // A file read for sending is looked at after each read: a change, even one that left the
        // read whole, would mix old and new bytes in the copy.
        if (s.stamp) OST_TRY(check_unchanged(cache.file, *s.stamp, shown_slot_path(l, s)));
        if (!r) {
            // Unchanged and still short: the file says it holds more than it gives (one in /sys,
            // say), and reads so on every try.
            const Retry retry = s.stamp && r.error().os_errno() == 0 ? Retry::LocalFinal : Retry::Local;
            return fail(std::move(r).error().context(cannot_read(), retry));
        }
        done += piece;
    }
    return {};
}

Result<void> write_packed(const TreeListing& l, SlotCache& cache, std::span<const std::uint8_t> bytes,
                          std::uint64_t offset, std::set<std::size_t>* touched) {
    const std::uint64_t n = bytes.size();
    std::uint64_t done = 0;
    while (done < n) {
        std::uint64_t x = offset + done;
        auto si = (!l.slots.empty() && x < l.total) ? find_slot(l, x) : std::nullopt;
        if (!si) return fail("write past packed end");
        const FileSlot& s = l.slots[*si];
        std::uint64_t piece = std::min(n - done, s.start + s.size - x);
        if (cache.slot == si) {
            if (!cache.file.valid()) return fail("no file in slot");
        } else {
            const auto& root = l.roots[s.root];
            // Reading the index made the folders already; they are made again only when missing.
            auto opened = open_tree_file(root, s.path, true, cache);
            if (!opened && opened.error().os_errno() == ENOENT && !s.path.parent_path().empty()) {
                OST_TRY(make_dirs_beneath(root, s.path.parent_path()));
                opened = open_tree_file(root, s.path, true, cache);
            }
            if (!opened) return std::unexpected(std::move(opened).error().at(s.path.string()));
            (void)::ftruncate(cache.file.fd(), static_cast<off_t>(s.size));
            // A small file is written in one go; a larger one gains from its blocks set aside.
            if (s.size >= kReserveFrom) reserve_file_blocks(cache.file.fd(), s.size);
            cache.slot = si;
        }
        if (auto w = pwrite_all(cache.file.fd(), bytes.subspan(done, piece), x - s.start); !w)
            return fail(std::move(w).error().context(fmt::format("cannot write {}", s.path.string())).at(s.path.string()));
        if (touched) touched->insert(*si);
        done += piece;
    }
    return {};
}

namespace {

// Writes file bytes into their slots, marking the slots dirty before the range counts as written.
Result<void> write_file_bytes(TreeRecvState& st, const TreeListing& l, std::span<const std::uint8_t> b,
                              std::uint64_t pos, SlotCache& cache, ByteRanges& written) {
    std::set<std::size_t> touched;
    auto r = write_packed(l, cache, b, pos - st.index_len, &touched);
    st.mark_dirty(touched);
    if (!r) return r;
    if (!b.empty()) written.emplace_back(pos, pos + b.size());
    return {};
}

Result<void> accept_file_bytes(TreeRecvState& st, std::span<const std::uint8_t> b, std::uint64_t pos,
                               SlotCache& cache, ByteRanges& written) {
    if (auto l = st.current()) return write_file_bytes(st, *l, b, pos, cache, written);
    std::lock_guard lk(st.pending_mutex);
    // The peer decides how much arrives before the index; what can wait in memory is bounded.
    if (b.size() > kMaxPendingTreeBytes - st.pending_bytes)
        return fail("too many file bytes arrived before the tree index");
    st.pending_bytes += b.size();
    st.pending.emplace_back(pos, std::vector<std::uint8_t>(b.begin(), b.end()));
    return {};
}

}  // namespace

Result<ByteRanges> accept_tree_bytes(TreeRecvState& st, std::span<const std::uint8_t> b, std::uint64_t pos,
                                     SlotCache& cache) {
    const std::uint64_t L = st.index_len;
    ByteRanges written;
    if (pos >= L) {
        OST_TRY(accept_file_bytes(st, b, pos, cache, written));
        return written;
    }
    const std::uint64_t m = std::min<std::uint64_t>(b.size(), L - pos);
    {
        std::lock_guard lk(st.index_mutex);
        if (st.index_buf.size() < pos + m) st.index_buf.resize(pos + m);
        std::memcpy(st.index_buf.data() + pos, b.data(), m);
    }
    bool complete = false;
    {
        std::lock_guard lk(st.ranges_mutex);
        std::uint64_t a = pos, e = pos + m;
        if (a <= st.index_prefix) {
            st.index_prefix = std::max(st.index_prefix, e);
        } else {
            auto [it, fresh] = st.index_more.try_emplace(a, e);
            if (!fresh) it->second = std::max(it->second, e);
        }
        while (!st.index_more.empty() && st.index_more.begin()->first <= st.index_prefix) {
            st.index_prefix = std::max(st.index_prefix, st.index_more.begin()->second);
            st.index_more.erase(st.index_more.begin());
        }
        complete = st.index_prefix >= L;
    }
    if (complete && !st.current()) {
        std::string copy;
        {
            std::lock_guard lk(st.index_mutex);
            copy = st.index_buf;
        }
        auto listing = std::make_shared<TreeListing>(
            OST_TRY(read_tree_index(copy, st.part_folder, st.payload_size)));
        OST_TRY(write_state_file(st.index_file, copy));
        {
            std::lock_guard lk(st.slot_mutex);
            st.listing = listing;
        }
        std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> queued;
        {
            std::lock_guard lk(st.pending_mutex);
            queued.swap(st.pending);
        }
        written.emplace_back(0, L);
        for (auto& [p, bytes] : queued) {
            OST_TRY(write_file_bytes(st, *listing, bytes, p, cache, written));
        }
        std::lock_guard lk(st.pending_mutex);
        st.pending_bytes = 0;
    }
    if (b.size() > m) OST_TRY(accept_file_bytes(st, b.subspan(m), L, cache, written));
    return written;
}

Result<void> read_tree_payload_range(TreeRecvState& st, std::uint64_t pos, std::span<std::uint8_t> dst,
                                     SlotCache& cache) {
    std::uint64_t done = 0;
    if (pos < st.index_len) {
        std::uint64_t m = std::min<std::uint64_t>(dst.size(), st.index_len - pos);
        std::lock_guard lk(st.index_mutex);
        if (st.index_buf.size() < pos + m) return fail("tree index not ready");
        std::memcpy(dst.data(), st.index_buf.data() + pos, m);
        done = m;
    }
    if (done == dst.size()) return {};
    auto l = st.current();
    if (!l) return fail("tree index not ready");
    return read_packed(*l, cache, dst.subspan(done), pos + done);
}

PositionalReader tree_payload_reader(std::shared_ptr<TreeRecvState> st) {
    auto cache = std::make_shared<SlotCache>();
    return [st = std::move(st), cache](std::uint64_t offset, std::span<std::uint8_t> dst) -> Result<std::size_t> {
        if (offset >= st->payload_size) return std::size_t{0};
        auto n = std::min<std::uint64_t>(dst.size(), st->payload_size - offset);
        OST_TRY(read_tree_payload_range(*st, offset, dst.first(n), *cache));
        return static_cast<std::size_t>(n);
    };
}

}  // namespace ostrand
