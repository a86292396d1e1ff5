// read_tree_index on arbitrary bytes from a peer. What it accepts names only paths that stay
// inside the destination (no empty, ".", ".." or absolute part, no NUL, no reserved name, no
// repeat), lays the files out one after another without the sizes wrapping, creates nothing but
// folders and empty files under the destination, and reads back equal once written again.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "engine/data/tree_index.hpp"
#include "fuzz_support.hpp"
#include "proto/own_names.hpp"

namespace fs = std::filesystem;
using namespace ostrand;
using ostrand::fuzz::scratch;

namespace {

void check_local_path(const fs::path& p) {
    FUZZ_CHECK(!p.empty() && p.is_relative() && !p.has_root_name() && !p.has_root_directory());
    for (const auto& c : p) {
        const std::string& s = c.native();
        FUZZ_CHECK(!s.empty() && s != "." && s != "..");
        FUZZ_CHECK(s.find('/') == std::string::npos && s.find('\0') == std::string::npos);
        FUZZ_CHECK(!is_own_name(s));
    }
}

// The listing agrees with the index entry by entry.
void check_listing(const TreeListing& l, std::string_view bytes, const fs::path& dest, const TreeIndex& idx) {
    FUZZ_CHECK(l.index == bytes);
    FUZZ_CHECK(l.name == idx.name);
    FUZZ_CHECK(l.roots.size() == 1 && l.roots[0] == dest);
    FUZZ_CHECK(l.slots.size() + l.folders.size() == idx.entries.size());
    std::set<std::string> seen;
    std::uint64_t sum = 0;
    std::size_t si = 0, fi = 0;
    for (const auto& e : idx.entries) {
        FUZZ_CHECK(seen.insert(e.p).second);
        if (e.d) {
            FUZZ_CHECK(fi < l.folders.size());
            const FolderRec& f = l.folders[fi++];
            check_local_path(f.path);
            FUZZ_CHECK(wire_path_string(f.path) == e.p);
            FUZZ_CHECK(f.root == 0 && f.mode == e.m && f.mtime == e.t);
        } else {
            FUZZ_CHECK(si < l.slots.size());
            const FileSlot& s = l.slots[si++];
            check_local_path(s.path);
            FUZZ_CHECK(wire_path_string(s.path) == e.p);
            FUZZ_CHECK(s.root == 0 && s.size == e.s && s.mode == e.m && s.mtime == e.t);
            FUZZ_CHECK(s.start == sum);
            FUZZ_CHECK(e.s <= UINT64_MAX - sum);
            sum += e.s;
        }
    }
    FUZZ_CHECK(l.total == sum);
}

// Under `dest` there are only real folders and empty files, each a listed path or a folder above
// one; `listed` is empty when the index was refused (then only the kinds are checked).
void check_disk(const fs::path& dest, const std::set<std::string>* listed) {
    std::set<std::string> allowed;
    if (listed)
        for (const auto& p : *listed)
            for (fs::path a = p; !a.empty(); a = a.parent_path()) allowed.insert(a.string());
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto st = it->symlink_status();
        FUZZ_CHECK(fs::is_directory(st) || fs::is_regular_file(st));
        if (fs::is_regular_file(st)) FUZZ_CHECK(fs::file_size(it->path()) == 0);
        if (listed) FUZZ_CHECK(allowed.count(it->path().lexically_relative(dest).string()) == 1);
    }
    FUZZ_CHECK(!ec);
    // Nothing beside the destinations in the scratch folder.
    for (const auto& e : fs::directory_iterator(scratch()))
        FUZZ_CHECK(e.path().filename().string().starts_with("d"));
}

bool same_layout(const TreeListing& a, const TreeListing& b) {
    if (a.name != b.name || a.total != b.total || a.slots.size() != b.slots.size() ||
        a.folders.size() != b.folders.size())
        return false;
    for (std::size_t i = 0; i < a.slots.size(); ++i) {
        const auto &x = a.slots[i], &y = b.slots[i];
        if (x.path != y.path || x.size != y.size || x.start != y.start || x.mode != y.mode || x.mtime != y.mtime)
            return false;
    }
    for (std::size_t i = 0; i < a.folders.size(); ++i) {
        const auto &x = a.folders[i], &y = b.folders[i];
        if (x.path != y.path || x.mode != y.mode || x.mtime != y.mtime) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const fs::path dest = fuzz::fresh_dir("d") / "tree";
    auto listing = read_tree_index(bytes, dest);
    if (!listing) {
        check_disk(scratch() / "d", nullptr);
        return 0;
    }
    // Accepted bytes are a valid index by the JSON reader too.
    auto idx = json::from_json<TreeIndex>(bytes);
    FUZZ_CHECK(idx.has_value());
    FUZZ_CHECK(idx->v == 1);
    check_listing(*listing, bytes, dest, *idx);
    std::set<std::string> listed;
    for (const auto& e : idx->entries) listed.insert(e.p);
    check_disk(dest, &listed);

    // The payload size must match exactly when the caller names one.
    const std::uint64_t total = listing->total;
    if (total <= UINT64_MAX - size - 1) {
        FUZZ_CHECK(read_tree_index(bytes, fuzz::fresh_dir("d2") / "t", size + total).has_value());
        FUZZ_CHECK(!read_tree_index(bytes, fuzz::fresh_dir("d2") / "t", size + total + 1).has_value());
    }

    // Written again in the canonical form, it reads back to the same layout, and writing is a
    // fixed point.
    std::string again = write_tree_index(*idx);
    const fs::path dest2 = fuzz::fresh_dir("d3") / "tree";
    std::optional<std::uint64_t> payload;
    if (total <= UINT64_MAX - again.size()) payload = again.size() + total;
    auto back = read_tree_index(again, dest2, payload);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(same_layout(*listing, *back));
    auto idx2 = json::from_json<TreeIndex>(again);
    FUZZ_CHECK(idx2.has_value() && write_tree_index(*idx2) == again);
    return 0;
}
