// The receiving side of a packed folder payload: runs arriving in any order, again, early (before
// the index is complete) or past the end, then the merge of the finished part folder into its
// destination. Input: flags (u8), the index (u16 length, bytes), the file-area size (u32), then
// runs of (kind u8, position u32, length u16).
//
// What must hold: the index buffer never grows past the offered index length and early file
// bytes stay within their limit; once the whole payload has arrived, reading it back gives what
// arrived last for every byte, every file has its listed length, and the merge puts exactly the
// listed paths (and nothing else) inside the destination.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/data/payload.hpp"
#include "engine/data/tree_sink.hpp"
#include "fuzz_support.hpp"
#include "platform/dirfs.hpp"

namespace fs = std::filesystem;
using namespace ostrand;
using ostrand::fuzz::Input;

namespace {

constexpr std::uint64_t kMaxFileArea = 256u << 10;
constexpr std::size_t kMaxRun = 8192;

// The file bytes the sender has: a fixed pattern, made once (the byte loops here would otherwise
// cost more than the code under test).
const std::vector<std::uint8_t>& file_area() {
    static const std::vector<std::uint8_t> a = [] {
        std::vector<std::uint8_t> v(kMaxFileArea);
        for (std::size_t x = 0; x < v.size(); ++x) v[x] = static_cast<std::uint8_t>(x * 131 + 7);
        return v;
    }();
    return a;
}

// Every listed path and every folder above one, as relative texts.
std::set<std::string> listed_paths(const TreeListing& l) {
    std::set<std::string> out;
    auto add = [&](fs::path p) {
        for (; !p.empty(); p = p.parent_path()) out.insert(p.string());
    };
    for (const auto& s : l.slots) add(s.path);
    for (const auto& f : l.folders) add(f.path);
    return out;
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
    std::vector<std::uint8_t> out(fs::file_size(p));
    std::FILE* f = std::fopen(p.c_str(), "rb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fread(out.data(), 1, out.size(), f) == out.size());
    std::fclose(f);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in({data, size});
    const std::uint8_t flags = in.u8();
    const std::uint16_t want_len = in.u16();
    auto index = in.take(want_len);
    const std::uint64_t L = index.size();
    std::uint32_t area_word = in.u32();
    if (L == 0) return 0;

    // The offered size: the index's own file total when it parses (so the fuzzer reaches the
    // files), otherwise whatever the input says.
    std::uint64_t F = area_word % kMaxFileArea;
    if (!(flags & 4)) {
        if (auto idx = json::from_json<TreeIndex>(fuzz::as_text(index))) {
            std::uint64_t sum = 0;
            bool fits = true;
            for (const auto& e : idx->entries)
                if (!e.d) {
                    if (e.s > kMaxFileArea - sum) fits = false;
                    else sum += e.s;
                }
            if (fits) F = sum;
        }
    }
    const std::uint64_t S = L + F;

    const fs::path top = fuzz::fresh_dir("t");
    const fs::path dest = top / "tree";
    auto st = std::make_shared<TreeRecvState>();
    st->index_len = L;
    st->payload_size = S;
    st->part_folder = top / ".tree.ostrand-part";
    st->index_file = st->part_folder / std::string(kTreeIndexFileName);
    fs::create_directory(st->part_folder);

    // The sender's payload, what the receiver's payload holds after every run so far, and which
    // of its bytes have arrived.
    std::vector<std::uint8_t> truth(S);
    std::memcpy(truth.data(), index.data(), L);
    if (F) std::memcpy(truth.data() + L, file_area().data(), F);
    std::vector<std::uint8_t> expect = truth;
    std::vector<std::uint8_t> arrived(S, 0);
    SlotCache cache;
    bool failed = false;

    auto deliver = [&](std::uint64_t pos, std::span<const std::uint8_t> bytes) {
        auto r = accept_tree_bytes(*st, bytes, pos, cache);
        FUZZ_CHECK(st->index_buf.size() <= L);
        FUZZ_CHECK(st->pending_bytes <= kMaxPendingTreeBytes);
        if (!r) {
            failed = true;
            return;
        }
        auto l = st->current();
        // Once the index is in, file bytes are written at once, so an accepted run lies inside
        // the payload; before that, runs wait (a run past the end then fails when replayed).
        if (l) {
            FUZZ_CHECK(l->payload_size() == S);
            FUZZ_CHECK(st->pending.empty() && st->pending_bytes == 0);
            FUZZ_CHECK(pos <= S && bytes.size() <= S - pos);
        }
        if (pos < S) {
            std::size_t n = std::min<std::uint64_t>(bytes.size(), S - pos);
            std::memcpy(expect.data() + pos, bytes.data(), n);
            std::memset(arrived.data() + pos, 1, n);
        }
    };

    std::vector<std::uint8_t> junk;
    while (!in.empty() && !failed) {
        const std::uint8_t kind = in.u8();
        const std::uint64_t pos = in.u32() % (S + 16);
        const std::size_t len = in.u16() % kMaxRun;
        switch (kind % 4) {
        case 0:
        case 1: {  // the payload's own bytes, cut to its end
            std::uint64_t n = pos >= S ? 0 : std::min<std::uint64_t>(len, S - pos);
            if (n) deliver(pos, std::span(truth).subspan(pos, n));
            break;
        }
        case 2: {  // other bytes, possibly past the end
            junk.assign(len + 1, kind);
            deliver(pos, junk);
            break;
        }
        case 3: {  // read back a range; where everything arrived it must be what arrived last
            std::vector<std::uint8_t> got(std::min<std::uint64_t>(len, S - std::min(pos, S)));
            if (pos >= S || got.empty()) break;
            SlotCache reader;
            auto r = read_tree_payload_range(*st, pos, got, reader);
            bool all = std::memchr(arrived.data() + pos, 0, got.size()) == nullptr;
            if (r && all && st->current()) FUZZ_CHECK(std::memcmp(got.data(), expect.data() + pos, got.size()) == 0);
            break;
        }
        }
    }
    if (failed) return 0;

    if (flags & 1) {  // the sender fills every gap, in order
        for (std::uint64_t p = 0; p < S && !failed;) {
            auto* gap = static_cast<std::uint8_t*>(std::memchr(arrived.data() + p, 0, S - p));
            if (!gap) break;
            p = static_cast<std::uint64_t>(gap - arrived.data());
            std::uint64_t most = std::min<std::uint64_t>(kMaxRun, S - p);
            auto* held = static_cast<std::uint8_t*>(std::memchr(gap, 1, most));
            std::uint64_t e = held ? static_cast<std::uint64_t>(held - arrived.data()) : p + most;
            deliver(p, std::span(truth).subspan(p, e - p));
            p = e;
        }
    }
    if (failed) return 0;
    if (std::memchr(arrived.data(), 0, S)) return 0;

    // Everything arrived and was taken: the index was read and saved, and the payload reads back.
    auto listing = st->current();
    FUZZ_CHECK(listing != nullptr);
    FUZZ_CHECK(listing->index_len() == L && listing->total == F);
    std::vector<std::uint8_t> got(S);
    SlotCache reader;
    auto r = read_tree_payload_range(*st, 0, got, reader);
    FUZZ_CHECK(r.has_value());
    FUZZ_CHECK(got == expect);
    FUZZ_CHECK(fs::file_size(st->index_file) == L);
    for (const auto& s : listing->slots) {
        auto p = st->part_folder / s.path;
        FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(p)));
        FUZZ_CHECK(fs::file_size(p) == s.size);
    }
    cache.close();
    reader.close();

    // The merge: with a hold folder a file already at the destination stays and the new one is
    // held; either way only listed paths appear, with the bytes that arrived.
    const bool hold = flags & 2;
    std::optional<fs::path> hold_dir;
    fs::path clash;
    if (hold) {
        hold_dir = dest / std::string(kHoldFolderName);
        if (!listing->slots.empty()) {
            clash = listing->slots.front().path;
            fs::create_directories((dest / clash).parent_path());
            fuzz::write_file(dest / clash, "old");
        }
    }
    fs::create_directories(dest);
    auto src_dir = open_dir_nofollow(st->part_folder);
    auto dest_dir = open_dir_nofollow(dest);
    FUZZ_CHECK(src_dir.has_value() && dest_dir.has_value());
    auto merged = merge_tree_into(*src_dir, st->part_folder, *dest_dir, dest, hold_dir);
    FUZZ_CHECK(merged.has_value());
    const auto allowed = listed_paths(*listing);
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = it->path().lexically_relative(dest);
        if (hold_dir && *rel.begin() == kHoldFolderName) {
            rel = it->path().lexically_relative(*hold_dir);
            if (rel == ".") continue;
        }
        FUZZ_CHECK(allowed.count(rel.string()) == 1);
        FUZZ_CHECK(!fs::is_symlink(it->symlink_status()));
    }
    for (const auto& s : listing->slots) {
        fs::path at = dest / s.path;
        if (hold && s.path == clash) {
            FUZZ_CHECK(read_all(at) == std::vector<std::uint8_t>({'o', 'l', 'd'}));
            at = *hold_dir / s.path;
        }
        auto bytes = read_all(at);
        FUZZ_CHECK(bytes.size() == s.size);
        FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), expect.begin() + static_cast<long>(L + s.start)));
    }
    // Nothing outside the destination and the part folder.
    for (const auto& e : fs::directory_iterator(top))
        FUZZ_CHECK(e.path() == dest || e.path() == st->part_folder);
    return 0;
}
