/*
 * Serves a listing of files as one packed byte stream. The read-ahead runs the threads, the lane
 * reads and the whole-payload hash, while the code here supplies callbacks that fetch packed bytes
 * through the listing. The listing never changes after construction and is shared by pointer, so
 * every callback keeps it alive by itself. Slot caches are mutable, so each reading thread or
 * reader gets its own.
 */
#include "engine/data/tree_source.hpp"

#include "engine/data/resume.hpp"
#include "engine/data/tree_list.hpp"
#include "proto/hex.hpp"

namespace ostrand {

namespace {

constexpr ReadAheadTexts kTreeTexts{"tree source not started", "tree stream ended early", ""};

}  // namespace

TreeSource::TreeSource(TreeListing listing, bool hash)
    : listing_(std::make_shared<const TreeListing>(std::move(listing))), hash_(hash), ahead_(kTreeTexts) {}

TreeSource::~TreeSource() = default;

std::unique_ptr<TreeSource> new_tree_source(TreeListing listing, bool verify) {
    return std::make_unique<TreeSource>(std::move(listing), verify);
}

Result<std::unique_ptr<TreeSource>> open_tree_source(const std::vector<std::filesystem::path>& paths, bool hash,
                                                     bool keep_top_names, const NoticeSink& notices,
                                                     NameClashes clashes) {
    if (paths.empty()) return fail("no paths to send");
    auto listing = OST_TRY(list_tree(paths, tree_root_name(paths), keep_top_names, notices, {}, clashes));
    return new_tree_source(std::move(listing), hash);
}

std::optional<std::int64_t> TreeSource::mtime() const {
    auto d = blake3_oneshot(std::span(reinterpret_cast<const std::uint8_t*>(listing_->index.data()),
                                      listing_->index.size()));
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | d[static_cast<std::size_t>(i)];
    return static_cast<std::int64_t>(v & ~(1ull << 63));
}

Result<void> TreeSource::start(std::uint64_t block_size) {
    // Each reader thread keeps its own open file; the errors name the packed byte.
    auto thread_read = [l = listing_]() -> StreamRead {
        // The cache sits behind a shared pointer so that copies of this callback keep using one
        // cache; each call of the outer lambda makes a fresh one.
        return [l, cache = std::make_shared<SlotCache>()](std::span<std::uint8_t> dst, std::uint64_t pos) -> Result<void> {
            auto r = read_packed(*l, *cache, dst, pos);
            if (!r) return fail(std::move(r).error().context(fmt::format("read failed at packed byte {}", pos)));
            return {};
        };
    };
    return ahead_.start({.size = listing_->payload_size(),
                         .block_size = block_size,
                         .hash = hash_,
                         .read_held = hash_,
                         .thread_read = thread_read,
                         .reader_thread = "ostrand-tread",
                         .merge_thread = "ostrand-tmerge"});
}

void TreeSource::set_held(const HeldList& held) { ahead_.set_held(held); }

Result<bool> TreeSource::read(std::uint64_t q, std::span<std::uint8_t> dst) { return ahead_.read(q, dst); }

Result<std::unique_ptr<SourceReader>> TreeSource::reader() {
    return ahead_.reader([l = listing_, cache = std::make_shared<SlotCache>()](std::span<std::uint8_t> dst,
                                                                              std::uint64_t q) -> Result<void> {
        auto r = read_packed(*l, *cache, dst, q);
        if (!r) return std::unexpected(std::move(r).error().context(fmt::format("read failed at packed byte {}", q)));
        return {};
    });
}

std::optional<std::string> TreeSource::kept_digest(const HeldList& ranges) {
    SlotCache cache;
    // The qualifier is needed because the member of the same name hides the free function. A
    // failed read yields no digest rather than an error.
    auto d = ostrand::kept_digest(ranges, [&](std::uint64_t pos, std::span<std::uint8_t> dst) {
        return read_packed(*listing_, cache, dst, pos);
    });
    if (!d) return std::nullopt;
    return std::move(d->digest);
}

Result<std::optional<std::string>> TreeSource::finish() {
    // The read-ahead is finished before its digest is asked for. Having no digest is a success
    // with an empty value.
    ahead_.finish();
    if (auto d = ahead_.digest()) return std::optional<std::string>(hex_encode(*d));
    return std::optional<std::string>{};
}

}  // namespace ostrand
