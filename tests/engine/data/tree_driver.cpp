#include "tree_driver.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace ostrand::testing_support {

Result<std::optional<std::string>> drive_tree(Source& src, Sink& sink, const TreeDrive& opt) {
    OST_TRY(src.start(opt.block));
    const HeldList held = sink.held_ranges();
    src.set_held(held);
    auto reader = OST_TRY(src.reader());
    std::vector<DrivenBlock> blocks;
    const std::uint64_t size = *src.size();
    // The read-ahead may hand out runs read before it was told what the sink holds; as the sender
    // skips acknowledged blocks, those the sink holds are never sent again.
    auto is_held = [&](std::uint64_t a, std::uint64_t b) {
        return std::any_of(held.begin(), held.end(), [&](const auto& r) { return r.first <= a && b <= r.second; });
    };
    for (;;) {
        auto claim = OST_TRY(reader->next_run());
        if (claim.kind == RunClaim::Kind::end) break;
        if (claim.kind == RunClaim::Kind::pending) {
            std::this_thread::yield();
            continue;
        }
        for (std::uint64_t b = claim.first; b < claim.first + claim.count; ++b) {
            std::uint64_t off = b * opt.block;
            std::uint64_t len = std::min(opt.block, size - off);
            if (is_held(off, off + len)) continue;
            DrivenBlock blk{off, std::vector<std::uint8_t>(len)};
            OST_TRY(reader->read_in_hand(off, blk.bytes));
            blocks.push_back(std::move(blk));
        }
    }
    reader.reset();
    auto digest = OST_TRY(src.finish());
    std::mt19937 rng(opt.seed);
    if (opt.shuffle) std::shuffle(blocks.begin(), blocks.end(), rng);
    const std::uint64_t L = src.index_len();
    if (opt.index_last)
        std::stable_partition(blocks.begin(), blocks.end(), [&](const DrivenBlock& b) { return b.offset >= L; });
    if (opt.stop_after && *opt.stop_after < blocks.size()) blocks.resize(*opt.stop_after);
    OST_TRY(write_blocks(sink, blocks, opt.writers));
    return digest;
}

std::string payload_b3sum(const TreeListing& listing, const std::filesystem::path& scratch) {
    {
        std::ofstream out(scratch, std::ios::binary);
        out << listing.index;
        for (const auto& s : listing.slots) {
            auto bytes = read_file(listing.roots[s.root] / s.path);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    return b3sum(scratch);
}

std::string tree_difference(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto names = [](const std::filesystem::path& p) {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(p)) out.insert(e.path().filename().string());
        return out;
    };
    auto na = names(a), nb = names(b);
    if (na != nb) return "names differ in " + a.string() + " and " + b.string();
    for (const auto& n : na) {
        auto sa = std::filesystem::symlink_status(a / n), sb = std::filesystem::symlink_status(b / n);
        if (sa.type() != sb.type()) return "kinds differ at " + (a / n).string();
        if (sa.type() == std::filesystem::file_type::directory) {
            auto d = tree_difference(a / n, b / n);
            if (!d.empty()) return d;
        } else if (read_file(a / n) != read_file(b / n)) {
            return "bytes differ at " + (a / n).string();
        }
    }
    return {};
}

}  // namespace ostrand::testing_support
